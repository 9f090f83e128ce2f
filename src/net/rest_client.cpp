/*
 * Sends HTTP requests through libcurl and turns the answers into HttpResponse values or HttpError
 * exceptions. A public call copies the settings once under the mutex, fills a Call with the
 * address, headers and body, and hands it to perform, which blocks until the transfer ends.
 * perform uses a curl handle of its own, and its callbacks share one Transfer on the stack that
 * gathers the answer and notes why they aborted. Those notes decide afterwards between the
 * caller's own exception, a cancelled response and an HttpError. An HTTP refusal comes back as an
 * ordinary response, and HttpError texts pass through redact_text first.
 */
#include "net/rest_client.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <memory>

#include <curl/curl.h>

#include "core/text.hpp"

namespace lumorel {

namespace {

using Clock = std::chrono::steady_clock;

// call_once makes a second thread wait until the first has finished the global setup, so no handle
// is created on a half-initialised library. Further calls cost next to nothing, which lets perform
// repeat it.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works byte by byte: a byte that is unreserved or listed in `keep` passes, another becomes "%"
// and two upper-case hex digits. A "/" (0x2F) becomes "%2F", and the two UTF-8 bytes C3 A9 become
// "%C3%A9".
std::string percent_encode(std::string_view text, std::string_view keep) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The unsigned copy matters for bytes from 0x80 up: as a negative char, the shift below
        // would give an index outside `hex`.
        auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) || keep.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// What a token may keep inside a path segment: RFC 3986 sub-delims, ':' and '@'.
constexpr std::string_view kTokenKeep = "!$&'()*+,;=:@";

// Changes ASCII letters only, whatever the locale ('A' 65 + 32 = 'a' 97); bytes of UTF-8 text stay
// as they are. Header names are stored and compared in this form.
std::string to_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

bool is_absolute(std::string_view address) {
    std::string lower = to_lower(address.substr(0, 8));
    return lower.starts_with("http://") || lower.starts_with("https://");
}

bool has_header(const HeaderList& headers, std::string_view name) {
    std::string wanted = to_lower(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return to_lower(h.first) == wanted; });
}

// Hides the secrets in the forms they can take in an address or message: plain, encoded as in the
// /api/ path, and fully encoded.
std::string redact_text(std::string text, std::string_view token, std::string_view api_key) {
    std::vector<std::string> secrets;
    auto add = [&](std::string_view secret) {
        // An empty secret would match at every position of the text, so it must not enter the
        // list.
        if (secret.empty()) return;
        secrets.emplace_back(secret);
        secrets.push_back(percent_encode(secret, kTokenKeep));
        secrets.push_back(percent_encode(secret, {}));
    };
    add(token);
    // The part after the first ":" is hidden on its own as well, since it may appear without the
    // part before it.
    if (auto colon = token.find(':'); colon != std::string_view::npos) add(token.substr(colon + 1));
    add(api_key);
    // Longest first, so that a secret is replaced before a shorter one inside it. With the token
    // "main:k9", replacing "k9" first would leave "main:***"; this order gives "***".
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        // The search goes on behind the three stars just written, so it ends even if a secret
        // consists of stars.
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

// One deleter for the three libcurl types, so that the unique_ptrs in perform release them on each
// return and throw.
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// State of one running transfer, reached by the callbacks through their `user` pointer. libcurl
// runs them inside curl_easy_perform on the calling thread, so it needs no lock. cancelled,
// idle_timeout, stopped and error record why a callback aborted, because libcurl's own code cannot
// tell these cases apart.
struct Transfer {
    CURL* curl = nullptr;
    HttpResponse response;
    const ChunkCallback* on_chunk = nullptr;
    const ProgressCallback* on_progress = nullptr;
    std::uint64_t delivered = 0;
    std::chrono::milliseconds read_limit{0};
    // Starts when the Transfer is made, so the wait for the connection and the first byte counts
    // towards the read limit too.
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    bool idle_timeout = false;
    bool cancelled = false;
    std::stop_token stop;
    bool stopped = false;
    std::exception_ptr error;
};

#ifdef CURL_WRITEFUNC_ERROR
constexpr size_t kWriteAbort = CURL_WRITEFUNC_ERROR;
#else
// Returning a count other than the one offered also aborts. Zero serves here because on_write has
// already returned for empty pieces before it can use this value.
constexpr size_t kWriteAbort = 0;
#endif

// Takes one piece of the body. It goes to the response, or to the chunk callback if there is one
// and the status is 2xx; the return value must equal the piece's length for the transfer to go on.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t length = size * count;
    t->last_activity = Clock::now();
    if (t->on_chunk == nullptr) {
        t->response.body.append(data, length);
        return length;
    }
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // The body of a refused download is kept in the response, so the caller's file does not
    // receive an error page and failure_text can still read the reason.
    if (status < 200 || status >= 300) {
        t->response.body.append(data, length);
        return length;
    }
    if (length == 0) return 0;
    try {
        if (!(*t->on_chunk)(data, length)) {
            // Tells a stop wished by the caller from a write failure: perform then returns the
            // response instead of throwing.
            t->cancelled = true;
            return kWriteAbort;
        }
        // Counted after the callback has accepted the piece, so progress never includes a refused
        // one.
        t->delivered += length;
        if (t->on_progress && *t->on_progress) {
            // libcurl gives -1 for an unknown length, which is reported as 0.
            curl_off_t total = -1;
            curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
            (*t->on_progress)(total > 0 ? static_cast<std::uint64_t>(total) : 0, t->delivered);
        }
    } catch (...) {
        // A C++ exception must not pass through libcurl's C code. It is kept here, the transfer is
        // aborted, and perform throws it again.
        t->error = std::current_exception();
        return kWriteAbort;
    }
    return length;
}

// Gets one header line at a time. The data has no terminating zero, hence the view with an
// explicit length.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear();  // a new status line (after "100 Continue")
        return length;
    }
    auto colon = line.find(':');
    // The empty line that ends the headers has no colon and is skipped here.
    if (colon == std::string_view::npos) return length;
    std::string name = to_lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    auto [it, inserted] = t->response.headers.try_emplace(name, value);
    if (!inserted) it->second.append(", ").append(value);
    return length;
}

// libcurl calls this repeatedly, about once a second even when nothing moves, and a result other
// than 0 aborts the transfer. That makes it the place for the stop request and the idle limit; the
// two totals are ignored.
int on_transfer_info(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop.stop_requested()) {
        t->stopped = true;
        return 1;
    }
    auto now = Clock::now();
    // Bytes in either direction restart the wait, so a slow but steady upload does not time out.
    // With a limit of 30000 ms and the last byte at second 10, the first call after second 40
    // aborts.
    if (down != t->last_down || up != t->last_up) {
        t->last_down = down;
        t->last_up = up;
        t->last_activity = now;
    } else if (t->read_limit.count() > 0 && now - t->last_activity > t->read_limit) {
        t->idle_timeout = true;
        return 1;
    }
    return 0;
}

// What one call sends. The pointers and the `method` view are borrowed, so what they refer to must
// live until perform returns; `url` and `headers` are owned.
struct Call {
    std::string_view method = "GET";
    std::string url;
    const std::string* body = nullptr;           // raw body (POST and custom methods)
    HeaderList headers;
    const FormFields* fields = nullptr;          // multipart, with `files`
    const std::vector<MultipartFile>* files = nullptr;
    const ChunkCallback* on_chunk = nullptr;
    const ProgressCallback* on_progress = nullptr;
    Timeout timeout;
    std::stop_token stop;
};

// Runs one call to its end. `token` and `api_key` serve only to clean error texts; the
// Authorization header must already be in `call.headers`.
HttpResponse perform(const Call& call, std::string_view token, std::string_view api_key) {
    init_curl_once();
    // Builds the exception without throwing it. The address usually contains the token as part of
    // its path, so the whole text is redacted, not just `what`.
    auto fail = [&](const std::string& what, bool timed_out) -> HttpError {
        return HttpError(redact_text(std::string(call.method) + " " + call.url + ": " + what, token, api_key),
                         timed_out);
    };

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw fail("cannot create a transfer", false);
    CURL* c = curl.get();

    std::unique_ptr<curl_slist, CurlDeleter> header_list;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
        if (next == nullptr) throw fail("out of memory", false);
        // curl_slist_append returns the head of the same list, so ownership is given up before the
        // reset; a plain reset would free the list still in use. When the append fails, the old
        // list is still owned and gets freed.
        header_list.release();
        header_list.reset(next);
    };
    for (const auto& [name, value] : call.headers) add_header(name + ": " + value);
    // A name with nothing after the colon removes libcurl's own header. Without "Expect:
    // 100-continue", a large upload does not pause for an interim answer.
    add_header("Expect:");

    std::unique_ptr<curl_mime, CurlDeleter> mime;
    // Multipart comes first: with fields or files set, the raw body and the method's branches
    // below are not used.
    if (call.files != nullptr || call.fields != nullptr) {
        mime.reset(curl_mime_init(c));
        if (call.fields != nullptr) {
            for (const auto& [name, value] : *call.fields) {
                curl_mimepart* part = curl_mime_addpart(mime.get());
                curl_mime_name(part, name.c_str());
                // The explicit size lets a value contain zero bytes.
                curl_mime_data(part, value.data(), value.size());
            }
        }
        if (call.files != nullptr) {
            for (const auto& file : *call.files) {
                // Opened once just to test it, so that an unreadable file fails before anything is
                // sent, with its path in the message.
                if (!std::ifstream(file.path, std::ios::binary)) throw fail("cannot read " + file.path, false);
                curl_mimepart* part = curl_mime_addpart(mime.get());
                curl_mime_name(part, file.field.c_str());
                if (curl_mime_filedata(part, file.path.c_str()) == CURLE_OUT_OF_MEMORY) {
                    throw fail("out of memory", false);
                }
                // Must follow curl_mime_filedata, which sets the local file's name as the name
                // sent; this replaces it.
                if (!file.file_name.empty()) curl_mime_filename(part, file.file_name.c_str());
                curl_mime_type(part, file.mime_type.empty() ? "application/octet-stream" : file.mime_type.c_str());
            }
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else if (call.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (call.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        // A POST goes through the body setup even when empty, which announces a length of 0. Other
        // methods, such as DELETE, do so only with a body. GET and HEAD were handled above and
        // ignore `call.body`.
        bool sends_body = call.method == "POST" || (call.body != nullptr && !call.body->empty());
        if (call.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(call.method).c_str());
        if (sends_body) {
            static const std::string empty;
            const std::string& body = call.body != nullptr ? *call.body : empty;
            // With the size given, the body may contain zero bytes; otherwise libcurl would
            // measure it as a C string.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            // libcurl keeps this pointer and copies nothing, so the body has to outlive the
            // transfer. That is why `empty` is static.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
            // Stops libcurl from adding its form type, application/x-www-form-urlencoded, to a
            // body whose type the caller left open.
            if (!has_header(call.headers, "Content-Type")) add_header("Content-Type:");
        }
    }

    Transfer t;
    t.curl = c;
    t.on_chunk = call.on_chunk;
    t.on_progress = call.on_progress;
    t.read_limit = call.timeout.read;
    t.stop = call.stop;
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
    // Set after the last add_header, when the list is complete.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    // Keeps libcurl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A redirect is returned as its 3xx response, so the headers of this call are not sent on to
    // another address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // The local server is never behind a proxy.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Lumorel/" LUMOREL_VERSION);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(call.timeout.connect.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Despite its name, this switches the info callback on. Without it, neither the stop request
    // nor the read limit would work.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    CURLcode code = curl_easy_perform(c);
    // The caller's own exception comes first: libcurl reports only a failed write for it.
    if (t.error) std::rethrow_exception(t.error);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
    if (code == CURLE_OK) return std::move(t.response);
    // Checked before the failures below, since the abort also gives an error code. Status and
    // headers received so far are in the response.
    if (t.cancelled) {
        t.response.cancelled = true;
        return std::move(t.response);
    }
    if (t.stopped) throw fail("stopped", false);
    if (t.idle_timeout) {
        throw fail("timed out: no data for " + std::to_string(call.timeout.read.count()) + " ms", true);
    }
    std::string what = curl_easy_strerror(code);
    if (error_text[0] != '\0') what += std::string(" (") + error_text + ")";
    throw fail(what, code == CURLE_OPERATION_TIMEDOUT);
}

}  // namespace

// ---- HttpResponse ----------------------------------------------------------------------------

nlohmann::json HttpResponse::json() const {
    if (body.empty()) return nullptr;
    // The last argument turns exceptions off: bad JSON gives a discarded value, which becomes null
    // below.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return nullptr;
    return parsed;
}

nlohmann::json HttpResponse::payload() const {
    auto parsed = json();
    if (parsed.is_object() && parsed.contains("response")) return parsed["response"];
    return parsed;
}

std::string HttpResponse::header(std::string_view name) const {
    auto it = headers.find(to_lower(name));
    return it == headers.end() ? std::string() : it->second;
}

namespace {

std::string_view status_name(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return {};
    }
}

// The server's words in its error object: `message`, else `response` (a text or an object with a
// `message`), else `error` when it is a text.
std::string message_of(const nlohmann::json& v) {
    // A body that is just a JSON string is itself the message; a number or a list gives none.
    if (!v.is_object()) return v.is_string() ? v.get<std::string>() : std::string();
    for (const char* field : {"message", "response", "error"}) {
        auto it = v.find(field);
        if (it == v.end()) continue;
        // An empty text does not end the search: {"message": "", "error": "no session"} gives "no
        // session".
        if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
        if (std::string_view(field) == "response" && it->is_object()) {
            auto inner = it->find("message");
            if (inner != it->end() && inner->is_string()) return inner->get<std::string>();
        }
    }
    return {};
}

// Blanks and line breaks as single blanks.
std::string folded(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        // A blank is added only after a non-blank, which drops leading ones and joins runs: "a
        // \r\n b" becomes "a b".
        if (!blank) out += c;
        else if (!out.empty() && out.back() != ' ') out += ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

// Tries the JSON message, then a body that is not JSON and has no "<", then the status's name. An
// HTML page with status 404 gives "HTTP 404: Not Found"; a status without a name here gives just
// its number, as in "HTTP 418".
std::string HttpResponse::failure_text() const {
    constexpr std::size_t kLimit = 160;
    std::string reason;
    if (nlohmann::json parsed = json(); !parsed.is_null()) {
        reason = message_of(parsed);
    } else if (body.find('<') == std::string::npos) {
        reason = body;
    }
    reason = cut_to_listen(folded(reason), kLimit);
    if (reason.empty()) reason = status_name(status);
    std::string out = "HTTP " + std::to_string(status);
    if (!reason.empty()) out += ": " + reason;
    return out;
}

// ---- encoding --------------------------------------------------------------------------------

std::string path_segment(std::string_view text) { return percent_encode(text, "@"); }

std::string query_component(std::string_view text) { return percent_encode(text, {}); }

// ---- RestClient ------------------------------------------------------------------------------

RestClient::RestClient(std::string base, std::string token, std::string api_key) {
    // Goes through the setter for its trimming. The other two are written without the lock, as no
    // other thread can know the object yet.
    set_base(std::move(base));
    settings_.token = std::move(token);
    settings_.api_key = std::move(api_key);
    init_curl_once();
}

// Trailing slashes are dropped because the paths added to the base start with one; default_bearer
// also relies on a base that ends without it.
void RestClient::set_base(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::lock_guard lock(mutex_);
    settings_.base = std::move(base);
}

void RestClient::set_token(std::string token) {
    std::lock_guard lock(mutex_);
    settings_.token = std::move(token);
}

void RestClient::set_api_key(std::string api_key) {
    std::lock_guard lock(mutex_);
    settings_.api_key = std::move(api_key);
}

// A copy of the three values taken together. A call works from one such copy, so a token changed
// meanwhile cannot mix with the old address, bearer or redaction.
RestClient::Settings RestClient::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

std::string RestClient::base() const { return settings().base; }
std::string RestClient::token() const { return settings().token; }
std::string RestClient::api_key() const { return settings().api_key; }

std::string RestClient::api_path(std::string_view op) const { return api_path_for(settings().token, op); }

std::string RestClient::url(std::string_view path_or_op) const { return url_for(settings(), path_or_op); }

// Encodes the token but not `op`, which may hold slashes and a query. The token "main:k9" and
// "status" give "/api/main:k9/status"; a "/" in the token would become "%2F".
std::string RestClient::api_path_for(std::string_view token, std::string_view op) {
    return "/api/" + percent_encode(token, kTokenKeep) + "/" + std::string(op);
}

std::string RestClient::url_for(const Settings& s, std::string_view path_or_op) {
    if (is_absolute(path_or_op)) return std::string(path_or_op);
    if (path_or_op.starts_with("/")) return s.base + std::string(path_or_op);
    return s.base + api_path_for(s.token, path_or_op);
}

// The bearer a call gets when it names none: the token, but only for the base address.
std::string RestClient::default_bearer(const Settings& s, std::string_view full_url) {
    if (s.base.empty() || !full_url.starts_with(s.base)) return {};
    if (full_url.size() > s.base.size() && full_url[s.base.size()] != '/' && full_url[s.base.size()] != '?') return {};
    return s.token;
}

// Uses the settings of this moment: a token replaced earlier is no longer recognised.
std::string RestClient::redact(std::string text) const {
    auto s = settings();
    return redact_text(std::move(text), s.token, s.api_key);
}

HttpResponse RestClient::request(std::string_view method, std::string_view path_or_op, std::string_view body,
                                 const HeaderList& headers, Timeout timeout, const std::optional<std::string>& bearer,
                                 std::stop_token stop) const {
    auto s = settings();
    Call call;
    call.method = method;
    call.url = url_for(s, path_or_op);
    call.timeout = timeout;
    call.stop = std::move(stop);
    call.headers = headers;
    std::string authorization = bearer.has_value() ? *bearer : default_bearer(s, call.url);
    // An Authorization header given by the caller wins over `bearer` and the token, so two are
    // never sent.
    if (!authorization.empty() && !has_header(headers, "Authorization")) {
        call.headers.emplace_back("Authorization", "Bearer " + authorization);
    }
    // Owns the bytes during the transfer, since Call needs a std::string and libcurl reads it in
    // place.
    std::string body_copy(body);
    call.body = &body_copy;
    return perform(call, s.token, s.api_key);
}

HttpResponse RestClient::get(std::string_view path_or_op, const QueryParams& query, Timeout timeout) const {
    std::string target(path_or_op);
    // The operation may bring its own query: "list?x=1" with a=b becomes "list?x=1&a=b", while
    // "list" becomes "list?a=b".
    char joiner = target.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [name, value] : query) {
        target += joiner;
        target += query_component(name) + "=" + query_component(value);
        joiner = '&';
    }
    return request("GET", target, {}, {}, timeout);
}

HttpResponse RestClient::post_json(std::string_view path_or_op, const nlohmann::json& body, Timeout timeout) const {
    // dump throws nlohmann's type_error, not an HttpError, when a string is not valid UTF-8;
    // nothing has been sent by then.
    std::string text = body.is_null() ? std::string() : body.dump();
    return request("POST", path_or_op, text, {{"Content-Type", "application/json"}}, timeout);
}

HttpResponse RestClient::post_multipart(std::string_view path_or_op, const FormFields& fields,
                                        const std::vector<MultipartFile>& files, Timeout timeout) const {
    auto s = settings();
    Call call;
    call.method = "POST";
    call.url = url_for(s, path_or_op);
    call.timeout = timeout;
    call.fields = &fields;
    call.files = &files;
    // No Content-Type is set here: libcurl writes it itself, with the boundary that separates the
    // parts.
    if (auto bearer = default_bearer(s, call.url); !bearer.empty()) {
        call.headers.emplace_back("Authorization", "Bearer " + bearer);
    }
    return perform(call, s.token, s.api_key);
}

HttpResponse RestClient::download(std::string_view url_or_op, const ChunkCallback& on_chunk,
                                  const ProgressCallback& on_progress, Timeout timeout) const {
    auto s = settings();
    Call call;
    call.method = "GET";
    call.url = url_for(s, url_or_op);
    call.timeout = timeout;
    // An empty callback leaves the pointer null, so the answer is collected in `body`;
    // `on_progress` is then not called, as on_write reports progress only after a chunk was
    // accepted.
    if (on_chunk) call.on_chunk = &on_chunk;
    call.on_progress = &on_progress;
    if (auto bearer = default_bearer(s, call.url); !bearer.empty()) {
        call.headers.emplace_back("Authorization", "Bearer " + bearer);
    }
    return perform(call, s.token, s.api_key);
}

}  // namespace lumorel
