#include <gtest/gtest.h>

#include <filesystem>

#include "net/rest_client.hpp"
#include "peer_control.hpp"
#include "test_peer.hpp"

using namespace std::chrono_literals;
using lumorel::RestClient;
using nlohmann::json;

TEST(TestPeer, StartsOnAFreePortAndStops) {
    lumorel::test::TestPeer peer;
    EXPECT_GT(peer.port(), 0);
    peer.stop();
    EXPECT_FALSE(peer.running());
}

class TestPeerControl : public ::testing::Test {
protected:
    lumorel::test::TestPeer peer_;
    lumorel::test::PeerControl control_{peer_};
};

TEST_F(TestPeerControl, RefusesBadTokensAndServesSessionState) {
    std::string token = control_.generate_token("s1");
    RestClient good(peer_.base_url(), token);
    RestClient bad(peer_.base_url(), "s1:$2b$10$notTheRightHash");
    auto refused = bad.get("status-session");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.json(), json({{"error", "Check that the Session and Token are correct"}}));

    struct Case {
        const char* state;
        bool connected;
    };
    for (auto c : {Case{"CLOSED", false}, Case{"INITIALIZING", false}, Case{"QRCODE", false},
                   Case{"PHONECODE", false}, Case{"CONNECTED", true}}) {
        control_.set_session("s1", {{"status", c.state}});
        EXPECT_EQ(good.get("status-session").json()["status"], c.state);
        EXPECT_EQ(good.get("check-connection-session").json(),
                  json({{"status", c.connected}, {"message", c.connected ? "Connected" : "Disconnected"}}));
    }
    EXPECT_EQ(control_.sessions()["s1"]["status"], "CONNECTED");

    // Data needs a connected session.
    control_.seed({{"contacts", json::array({{{"id", "5511@c.us"}, {"name", "Ana"}}})}});
    EXPECT_EQ(good.get("all-contacts").payload(), json::array({{{"id", "5511@c.us"}, {"name", "Ana"}}}));
    EXPECT_EQ(good.post_json("close-session").json(),
              json({{"status", true}, {"message", "Session successfully closed"}, {"session", "s1"}}));
    auto closed = good.get("all-contacts");
    EXPECT_EQ(closed.status, 404);
    EXPECT_EQ(closed.json()["status"], "Disconnected");
    EXPECT_EQ(good.post_json("logout-session").status, 500);
}

// check-connection-session asks the client and does not look at its answer: it says whether the
// server holds one (made at the login), while status-session says the session's state.
TEST_F(TestPeerControl, CheckConnectionSaysWhetherTheServerHoldsAClient) {
    RestClient c(peer_.base_url(), control_.generate_token("s9"));
    const json yes = {{"status", true}, {"message", "Connected"}};
    const json no = {{"status", false}, {"message", "Disconnected"}};
    struct Case {
        json session;
        json check;
        const char* state;
        int chats;  // list-chats: the phone middleware needs the client
    };
    const Case cases[] = {
        {{{"status", "INITIALIZING"}}, no, "INITIALIZING", 404},  // the half-made record before the login
        {{{"status", "QRCODE"}}, no, "QRCODE", 404},
        {{{"status", "CONNECTED"}}, yes, "CONNECTED", 200},
        {{{"status", "INITIALIZING"}, {"client", true}}, yes, "INITIALIZING", 200},  // a login not recorded
        {{{"status", "CLOSED"}}, no, "CLOSED", 404},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.session.dump());
        json session = k.session;
        session["session"] = "s9";
        control_.call("POST", "session", session);
        EXPECT_EQ(c.get("check-connection-session").json(), k.check);
        EXPECT_EQ(c.get("status-session").json()["status"], k.state);
        EXPECT_EQ(c.post_json("list-chats").status, k.chats);
    }
    // Closed, the client is gone.
    control_.set_session("s9", {{"status", "CONNECTED"}});
    EXPECT_EQ(c.post_json("close-session").status, 200);
    EXPECT_EQ(c.get("check-connection-session").json(), no);
}

// get-media-by-message answers every failure alike, and a JSON body above the server's 50 MB
// is refused by its body parser before any route.
TEST_F(TestPeerControl, MediaFailuresAndTheJsonBodyLimit) {
    RestClient c(peer_.base_url(), control_.generate_token("s10"));
    const json failed = {{"status", "error"}, {"message", "The session is not active"}, {"error", json::object()}};
    control_.set_session("s10", {{"status", "INITIALIZING"}});
    auto r = c.get("get-media-by-message/true_5511@c.us_M1");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json(), failed);
    control_.set_session("s10", {{"status", "CONNECTED"}});
    control_.seed({{"media", {{"true_5511@c.us_M1", {{"base64", "aGk="}, {"mimetype", "image/jpeg"}}},
                              {"true_5511@c.us_M2", {{"status", 500}}}}}});
    EXPECT_EQ(c.get("get-media-by-message/true_5511@c.us_M1").json()["base64"], "aGk=");
    for (const char* id : {"true_5511@c.us_M2", "true_5511@c.us_UNKNOWN"}) {
        r = c.get(std::string("get-media-by-message/") + id);
        EXPECT_EQ(r.status, 500) << id;
        EXPECT_EQ(r.json(), failed) << id;
    }

    const std::size_t limit = 50u * 1024u * 1024u;
    const std::string head = R"({"phone":["5511@c.us"],"base64Ptt":")";
    auto body_of = [&](std::size_t size) { return head + std::string(size - head.size() - 2, 'A') + "\"}"; };
    const lumorel::HeaderList json_type = {{"Content-Type", "application/json"}};
    auto at_limit = c.request("POST", "send-voice-base64", body_of(limit), json_type, 60s);
    EXPECT_NE(at_limit.status, 413);
    auto above = c.request("POST", "send-voice-base64", body_of(limit + 1), json_type, 60s);
    EXPECT_EQ(above.status, 413);
    EXPECT_EQ(above.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(above.body.find("<pre>PayloadTooLargeError: request entity too large"), std::string::npos)
        << above.body.substr(0, 300);
    // set-limit, mounted before the token check, has no client to ask.
    EXPECT_EQ(c.post_json("set-limit", {{"type", "maxMediaSize"}, {"value", 1}}).json(),
              json({{"status", false}, {"message", "Error on set limit"}, {"error", json::object()}, {"session", ""}}));
}

TEST_F(TestPeerControl, StartSessionFlows) {
    std::string token = control_.generate_token("s2");
    RestClient c(peer_.base_url(), token);
    // QR flow: the reply shows the state found; the QR code follows.
    EXPECT_EQ(c.post_json("start-session", {{"waitQrCode", false}}).json(),
              json({{"status", "CLOSED"}, {"qrcode", nullptr}, {"session", ""}}));
    json state;
    for (int i = 0; i < 200 && state["status"] != "QRCODE"; ++i) state = c.get("status-session").json();
    EXPECT_EQ(state["status"], "QRCODE");
    EXPECT_TRUE(state["qrcode"].get<std::string>().starts_with("data:image/png;base64,"));
    // An open session is left as it is.
    EXPECT_EQ(c.post_json("start-session", {{"waitQrCode", false}}).json()["status"], "QRCODE");

    // Phone flow waits for the code.
    c.post_json("close-session");
    control_.set_session("s2", {{"phoneCode", "WXYZ-1234"}});
    auto phone = c.post_json("start-session", {{"phone", "5511999999999"}, {"waitQrCode", true}}, 10s);
    EXPECT_EQ(phone.json(),
              json({{"status", "phoneCode"}, {"phone", "5511999999999"}, {"phoneCode", "WXYZ-1234"}, {"session", "s2"}}));
    EXPECT_EQ(c.get("status-session").json()["status"], "PHONECODE");
}

TEST_F(TestPeerControl, SessionsPersistUntilCleared) {
    namespace fs = std::filesystem;
    const fs::path folder = peer_.folder();
    const auto stored = [&](const std::string& name) {
        return fs::is_directory(folder / "userDataDir" / name) && fs::is_regular_file(folder / "tokens" / (name + ".data.json"));
    };
    const auto gone = [&](const std::string& name) {
        return !fs::exists(folder / "userDataDir" / name) && !fs::exists(folder / "tokens" / (name + ".data.json"));
    };
    const auto state_of = [&](const std::string& name) {
        json state = json::object();
        for (int i = 0; i < 200 && state.value("status", "") != "QRCODE"; ++i)
            state = control_.sessions().value(name, json::object());
        return state.value("status", "");
    };
    RestClient c(peer_.base_url(), control_.generate_token("s9"));
    c.post_json("start-session", {{"waitQrCode", false}});
    EXPECT_EQ(state_of("s9"), "QRCODE");
    c.post_json("close-session");
    EXPECT_TRUE(stored("s9")) << "a closed session stays stored";

    // The server starts every stored session when it starts.
    peer_.restart();
    EXPECT_EQ(state_of("s9"), "QRCODE");

    const auto clear = [&](const std::string& secret) {
        return RestClient(peer_.base_url())
            .request("POST", "/api/s9/" + secret + "/clear-session-data", {}, {}, 5s, std::string());
    };
    auto refused = clear("wrong");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), json({{"response", "error"}, {"message", "The token is incorrect"}}));
    EXPECT_TRUE(stored("s9"));
    auto cleared = clear(lumorel::test::kPeerSecret);
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.json(), json({{"success", true}}));
    EXPECT_TRUE(gone("s9"));
    EXPECT_EQ(c.get("status-session").json()["status"], "CLOSED") << "the running session was logged out";
    EXPECT_EQ(clear(lumorel::test::kPeerSecret).status, 200) << "nothing left to clear";
    peer_.restart();
    EXPECT_EQ(c.get("status-session").json()["status"], "CLOSED") << "a cleared session is not started again";
}

TEST_F(TestPeerControl, RulesAndRequestLog) {
    std::string token = control_.generate_token("s3");
    RestClient c(peer_.base_url(), token);
    control_.add_rule({{"op", "host-device"}, {"times", 2}, {"status", 500}, {"body", {{"status", "error"}}}});
    EXPECT_EQ(c.get("host-device").status, 500);
    EXPECT_EQ(c.get("host-device").json(), json({{"status", "error"}}));
    EXPECT_EQ(c.get("host-device").status, 404);  // rule used up; no such route in the peer

    auto log = control_.requests();
    ASSERT_EQ(log.size(), 4u);  // generate-token and the three calls
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[1]["path"], "/api/" + token + "/host-device");
    EXPECT_EQ(log[1]["headers"]["authorization"], "Bearer " + token);
    control_.clear_requests();
    EXPECT_TRUE(control_.requests().empty());

    control_.add_rule({{"method", "GET"}, {"op", "status-session"}, {"hang", true}});
    EXPECT_THROW(c.get("status-session", {}, 300ms), lumorel::HttpError);
    control_.reset();
    EXPECT_EQ(control_.sessions(), json::object());
    EXPECT_EQ(c.get("status-session").status, 200);
}

namespace {

// A Socket.IO client over Engine.IO long-polling that joins the default namespace.
struct PollingSocket {
    RestClient c;
    lumorel::HeaderList headers;
    std::string session_poll;
    PollingSocket(const std::string& base, const std::string& apikey) : c(base), headers{{"apikey", apikey}} {
        const std::string poll = "/socket.io/?EIO=4&transport=polling";
        auto open = c.request("GET", poll, {}, headers, 10s, "");
        EXPECT_EQ(open.status, 200);
        EXPECT_TRUE(open.body.starts_with("0{")) << open.body;
        std::string sid = json::parse(open.body.substr(1))["sid"];
        session_poll = poll + "&sid=" + lumorel::query_component(sid);
        EXPECT_EQ(c.request("POST", session_poll, "40", {{"Content-Type", "text/plain;charset=UTF-8"}, headers[0]},
                            10s, "")
                      .body,
                  "ok");
        EXPECT_TRUE(c.request("GET", session_poll, {}, headers, 10s, "").body.starts_with("40"));
    }
    std::string next() { return c.request("GET", session_poll, {}, headers, 10s, "").body; }
};

}  // namespace

TEST_F(TestPeerControl, EmitReachesSocketsAndApikeyIsRecorded) {
    PollingSocket socket(peer_.base_url(), "s4:TOKEN");
    auto& c = socket.c;
    auto& session_poll = socket.session_poll;
    auto& headers = socket.headers;

    auto sockets = control_.sockets();
    ASSERT_EQ(sockets.size(), 1u);
    EXPECT_EQ(sockets[0]["apikey"], "s4:TOKEN");
    EXPECT_EQ(sockets[0]["connected"], true);

    json message = {{"response", {{"id", "false_5511@c.us_ABC"}, {"body", "olá"}, {"type", "chat"}}}};
    EXPECT_EQ(control_.emit("received-message", message), 1);
    auto packet = c.request("GET", session_poll, {}, headers, 10s, "").body;
    ASSERT_TRUE(packet.starts_with("42")) << packet;
    EXPECT_EQ(json::parse(packet.substr(2)), json::array({"received-message", message}));
}

// Answers copied from the real server where it is strict or fails.
TEST_F(TestPeerControl, AnswersAsTheServerDoes) {
    const std::string token = control_.generate_token("s5");
    RestClient c(peer_.base_url(), token);
    const json not_active = {{"status", "error"}, {"message", "The session is not active"}, {"session", ""}};
    const json closing_failed = {{"status", false}, {"message", "Error closing session"}, {"error", json::object()},
                                 {"session", ""}};

    // The secret is no bearer for a bare session path; only a session token is.
    RestClient bare(peer_.base_url(), "s5");
    for (const char* op : {"start-session", "close-session"}) {
        auto r = bare.request("POST", op, "{}", {{"Content-Type", "application/json"}}, 5s,
                              std::string(lumorel::test::kPeerSecret));
        EXPECT_EQ(r.status, 401) << op;
    }
    auto wrong_secret = c.request("POST", "/api/s5/not-the-secret/generate-token", {}, {}, 5s, "");
    EXPECT_EQ(wrong_secret.status, 400);
    EXPECT_EQ(wrong_secret.json()["response"], false);

    struct Case {
        const char* method;
        const char* op;
        int status;
        json body;  // null: only the status is compared
    };
    const Case before[] = {
        {"POST", "close-session", 500, closing_failed},  // no client for an unknown session
        {"POST", "set-limit", 500, nullptr},
        {"POST", "set-online-presence", 500, not_active},
        {"POST", "subscribe-presence", 500, not_active},
        {"GET", "get-media-by-message/ABC", 500,
         {{"status", "error"}, {"message", "The session is not active"}, {"error", json::object()}}},
        {"GET", "contact/5511@c.us", 404, nullptr},
        {"GET", "contact/pn-lid/5511@lid", 404, nullptr},
        {"POST", "list-chats", 404, {{"response", nullptr}, {"status", "Disconnected"},
                                     {"message", "A sessão do WhatsApp não está ativa."}, {"session", ""}}},
    };
    for (const auto& k : before) {
        auto r = std::string(k.method) == "GET" ? c.get(k.op) : c.post_json(k.op, json::object());
        EXPECT_EQ(r.status, k.status) << k.op;
        if (!k.body.is_null()) {
            EXPECT_EQ(r.json(), k.body) << k.op;
        }
    }
    EXPECT_EQ(RestClient(peer_.base_url(), "s5:wrong").post_json("set-limit").status, 500) << "no token check";

    control_.set_session("s5", {{"status", "CONNECTED"}});
    control_.seed({{"contacts", json::array({{{"id", {{"_serialized", "5511@c.us"}}}, {"name", "Ana"}}})},
                   {"pnLid", {{"5511@lid", {{"lid", {{"_serialized", "5511@lid"}}},
                                            {"phoneNumber", {{"_serialized", "5511@c.us"}}}}}}}});
    auto contact = c.get("contact/5511@c.us");
    EXPECT_EQ(contact.status, 200);
    EXPECT_EQ(contact.json()["response"]["name"], "Ana");
    // The library's answer at the top level, without a response wrapper.
    const json pn_lid = c.get("contact/pn-lid/5511@lid").json();
    EXPECT_EQ(pn_lid["phoneNumber"]["_serialized"], "5511@c.us");
    EXPECT_EQ(pn_lid["lid"]["_serialized"], "5511@lid");
    EXPECT_FALSE(pn_lid.contains("response"));
    EXPECT_EQ(c.post_json("set-limit", {{"type", "maxMediaSize"}, {"value", 1}}).status, 500);
    // The session field only when the request says exactly application/json.
    auto typed = c.request("GET", "check-connection-session", {}, {{"Content-Type", "application/json"}});
    EXPECT_EQ(typed.json()["session"], "s5");
    auto plain = c.request("GET", "check-connection-session", {}, {{"Content-Type", "text/plain"}});
    EXPECT_FALSE(plain.json().contains("session"));
}

TEST(TestPeerSecret, ComesOnlyFromTheEnvironment) {
    // Without SECRET_KEY the server's public built-in secret is in use.
    lumorel::test::TestPeer peer("peer.js", {}, 0, {{"SECRET_KEY", ""}});
    lumorel::test::PeerControl control(peer);
    EXPECT_THROW(control.generate_token("s6"), std::runtime_error);
    EXPECT_NO_THROW(control.generate_token("s6", "THISISMYSECURETOKEN"));
}

TEST(TestPeerNoBrowser, SessionsNeverStart) {
    lumorel::test::TestPeer peer("peer.js", {}, 0, {{"PEER_NO_BROWSER", "1"}});
    lumorel::test::PeerControl control(peer);
    const std::string token = control.generate_token("s7");
    RestClient c(peer.base_url(), token);
    PollingSocket socket(peer.base_url(), token);

    EXPECT_EQ(c.post_json("start-session", {{"waitQrCode", false}}).json()["status"], "CLOSED");
    EXPECT_EQ(json::parse(socket.next().substr(2)), json::array({"session-error", "s7"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.post_json("start-session", {{"waitQrCode", false}}).json()["status"], "INITIALIZING");
        EXPECT_EQ(c.get("status-session").json()["status"], "INITIALIZING");
    }
    // A phone start that waits for its code is never answered.
    EXPECT_THROW(c.post_json("start-session", {{"phone", "5511999999999"}, {"waitQrCode", true}}, 500ms),
                 lumorel::HttpError);
    // Closing a failed session fails once, and leaves it closed.
    EXPECT_EQ(c.post_json("close-session").status, 500);
    EXPECT_EQ(c.get("status-session").json()["status"], "CLOSED");
    EXPECT_EQ(c.post_json("close-session").status, 200);

    control.call("POST", "browser", {{"available", true}});
    control.generate_token("s8");
    RestClient other(peer.base_url(), control.generate_token("s8"));
    other.post_json("start-session", {{"waitQrCode", false}});
    json state;
    for (int i = 0; i < 200 && state["status"] != "QRCODE"; ++i) state = other.get("status-session").json();
    EXPECT_EQ(state["status"], "QRCODE");
}
