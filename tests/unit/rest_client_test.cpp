/*
 * Tests the HTTP client in two parts. The first needs no server: it reads hand-filled responses
 * and checks how paths, queries and redacted texts are built. The second talks to a test peer that
 * runs for the whole suite; a test prepares rules or data through the control object, makes calls
 * with a client, then inspects the reply and the request the peer recorded. Failures before a
 * reply arrives are expected as exceptions, while error statuses come back as ordinary responses.
 */
#include "net/rest_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "peer_control.hpp"
#include "test_peer.hpp"

using namespace std::chrono_literals;
using lumorel::HttpError;
using lumorel::HttpResponse;
using lumorel::RestClient;
using nlohmann::json;

namespace {

const char* kSession = "lumorel_test";

// Peer, control object and token are made once and shared by all tests of the suite. They are
// static because the suite's set-up runs before any test object exists.
class RestClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = new lumorel::test::TestPeer();
        control_ = new lumorel::test::PeerControl(*peer_);
        // Made once and used after every reset, so a reset must leave the token valid.
        token_ = new std::string(control_->generate_token(kSession));
    }
    static void TearDownTestSuite() {
        // Taken down in the reverse order of creation: the control object refers to the peer.
        delete token_;
        delete control_;
        delete peer_;
    }
    // Each test begins with a clean peer. Tests that count requests or expect a closed session
    // rely on this.
    void SetUp() override { control_->reset(); }

    // A new client per call, so a token or setting changed in one test doesn't reach the next.
    RestClient client() const { return RestClient(peer_->base_url(), *token_, lumorel::test::kPeerSecret); }
    void connect_session() { control_->set_session(kSession, {{"status", "CONNECTED"}}); }
    // The newest request as the peer saw it, or a null value if there was none.
    json last_request() {
        auto all = control_->requests();
        return all.empty() ? json() : all.back();
    }

    static lumorel::test::TestPeer* peer_;
    static lumorel::test::PeerControl* control_;
    static std::string* token_;
};

lumorel::test::TestPeer* RestClientTest::peer_ = nullptr;
lumorel::test::PeerControl* RestClientTest::control_ = nullptr;
std::string* RestClientTest::token_ = nullptr;

// Binding to port 0 lets the system choose a free port, which is read back and then released.
// Nobody listens there afterwards, so a connection to it is refused at once.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string pattern_bytes(std::size_t n) {
    std::string out(n, '\0');
    // The pattern repeats after 251 bytes, which divides no power of two. A block lost or moved by
    // 256 bytes therefore shows as a difference, byte 256 being 5 and not 0.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
    return out;
}

// An encoder of the test's own, so the peer's base64 is checked against something independent.
std::string base64(const std::string& bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Three bytes make 24 bits, read as four groups of six. The casts keep bytes from 128 up
        // from being sign-extended and spoiling the higher bits.
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
    }
    // One or two bytes may be left over. One byte gives two characters and "==", two bytes give
    // three characters and a single "=".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

// ---- replies without a server ----------------------------------------------------------------

TEST(HttpResponse, OkJsonAndPayload) {
    struct Case {
        long status;
        std::string body;
        bool ok;
        json parsed;
        json payload;
    };
    // The payload is the "response" member when there is one, even if it is null, and otherwise
    // the whole body. A body that is empty or no JSON reads as null instead of throwing. Status
    // 204 isn't ok here, although it is a 2xx status.
    const Case cases[] = {
        {200, R"({"response":[1,2]})", true, json{{"response", {1, 2}}}, json{1, 2}},
        {201, R"({"status":"success","response":{"a":1}})", true, json{{"status", "success"}, {"response", {{"a", 1}}}},
         json{{"a", 1}}},
        {200, R"([{"id":"x"}])", true, json::array({{{"id", "x"}}}), json::array({{{"id", "x"}}})},
        {200, R"({"status":true})", true, json{{"status", true}}, json{{"status", true}}},
        {204, "", false, nullptr, nullptr},
        {400, "<html>nope</html>", false, nullptr, nullptr},
        {500, R"({"response":null})", false, json{{"response", nullptr}}, nullptr},
    };
    for (const auto& c : cases) {
        HttpResponse r;
        r.status = c.status;
        r.body = c.body;
        EXPECT_EQ(r.ok(), c.ok) << c.body;
        EXPECT_EQ(r.json(), c.parsed) << c.body;
        EXPECT_EQ(r.payload(), c.payload) << c.body;
    }
}

TEST(HttpResponse, AFailureIsOneShortLineWithTheServersWordsNeverAPagesMarkup) {
    const std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><title>Error</title></head><body><pre>PayloadTooLargeError: "
        "request entity too large<br> &nbsp; &nbsp;at readStream (raw-body/index.js:156:17)</pre></body></html>";
    // Longer than the limit: 160 characters are kept and an ellipsis is added.
    const std::string long_text(400, 'x');
    // The text comes from a string under "message", "response", the "message" inside "response",
    // or "error". Markup and empty objects fall back to the standard phrase of the status, and 599
    // has none. Plain text is used with its line breaks and tabs folded into single blanks. The
    // last row counts characters: 159 letters and one accented letter make 160, where a cut at 160
    // bytes would split that letter.
    const struct {
        long status;
        std::string body, text;
    } cases[] = {
        {413, page, "HTTP 413: Payload Too Large"},
        {502, "<html><body>bad gateway</body></html>", "HTTP 502: Bad Gateway"},
        {599, "<p>odd</p>", "HTTP 599"},
        {500, R"({"status":"error","message":"Error on send mute"})", "HTTP 500: Error on send mute"},
        {401, R"({"status":"error","response":"Error on open list","error":{}})", "HTTP 401: Error on open list"},
        {400, R"({"status":"Error","response":{"message":"Error retrieving information"}})",
         "HTTP 400: Error retrieving information"},
        {401, R"({"error":"Check that the Session and Token are correct"})",
         "HTTP 401: Check that the Session and Token are correct"},
        {500, R"({"status":false,"error":{}})", "HTTP 500: Internal Server Error"},
        {413, "too large", "HTTP 413: too large"},
        {500, "first line\r\n  second\tline\n", "HTTP 500: first line second line"},
        {500, long_text, "HTTP 500: " + std::string(160, 'x') + "\u2026"},
        {500, std::string(159, 'a') + "\u00e9\u00e9", "HTTP 500: " + std::string(159, 'a') + "\u00e9\u2026"},
    };
    for (const auto& c : cases) {
        HttpResponse r;
        r.status = c.status;
        r.body = c.body;
        EXPECT_EQ(r.failure_text(), c.text) << c.body;
    }
}

TEST(PathSegment, EncodesEverythingButUnreservedAndAt) {
    // Characters beyond ASCII are encoded byte by byte, so "ç" becomes two escapes. The "@" stays,
    // which keeps chat ids readable in a path.
    const std::pair<std::string, std::string> cases[] = {
        {"5511999999999@c.us", "5511999999999@c.us"},
        {"120363025@g.us", "120363025@g.us"},
        {"true_55119@c.us_3EB0A1B2", "true_55119@c.us_3EB0A1B2"},
        {"a/b", "a%2Fb"},
        {"a?b", "a%3Fb"},
        {"a#b", "a%23b"},
        {"100%", "100%25"},
        {"a b", "a%20b"},
        {"a+b&c=d", "a%2Bb%26c%3Dd"},
        {"ação", "a%C3%A7%C3%A3o"},
        {"-._~", "-._~"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(lumorel::path_segment(in), out) << in;
    // In a query the "@" is encoded as well, unlike in a path.
    EXPECT_EQ(lumorel::query_component("a@b c"), "a%40b%20c");
}

TEST(RestClientPaths, BuildsAddresses) {
    RestClient c("http://127.0.0.1:6300/", "S:$2b$10$abc.def", "KEY");
    // The final slash is dropped, since paths are joined with a slash of their own.
    EXPECT_EQ(c.base(), "http://127.0.0.1:6300");
    // The colon and dollar signs of the token stay as they are in the path; further down, a slash
    // and a question mark are encoded because they would end the segment.
    EXPECT_EQ(c.api_path("send-message"), "/api/S:$2b$10$abc.def/send-message");
    EXPECT_EQ(c.url("status-session"), "http://127.0.0.1:6300/api/S:$2b$10$abc.def/status-session");
    // Three kinds of input: a bare operation gets base and token, a path with a leading slash gets
    // the base alone, and a full address is left untouched.
    EXPECT_EQ(c.url("/api/S/KEY/generate-token"), "http://127.0.0.1:6300/api/S/KEY/generate-token");
    EXPECT_EQ(c.url("https://example.org/x.zip"), "https://example.org/x.zip");
    c.set_token("odd/token?");
    EXPECT_EQ(c.api_path("x"), "/api/odd%2Ftoken%3F/x");
    // The token is hidden both as it was set and as it looks inside a path, because an error text
    // may hold either form.
    EXPECT_EQ(c.redact("GET /api/odd%2Ftoken%3F/x with KEY and odd/token?"), "GET /api/***/x with *** and ***");
}

// ---- against the peer ------------------------------------------------------------------------

TEST_F(RestClientTest, TokenFromGenerateTokenIsAccepted) {
    // The call itself goes without any header or body.
    auto generated = client().request("POST", std::string("/api/other/") + lumorel::test::kPeerSecret + "/generate-token",
                                      {}, {}, 20s, "");
    // The empty last argument means "no bearer at all"; leaving it out would send the client's own
    // token.
    ASSERT_EQ(generated.status, 201);
    auto reply = generated.json();
    EXPECT_EQ(reply["status"], "success");
    EXPECT_EQ(reply["session"], "other");
    std::string hash = reply["token"];
    // A bcrypt hash: "$2" prefix, 60 characters; "." appears only now and then.
    EXPECT_TRUE(hash.starts_with("$2")) << hash;
    EXPECT_EQ(hash.size(), 60u);
    // The alphabet of bcrypt does include a slash, so its absence is something the generated token
    // has to provide.
    EXPECT_EQ(hash.find('/'), std::string::npos);
    EXPECT_EQ(reply["full"], "other:" + hash);
    auto sent = last_request();
    EXPECT_FALSE(sent["headers"].contains("authorization"));
    EXPECT_FALSE(sent["headers"].contains("content-type"));

    // Built without an API key, and with the full "session:hash" text as its token.
    RestClient c(peer_->base_url(), reply["full"]);
    auto status = c.get("status-session", {}, 10s);
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.json(), json({{"status", "CLOSED"}, {"qrcode", nullptr}}));
    // The bearer is the whole token, session name included.
    EXPECT_EQ(last_request()["headers"]["authorization"], "Bearer " + reply["full"].get<std::string>());
}

TEST_F(RestClientTest, AuthorisationCases) {
    // Drops the session name and its colon, so the rows can combine the hash with another session
    // or send it alone.
    std::string hash = token_->substr(token_->find(':') + 1);
    struct Case {
        const char* name;
        std::string path;
        // Every row sets a value. The empty text sends no header, so what the path holds decides
        // alone; a row without a value would fall back to the client's own token.
        std::optional<std::string> bearer;
        long status;
        json body;
    };
    const json refused = {{"error", "Check that the Session and Token are correct"}};
    const Case cases[] = {
        {"token in path", "/api/" + *token_ + "/status-session", "", 200, {{"status", "CLOSED"}, {"qrcode", nullptr}}},
        {"token as bearer", std::string("/api/") + kSession + "/status-session", hash, 200,
         {{"status", "CLOSED"}, {"qrcode", nullptr}}},
        {"bad token in path", std::string("/api/") + kSession + ":$2b$10$bad/status-session", "", 401, refused},
        {"bad bearer", std::string("/api/") + kSession + "/status-session", "nonsense", 401, refused},
        {"other session's token", "/api/someone_else:" + hash + "/status-session", "", 401, refused},
        {"missing token", std::string("/api/") + kSession + "/status-session", "", 401,
         {{"message", "Token is not present. Check your header and try again"}}},
        {"wrong secret", std::string("/api/") + kSession + "/wrong/generate-token", "", 400,
         {{"response", false}, {"message", "The SECRET_KEY is incorrect"}}},
    };
    for (const auto& c : cases) {
        // Generating a token is a POST, the status calls are GETs.
        std::string method = c.path.ends_with("generate-token") ? "POST" : "GET";
        auto r = client().request(method, c.path, {}, {}, 10s, c.bearer);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.json(), c.body) << c.name;
    }
}

TEST_F(RestClientTest, ApiKeyAsBearerStartsTheSession) {
    auto c = client();
    // Sets the state the session takes once it is started. The reply to the start still says
    // CLOSED, and the next status call shows the new state.
    control_->set_session(kSession, {{"onStart", "INITIALIZING"}});
    // The key replaces the token as bearer for this one call, while the path still holds the
    // token.
    auto r = c.request("POST", c.api_path("start-session"), R"({"waitQrCode": false})",
                       {{"Content-Type", "application/json"}}, 15s, c.api_key());
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.json()["status"], "CLOSED");
    auto sent = last_request();
    EXPECT_EQ(sent["headers"]["authorization"], std::string("Bearer ") + lumorel::test::kPeerSecret);
    EXPECT_EQ(sent["body"], json({{"waitQrCode", false}}));
    EXPECT_EQ(c.get("status-session").json()["status"], "INITIALIZING");
}

TEST_F(RestClientTest, JsonRoundTripKeepsTextAndSize) {
    connect_session();
    auto c = client();
    std::string big;
    while (big.size() < 5 * 1024 * 1024) big += "Olá, ñandú — 日本語 ✓ \"quoted\" \\ back\n";
    // More than 5 MiB of accents, other scripts, quotes, backslashes and line ends, so faults in
    // escaping and in sending a large body in parts would both show.
    json body = {{"phone", "5511999999999@c.us"}, {"message", big}, {"isGroup", false}};
    // The peer answers with the same object in a list, which tests the large text in both
    // directions.
    control_->add_rule({{"op", "send-message"}, {"status", 201}, {"body", {{"status", "success"}, {"response", {body}}}}});
    auto r = c.post_json("send-message", body, 30s);
    ASSERT_EQ(r.status, 201);
    EXPECT_EQ(r.payload(), json::array({body}));
    auto sent = last_request();
    EXPECT_EQ(sent["headers"]["content-type"], "application/json");
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer " + *token_);
    EXPECT_EQ(sent["body"], body);

    json chats = json::array({{{"id", "5511@c.us"}, {"name", "Zoë Ñúñez"}}, {{"id", "1203@g.us"}, {"name", "家族"}}});
    control_->seed({{"chats", chats}});
    EXPECT_EQ(c.get("all-chats").payload(), chats);
    // A null body is allowed, and the peer records null for it.
    auto listed = c.post_json("list-chats", nullptr, 5s);
    EXPECT_TRUE(listed.ok());
    EXPECT_EQ(listed.payload(), chats);  // a bare list at the top level
    EXPECT_EQ(last_request()["body"], nullptr);
}

TEST_F(RestClientTest, OutsideDataInPathsAndQueries) {
    connect_session();
    // Holds the characters that mean something in an address: slash, question mark, hash, percent,
    // ampersand and equals sign. Any of them sent unencoded would cut or split the id.
    const std::string odd_chat = "12/3?x#y %é&b=c@c.us";
    // The server reads `id` as a whole serialized message id: it holds the chat.
    const auto id = [&](const std::string& m) { return "false_" + odd_chat + "_" + m; };
    const std::string anchor = id("A4");
    json messages = json::array({{{"id", id("m1")}}, {{"id", id("m2")}}, {{"id", id("m3")}}, {{"id", anchor}}});
    control_->seed({{"messages", {{odd_chat, messages}, {"5511@c.us", json::array({{{"id", "other"}}})}}}});
    auto c = client();
    // The chat goes into the path and the anchor into the query, so both encodings are used at
    // once. Two messages before A4 are asked for, which gives m2 and m3, the nearest ones in their
    // old order.
    auto r = c.get("get-messages/" + lumorel::path_segment(odd_chat), {{"count", "2"}, {"direction", "before"}, {"id", anchor}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.payload(), json::array({{{"id", id("m2")}}, {{"id", id("m3")}}}));
    auto sent = last_request();
    EXPECT_EQ(sent["query"], json({{"count", "2"}, {"direction", "before"}, {"id", anchor}}));
    // A query already in the operation text is kept and extended.
    r = c.get("get-messages/" + lumorel::path_segment(odd_chat) + "?count=1", {{"direction", "before"}});
    // One message without an anchor is the newest, A4. Losing the "count=1" written in the
    // operation text would return more.
    EXPECT_EQ(r.payload(), json::array({{{"id", anchor}}}));
}

TEST_F(RestClientTest, MultipartUploadReachesThePeer) {
    // The process number keeps test runs at the same time out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("lumorel_rest_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / "local name.bin";
    std::string bytes = pattern_bytes(300'000);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the upload reads it.
    std::ofstream(path, std::ios::binary) << bytes;

    control_->add_rule({{"op", "set-profile-pic"}, {"status", 201}, {"body", {{"status", "success"}}}});
    auto c = client();
    // The first file brings its own type and name. The second leaves both empty and gets the name
    // from its path and the general binary type.
    auto r = c.post_multipart("set-profile-pic", {{"caption", "olá"}},
                              {{"file", path.string(), "image/jpeg", "photo.jpg"}, {"extra", path.string(), "", ""}});
    EXPECT_EQ(r.status, 201);
    auto sent = last_request();
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer " + *token_);
    // The boundary after the prefix is not fixed, so just the beginning is compared.
    EXPECT_TRUE(sent["headers"]["content-type"].get<std::string>().starts_with("multipart/form-data; boundary="));
    EXPECT_EQ(sent["body"]["fields"], json({{"caption", "olá"}}));
    auto files = sent["body"]["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["field"], "file");
    EXPECT_EQ(files[0]["filename"], "photo.jpg");
    EXPECT_EQ(files[0]["mimetype"], "image/jpeg");
    EXPECT_EQ(files[0]["size"], bytes.size());
    EXPECT_EQ(files[1]["filename"], "local name.bin");
    EXPECT_EQ(files[1]["mimetype"], "application/octet-stream");
    // Compared as a plain truth value: on failure a direct comparison would print both texts,
    // 400,000 characters each.
    EXPECT_TRUE(files[0]["base64"] == base64(bytes));
    EXPECT_EQ(files[1]["base64"], files[0]["base64"]);

    control_->add_rule({{"op", "echo"}, {"status", 200}});

    try {
        // A file that can't be read is an error of the call, reported as an HttpError that is no
        // time-out.
        c.post_multipart("echo", {}, {{"f", (dir / "missing").string(), "", ""}});
        ADD_FAILURE() << "no error for a missing file";
    } catch (const HttpError& e) {
        EXPECT_FALSE(e.timed_out());
    }
    std::filesystem::remove_all(dir);
}

TEST_F(RestClientTest, DownloadStreamsInChunksWithProgress) {
    auto c = client();
    for (bool chunked : {false, true}) {
        // The 17 extra bytes keep the length off any round block size, so a lost or repeated tail
        // would show.
        const std::size_t size = 3 * 1024 * 1024 + 17;
        std::string received;
        int chunks = 0;
        // Starts at 99 so that the zero expected for the chunked reply must really have been
        // reported.
        std::uint64_t last_total = 99, last_done = 0;
        bool done_increases = true;
        auto r = c.download(
            "/__control/bytes/" + std::to_string(size) + (chunked ? "?chunked=1" : ""),
            [&](const char* data, std::size_t n) {
                received.append(data, n);
                ++chunks;
                return true;
            },
            [&](std::uint64_t total, std::uint64_t done) {
                // Strictly greater each time: a repeated or falling count fails, and so does a
                // first report of zero.
                done_increases = done_increases && done > last_done;
                last_total = total;
                last_done = done;
            },
            30s);
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(r.cancelled);
        // The data went to the callback and isn't kept a second time in the response.
        EXPECT_TRUE(r.body.empty());
        EXPECT_GT(chunks, 1);
        EXPECT_TRUE(received == pattern_bytes(size)) << "chunked " << chunked;
        EXPECT_TRUE(done_increases);
        EXPECT_EQ(last_done, size);
        // A chunked reply doesn't tell its length in advance, so the total is 0; code showing
        // progress must not divide by it.
        EXPECT_EQ(last_total, chunked ? 0u : size);
        EXPECT_EQ(r.header("Content-Length"), chunked ? "" : std::to_string(size));
    }
}

TEST_F(RestClientTest, DownloadCancelAndErrorStatus) {
    auto c = client();
    std::size_t received = 0;
    // Returning false ends the transfer. The first piece that brings the sum to 100,000 bytes is
    // still counted, so the total may lie above that.
    auto r = c.download("/__control/bytes/20000000", [&](const char*, std::size_t n) {
        received += n;
        return received < 100'000;
    });
    // Stopping from the callback is a normal result with its status kept, not an exception.
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(received, 20'000'000u);

    // A media reply with the bearer token, and a refused one whose body stays in the response.
    connect_session();
    control_->seed({{"media", {{"true_1@c.us_AB", {{"base64", "aGVsbG8="}, {"mimetype", "image/jpeg"}}},
                               {"true_1@c.us_OLD", {{"status", 500}, {"body", {{"status", "error"}, {"message", "gone"}}}}}}}});
    std::string body;
    int calls = 0;
    auto collect = [&](const char* data, std::size_t n) {
        body.append(data, n);
        ++calls;
        return true;
    };
    r = c.download("get-media-by-message/" + lumorel::path_segment("true_1@c.us_AB"), collect);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(body)["base64"], "aGVsbG8=");
    calls = 0;
    // The same callback is used for a refused call. It must stay unused, or an error text would
    // end up in the caller's file; the body is left in the response instead.
    r = c.download("get-media-by-message/" + lumorel::path_segment("true_1@c.us_OLD"), collect);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.json(), json({{"status", "error"}, {"message", "gone"}}));
}

TEST_F(RestClientTest, HangingCallTimesOut) {
    // The peer takes the request and never answers, so the client's own limit has to end the call.
    control_->add_rule({{"op", "status-session"}, {"hang", true}});
    auto c = client();
    try {
        c.get("status-session", {}, 500ms);
        ADD_FAILURE() << "no time-out";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.timed_out());
        std::string text = e.what();
        // The token is part of the path, so an unredacted address in the error would show it. The
        // stars prove that the address is there and was masked.
        EXPECT_EQ(text.find(*token_), std::string::npos) << text;
        EXPECT_NE(text.find("***"), std::string::npos) << text;
    }
    // A slow answer inside the limit is fine.
    control_->add_rule({{"op", "status-session"}, {"delayMs", 200}});
    EXPECT_EQ(c.get("status-session", {}, 5s).status, 200);
}

TEST_F(RestClientTest, AStopEndsAHangingCall) {
    control_->add_rule({{"op", "start-session"}, {"hang", true}});
    auto c = client();
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    try {
        // The limit of 60 seconds is far away, so an early end can come from the stop alone. The
        // missing bearer value means the client's own token.
        c.request("POST", "start-session", "{}", {}, 60s, std::nullopt, stop.get_token());
        ADD_FAILURE() << "no stop";
    } catch (const HttpError& e) {
        EXPECT_FALSE(e.timed_out());
        EXPECT_NE(std::string(e.what()).find("stopped"), std::string::npos) << e.what();
    }
    // Joined on both ways out of the call, since the thread uses the local stop source.
    stopper.join();
    // A wide margin over the 200 ms of the stopper, yet far below the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(RestClientTest, ErrorTextsNeverHoldSecrets) {
    const std::string token = "sess:$2b$10$Secret.Hash_With-Odd";
    // The blank and the slash make the encoded key differ from the plain one, so both forms have
    // to be masked.
    const std::string key = "My API Key/1";
    auto refused_base = "http://127.0.0.1:" + std::to_string(free_port());
    struct Case {
        const char* name;
        std::string base;
        std::function<void(RestClient&)> call;
        bool timed_out;
    };
    control_->add_rule({{"path", "/hang"}, {"hang", true}, {"times", -1}});
    // The secrets reach the error by different ways: in the path, as bearer, in the query and
    // inside the base address itself. The last row has no valid scheme and fails without a
    // connection.
    const Case cases[] = {
        {"refused get", refused_base, [](RestClient& c) { c.get("status-session", {{"k", "v"}}, 5s); }, false},
        {"refused raw with key in path", refused_base,
         [&](RestClient& c) {
             c.request("POST", "/api/sess/" + lumorel::path_segment(key) + "/generate-token", {}, {}, 5s, "");
         },
         false},
        {"refused with key as bearer", refused_base,
         [&](RestClient& c) { c.request("POST", c.api_path("start-session"), "{}", {}, 5s, key); }, false},
        {"refused download", refused_base,
         [](RestClient& c) { c.download("get-media-by-message/x", [](const char*, std::size_t) { return true; }); },
         false},
        {"time-out", peer_->base_url(), [&](RestClient& c) { c.request("GET", "/hang?t=" + token, {}, {}, 300ms); }, true},
        {"bad address", "no scheme here " + token, [](RestClient& c) { c.get("x"); }, false},
    };
    for (const auto& c : cases) {
        RestClient client(c.base, token, key);
        try {
            c.call(client);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const HttpError& e) {
            std::string text = e.what();
            EXPECT_EQ(e.timed_out(), c.timed_out) << c.name;
            // Parts of the token are searched for as well, because masking the full text alone
            // could leave the bare hash readable.
            for (const std::string& secret : {token, std::string("$2b$10$Secret.Hash_With-Odd"), key,
                                              lumorel::path_segment(key), std::string("Secret.Hash")}) {
                EXPECT_EQ(text.find(secret), std::string::npos) << c.name << ": " << text;
            }
        }
    }
}

TEST_F(RestClientTest, TokenStaysOnTheBaseAddressAndRedirectsAreNotFollowed) {
    auto c = client();
    // Same peer under another host name: not the base address, so no bearer.
    std::string other = "http://localhost:" + std::to_string(peer_->port());
    auto r = c.get(other + "/api/" + kSession + "/status-session");
    EXPECT_EQ(r.status, 401);
    EXPECT_FALSE(last_request()["headers"].contains("authorization"));

    control_->add_rule({{"op", "status-session"}, {"status", 302}, {"headers", {{"Location", other + "/elsewhere"}}}});
    r = c.get("status-session");
    EXPECT_EQ(r.status, 302);
    // Sent as "Location" and found as "location": header names are looked up without regard to
    // case.
    EXPECT_EQ(r.header("location"), other + "/elsewhere");
    // One request for the other host and one for the redirect. Following it would have made a
    // third.
    EXPECT_EQ(control_->requests().size(), 2u);
}

TEST_F(RestClientTest, ManyThreadsShareOneClient) {
    auto c = client();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // The same value is set again, so calls under way stay authorised whichever moment
                // they read the token.
                if (t == 0 && i == 5) c.set_token(*token_);  // setters race with calls
                if (c.get("check-connection-session", {}, 10s).json() == json({{"status", false}, {"message", "Disconnected"}})) {
                    ++good;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Eight threads with ten calls each. A call counts when its reply is exactly the expected one,
    // so a mixed-up response lowers the sum.
    EXPECT_EQ(good.load(), 80);
}

// Uses no fixture, as nothing has to answer. A refused connection must be told apart from a
// time-out, even though a limit was given.
TEST(RestClientNoServer, ConnectionRefused) {
    RestClient c("http://127.0.0.1:" + std::to_string(free_port()), "S:T", "K");
    try {
        c.get("status-session", {}, 5s);
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_FALSE(e.timed_out());
    }
}
