// Checks, for every test, that the program's requests to a test peer read as the real server
// reads them (the peer's /__control/contract): each breach fails the running test.
#pragma once

#include <string>
#include <vector>

namespace lumorel::test {

// Peers at these addresses are checked when a test ends (TestPeer and PeerControl add theirs).
void watch_contract(const std::string& base_url);
void unwatch_contract(const std::string& base_url);

// The breaches the peer at `base_url` has seen since last asked, read and cleared; none when
// nothing answers there.
std::vector<std::string> take_contract_breaches(const std::string& base_url);
// Each breach the peer has seen becomes a failure of the running test.
void expect_contract_kept(const std::string& base_url);
// For tests of the peer's own answers to bad requests: the peer stops (or starts again) checking.
void check_contract(const std::string& base_url, bool on);

}  // namespace lumorel::test
