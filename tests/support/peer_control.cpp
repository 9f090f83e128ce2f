/*
 * Turns each control route of the peer into a method, nearly all through call(), which sends JSON,
 * throws on a refused request and gives the parsed reply. Token generation goes its own way, since
 * it uses the peer's ordinary API.
 */
#include "peer_control.hpp"

#include <stdexcept>

#include "peer_contract.hpp"

namespace lumorel::test {

PeerControl::PeerControl(const TestPeer& peer) : PeerControl(peer.base_url()) {}

// The address is copied into the client, not moved, because it is used again to watch the peer.
// Making a control is thus enough to have the peer's contract checked.
PeerControl::PeerControl(std::string base_url) : client_(base_url) { watch_contract(base_url); }

nlohmann::json PeerControl::call(const std::string& method, const std::string& route, const nlohmann::json& body) {
    // A null body is sent as no body and without a content type, while an empty object is still
    // sent, as "{}".
    std::string text = body.is_null() ? std::string() : body.dump();
    HeaderList headers;
    if (!text.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = client_.request(method, "/__control/" + route, text, headers, std::chrono::seconds(20), "");
    if (!reply.ok()) {
        throw std::runtime_error("peer control " + route + ": HTTP " + std::to_string(reply.status) + " " + reply.body);
    }
    return reply.json();
}

void PeerControl::reset() { call("POST", "reset"); }

nlohmann::json PeerControl::set_session(const std::string& session, nlohmann::json fields) {
    // Written last, so it replaces any "session" already in `fields`; null `fields` become an
    // object here.
    fields["session"] = session;
    return call("POST", "session", fields);
}

nlohmann::json PeerControl::sessions() { return call("GET", "sessions"); }

void PeerControl::seed(const nlohmann::json& data) { call("POST", "seed", data); }

int PeerControl::emit(const std::string& event, const nlohmann::json& data) {
    // A reply without the count reads as 0, as in release().
    return call("POST", "emit", {{"event", event}, {"data", data}}).value("sockets", 0);
}

nlohmann::json PeerControl::sockets() { return call("GET", "sockets"); }

void PeerControl::add_rule(const nlohmann::json& rule) { call("POST", "rule", rule); }

int PeerControl::release(const std::string& hold) {
    return call("POST", "release", {{"hold", hold}}).value("released", 0);
}

nlohmann::json PeerControl::requests() { return call("GET", "requests"); }

void PeerControl::clear_requests() { call("DELETE", "requests"); }

std::string PeerControl::generate_token(const std::string& session, const std::string& secret) {
    auto reply = client_.request("POST", "/api/" + path_segment(session) + "/" + path_segment(secret) +
                                             "/generate-token", {}, {}, std::chrono::seconds(20), "");
    // Only 201 will do here: a 200 throws as well, unlike in call().
    if (reply.status != 201) throw std::runtime_error("generate-token: HTTP " + std::to_string(reply.status));
    return reply.json().value("full", "");
}

}  // namespace lumorel::test
