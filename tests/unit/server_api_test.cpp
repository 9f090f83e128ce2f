/*
 * Runs RestServerApi over a real RestClient and judges it by what arrives at the other end. The
 * first test seeds a local peer with replies, makes a get, a JSON post, a multipart post and a
 * download, and reads back the requests the peer recorded. The second test aims the client at a
 * port with no listener, so that each call throws, and searches the error texts for the token and
 * the key. The peer's record grows with each call, so a request is checked before the next one is
 * sent.
 */
#include "net/server_api.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "peer_control.hpp"
#include "server_fixtures.hpp"
#include "test_peer.hpp"

using namespace lumorel;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kAnaServerId = "5511911110001@c.us";

// The services' seam reaches the server as the REST client does: each call with its body, its
// bearer and its time-out.
TEST(RestServerApi, EachCallReachesTheServer) {
    test::TestPeer peer;
    test::PeerControl control(peer);
    const std::string token = control.generate_token("s");
    control.set_session("s", {{"status", "CONNECTED"}});
    // The media key must be the same string that the download below puts in its path: "false_",
    // the chat id, then "_M1".
    control.seed({{"chats", json::array({{{"id", kAnaServerId}}})},
                  {"media", {{"false_" + kAnaServerId + "_M1", {{"base64", "aGk="}, {"mimetype", "text/plain"}}}}}});
    RestClient client(peer.base_url(), token);
    RestServerApi api(client);

    HttpResponse r = api.get("all-chats", 5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.payload()[0]["id"], kAnaServerId);

    r = api.post_json("send-seen", {{"phone", {kAnaServerId}}}, 5s);
    EXPECT_EQ(r.status, 201);
    // The newest request is the last in the list, so this has to be read before another call is
    // made.
    json sent = control.requests().back();
    EXPECT_EQ(sent["body"], (json{{"phone", {kAnaServerId}}}));
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer " + token);
    EXPECT_EQ(sent["headers"]["content-type"], "application/json");

    test::ScratchDir dir;
    // The temporary stream closes at the end of this statement, so all 300000 bytes are on disk
    // before the upload opens the file.
    std::ofstream(dir / "report.pdf", std::ios::binary) << std::string(300000, 'x');
    r = api.post_multipart("send-file", {{"phone", kAnaServerId}, {"filename", "report.pdf"}},
                           {{"file", (dir / "report.pdf").string(), "application/pdf", "report.pdf"}}, 5s);
    EXPECT_EQ(r.status, 201);
    sent = control.requests().back();
    EXPECT_EQ(sent["body"]["fields"], (json{{"phone", kAnaServerId}, {"filename", "report.pdf"}}));
    ASSERT_EQ(sent["body"]["files"].size(), 1u);
    EXPECT_EQ(sent["body"]["files"][0]["field"], "file");
    EXPECT_EQ(sent["body"]["files"][0]["size"], 300000);
    EXPECT_EQ(sent["body"]["files"][0]["mimetype"], "application/pdf");
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer " + token);

    std::string body;
    std::uint64_t done = 0;
    // The first callback collects the body and returns true to go on. The second keeps only the
    // latest running count, which must end equal to the bytes collected.
    r = api.download(
        "get-media-by-message/" + path_segment("false_" + kAnaServerId + "_M1"),
        [&](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        },
        [&](std::uint64_t, std::uint64_t so_far) { done = so_far; }, 5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(body)["base64"], "aGk=");
    EXPECT_EQ(done, body.size());

    // The rule comes last because it makes all-chats hang, and the first call of the test needs
    // that path to answer.
    control.add_rule({{"op", "all-chats"}, {"hang", true}});
    try {
        api.get("all-chats", 300ms);
        ADD_FAILURE() << "no time-out";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.timed_out());
    }
}

TEST(RestServerApi, FailuresAndRedactedTextsHoldNoSecrets) {
    // The space and the slash in the key make its path-segment form differ from the plain text, so
    // both forms are searched for below.
    const std::string token = "sess:$2b$10$Secret.Hash_With-Odd";
    const std::string key = "My API Key/1";
    RestClient client("http://127.0.0.1:" + std::to_string(test::free_loopback_port()), token, key);
    RestServerApi api(client);
    test::ScratchDir dir;
    std::ofstream(dir / "f.bin") << "x";
    const std::vector<std::function<void()>> calls = {
        [&] { api.get("contact/" + path_segment(key), 5s); },
        [&] { api.post_json("send-seen", {{"phone", token}}, 5s); },
        [&] { api.post_multipart("send-file", {}, {{"file", (dir / "f.bin").string(), "", ""}}, 5s); },
        [&] { api.download("get-media-by-message/x", [](const char*, std::size_t) { return true; }, {}, 5s); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        try {
            calls[i]();
            ADD_FAILURE() << i << ": no error";
        } catch (const HttpError& e) {
            const std::string text = e.what();
            // The bare "Secret.Hash" also catches a text in which only the start or the end of the
            // token was masked.
            for (const std::string& secret : {token, key, path_segment(key), std::string("Secret.Hash")})
                EXPECT_EQ(text.find(secret), std::string::npos) << i << ": " << text;
        }
    }
    const std::string said = api.redact("token " + token + ", key " + key);
    EXPECT_EQ(said.find("Secret.Hash"), std::string::npos) << said;
    EXPECT_EQ(said.find(key), std::string::npos) << said;
    EXPECT_NE(said.find("***"), std::string::npos) << said;
}

}  // namespace
