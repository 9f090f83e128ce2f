// The test peer's control routes (/__control/...), and its authorisation, from C++ tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "net/rest_client.hpp"
#include "test_peer.hpp"

namespace lumorel::test {

class PeerControl {
public:
    explicit PeerControl(const TestPeer& peer);
    explicit PeerControl(std::string base_url);

    // Any control route ("reset", "rule", ...); throws std::runtime_error unless 200 or 201.
    nlohmann::json call(const std::string& method, const std::string& route, const nlohmann::json& body = nullptr);

    void reset();
    // `fields`: status, qrcode, urlcode, phoneCode, onStart, startDelayMs.
    nlohmann::json set_session(const std::string& session, nlohmann::json fields);
    nlohmann::json sessions();
    // {chats, contacts, messages: {chat: [...]}, media: {id: {...}}}; given keys replace stored ones.
    void seed(const nlohmann::json& data);
    // Emits to every socket; returns how many are connected.
    int emit(const std::string& event, const nlohmann::json& data);
    nlohmann::json sockets();
    // {method?, path? | op?, times?, status?, body?, headers?, delayMs?, hang?, hold?}
    void add_rule(const nlohmann::json& rule);
    // The calls held by rules with this `hold` go on; returns how many.
    int release(const std::string& hold);
    nlohmann::json requests();
    void clear_requests();

    // generate-token for `session`: the full session token "S:T" (throws on failure).
    std::string generate_token(const std::string& session, const std::string& secret = kPeerSecret);

private:
    RestClient client_;
};

}  // namespace lumorel::test
