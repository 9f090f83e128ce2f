// The shipped api/start.js around a server (the test peer installed as the server).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "flow_helpers.hpp"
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

// Session names of the program's form (32 lowercase hexadecimal characters).
const std::string kName = "0123456789abcdef0123456789abcdef";
const std::string kOtherSession = "fedcba9876543210fedcba9876543210";

// Each test gets its own scratch folder, with start.js and the peer under its api subfolder. A
// test hands start_js() to TestPeer to run the peer behind the script, or "peer.js" to run the
// peer without it, so that the two can be compared.
class StartScript : public ::testing::Test {
protected:
    void SetUp() override { lumorel::test::program::install_peer_as_server(api()); }
    fs::path api() const { return dir_ / "api"; }
    std::string start_js() const { return (api() / "start.js").string(); }

    // As a member of the fixture it is built before SetUp uses api(), and it outlives the locals
    // of a test body: a TestPeer running from this folder is destroyed first.
    lumorel::test::ScratchDir dir_{"lumorel-start-script"};
};

// The first IPv4 address of the machine other than loopback, or "".
std::string outside_address() {
    // getifaddrs allocates the list and freeifaddrs below releases it. The early return needs no
    // release, since a failed call hands over no list.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
        // An interface can have no address at all, and the family must be known to be IPv4 before
        // the cast to sockaddr_in below.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) && !std::string(text).starts_with("127."))
            found = text;
    }
    freeifaddrs(list);
    return found;
}

// The request carries no token, so a server that is reached answers "401". curl prints "000" when
// no HTTP answer came, as with a refused connection or after the 3 seconds allowed. The tests read
// the two as reached and not reached.
std::string status_at(const std::string& host, int port) {
    return lumorel::test::run_capture("curl -s -m 3 -o /dev/null -w '%{http_code}' http://" + host + ":" +
                                      std::to_string(port) + "/api/" + kName + "/status-session");
}

}  // namespace

TEST_F(StartScript, RefusesToStartWithoutTheKey) {
    // env -u takes both variables out, so a key set in the shell that runs the tests cannot let
    // the script start. If the script kept running, timeout would end it after 20 seconds with
    // status 124, and the check for exit=1 would fail. The echo follows a semicolon, so it runs
    // whatever the status was.
    const std::string out = lumorel::test::run_capture("cd " + api().string() +
                                                       " && env -u AUTHENTICATION_API_KEY -u SECRET_KEY PORT=0 "
                                                       "timeout 20 node start.js 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find("AUTHENTICATION_API_KEY is empty"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
}

TEST_F(StartScript, TheProgramsKeyIsTheServersSecret) {
    lumorel::test::TestPeer server(start_js());
    lumorel::test::PeerControl control(server);
    // Without a second argument the helper uses its default secret, which must be accepted; the
    // call below names another one and must be turned down.
    EXPECT_NO_THROW(control.generate_token(kName));
    EXPECT_THROW(control.generate_token(kName, "THISISMYSECURETOKEN"), std::runtime_error)
        << "the server's built-in secret is not in use";
}

TEST_F(StartScript, SocketsNeedAnIssuedTokenAndNoOrigin) {
    lumorel::test::TestPeer server(start_js());
    lumorel::test::PeerControl control(server);
    const std::string token = control.generate_token(kName);
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/";

    struct Case {
        const char* what;
        std::map<std::string, std::string> headers;
        bool joins;
    };
    // A token is the session name, a colon and a hash. The name has 32 characters, so substr(33)
    // drops name and colon and keeps the hash: that case joins a hash issued for kOtherSession to
    // kName. The last case sends the token that joins in the first one, so the Origin header alone
    // makes the difference.
    const Case cases[] = {
        {"the issued token", {{"apikey", token}}, true},
        {"no apikey", {}, false},
        {"a made-up token", {{"apikey", kName + ":$2b$10$abcdefghijklmnopqrstuv"}}, false},
        {"another session's hash", {{"apikey", kName + ":" + control.generate_token(kOtherSession).substr(33)}}, false},
        {"the bare session name", {{"apikey", kName}}, false},
        {"a web page's handshake", {{"apikey", token}, {"Origin", "http://localhost:8080"}}, false},
    };
    for (const auto& c : cases) {
        lumorel::socketio::SocketIoClient client;
        // With reconnection off a refusal ends the attempt at once. Each case also has a client of
        // its own, so nothing carries over from the one before.
        client.set_reconnection({.enabled = false});
        // connect reports a refusal by throwing, so joined stays true unless the catch below
        // clears it; why then explains an unexpected result.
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
        client.connect(url, "socket.io", {{"apikey", kName + ":wrong"}}, "/", 5s);
        // Reached only when connect did not throw. It records a failure, so a join that should not
        // happen cannot pass unnoticed.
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
    const std::string token = control.generate_token(kName);
    RestClient c(server.base_url(), token);
    // The token works without an Origin header, so the 403 answers below come from that header and
    // not from the token.
    EXPECT_EQ(c.get("status-session").status, 200);
    // One path is a REST route, the other the polling transport of Socket.IO, so the refusal is
    // checked for both. The second literal is wrapped in std::string because a braced list needs
    // elements of one type.
    for (const std::string& path : {"/api/" + kName + "/set-limit", std::string("/socket.io/?EIO=4&transport=polling")}) {
        auto r = c.request("POST", path, "{}", {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
                           5s, "");
        EXPECT_EQ(r.status, 403) << path;
    }
    // Browsers send the literal "null" as the origin of pages without one of their own, such as
    // sandboxed frames. It must be refused like a named origin, here on the GET that answered 200
    // above.
    auto r = c.request("GET", c.api_path("status-session"), {}, {{"Origin", "null"}});
    EXPECT_EQ(r.status, 403);
}

TEST_F(StartScript, ListensOnLoopbackOnly) {
    const std::string address = outside_address();
    if (address.empty()) GTEST_SKIP() << "this machine has no address other than loopback";
    // The server as it comes answers on every address of the machine.
    lumorel::test::TestPeer bare("peer.js");
    // This shows that the address can be reached from here. Without it, the "000" expected below
    // could just as well come from the network.
    EXPECT_EQ(status_at(address, bare.port()), "401");
    bare.stop();

    lumorel::test::TestPeer server(start_js());
    // The server must be seen to run on loopback first, or a server that never started would also
    // give "000" on the outside address.
    EXPECT_EQ(status_at("127.0.0.1", server.port()), "401");
    EXPECT_EQ(status_at(address, server.port()), "000") << "answered on " << address;
}

TEST_F(StartScript, OnlyTheProgramsRoutesSessionNamesAndItsKeyReachTheServer) {
    lumorel::test::TestPeer server(start_js());
    lumorel::test::PeerControl control(server);
    const fs::path folder = server.folder();
    const std::string key = lumorel::test::kPeerSecret;
    const std::string token = control.generate_token(kName);
    // What a clear-session-data that gets through removes: the session's browser folder, and with
    // "..%2F" in the name a folder beside userDataDir.
    fs::create_directories(folder / "userDataDir" / kName / "Default");
    // Both folders serve as witnesses: they must still be there after each refused case, and the
    // one named kName must be gone once the permitted call has run.
    fs::create_directories(folder / "victim");

    // These bodies are compared whole. Where name and secret are both wrong the name decides:
    // "..%2Fvictim" with "wrong" gives 401 and name_refused, not 400 and key_refused.
    const json name_refused = {{"message", "The session name is not accepted"}};
    const json key_refused = {{"response", "error"}, {"message", "The token is incorrect"}};
    const json path_refused = {{"message", "The path is not accepted"}};
    const json not_served = {{"message", "Not found"}};
    // The server serves the stickers it received, decrypted, at /files with no token.
    fs::create_directories(folder / "WhatsAppImages");
    lumorel::test::write_text(folder / "WhatsAppImages" / "file1766000000.webp", "RIFF sticker");
    struct Case {
        const char* what;
        const char* method;
        std::string path;
        int status;     // the script's refusal, or 0: the request reaches the server
        json body;
    };
    // "..%2Fvictim" decodes to "../victim", and "%E0%A4%A" cannot be decoded because its last
    // escape has one digit. "%30" is "0", the first character of kName, so that path spells an
    // accepted name and goes through. The order counts: the permitted clear-session-data removes
    // the folder of kName, which each refused case expects to find, so refused cases belong before
    // it.
    const Case cases[] = {
        {"a wrong secret", "POST", "/api/" + kName + "/wrong/clear-session-data", 400, key_refused},
        {"the key's prefix", "POST", "/api/" + kName + "/" + key.substr(0, 5) + "/clear-session-data", 400, key_refused},
        {"another case and a trailing slash", "POST", "/API/" + kName + "/wrong/Clear-Session-Data/", 400, key_refused},
        {"a name that leaves userDataDir", "POST", "/api/..%2Fvictim/" + key + "/clear-session-data", 401, name_refused},
        {"the same with a wrong secret", "POST", "/api/..%2Fvictim/wrong/clear-session-data", 401, name_refused},
        {"encoded dots", "POST", "/api/%2E%2E%2Fvictim/" + key + "/clear-session-data", 401, name_refused},
        {"upper-case digits", "POST", "/api/0123456789ABCDEF0123456789ABCDEF/" + key + "/clear-session-data", 401,
         name_refused},
        {"a name one longer", "POST", "/api/" + kName + "0/" + key + "/clear-session-data", 401, name_refused},
        {"a token for a name", "POST", "/api/" + kName + ":x/" + key + "/clear-session-data", 401, name_refused},
        {"a name the program never makes", "POST", "/api/victim/" + key + "/generate-token", 401, name_refused},
        {"a short name on a token route", "GET", "/api/s3/status-session", 401, name_refused},
        {"a token whose name leaves the folder", "GET", "/api/..%2F" + kName + ":x/status-session", 401, name_refused},
        {"a broken escape", "GET", "/api/%E0%A4%A/status-session", 400, path_refused},
        {"start-all with a wrong secret", "POST", "/api/wrong/start-all", 400, key_refused},
        {"a restore with a session name as secret", "POST", "/api/" + kName + "/restore-sessions", 400, key_refused},
        {"a received sticker", "GET", "/files/file1766000000.webp", 404, not_served},
        {"the same in capitals", "GET", "/FILES/file1766000000.webp", 404, not_served},
        {"the server's docs", "GET", "/api-docs?x=%2F..", 404, not_served},
        {"its health", "GET", "/healthz", 404, not_served},
        {"its metrics", "GET", "/metrics", 404, not_served},
        {"the root", "GET", "/", 404, not_served},
        {"/api alone", "GET", "/api", 404, not_served},
        {"the program's clear-session-data", "POST", "/api/" + kName + "/" + key + "/clear-session-data", 0, nullptr},
        {"a name written with escapes", "GET", "/api/%30" + kName.substr(1) + ":x/status-session", 0, nullptr},
        {"the program's token", "GET", "/api/" + token + "/status-session", 0, nullptr},
        {"the program's token request", "POST", "/api/" + kOtherSession + "/" + key + "/generate-token", 0, nullptr},
        {"the server's own start-all", "POST", "/api/" + key + "/start-all", 0, nullptr},
    };
    {
        // Run without the script, the peer hands the sticker out with 200, so the 404 in the cases
        // is the script's doing. The block ends this peer before the cases start.
        lumorel::test::TestPeer bare("peer.js");
        fs::create_directories(fs::path(bare.folder()) / "WhatsAppImages");
        lumorel::test::write_text(fs::path(bare.folder()) / "WhatsAppImages" / "file1766000000.webp", "RIFF sticker");
        auto r = RestClient(bare.base_url()).request("GET", "/files/file1766000000.webp", {}, {}, 5s, std::string());
        EXPECT_EQ(r.status, 200) << "the server as it comes serves it";
        EXPECT_EQ(r.body, "RIFF sticker");
    }
    // This client is given no token: what a case presents is in its path alone.
    RestClient c(server.base_url());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The record is emptied before each case, so seen holds only what this one request caused.
        control.clear_requests();
        auto r = c.request(k.method, k.path, {}, {}, 5s, std::string());
        const json seen = control.requests();
        if (k.status == 0) {
            // An ASSERT, because seen[0] is read next. The answer's status is not compared for
            // these cases, only shown on failure: what counts is that the request arrived.
            ASSERT_EQ(seen.size(), 1u) << r.status << " " << r.body;
            // The path must arrive as it was sent, so "%30" is still "%30" and not "0".
            EXPECT_EQ(seen[0]["path"], k.path);
            continue;
        }
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(r.json(), k.body);
        EXPECT_EQ(seen.size(), 0u) << "the server got it: " << seen.dump();
        EXPECT_TRUE(fs::is_directory(folder / "victim"));
        EXPECT_TRUE(fs::is_directory(folder / "userDataDir" / kName));
    }
    // This also proves the folder checks in the loop meaningful: a clear-session-data that reaches
    // the server does remove the folder.
    EXPECT_FALSE(fs::exists(folder / "userDataDir" / kName)) << "the program's own call got through";
}

// The server writes an upload to disk before its token check and removes it only after a send
// that worked: an upload reaches it only with the session's token, and what it leaves goes.
TEST_F(StartScript, UploadsNeedTheSessionsTokenAndNothingOfThemStays) {
    lumorel::test::TestPeer server(start_js());
    lumorel::test::PeerControl control(server);
    const std::string token = control.generate_token(kName);
    const std::string other = control.generate_token(kOtherSession);
    // The part after the colon is what goes into the bearer header, while the session name stands
    // in the path.
    const std::string hash = token.substr(token.find(':') + 1);
    control.seed({{"chats", json::array({{{"id", "5511911110001@c.us"}, {"name", "Ana"}}})}});
    const fs::path uploads = fs::path(server.folder()) / "uploads";
    const fs::path photo = dir_ / "photo.jpg";
    lumorel::test::write_text(photo, std::string(4096, 'p'));
    // The error_code forms keep the walk from throwing when the uploads folder does not exist or
    // changes meanwhile; a missing folder counts as empty.
    const auto uploads_left = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(uploads, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        return names;
    };

    const json no_token = {{"message", "Token is not present. Check your header and try again"}};
    const json wrong = {{"error", "Check that the Session and Token are correct"}};
    struct Case {
        const char* what;
        std::string path;
        std::string auth;  // the bearer value, or empty for none
        // Decides how a forwarded send ends: in the send-file cases a CLOSED session gives 404 and
        // a CONNECTED one 201. The upload has to go in both.
        bool connected;
        int status;
        json body;       // the script's refusal, or null: the request reaches the server
    };
    // The hash of the other session is a genuine one, so those two cases show that a hash counts
    // only for the session named in the path, whether it comes in the header or in the path.
    const Case cases[] = {
        {"no token", "/api/" + kName + "/send-file", "", false, 401, no_token},
        {"a bearer without a value", "/api/" + kName + "/send-file", " ", false, 401, no_token},
        {"a wrong token", "/api/" + kName + "/send-image", "not-a-hash", false, 401, wrong},
        {"another session's token", "/api/" + kName + "/send-file", other.substr(other.find(':') + 1), false, 401,
         wrong},
        {"another session's token in the path", "/api/" + kName + ":" + other.substr(other.find(':') + 1) +
                                                    "/send-file", "", false, 401, wrong},
        {"the token, a send that fails", "/api/" + kName + "/send-file", hash, false, 404, nullptr},
        {"the token in the path, a send that works", "/api/" + token + "/send-file", "", true, 201, nullptr},
        {"a status upload that fails", "/api/" + kName + "/send-image-storie", hash, false, 404, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The session keeps its state on the server from case to case, so it is set anew each
        // time.
        control.set_session(kName, {{"status", k.connected ? "CONNECTED" : "CLOSED"}});
        control.clear_requests();
        // An empty auth sends no header, " " sends "Authorization: Bearer" with nothing after it,
        // and another value follows the word after a space. The -w text puts a line break and the
        // status code behind the body. Paths ending in "-storie" get no phone field.
        const std::string out = lumorel::test::run_capture(
            "curl -s -m 10 -w '\\n%{http_code}' " + (k.auth.empty() ? "" : "-H 'Authorization: Bearer" +
            (k.auth == " " ? std::string() : " " + k.auth) + "' ") + (k.path.ends_with("-storie") ? "" : "-F phone=5511911110001 ") + "-F 'file=@" +
            photo.string() + "' 'http://127.0.0.1:" + std::to_string(server.port()) + k.path + "'");
        // Splits at the last line break, since a body may hold some itself: what follows the cut
        // is the status, what precedes it the body.
        const auto cut = out.rfind('\n');
        ASSERT_NE(cut, std::string::npos) << out;
        EXPECT_EQ(out.substr(cut + 1), std::to_string(k.status)) << out;
        if (!k.body.is_null()) {
            // With exceptions off, a body that is not JSON becomes a discarded value, which fails
            // the comparison and shows the output instead of ending the test.
            EXPECT_EQ(json::parse(out.substr(0, cut), nullptr, false), k.body) << out;
            EXPECT_EQ(control.requests().size(), 0u) << "the server got it: " << control.requests().dump();
            // Checked at once, without waiting: a refused upload must never have been written, not
            // merely be removed later.
            EXPECT_TRUE(uploads_left().empty()) << "nothing of it was written";
            continue;
        }
        EXPECT_EQ(control.requests().size(), 1u);
        // Here the upload did reach the server's disk, and its removal may come after the answer,
        // so the folder is polled for up to 10 seconds.
        EXPECT_TRUE(lumorel::test::comes_true([&] { return uploads_left().empty(); }, 10s, 20ms))
            << "left: " << uploads_left().size();
    }
    // A restore takes the secret in its path, which the script checks: its upload is not asked for a token.
    control.clear_requests();
    // No Authorization header is sent and the answer is thrown away; one recorded request is the
    // proof that the script let the upload pass.
    lumorel::test::run_capture("curl -s -m 10 -o /dev/null -F 'file=@" + photo.string() + "' 'http://127.0.0.1:" +
                               std::to_string(server.port()) + "/api/" + lumorel::test::kPeerSecret +
                               "/restore-sessions'");
    EXPECT_EQ(control.requests().size(), 1u);
}
