#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

#include "flow_helpers.hpp"
#include "net/rest_client.hpp"
#include "peer_contract.hpp"
#include "peer_control.hpp"
#include "test_peer.hpp"

using namespace std::chrono_literals;
using lumorel::RestClient;
using nlohmann::json;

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

    // A session started but not logged in: its close fails and resets it.
    EXPECT_EQ(c.post_json("close-session").json(), json({{"status", false},
                                                         {"message", "Error closing session"},
                                                         {"error", json::object()},
                                                         {"session", "s2"}}));
    EXPECT_EQ(c.get("status-session").json(), json({{"status", "CLOSED"}, {"qrcode", nullptr}}));

    // Phone flow: a session the server holds a record of is answered at once, without the code,
    // which comes as an event without the session's name...
    PollingSocket socket(peer_.base_url(), token);
    control_.set_session("s2", {{"phoneCode", "WXYZ-1234"}});
    auto again = c.post_json("start-session", {{"phone", "5511999999999"}, {"waitQrCode", true}}, 10s);
    const json answer = again.json();
    EXPECT_EQ(answer["status"], nullptr);
    EXPECT_EQ(answer["qrcode"], nullptr);
    EXPECT_EQ(answer["version"], "2.10.0");
    EXPECT_EQ(json::parse(socket.next().substr(2)),
              json::array({"phoneCode", {{"data", "WXYZ-1234"}, {"phone", "5511999999999"}}}));
    EXPECT_EQ(c.get("status-session").json()["status"], "PHONECODE");

    // ...a new session waits for it.
    RestClient fresh(peer_.base_url(), control_.generate_token("s4"));
    control_.set_session("s4", {{"phoneCode", "WXYZ-1234"}});
    auto phone = fresh.post_json("start-session", {{"phone", "5511999999999"}, {"waitQrCode", true}}, 10s);
    EXPECT_EQ(phone.json(),
              json({{"status", "phoneCode"}, {"phone", "5511999999999"}, {"phoneCode", "WXYZ-1234"}, {"session", "s4"}}));
}

TEST_F(TestPeerControl, SessionsPersistUntilCleared) {
    namespace fs = std::filesystem;
    const fs::path folder = peer_.folder();
    const auto stored = [&](const std::string& name) {
        return fs::is_directory(folder / "userDataDir" / name) && fs::is_regular_file(folder / "tokens" / (name + ".data.json"));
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

    const auto clear = [&](const std::string& name, const std::string& secret) {
        return RestClient(peer_.base_url())
            .request("POST", "/api/" + name + "/" + secret + "/clear-session-data", {}, {}, 5s, std::string());
    };
    // Like the server: a wrong secret is refused, and the browser folder goes all the same.
    auto refused = clear("s9", "wrong");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json(), json({{"response", "error"}, {"message", "The token is incorrect"}}));
    EXPECT_FALSE(fs::exists(folder / "userDataDir" / "s9"));
    // The token file is never removed, and the running session goes on.
    fs::create_directories(folder / "userDataDir" / "s9" / "Default");
    auto cleared = clear("s9", lumorel::test::kPeerSecret);
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.json(), json({{"success", true}}));
    EXPECT_FALSE(fs::exists(folder / "userDataDir" / "s9"));
    EXPECT_TRUE(fs::is_regular_file(folder / "tokens" / "s9.data.json"));
    EXPECT_EQ(c.get("status-session").json()["status"], "QRCODE") << "the running session goes on";
    peer_.restart();
    EXPECT_EQ(state_of("s9"), "QRCODE") << "the token file starts it again";
    EXPECT_TRUE(stored("s9"));
    EXPECT_EQ(clear("nosuch", lumorel::test::kPeerSecret).status, 200) << "nothing to clear";

    // The name is decoded and appended to the folder's path: "..%2F" leaves it. The peer removes
    // only inside its working folder, and logs what the server would remove.
    fs::create_directories(folder / "victim");
    control_.clear_requests();
    EXPECT_EQ(clear("..%2Fvictim", "wrong").status, 400);
    EXPECT_FALSE(fs::exists(folder / "victim"));
    EXPECT_EQ(clear("..%2F..%2Foutside", "wrong").status, 400);
    const json log = control_.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(fs::path(log[0]["removes"].get<std::string>()), fs::weakly_canonical(folder / "victim"));
    EXPECT_EQ(fs::path(log[1]["removes"].get<std::string>()), fs::weakly_canonical(folder / ".." / "outside"));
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
    // Bad requests on purpose.
    lumorel::test::check_contract(peer_.base_url(), false);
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
        {"POST", "subscribe-presence", 500, {{"status", "error"}, {"message", "Error on subscribe presence"},
                                             {"error", json::object()}, {"session", ""}}},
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

// The group routes read and answer what the server's group controller reads and answers.
TEST_F(TestPeerControl, GroupRoutesAnswerAsTheServersGroupController) {
    const std::string token = control_.generate_token("s6");
    RestClient c(peer_.base_url(), token);
    control_.set_session("s6", {{"status", "CONNECTED"}, {"wid", "5511900000000@c.us"}});
    // Numbers the phone middleware finds; requests the server reads otherwise on purpose.
    control_.seed({{"contacts", json::array({{{"id", "5511911110001@c.us"}}, {{"id", "5511922220002@c.us"}}})}});
    lumorel::test::check_contract(peer_.base_url(), false);

    // A name in a list is one group; as text it is one group per "," or ";" piece.
    json made = c.post_json("create-group", {{"name", {"Família, amigos"}}, {"participants", {"5511911110001@c.us"}}},
                            5s).json();
    ASSERT_EQ(made["response"]["groupInfo"].size(), 1u) << made.dump();
    const json& info = made["response"]["groupInfo"][0];
    EXPECT_EQ(made["response"]["message"], "Group(s) created successfully");
    EXPECT_EQ(info["name"], "Família, amigos");
    const std::string number = info["id"].get<std::string>();
    EXPECT_EQ(number.find('@'), std::string::npos) << "bare digits";
    EXPECT_EQ(info["participants"]["5511911110001@c.us"]["code"], 200);
    EXPECT_EQ(c.post_json("create-group", {{"name", "A; B"}, {"participants", json::array()}}, 5s)
                  .json()["response"]["groupInfo"]
                  .size(),
              2u);
    EXPECT_EQ(c.post_json("create-group", {{"participants", json::array()}}, 5s).status, 500) << "no name";

    const std::string gid = number + "@g.us";
    json group = c.get("group-info/" + gid).json()["response"];
    std::set<std::string> keys;
    for (auto it = group.begin(); it != group.end(); ++it) keys.insert(it.key());
    EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "description", "subject", "subjectUpdatedAt", "subjectUpdatedBy",
                                           "descriptionUpdatedAt", "descriptionUpdatedBy", "createdAt", "lastActivityAt",
                                           "participants"}));
    EXPECT_EQ(group["subject"], "Família, amigos");
    EXPECT_TRUE(group["description"].is_null());
    EXPECT_TRUE(group["createdAt"].is_string());
    EXPECT_EQ(group["participants"], (json{{{"id", "5511900000000@c.us"}, {"isAdmin", true}},
                                           {{"id", "5511911110001@c.us"}, {"isAdmin", false}}}));

    // `participantId` is not read: nobody is added, and the answer is a 201 all the same.
    auto ignored = c.post_json("add-participant-group", {{"groupId", gid}, {"participantId", {"5511922220002@c.us"}}}, 5s);
    EXPECT_EQ(ignored.status, 201);
    EXPECT_EQ(ignored.json()["response"]["result"], (json{json::object()}));
    EXPECT_EQ(c.get("group-info/" + gid).json()["response"]["participants"].size(), 2u);
    // `phone` as a list or a text; one code per person; one already there.
    auto added = c.post_json("add-participant-group", {{"groupId", gid}, {"phone", "5511922220002@c.us, 5511911110001"}}, 5s);
    EXPECT_EQ(added.status, 201);
    const json answer = added.json()["response"];
    EXPECT_EQ(answer["message"], "Addition to group attempted.");
    EXPECT_EQ(answer["groups"], (json{gid}));
    EXPECT_EQ(answer["result"][0]["5511922220002@c.us"]["code"], 200);
    EXPECT_EQ(answer["result"][0]["5511911110001@c.us"]["code"], 409);
    EXPECT_EQ(c.get("group-info/" + gid).json()["response"]["participants"].size(), 3u);
    EXPECT_EQ(c.post_json("add-participant-group", {{"groupId", "999@g.us"}, {"phone", {"5511922220002@c.us"}}}, 5s).json(),
              (json{{"status", "error"}, {"message", "Error adding participant(s)"}, {"error", json::object()}, {"session", "s6"}}));

    // Seeds take the answer's shape: what the server never sends is dropped, times are ISO text or null.
    control_.call("POST", "groups",
                  {{"120363000000000077@g.us",
                    {{"subject", "Seeded"}, {"desc", "old"}, {"creation", 1700000000}, {"size", 9},
                     {"createdAt", "2024-01-02T03:04:05.000Z"},
                     {"participants", {{{"id", {{"_serialized", "5511911110001@c.us"}}}, {"admin", "admin"}},
                                       {{"id", "5511922220002@c.us"}, {"isAdmin", true}}}}}}});
    group = c.get("group-info/120363000000000077").json()["response"];
    EXPECT_FALSE(group.contains("desc") || group.contains("creation") || group.contains("size")) << group.dump();
    EXPECT_EQ(group["id"], "120363000000000077@g.us");
    EXPECT_EQ(group["createdAt"], "2024-01-02T03:04:05.000Z");
    EXPECT_EQ(group["participants"], (json{{{"id", "5511911110001@c.us"}, {"isAdmin", false}},
                                           {{"id", "5511922220002@c.us"}, {"isAdmin", true}}}));
    // A group the session does not hold: the shape, empty.
    group = c.get("group-info/120363000000000088@g.us").json()["response"];
    EXPECT_EQ(group["id"], "120363000000000088@g.us");
    EXPECT_EQ(group["participants"], json::array());
    EXPECT_TRUE(group["createdAt"].is_null());

    auto left = c.post_json("leave-group", {{"groupId", gid}}, 5s);
    EXPECT_EQ(left.status, 200);
    EXPECT_EQ(left.json()["response"], (json{{"messages", "Você saiu do grupo com sucesso"}, {"group", gid}}));
    EXPECT_EQ(c.post_json("leave-group", {{"groupId", gid}}, 5s).json()["message"], "Erro ao sair do(s) grupo(s)");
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
    // The browser's failure goes to the output only, in the library's words, as the server's
    // does: no event comes.
    // The two lines are two writes: the output may hold the first alone for a while.
    auto printed = [&] {
        const std::string out = peer.output();
        const auto error = out.find("[s7:browser] Error no open browser\n");
        return error != std::string::npos && out.find("[s7:browser] Could not find Chrome", error) != std::string::npos;
    };
    ASSERT_TRUE(lumorel::test::comes_true(printed, 10s, 20ms)) << peer.output();
    control.emit("after-the-failure", "s7");
    EXPECT_EQ(json::parse(socket.next().substr(2)), json::array({"after-the-failure", "s7"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.post_json("start-session", {{"waitQrCode", false}}).json()["status"], "INITIALIZING");
        EXPECT_EQ(c.get("status-session").json()["status"], "INITIALIZING");
    }
    // A phone start that waits for its code is answered at once for a session the server holds a
    // record of, and never for a new one.
    EXPECT_EQ(c.post_json("start-session", {{"phone", "5511999999999"}, {"waitQrCode", true}}, 5s).json()["status"],
              "INITIALIZING");
    RestClient fresh(peer.base_url(), control.generate_token("s10"));
    EXPECT_THROW(fresh.post_json("start-session", {{"phone", "5511999999999"}, {"waitQrCode", true}}, 500ms),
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

// The peer names each request the real server reads otherwise; the test that made it fails.
TEST_F(TestPeerControl, NamesRequestsTheServerReadsOtherwise) {
    control_.set_session("s9", {{"status", "CONNECTED"}});
    RestClient c(peer_.base_url(), control_.generate_token("s9"));
    const std::string group = "120363012345678901@g.us";
    struct Case {
        const char* op;
        json body;
        const char* breach;  // "" when the server reads it as meant
    };
    const Case cases[] = {
        {"send-message", {{"phone", {"5511999990000@c.us"}}, {"message", "hi"}, {"isGroup", false}}, ""},
        {"send-message", {{"phone", {group}}, {"message", "hi"}, {"isGroup", true}}, ""},
        {"send-message", {{"phone", {group}}, {"message", "hi"}}, "names the group 120363012345678901@g.us without isGroup"},
        {"send-reply", {{"phone", {"5511999990000@c.us"}}, {"message", "hi"}, {"messageId", "true_5511999990000@c.us_3EB0AA"},
                        {"options", {{"linkPreview", false}}}},
         "sends \"options\", which the server does not read"},
        {"react-message", {{"msgId", "3EB0AA"}, {"reaction", "x"}}, "not a serialized message id"},
        {"react-message", {{"msgId", "false_" + group + "_3EB0AA_5511999990000@c.us"}, {"reaction", "x"}}, ""},
        {"send-seen", {{"phone", {"12345678901234@lid"}}}, "names the alias 12345678901234@lid without isLid"},
        {"send-seen", {{"phone", {"12345678901234@lid"}}, {"isLid", true}}, ""},
        // These routes rewrite `phone` once more without isLid: the flag does not keep a short alias.
        {"send-mute", {{"phone", {"12345678901234@lid"}}, {"isLid", true}, {"time", 8}, {"type", "hours"}},
         "which the server turns into a phone number"},
        {"contact-vcard", {{"phone", {"12345678901234@lid"}}, {"isLid", true}, {"contactsId", {"5511999990000@c.us"}}},
         "which the server turns into a phone number"},
        {"send-mute", {{"phone", {"123456789012345@lid"}}, {"isLid", true}, {"time", 8}, {"type", "hours"}}, ""},
        // One rule for a whole id, the library's: the participant is a part of its own.
        {"react-message", {{"msgId", "false_status@broadcast_3EB0ABC"}, {"reaction", "x"}}, ""},
        {"add-participant-group", {{"groupId", group}, {"participantId", {"5511999990000@c.us"}}},
         "sends \"participantId\", which the server does not read"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.op) + " " + k.body.dump());
        c.post_json(k.op, k.body);
        const auto breaches = lumorel::test::take_contract_breaches(peer_.base_url());
        if (std::string(k.breach).empty()) {
            EXPECT_TRUE(breaches.empty()) << breaches.front();
        } else {
            ASSERT_FALSE(breaches.empty());
            EXPECT_NE(breaches.front().find(k.breach), std::string::npos) << breaches.front();
        }
    }
    // In a multipart body any text is true: isGroup goes only with a group.
    const auto file = std::filesystem::temp_directory_path() / ("lumorel-contract-file-" + std::to_string(::getpid()) + ".txt");
    { std::ofstream(file) << "x"; }
    c.post_multipart("send-file", {{"phone", "5511999990000@c.us"}, {"isGroup", "false"}},
                     {{"file", file.string(), "text/plain", "a.txt"}});
    std::filesystem::remove(file);
    const auto breaches = lumorel::test::take_contract_breaches(peer_.base_url());
    ASSERT_EQ(breaches.size(), 1u);
    EXPECT_NE(breaches[0].find("reads as true"), std::string::npos) << breaches[0];

    // Tests of the peer's answers to bad requests turn the check off.
    lumorel::test::check_contract(peer_.base_url(), false);
    c.post_json("send-message", {{"phone", {group}}, {"message", "hi"}});
    EXPECT_TRUE(lumorel::test::take_contract_breaches(peer_.base_url()).empty());
}

namespace {

// A connected session "s" whose peer knows Ana, a group and an alias of 14 digits.
class TestPeerRoutes : public ::testing::Test {
protected:
    TestPeerRoutes() {
        // These tests send what the server reads otherwise on purpose.
        lumorel::test::check_contract(peer_.base_url(), false);
        control_.set_session("s", {{"status", "CONNECTED"}});
        json chats = json::array();
        for (const char* id : {"5511911110001@c.us", "120363000000000001@g.us", "12345678901234@lid"})
            chats.push_back({{"id", {{"_serialized", id}}}});
        control_.seed({{"chats", chats},
                       {"contacts", json::array({{{"id", {{"_serialized", "5511911110002@c.us"}}}, {"name", "Bia"}}})},
                       {"messages", {{"5511911110001@c.us", json::array({{{"id", "false_5511911110001@c.us_3EB0A1"}},
                                                                         {{"id", "false_5511911110001@c.us_3EB0A2"}}})},
                                     {"status@broadcast",
                                      json::array({{{"id", "false_status@broadcast_3EB0S1_5511911110001@c.us"}}})}}},
                       {"media", {{"false_5511911110001@c.us_3EB0A1", {{"base64", "aGk="}, {"mimetype", "text/plain"}}}}}});
        control_.clear_requests();
    }
    // The last request's log entry.
    json last() { return control_.requests().back(); }

    lumorel::test::TestPeer peer_;
    lumorel::test::PeerControl control_{peer_};
    RestClient c_{peer_.base_url(), control_.generate_token("s")};
};

const std::string kGroupId = "120363000000000001@g.us";

}  // namespace

// The phone middleware: `phone` rewritten by its flags, the number check (400, after which the
// route still runs on the entry), and the route acting on the result.
TEST_F(TestPeerRoutes, PhonesAreRewrittenAndCheckedAsTheServerDoes) {
    const json unknown_group = {{"response", nullptr}, {"status", "Connected"},
                                {"message", "O número 120363000000000001 não existe."}, {"session", "s"}};
    struct Case {
        const char* op;
        json body;
        int status;
        json to;  // acted.to, or acted.chat for the routes that join the array
        json answer;  // null: not compared
    };
    const Case cases[] = {
        {"send-message", {{"phone", kGroupId}, {"message", "oi"}}, 400, {"120363000000000001@lid"}, unknown_group},
        {"send-message", {{"phone", kGroupId}, {"message", "oi"}, {"isGroup", true}}, 201, {kGroupId}, nullptr},
        {"send-message", {{"phone", "12345678901234@lid"}, {"message", "oi"}}, 400, {"12345678901234@c.us"}, nullptr},
        {"send-message", {{"phone", "12345678901234@lid"}, {"message", "oi"}, {"isLid", true}}, 201, {"12345678901234@lid"},
         nullptr},
        // Spaces stay, and past 14 characters the entry is an alias.
        {"send-message", {{"phone", "+55 (11) 99999-0000"}, {"message", "oi"}}, 400, {"55 11 999990000@lid"}, nullptr},
        {"send-message", {{"phone", "5511911110002@s.whatsapp.net, 5511911110001"}, {"message", "oi"}}, 201,
         {"5511911110002@c.us", "5511911110001@c.us"}, nullptr},
        {"send-seen", {{"phone", {kGroupId}}}, 400, {"120363000000000001@lid"}, nullptr},
        {"archive-chat", {{"phone", kGroupId}, {"isGroup", true}}, 201, kGroupId, nullptr},
        {"delete-message", {{"phone", kGroupId}, {"messageId", "true_" + kGroupId + "_3EB0B1_5511900000000@c.us"}}, 400,
         "120363000000000001@lid", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.op) + " " + k.body.dump());
        auto r = c_.post_json(k.op, k.body);
        EXPECT_EQ(r.status, k.status) << r.body;
        if (!k.answer.is_null()) {
            EXPECT_EQ(r.json(), k.answer);
        }
        const json acted = last()["acted"];
        EXPECT_EQ(acted.contains("to") ? acted["to"] : acted["chat"], k.to) << acted.dump();
    }

    // Multipart fields are texts: "false" counts as true.
    lumorel::FormFields fields = {{"phone", "5511911110001@c.us"}, {"isGroup", "false"}};
    const std::string path = std::string(LUMOREL_PEER_DIR) + "/package.json";
    auto r = c_.post_multipart("send-file", fields, {{"file", path, "application/json", "package.json"}}, 5s);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(last()["acted"]["to"], json::array({"5511911110001@g.us"}));

    // Without a connected session: 404, and nothing is done.
    control_.set_session("s", {{"status", "QRCODE"}});
    r = c_.post_json("send-message", {{"phone", "5511911110001"}, {"message", "oi"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["status"], "Disconnected");
    EXPECT_FALSE(last().contains("acted"));
}

// The library finds a message by its whole serialized id only; each route fails in its own way.
TEST_F(TestPeerRoutes, MessageIdsMustBeWhole) {
    const std::string whole = "false_5511911110001@c.us_3EB0A1";
    const json phone = {{"phone", "5511911110001"}};
    struct Case {
        std::string method, op;
        json body;
        int status;
        json answer;
    };
    const json send_failed = {{"status", "Error"}, {"message", "Erro ao enviar a mensagem."}, {"error", json::object()},
                              {"session", "s"}};
    const std::vector<Case> cases = {
        {"POST", "react-message", {{"msgId", "3EB0A1"}, {"reaction", "x"}}, 500,
         {{"status", "error"}, {"message", "Error on send reaction to message"}, {"error", json::object()}, {"session", "s"}}},
        {"POST", "react-message", {{"msgId", whole}, {"reaction", "x"}}, 200,
         {{"status", "success"}, {"response", {{"message", "Reaction sended"}}}, {"session", "s"}}},
        // A status is held under its poster.
        {"POST", "react-message", {{"msgId", "false_status@broadcast_3EB0S1"}, {"reaction", "x"}}, 500, nullptr},
        {"POST", "react-message", {{"msgId", "false_status@broadcast_3EB0S1_5511911110001@c.us"}, {"reaction", "x"}}, 200,
         nullptr},
        {"POST", "delete-message", {{"phone", "5511911110001"}, {"messageId", "3EB0A1"}}, 500,
         {{"status", "error"}, {"message", "Error on delete message"}, {"error", json::object()}, {"session", "s"}}},
        {"POST", "delete-message", {{"phone", "5511911110001"}, {"messageId", whole}}, 200,
         {{"status", "success"}, {"response", {{"message", "Message deleted"}}}, {"session", "s"}}},
        {"POST", "edit-message", {{"id", "3EB0A1"}, {"newText", "novo"}}, 500, send_failed},
        {"POST", "send-reply", {{"phone", "5511911110001"}, {"message", "oi"}, {"messageId", "3EB0A1"}}, 500, send_failed},
        {"POST", "send-voice-base64",
         {{"phone", "5511911110001"}, {"base64Ptt", "data:audio/ogg;base64,AA=="}, {"quotedMessageId", "3EB0A1"}}, 500,
         send_failed},
        {"GET", "get-messages/5511911110001@c.us?id=3EB0A2", nullptr, 0, nullptr},
        {"GET", "get-media-by-message/3EB0A1", nullptr, 500, {{"status", "error"}, {"message", "The session is not active"}, {"error", json::object()}}},
        {"GET", "get-media-by-message/" + whole, nullptr, 200, {{"base64", "aGk="}, {"mimetype", "text/plain"}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.op + " " + k.body.dump());
        auto r = k.method == "GET" ? c_.get(k.op) : c_.post_json(k.op, k.body);
        if (k.status == 0) {
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.json()["response"], "Error on open list");
            continue;
        }
        EXPECT_EQ(r.status, k.status) << r.body;
        if (!k.answer.is_null()) {
            EXPECT_EQ(r.json(), k.answer);
        }
    }
    auto page = c_.get("get-messages/5511911110001@c.us?id=" + lumorel::query_component("false_5511911110001@c.us_3EB0A2"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.payload(), json::array({{{"id", whole}}}));
}

// Fields the routes do not read, and answers of their own shape.
TEST_F(TestPeerRoutes, RoutesReadAndAnswerAsTheServerDoes) {
    // contact-vcard reads no quote; it rewrites the array once more without isLid.
    auto r = c_.post_json("contact-vcard", {{"phone", {"12345678901234@lid"}}, {"isLid", true},
                                            {"contactsId", {"5511911110002@c.us"}},
                                            {"quotedMessageId", "false_5511911110001@c.us_3EB0A1"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.json()["response"].is_object());
    EXPECT_EQ(last()["acted"], json({{"op", "contact-vcard"}, {"to", {"12345678901234@c.us"}},
                                     {"contactsId", {"5511911110002@c.us"}}, {"name", nullptr}}));

    // send-mentioned answers one object, the last target's.
    r = c_.post_json("send-mentioned", {{"phone", kGroupId}, {"isGroup", true}, {"message", "oi"},
                                        {"mentioned", {"5511911110001@c.us"}}});
    EXPECT_EQ(r.status, 201);
    EXPECT_TRUE(r.json()["response"].is_object()) << r.body;
    EXPECT_EQ(r.json()["response"]["to"], kGroupId);

    // send-seen: 201 and "Success".
    r = c_.post_json("send-seen", {{"phone", {"5511911110001@c.us"}}});
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.json()["status"], "Success");
    EXPECT_EQ(r.json()["response"]["contact"], json::array({"5511911110001@c.us"}));

    // send-mute: a number `time` mutes (again: refused), anything else unmutes (again: refused).
    const json mute = {{"phone", "5511911110001"}, {"time", 8}, {"type", "hours"}};
    const std::pair<json, int> mutes[] = {{mute, 200}, {mute, 500}, {{{"phone", "5511911110001"}}, 200},
                                          {{{"phone", "5511911110001"}, {"time", "0"}}, 500}};
    for (const auto& [body, status] : mutes) EXPECT_EQ(c_.post_json("send-mute", body).status, status) << body.dump();

    // A photo status goes without its caption.
    const std::string photo = std::string(LUMOREL_PEER_DIR) + "/package.json";
    r = c_.post_multipart("send-image-storie", {{"caption", "praia"}}, {{"file", photo, "image/jpeg", "praia.jpg"}}, 5s);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(last()["acted"], json({{"op", "send-image-storie"}, {"file", "praia.jpg"}}));

    // contact/:phone asks a short alias as a phone number, a group as an alias.
    for (const auto& [path, id] : std::vector<std::pair<std::string, std::string>>{
             {"contact/12345678901234@lid", "12345678901234@c.us"}, {"contact/" + kGroupId, "120363000000000001@lid"},
             {"contact/5511911110002@c.us", "5511911110002@c.us"}}) {
        r = c_.get(path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(last()["acted"]["id"], id) << path;
    }
    EXPECT_EQ(r.json()["response"]["name"], "Bia");
}

// The library holds the chats seeded, those with messages and those it sent to, and finds a
// message only as it keys it: seeded, sent or received. get-messages lists what it holds.
TEST_F(TestPeerRoutes, TheLibraryFindsOnlyWhatItHolds) {
    // A chat it does not hold: 401, as wa-js's chat look-up fails; one it holds with no messages: [].
    auto r = c_.get("get-messages/5511911110002@c.us?count=20");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json(), json({{"status", "error"}, {"response", "Error on open list"}, {"error", json::object()}}));
    r = c_.get("get-messages/" + kGroupId + "?count=20");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.payload(), json::array());

    // A text to Bia: her chat is held now, with the message; an edit and a reaction find it.
    r = c_.post_json("send-message", {{"phone", {"5511911110002@c.us"}}, {"message", "oi"}});
    ASSERT_EQ(r.status, 201);
    const std::string sent = r.json()["response"][0]["id"];
    r = c_.get("get-messages/5511911110002@c.us?count=20");
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(r.payload().size(), 1u) << r.body;
    EXPECT_EQ(r.payload()[0]["id"], sent);
    EXPECT_EQ(r.payload()[0]["body"], "oi");
    EXPECT_EQ(r.payload()[0]["fromMe"], true);

    // A group message of a participant the library keys by alias: found by that id only.
    const std::string by_alias = "false_" + kGroupId + "_3EB0G1_12345678901234@lid";
    const std::string by_phone = "false_" + kGroupId + "_3EB0G1_5511911110009@c.us";
    EXPECT_EQ(
        control_.emit("received-message", {{"response", {{"id", by_alias}, {"body", "bom dia"}, {"type", "chat"}}}}),
        0);
    struct Case {
        std::string op;
        json body;
        int status;
    };
    const std::vector<Case> cases = {
        {"edit-message", {{"id", sent}, {"newText", "oi!"}}, 201},
        {"edit-message", {{"id", "true_5511911110002@c.us_3EB0NONE"}, {"newText", "oi!"}}, 500},
        {"react-message", {{"msgId", by_alias}, {"reaction", "x"}}, 200},
        {"react-message", {{"msgId", by_phone}, {"reaction", "x"}}, 500},
        {"delete-message", {{"phone", kGroupId}, {"isGroup", true}, {"messageId", by_alias}}, 200},
        {"delete-message", {{"phone", kGroupId}, {"isGroup", true}, {"messageId", by_phone}}, 500},
        {"send-reply", {{"phone", {kGroupId}}, {"isGroup", true}, {"message", "sim"}, {"messageId", by_alias}}, 201},
        {"send-reply", {{"phone", {kGroupId}}, {"isGroup", true}, {"message", "sim"}, {"messageId", by_phone}}, 500},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.op + " " + k.body.dump());
        r = c_.post_json(k.op, k.body);
        EXPECT_EQ(r.status, k.status) << r.body;
        EXPECT_EQ(last()["acted"].value("failed", false), k.status == 500) << last().dump();
    }
    // The reply is held too, quoting the message.
    r = c_.get("get-messages/" + kGroupId + "?count=20");
    ASSERT_EQ(r.payload().size(), 2u) << r.body;
    EXPECT_EQ(r.payload()[1]["body"], "sim");
    EXPECT_EQ(r.payload()[1]["quotedStanzaID"], "3EB0G1");
    EXPECT_EQ(r.payload()[1]["quotedParticipant"], "12345678901234@lid");

    // One rule for a whole id: a status named without its poster is one, and media held under it is
    // served.
    control_.seed({{"media", {{"false_status@broadcast_3EB0ABC", {{"base64", "aGk="}, {"mimetype", "text/plain"}}}}}});
    EXPECT_EQ(c_.get("get-media-by-message/false_status@broadcast_3EB0ABC").status, 200);

    // The server's controller failing after the library acted: the reply went, and the call
    // answers 500.
    control_.add_rule(
        {{"op", "send-reply"},
         {"afterRoute", true},
         {"status", 500},
         {"body", {{"status", "Error"}, {"message", "Erro ao enviar a mensagem."}, {"error", json::object()}}}});
    r = c_.post_json("send-reply",
                     {{"phone", {kGroupId}}, {"isGroup", true}, {"message", "de novo"}, {"messageId", by_alias}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["message"], "Erro ao enviar a mensagem.");
    EXPECT_EQ(last()["acted"]["message"], "de novo");
    r = c_.get("get-messages/" + kGroupId + "?count=20");
    ASSERT_EQ(r.payload().size(), 3u) << r.body;
    EXPECT_EQ(r.payload()[2]["body"], "de novo");
}

// Mute and archive change the chat the library lists: a restart of the client finds them so.
TEST_F(TestPeerRoutes, MuteAndArchiveChangeTheChatList) {
    const auto listed = [&](const std::string& id) {
        for (const auto& chat : c_.get("all-chats").payload())
            if (chat["id"]["_serialized"] == id) return chat;
        return json();
    };
    const auto before = std::time(nullptr);
    ASSERT_EQ(c_.post_json("send-mute", {{"phone", "5511911110001"}, {"time", 8}, {"type", "hours"}}).status, 200);
    const json muted = listed("5511911110001@c.us");
    EXPECT_GE(muted.value("muteExpiration", 0), before + 8 * 3600) << muted.dump();
    EXPECT_LE(muted.value("muteExpiration", 0), std::time(nullptr) + 8 * 3600) << muted.dump();
    ASSERT_EQ(c_.post_json("send-mute", {{"phone", "5511911110001"}}).status, 200);
    EXPECT_EQ(listed("5511911110001@c.us").value("muteExpiration", -2), 0);
    // A chat listed as muted for ever is muted: muting it again is refused.
    control_.seed({{"chats", json::array({{{"id", {{"_serialized", "5511911110001@c.us"}}}, {"muteExpiration", -1}},
                                          {{"id", {{"_serialized", kGroupId}}}, {"archive", true}}})}});
    EXPECT_EQ(c_.post_json("send-mute", {{"phone", "5511911110001"}, {"time", 8}}).status, 500);

    ASSERT_EQ(c_.post_json("archive-chat", {{"phone", kGroupId}, {"isGroup", true}, {"value", false}}).status, 201);
    EXPECT_EQ(listed(kGroupId)["archive"], false);
    ASSERT_EQ(c_.post_json("archive-chat", {{"phone", kGroupId}, {"isGroup", true}}).status, 201);
    EXPECT_EQ(listed(kGroupId)["archive"], true);
}
