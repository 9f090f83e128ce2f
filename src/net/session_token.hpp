// The session token of the local server's calls: its parts, its headers, getting one, closing its
// session and removing what the server keeps of it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/workers.hpp"
#include "net/rest_client.hpp"

namespace lumorel {

class AccountData;
class AccountSession;
class SettingsStore;

// Forgets the paired account: the stored token, phone number, pairing and first-sync flag,
// the window's token and the local data (UI thread). Returns the token it held.
std::string forget_stored_account(SettingsStore& settings, AccountSession& account, AccountData& data);

// A token is "<session name>:<hash>"; older versions stored the bare session name.

// A new session name: 16 random bytes as 32 lowercase hexadecimal characters.
std::string generate_random_token();
// Whether `name` has the form of generate_random_token's names: the only sessions the program
// removes (api/start.js lets no other name reach the server).
bool is_own_session_name(std::string_view name);
// The part before the first colon (the whole text when it has none).
std::string session_name_of(std::string_view token);
// The headers of the server calls: "Authorization: Bearer " and the token (the API key when
// `use_global_key`), and the JSON content type.
HeaderList wpp_headers(const std::string& token, const std::string& api_key, bool use_global_key = false);

// The server's generate-token call for `session`: the full token, or nothing when the answer
// is not 200/201 with a non-empty `token`; then `refusal`, when given, gets what the server
// said ("HTTP 400: The SECRET_KEY is incorrect"), never the key. Throws HttpError when there
// is no answer.
std::optional<std::string> request_session_token(const std::string& base, const std::string& session,
                                                 const std::string& api_key, Timeout timeout,
                                                 std::string* refusal = nullptr);

// POSTs close-session for `token` on a thread of `workers`, with `bearer` (the token unless
// given); every failure is ignored. The owner of `workers` waits for the call when it ends.
void close_session_in_background(Workers& workers, const std::string& base, const std::string& token,
                                 const std::string& api_key, std::chrono::milliseconds timeout,
                                 std::optional<std::string> bearer = std::nullopt);

// What the server keeps of the session `name` in its folder `server_dir` (api/ beside the
// executable when empty): the stored token tokens/<name>.data.json, from which the server starts
// the session each time it starts, and the browser folder userDataDir/<name>. Both are removed
// for a name of the program's own form only (anything else is left alone and gives false); a
// link is removed as a link, and neither folder is entered when it is a link. True when neither
// is left. Never throws.
bool remove_session_files(const std::filesystem::path& server_dir, std::string_view name);

// The server's clear-session-data call for the session of `token` (its name and the API key in
// the path, no bearer), then remove_session_files: the server removes only the browser folder
// (its path to the stored token is wrong). True when neither file is left; no answer from the
// server is not a failure (the files are removed all the same). Never throws.
bool clear_session_data(const std::string& base, const std::string& token, const std::string& api_key,
                        Timeout timeout, const std::filesystem::path& server_dir = {});

// A session the program abandons: close-session for `token` (a session that never started
// answers 500), then clear_session_data, on a thread of `workers`, each with `timeout`; every
// failure is ignored. The owner of `workers` waits for the calls when it ends.
void discard_session_in_background(Workers& workers, const std::string& base, const std::string& token,
                                   const std::string& api_key, std::chrono::milliseconds timeout,
                                   std::filesystem::path server_dir = {});

}  // namespace lumorel
