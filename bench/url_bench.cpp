// url_parse beside libcurl's URL API, over the same texts.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <vela/net/url.h>

namespace
{

constexpr const char *texts[] = {
    "http://gateway/",
    "https://192.0.2.1:8443/inform",
    "https://user:secret@collector.example/api/v1/reports?device=02005e100001&kind=3",
    "https://[2001:db8::1]:8443/a/rather/long/path/to/a/file.tar.gz#fragment",
};

void ours(benchmark::State &state)
{
    for (auto _ : state) {
        for (const char *text : texts) url_destroy(url_parse(text));
    }
}

void curl(benchmark::State &state)
{
    for (auto _ : state) {
        for (const char *text : texts) {
            CURLU *u = curl_url();
            if (curl_url_set(u, CURLUPART_URL, text, 0) != CURLUE_OK) state.SkipWithError("libcurl does not parse");
            curl_url_cleanup(u);
        }
    }
}

BENCHMARK(ours)->Name("url_parse/vela");
BENCHMARK(curl)->Name("url_parse/libcurl");

} // namespace

BENCHMARK_MAIN();
