// The shipped api/start.js around a server (the test peer installed as the server).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "net/rest_client.hpp"
#include "net/socketio/client.hpp"
#include "peer_control.hpp"
#include "program_install.hpp"
#include "server_fixtures.hpp"
#include "test_peer.hpp"

using namespace std::chrono_literals;
using lumorel::RestClient;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class StartScript : public ::testing::Test {
protected:
    void SetUp() override { lumorel::test::program::install_peer_as_server(api()); }
    fs::path api() const { return dir_ / "api"; }
    std::string start_js() const { return (api() / "start.js").string(); }

    lumorel::test::ScratchDir dir_{"lumorel-start-script"};
};

// The first IPv4 address of the machine other than loopback, or "".
std::string outside_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) && !std::string(text).starts_with("127."))
            found = text;
    }
    freeifaddrs(list);
    return found;
}

std::string status_at(const std::string& host, int port) {
    return lumorel::test::run_capture("curl -s -m 3 -o /dev/null -w '%{http_code}' http://" + host + ":" +
                                      std::to_string(port) + "/api/s/status-session");
}

}  // namespace

TEST_F(StartScript, RefusesToStartWithoutTheKey) {
    const std::string out = lumorel::test::run_capture("cd " + api().string() +
                                                       " && env -u AUTHENTICATION_API_KEY -u SECRET_KEY PORT=0 "
                                                       "timeout 20 node start.js 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find("AUTHENTICATION_API_KEY is empty"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
}

TEST_F(StartScript, TheProgramsKeyIsTheServersSecret) {
    lumorel::test::TestPeer server(start_js());
    lumorel::test::PeerControl control(server);
    EXPECT_NO_THROW(control.generate_token("s1"));
    EXPECT_THROW(control.generate_token("s1", "THISISMYSECURETOKEN"), std::runtime_error)
        << "the server's built-in secret is not in use";
}

TEST_F(StartScript, SocketsNeedAnIssuedTokenAndNoOrigin) {
    lumorel::test::TestPeer server(start_js());
    lumorel::test::PeerControl control(server);
    const std::string token = control.generate_token("s2");
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";

    struct Case {
        const char* what;
        std::map<std::string, std::string> headers;
        bool joins;
    };
    const Case cases[] = {
        {"the issued token", {{"apikey", token}}, true},
        {"no apikey", {}, false},
        {"a made-up token", {{"apikey", "s2:$2b$10$abcdefghijklmnopqrstuv"}}, false},
        {"another session's hash", {{"apikey", "s2:" + control.generate_token("s9").substr(3)}}, false},
        {"the bare session name", {{"apikey", "s2"}}, false},
        {"a web page's handshake", {{"apikey", token}, {"Origin", "http://localhost:8080"}}, false},
    };
    for (const auto& c : cases) {
        lumorel::socketio::SocketIoClient client;
        client.set_reconnection({.enabled = false});
        bool joined = true;
        std::string why;
        try {
            client.connect(url, "socket.io", c.headers, "/", 5s);
        } catch (const std::exception& e) {
            joined = false;
            why = e.what();
        }
        EXPECT_EQ(joined, c.joins) << c.what << ": " << why;
        client.disconnect();
    }
    // A refused token is told as the REST check tells it.
    lumorel::socketio::SocketIoClient client;
    client.set_reconnection({.enabled = false});
    try {
        client.connect(url, "socket.io", {{"apikey", "s2:wrong"}}, "/", 5s);
        ADD_FAILURE() << "joined with a wrong token";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("namespaces failed to connect: Check that the Session and Token"),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(StartScript, WebPagesAreRefused) {
    lumorel::test::TestPeer server(start_js());
    lumorel::test::PeerControl control(server);
    const std::string token = control.generate_token("s3");
    RestClient c(server.base_url(), token);
    EXPECT_EQ(c.get("status-session").status, 200);
    for (const char* path : {"/api/s3/set-limit", "/socket.io/?EIO=4&transport=polling"}) {
        auto r = c.request("POST", path, "{}", {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
                           5s, "");
        EXPECT_EQ(r.status, 403) << path;
    }
    auto r = c.request("GET", c.api_path("status-session"), {}, {{"Origin", "null"}});
    EXPECT_EQ(r.status, 403);
}

TEST_F(StartScript, ListensOnLoopbackOnly) {
    const std::string address = outside_address();
    if (address.empty()) GTEST_SKIP() << "this machine has no address other than loopback";
    // The server as it comes answers on every address of the machine.
    lumorel::test::TestPeer bare("peer.js");
    EXPECT_EQ(status_at(address, bare.port()), "401");
    bare.stop();

    lumorel::test::TestPeer server(start_js());
    EXPECT_EQ(status_at("127.0.0.1", server.port()), "401");
    EXPECT_EQ(status_at(address, server.port()), "000") << "answered on " << address;
}
