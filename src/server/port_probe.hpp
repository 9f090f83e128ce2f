// One TCP connection attempt, closed at once.
#pragma once

#include <chrono>
#include <string>

namespace lumorel {

// True when `host`:`port` (a numeric IPv4 address) accepts a connection within `timeout`.
bool port_accepts(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace lumorel
