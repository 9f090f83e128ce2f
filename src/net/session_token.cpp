/*
 * Gets session tokens from the local server and gets rid of sessions, both on the server and on
 * disk. A session starts as a random name; the server's answer turns it into a full token of name
 * and hash, and the later calls cut the name out again to build paths. Discarding a session chains
 * the steps: close it, ask the server to clear it, then delete what it left on disk. The
 * background variants copy their arguments into a worker and swallow errors, so a caller learns
 * nothing of the outcome.
 */
#include "net/session_token.hpp"

#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "core/app_paths.hpp"
#include "core/settings.hpp"
#include "net/event_link.hpp"

namespace lumorel {

namespace {

using PlainJson = nlohmann::json;

// Gives an empty string when `obj` is no object, the key is missing or its value is not a string,
// so callers test for emptiness only.
std::string string_member(const PlainJson& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Removes `entry` of `folder` (a whole tree when `tree`, else a file) without following a link:
// a link is removed itself, and a folder that is a link is not entered. True when it is not left.
bool remove_entry(const std::filesystem::path& folder, const std::string& entry, bool tree) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status outer = fs::symlink_status(folder, ec);
    // The type is looked at before `ec`, because the lookup of a missing path may set an error
    // too, and a missing path counts as success here.
    if (outer.type() == fs::file_type::not_found) return true;
    if (ec || outer.type() != fs::file_type::directory) return false;
    const fs::path path = folder / entry;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return true;
    if (ec) return false;
    switch (status.type()) {
        case fs::file_type::symlink:
        // remove() deletes a link itself and not its target, so links and plain files share this
        // case.
        case fs::file_type::regular: fs::remove(path, ec); break;
        case fs::file_type::directory:
            // A directory where a file was expected is left alone and reported as not removed.
            if (!tree) return false;
            // remove_all removes links inside as links.
            fs::remove_all(path, ec);
            break;
        case fs::file_type::none:
        case fs::file_type::not_found:
        case fs::file_type::block:
        case fs::file_type::character:
        case fs::file_type::fifo:
        case fs::file_type::socket:
        case fs::file_type::unknown: return false;
    }
    return !ec;
}

}  // namespace

// Each byte gives two digits, the high half first: 0xa7 becomes "a7". Throws when OpenSSL returns
// anything but 1, so a name is never built from unfilled bytes.
std::string generate_random_token() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system's random source failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 0x0f];
    }
    return out;
}

// Uppercase digits fail too. As neither a slash nor a dot can pass, a name that does names one
// direct entry of a folder.
bool is_own_session_name(std::string_view name) {
    return name.size() == 32 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "ab:cd:ef" gives "ab", and ":cd" gives an empty name, which clear_session_data refuses.
std::string session_name_of(std::string_view token) {
    auto colon = token.find(':');
    return std::string(colon == std::string_view::npos ? token : token.substr(0, colon));
}

// `api_key` is read only with `use_global_key`; that is why callers sending a session token pass
// an empty key.
HeaderList wpp_headers(const std::string& token, const std::string& api_key, bool use_global_key) {
    return {{"Authorization", "Bearer " + (use_global_key ? api_key : token)}, {"Content-Type", "application/json"}};
}

std::optional<std::string> request_session_token(const std::string& base, const std::string& session,
                                                 const std::string& api_key, Timeout timeout, std::string* refusal) {
    RestClient client(base, session, api_key);
    auto reply = client.request("POST", "/api/" + path_segment(session) + "/" + path_segment(api_key) + "/generate-token",
                                {}, {}, timeout, std::string());
    // The body is read whatever the status is, since a refusal carries its reason in `message`.
    const PlainJson body = reply.json();
    std::string hash = reply.ok() ? string_member(body, "token") : std::string();
    if (!hash.empty()) return session + ":" + hash;
    if (refusal) {
        std::string said = string_member(body, "message");
        // Without a message, a body that is no JSON is quoted up to 200 bytes. A JSON answer
        // lacking the token gives, for status 200, "HTTP 200: no token in the answer".
        if (said.empty()) said = body.is_null() ? reply.body.substr(0, 200) : "no token in the answer";
        *refusal = client.redact("HTTP " + std::to_string(reply.status) + ": " + said);
    }
    return std::nullopt;
}

void close_session_in_background(Workers& workers, const std::string& base, const std::string& token,
                                 const std::string& api_key, std::chrono::milliseconds timeout,
                                 std::optional<std::string> bearer) {
    // Everything is captured by value, because the caller's strings may be gone by the time the
    // worker runs.
    workers.run([base, token, api_key, timeout, bearer = std::move(bearer)] {
        try {
            RestClient client(base, token, api_key);
            client.request("POST", "close-session", {}, wpp_headers(bearer.value_or(token), {}), Timeout(timeout));
        } catch (const std::exception&) {
        }
    });
}

bool remove_session_files(const std::filesystem::path& server_dir, std::string_view name) {
    if (!is_own_session_name(name)) return false;
    try {
        const std::filesystem::path dir = server_dir.empty() ? resource_path("api") : server_dir;
        const std::string entry(name);
        // Both removals run before their results are combined, so a failure of the first does not
        // skip the second.
        const bool token_gone = remove_entry(dir / "tokens", entry + ".data.json", false);
        const bool folder_gone = remove_entry(dir / "userDataDir", entry, true);
        return token_gone && folder_gone;
    } catch (const std::exception&) {
        return false;
    }
}

bool clear_session_data(const std::string& base, const std::string& token, const std::string& api_key,
                        Timeout timeout, const std::filesystem::path& server_dir) {
    const std::string session = session_name_of(token);
    // Without a name there is neither a server path nor a file to act on.
    if (session.empty()) return false;
    try {
        RestClient client(base, token, api_key);
        client.request("POST",
                       "/api/" + path_segment(session) + "/" + path_segment(api_key) + "/clear-session-data", {},
                       {}, timeout, std::string());
    } catch (const std::exception&) {
    }
    // Reached after a failed call as well; the return value depends on the files alone.
    return remove_session_files(server_dir, session);
}

void discard_session_in_background(Workers& workers, const std::string& base, const std::string& token,
                                   const std::string& api_key, std::chrono::milliseconds timeout,
                                   std::filesystem::path server_dir) {
    workers.run([base, token, api_key, timeout, server_dir = std::move(server_dir)] {
        // The close has its own try block, so that its failure still leads on to the clearing.
        // With one timeout for each request, the worker may take about twice `timeout`.
        try {
            RestClient client(base, token, api_key);
            client.request("POST", "close-session", {}, wpp_headers(token, {}), Timeout(timeout));
        } catch (const std::exception&) {
        }
        clear_session_data(base, token, api_key, Timeout(timeout), server_dir);
    });
}

std::string forget_stored_account(SettingsStore& settings, AccountSession& account, AccountData& data) {
    constexpr const char* kPrivate = "privateinfo";
    // Read before the erase below, as the returned token is the caller's last chance to close that
    // session.
    std::string old_token = settings.get(kPrivate, "WA_token", "");
    settings.erase(kPrivate, "WA_token");
    settings.erase(kPrivate, "WA_phone_number");
    settings.erase(kPrivate, "paired");
    settings.set("status", "messages_set_completed", false);
    account.set_token("");
    settings.save_settings();
    data.clear_local_data();
    data.reset_sync();
    return old_token;
}

}  // namespace lumorel
