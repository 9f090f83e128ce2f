// The session token of the local server's calls: its parts, its headers, getting one and closing its session.
#pragma once

#include <chrono>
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

// The server's clear-session-data call for the session of `token` (its name and the API key in
// the path, no bearer): the server removes the session's browser folder and stored token file,
// so that it no longer starts that session when it starts. True on a 200 answer; throws
// HttpError when there is no answer.
bool clear_session_data(const std::string& base, const std::string& token, const std::string& api_key,
                        Timeout timeout);

// A session the program abandons: close-session for `token` (a session that never started
// answers 500), then clear-session-data, on a thread of `workers`, each with `timeout`; every
// failure is ignored. The owner of `workers` waits for the calls when it ends.
void discard_session_in_background(Workers& workers, const std::string& base, const std::string& token,
                                   const std::string& api_key, std::chrono::milliseconds timeout);

}  // namespace lumorel
