// Fetches a list of URLs with libcurl's multi interface in one connection model, to compare the
// models on the WAN test bed (wan_bench.sh runs it):
//
//   wan_models CONNECTIONS STREAMS CA_FILE URL_LIST
//
// STREAMS 1: CONNECTIONS HTTP/1.1 connections, one transfer each. STREAMS > 1: CONNECTIONS
// HTTP/2 connections with up to STREAMS streams each. Bodies are dropped. Prints nothing; exits 1
// when any transfer fails.
#include <curl/curl.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

std::size_t drop(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: wan_models CONNECTIONS STREAMS CA_FILE URL_LIST\n", stderr);
        return 2;
    }
    const long connections = std::stol(argv[1]);
    const long streams = std::stol(argv[2]);
    std::vector<std::string> urls;
    std::ifstream list(argv[4]);
    for (std::string line; std::getline(list, line);)
        if (!line.empty())
            urls.push_back(line);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                                &curl_multi_cleanup);
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING,
                      streams > 1 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, connections);
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, streams);
    // Every connection stays in the cache between transfers; by default its size follows the
    // handles added, which here come and go, and connections would be closed and made anew.
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, connections);
    const std::size_t inFlight = static_cast<std::size_t>(connections * streams);

    std::size_t next = 0, running = 0;
    int failures = 0;
    const auto add = [&] {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, urls[next++].c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO, argv[3]);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &drop);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                         streams > 1 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
        // Wait for a connection that can take another stream rather than open one more.
        curl_easy_setopt(easy, CURLOPT_PIPEWAIT, streams > 1 ? 1L : 0L);
        curl_multi_add_handle(multi.get(), easy);
        ++running;
    };
    while (next < urls.size() && running < inFlight)
        add();
    while (running > 0) {
        int active = 0;
        curl_multi_perform(multi.get(), &active);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            long status = 0;
            curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            if (message->data.result != CURLE_OK || status != 200)
                ++failures;
            curl_multi_remove_handle(multi.get(), message->easy_handle);
            curl_easy_cleanup(message->easy_handle);
            --running;
            if (next < urls.size())
                add();
        }
        if (running > 0)
            curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    return failures == 0 ? 0 : 1;
}
