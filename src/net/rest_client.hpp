// HTTP calls to the local messaging server (and plain downloads), over libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumorel {

struct HttpResponse {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case; repeated ones joined with ", "
    bool cancelled = false;                       // a download stopped by its chunk callback

    bool ok() const { return status == 200 || status == 201; }
    // The body parsed as JSON, or null when it is empty or not JSON.
    nlohmann::json json() const;
    // body["response"] when the body is an object holding it, else the whole parsed body.
    nlohmann::json payload() const;
    // A header's value ("" when missing); the name in any letter case.
    std::string header(std::string_view name) const;
    // A refusal as one short line a user can be told: "HTTP <status>", then the server's own message or
    // the status's name; never the markup of an error page.
    std::string failure_text() const;
};

// A call that got no answer: connection failure, time-out, unreadable upload file.
// The message never holds the session token or the API key.
class HttpError : public std::runtime_error {
public:
    HttpError(const std::string& message, bool timed_out) : std::runtime_error(message), timed_out_(timed_out) {}
    bool timed_out() const noexcept { return timed_out_; }

private:
    bool timed_out_;
};

// Limits of one call: to connect, and the longest wait for data (from the start or the last bytes
// moved either way). Zero sets no limit of ours (libcurl still gives up connecting after 300 s).
// A single duration sets both, like the time-out of most server calls.
struct Timeout {
    std::chrono::milliseconds connect{0};
    std::chrono::milliseconds read{0};

    Timeout() = default;
    template <class Rep, class Period>
    Timeout(std::chrono::duration<Rep, Period> both)  // NOLINT: implicit on purpose
        : connect(std::chrono::duration_cast<std::chrono::milliseconds>(both)), read(connect) {}
    template <class R1, class P1, class R2, class P2>
    Timeout(std::chrono::duration<R1, P1> connect_limit, std::chrono::duration<R2, P2> read_limit)
        : connect(std::chrono::duration_cast<std::chrono::milliseconds>(connect_limit)),
          read(std::chrono::duration_cast<std::chrono::milliseconds>(read_limit)) {}
    static Timeout none() { return {}; }
};

inline const Timeout kDefaultTimeout{std::chrono::seconds(30)};

using QueryParams = std::vector<std::pair<std::string, std::string>>;  // sent in this order
using FormFields = std::vector<std::pair<std::string, std::string>>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct MultipartFile {
    std::string field;      // form field name
    std::string path;       // local file to send
    std::string mime_type;  // "" sends application/octet-stream
    std::string file_name;  // "" sends the local file's name
};

// Receives each piece of a download; returning false stops it.
using ChunkCallback = std::function<bool(const char* data, std::size_t size)>;
// After each piece: the announced length (0 when unknown) and the bytes so far.
using ProgressCallback = std::function<void(std::uint64_t total, std::uint64_t done)>;

// Percent-encodes text for one path segment: everything but the unreserved characters
// (A-Z a-z 0-9 - . _ ~) and '@', which the server decodes as itself ("123@c.us" stays readable).
std::string path_segment(std::string_view text);
// Percent-encodes a query name or value (unreserved characters only).
std::string query_component(std::string_view text);

// One RestClient serves every thread; each call uses its own curl handle.
//
// `path_or_op` forms: "http://..." / "https://..." an absolute address; "/..." a path on the base
// address; anything else an operation, sent to api_path(op). The operation text is used as given
// (it may carry its own "?query"), so outside data inside it goes through path_segment first.
// The session token goes as bearer only to the base address, never to another host.
class RestClient {
public:
    explicit RestClient(std::string base = {}, std::string token = {}, std::string api_key = {});

    void set_base(std::string base);  // "http://127.0.0.1:6300"; a trailing '/' is dropped
    void set_token(std::string token);
    void set_api_key(std::string api_key);
    std::string base() const;
    std::string token() const;
    std::string api_key() const;

    // "/api/" + token + "/" + op.
    std::string api_path(std::string_view op) const;
    // The full address a path or operation goes to.
    std::string url(std::string_view path_or_op) const;

    HttpResponse get(std::string_view path_or_op, const QueryParams& query = {},
                     Timeout timeout = kDefaultTimeout) const;
    // JSON body with Content-Type application/json; a null `body` sends no body (only the type).
    HttpResponse post_json(std::string_view path_or_op, const nlohmann::json& body = nullptr,
                           Timeout timeout = kDefaultTimeout) const;
    // multipart/form-data; only the Authorization header is added.
    HttpResponse post_multipart(std::string_view path_or_op, const FormFields& fields,
                                const std::vector<MultipartFile>& files, Timeout timeout = kDefaultTimeout) const;
    // Streamed GET. The pieces of a 2xx answer go to `on_chunk` (not into `body`); another status
    // keeps its body in the response, as does an empty `on_chunk`. A stop from `on_chunk` returns with `cancelled` set.
    HttpResponse download(std::string_view url_or_op, const ChunkCallback& on_chunk,
                          const ProgressCallback& on_progress = {}, Timeout timeout = kDefaultTimeout) const;
    // Any method with a raw body. `bearer`: no value sends the session token (base address only),
    // "" sends no Authorization header, any other text is sent as the bearer value. A POST without
    // a Content-Type in `headers` sends none. A stop requested through `stop` ends the call with
    // an HttpError within about a second.
    HttpResponse request(std::string_view method, std::string_view path_or_op, std::string_view body = {},
                         const HeaderList& headers = {}, Timeout timeout = kDefaultTimeout,
                         const std::optional<std::string>& bearer = std::nullopt, std::stop_token stop = {}) const;

    // Replaces the token and the API key (plain or percent-encoded) in a text by "***".
    std::string redact(std::string text) const;

private:
    struct Settings {
        std::string base, token, api_key;
    };
    Settings settings() const;
    static std::string api_path_for(std::string_view token, std::string_view op);
    static std::string url_for(const Settings& s, std::string_view path_or_op);
    static std::string default_bearer(const Settings& s, std::string_view full_url);

    mutable std::mutex mutex_;
    Settings settings_;
};

}  // namespace lumorel
