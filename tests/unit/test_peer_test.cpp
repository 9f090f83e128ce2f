#include <gtest/gtest.h>

#include "core/rest_client.hpp"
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
    EXPECT_EQ(good.post_json("close-session").json(), json({{"status", true}, {"message", "Session successfully closed"}}));
    auto closed = good.get("all-contacts");
    EXPECT_EQ(closed.status, 404);
    EXPECT_EQ(closed.json()["status"], "Disconnected");
    EXPECT_EQ(good.post_json("logout-session").status, 500);
}

TEST_F(TestPeerControl, StartSessionFlows) {
    std::string token = control_.generate_token("s2");
    RestClient c(peer_.base_url(), token);
    // QR flow: the reply shows the state found; the QR code follows.
    EXPECT_EQ(c.post_json("start-session", {{"waitQrCode", false}}).json(), json({{"status", "CLOSED"}, {"qrcode", nullptr}}));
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

TEST_F(TestPeerControl, EmitReachesSocketsAndApikeyIsRecorded) {
    // A Socket.IO client over Engine.IO long-polling.
    RestClient c(peer_.base_url());
    const std::string poll = "/socket.io/?EIO=4&transport=polling";
    const lumorel::HeaderList headers = {{"apikey", "s4:TOKEN"}};
    auto open = c.request("GET", poll, {}, headers, 10s, "");
    ASSERT_EQ(open.status, 200);
    ASSERT_TRUE(open.body.starts_with("0{"));
    std::string sid = json::parse(open.body.substr(1))["sid"];
    std::string session_poll = poll + "&sid=" + lumorel::query_component(sid);
    EXPECT_EQ(c.request("POST", session_poll, "40", {{"Content-Type", "text/plain;charset=UTF-8"}, headers[0]}, 10s, "").body,
              "ok");
    EXPECT_TRUE(c.request("GET", session_poll, {}, headers, 10s, "").body.starts_with("40"));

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
