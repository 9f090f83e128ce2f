/*
 * A single blocking libcurl request asks the server to close the session. The token goes into the
 * path percent-encoded and into the bearer header unchanged. The answer's body is thrown away, and
 * only the success of the transfer is reported.
 */
#include "server/close_session.hpp"

#include <curl/curl.h>

namespace lumorel {

namespace {

// libcurl takes any count other than the full size as a write error, and without a callback it
// would print the body to standard output.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

std::string encode_path_segment(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@";
    std::string out;
    // Unsigned, so that bytes above 127 give a valid index from `c >> 4`. A "/" (0x2F) becomes
    // "%2F" and cannot split the segment.
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    kKeep.find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

bool post_close_session(const std::string& server, int port, const std::string& token,
                        std::chrono::milliseconds timeout) {
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    std::string url = server + ":" + std::to_string(port) + "/api/" + encode_path_segment(token) + "/close-session";
    std::string auth = "Authorization: Bearer " + token;
    // The list must stay alive until the transfer has ended, so it is freed only after
    // curl_easy_perform.
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // With no post data set, libcurl would ask its read callback for a body, by default from
    // standard input.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps libcurl from using signals for timeouts, which matters in a program with threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // An HTTP error such as 404 or 500 still gives CURLE_OK, as CURLOPT_FAILONERROR is not set.
    return rc == CURLE_OK;
}

}  // namespace lumorel
