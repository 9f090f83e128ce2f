// The one REST call of the supervisor: closing the session before the server is ended.
#pragma once

#include <chrono>
#include <string>

namespace lumorel {

// POST <server>:<port>/api/<token>/close-session with the token as bearer value and no body.
// True when the request got an answer, whatever its status; false when it failed.
bool post_close_session(const std::string& server, int port, const std::string& token,
                        std::chrono::milliseconds timeout);

// `text` with every byte that may not stand in a URL path segment percent-encoded
// (letters, digits, "-._~!$&'()*+,;=:@" stay).
std::string encode_path_segment(const std::string& text);

}  // namespace lumorel
