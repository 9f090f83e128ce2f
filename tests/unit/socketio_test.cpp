/*
 * Tests the socket.io code from the inside out: first the packet codec, the reconnection delays
 * and the address parser as plain functions, then the client against peer processes running a
 * server script. In the client tests a Recorder gathers what the handlers see under a mutex, while
 * the test thread sends "control" events that tell the peer what to do and waits for the results.
 * A Recorder is declared before its client, and its handlers are attached before connect(), so
 * that the first welcome event is not missed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio.hpp>

#include "net/socketio/client.hpp"
#include "net/socketio/packet.hpp"
#include "test_peer.hpp"
#include "thread_count.hpp"

using namespace lumorel::socketio;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// ---- codec

TEST(SocketIoPacket, EnginePackets) {
    struct Case {
        std::string text;
        std::optional<EngineType> type;
        std::string data;
    };
    // A row without a type must fail to parse. The first character is the type and the rest is
    // data, so "42[\"x\"]" is a Message holding "2[\"x\"]". The last row passes a length, as the
    // string would otherwise end before its zero byte.
    const Case cases[] = {
        {"0{\"sid\":\"a\"}", EngineType::Open, "{\"sid\":\"a\"}"},
        {"1", EngineType::Close, ""},
        {"2", EngineType::Ping, ""},
        {"3probe", EngineType::Pong, "probe"},
        {"42[\"x\"]", EngineType::Message, "2[\"x\"]"},
        {"5", EngineType::Upgrade, ""},
        {"6", EngineType::Noop, ""},
        {"", std::nullopt, ""},
        {"7", std::nullopt, ""},
        {"bAQID", std::nullopt, ""},
        {std::string("\0", 1), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto p = parse_engine_packet(c.text);
        ASSERT_EQ(p.has_value(), c.type.has_value()) << c.text;
        if (!p) continue;
        EXPECT_EQ(p->type, *c.type) << c.text;
        EXPECT_EQ(p->data, c.data) << c.text;
        // Encoding must give back the very same text, not just an equivalent one.
        EXPECT_EQ(encode_engine_packet(p->type, p->data), c.text);
    }
}

TEST(SocketIoPacket, OpenPayload) {
    auto info = parse_open_payload(
        R"({"sid":"abc","upgrades":[],"pingInterval":300,"pingTimeout":200,"maxPayload":100000000})");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sid, "abc");
    EXPECT_EQ(info->ping_interval, 300ms);
    EXPECT_EQ(info->ping_timeout, 200ms);
    EXPECT_EQ(info->max_payload, 100000000u);

    // Only sid is required; intervals left out fall back to 25 s and 20 s.
    auto defaults = parse_open_payload(R"({"sid":"x"})");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->ping_interval, 25000ms);
    EXPECT_EQ(defaults->ping_timeout, 20000ms);

    // A missing or non-text sid, an interval that is zero, negative, text or too large to hold,
    // and JSON that is cut short all give no value.
    for (const char* bad : {"", "[]", "{}", R"({"sid":1})", R"({"sid":"a","pingInterval":0})",
                            R"({"sid":"a","pingInterval":-5})", R"({"sid":"a","pingTimeout":1e300})",
                            R"({"sid":"a","pingInterval":"25000"})", R"({"sid":"a")"})
        EXPECT_FALSE(parse_open_payload(bad)) << bad;
}

TEST(SocketIoPacket, SocketPackets) {
    // The defaults describe the plainest valid packet, so a row names only what differs, and a row
    // that must fail needs no more than its text and false.
    struct Case {
        std::string text;
        bool valid;
        SocketType type = SocketType::Event;
        std::string nsp = "/";
        std::optional<std::uint64_t> id = std::nullopt;
        std::uint64_t attachments = 0;
        std::string data = "";  // JSON text, "" for none
    };
    // The order within a packet is type, attachment count and dash, namespace and comma, id, then
    // JSON. So "62-/a,3[{}]" is a BinaryAck with 2 attachments, namespace "/a", id 3 and data
    // [{}]. The count is not compared with the placeholders in the data, as that row has none. The
    // id 1234567890123456789 is turned down although it would fit in 64 bits.
    const Case cases[] = {
        {"0", true, SocketType::Connect},
        {"0{\"sid\":\"s\"}", true, SocketType::Connect, "/", std::nullopt, 0, "{\"sid\":\"s\"}"},
        {"0/admin,{\"sid\":\"s\"}", true, SocketType::Connect, "/admin", std::nullopt, 0, "{\"sid\":\"s\"}"},
        {"0/admin", true, SocketType::Connect, "/admin"},
        {"0[1]", false},
        {"1", true, SocketType::Disconnect},
        {"1/admin,", true, SocketType::Disconnect, "/admin"},
        {"1{}", false},
        {"2[\"hello\",1]", true, SocketType::Event, "/", std::nullopt, 0, "[\"hello\",1]"},
        {"2/chat,12[\"hello\"]", true, SocketType::Event, "/chat", 12, 0, "[\"hello\"]"},
        {"2[1,2]", true, SocketType::Event, "/", std::nullopt, 0, "[1,2]"},
        {"2[]", false},
        {"2", false},
        {"2{\"a\":1}", false},
        {"2[\"connect\"]", false},
        {"2[\"disconnect\",1]", false},
        {"2[null]", false},
        {"2[\"x\"", false},
        {"2[\"x\"]junk", false},
        {"3/chat,7[true]", true, SocketType::Ack, "/chat", 7, 0, "[true]"},
        {"3", false},
        {"4{\"message\":\"Invalid namespace\"}", true, SocketType::ConnectError, "/", std::nullopt, 0,
         "{\"message\":\"Invalid namespace\"}"},
        {"4\"refused\"", true, SocketType::ConnectError, "/", std::nullopt, 0, "\"refused\""},
        {"4[1]", false},
        {"51-[\"bin\",{\"_placeholder\":true,\"num\":0}]", true, SocketType::BinaryEvent, "/", std::nullopt, 1,
         "[\"bin\",{\"_placeholder\":true,\"num\":0}]"},
        {"62-/a,3[{}]", true, SocketType::BinaryAck, "/a", 3, 2, "[{}]"},
        {"5[\"x\"]", false},
        {"5-[\"x\"]", false},
        {"51", false},
        {"9", false},
        {"", false},
        {"2/chat,1234567890123456789[\"x\"]", false},
        {"2[\"\xff\"]", false},
        {"2[\"ol\xc3\xa1\"]", true, SocketType::Event, "/", std::nullopt, 0, "[\"ol\xc3\xa1\"]"},
    };
    for (const auto& c : cases) {
        auto p = parse_socket_packet(c.text);
        // Has to stop the test on a mismatch, since the packet is dereferenced below.
        ASSERT_EQ(p.has_value(), c.valid) << c.text;
        if (!p) continue;
        EXPECT_EQ(p->type, c.type) << c.text;
        EXPECT_EQ(p->nsp, c.nsp) << c.text;
        EXPECT_EQ(p->id, c.id) << c.text;
        EXPECT_EQ(p->attachments, c.attachments) << c.text;
        if (c.data.empty()) {
            EXPECT_FALSE(p->has_data()) << c.text;
        } else {
            EXPECT_EQ(p->data, json::parse(c.data)) << c.text;
        }
        // Whatever parses encodes back to something that parses to the same packet.
        auto again = parse_socket_packet(encode_socket_packet(*p));
        ASSERT_TRUE(again) << c.text;
        EXPECT_EQ(again->type, p->type);
        EXPECT_EQ(again->nsp, p->nsp);
        EXPECT_EQ(again->id, p->id);
        // Discarded JSON stands for no data. Presence is compared first and values only where
        // there are some, because a discarded value does not equal even another discarded one.
        EXPECT_EQ(again->data.is_discarded(), p->data.is_discarded());
        if (p->has_data()) {
            EXPECT_EQ(again->data, p->data);
        }
    }
}

TEST(SocketIoPacket, FramesAndConnectErrors) {
    // The leading 4 is the engine's Message type and the second digit the socket packet type. The
    // root namespace is left out, while another one is written with a comma after it.
    EXPECT_EQ(encode_connect_frame("/"), "40");
    EXPECT_EQ(encode_connect_frame("/chat"), "40/chat,");
    EXPECT_EQ(encode_disconnect_frame("/"), "41");
    EXPECT_EQ(encode_disconnect_frame("/chat"), "41/chat,");
    // An array is spread into separate arguments, so an empty one leaves the event name alone;
    // other values become the single argument.
    EXPECT_EQ(encode_event_frame("/", "note", json::array()), R"(42["note"])");
    EXPECT_EQ(encode_event_frame("/", "note", json::array({1, "a"})), R"(42["note",1,"a"])");
    EXPECT_EQ(encode_event_frame("/x", "note", json{{"t", "\xc3\xa9"}}), "42/x,[\"note\",{\"t\":\"\xc3\xa9\"}]");
    // Invalid UTF-8 is replaced rather than thrown.
    EXPECT_EQ(encode_event_frame("/", "note", json("a\xff")), "42[\"note\",\"a\xef\xbf\xbd\"]");

    // The message comes from an object's "message" or from a plain string. Without either the
    // result is empty, not an error.
    EXPECT_EQ(connect_error_message(*parse_socket_packet(R"(4{"message":"Invalid namespace"})")),
              "Invalid namespace");
    EXPECT_EQ(connect_error_message(*parse_socket_packet(R"(4"refused")")), "refused");
    EXPECT_EQ(connect_error_message(*parse_socket_packet("4")), "");
    EXPECT_EQ(connect_error_message(*parse_socket_packet(R"(4{"data":1})")), "");
}

// Odd inputs, fixed and pseudo-random: the parsers answer and never throw.
TEST(SocketIoPacket, OddInputsNeverBreakTheParsers) {
    // The long runs of brackets try nesting far deeper than real packets have, where a recursive
    // parser could exhaust the stack. Other entries cover numbers too large to hold, a lone
    // surrogate, a zero byte, a byte order mark and invalid UTF-8.
    std::vector<std::string> corpus = {
        "", "0", "4", "40", "42", "42[", "42[\"", "42[\"a\",", "451-", "451-[", "45-1[]", "4/", "4/,", "4/a",
        "42/a,", "42/a,1", "42999999999999999999999[\"x\"]", "4{", "4[[[[[[[[[[", "42[\"a\",\"\\ud800\"]",
        "42[\"a\",\"\\u0000\"]", "42[\"a\",1e99999]", "42[\"a\",-0]", "0{\"sid\":\"a\",\"pingInterval\":1e400}",
        "0{\"sid\":\"a\",\"pingInterval\":NaN}", std::string(100000, '['), "42" + std::string(50000, '['),
        std::string("42[\"a\"\0]", 8), "\xef\xbb\xbf" "42[\"a\"]", "4\xff\xfe"};
    // The fixed seed gives the same inputs on each run, so a failure can be repeated. The alphabet
    // favours characters with a meaning in packets, which gets more inputs past the first checks.
    std::mt19937 rng(7);
    const std::string alphabet = "0123456789-/,[]{}\"\\:.eE+-truefalsn \x80\xff";
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        int n = static_cast<int>(rng() % 24);
        for (int j = 0; j < n; ++j) s.push_back(alphabet[rng() % alphabet.size()]);
        corpus.push_back(s);
    }
    // Cut and flipped versions of valid packets.
    const std::string seeds[] = {"42/chat,12[\"hello\",{\"a\":[1,2,{\"b\":null}]}]",
                                 "451-[\"bin\",{\"_placeholder\":true,\"num\":0}]",
                                 "0{\"sid\":\"abc\",\"pingInterval\":25000,\"pingTimeout\":20000}"};
    for (const auto& seed : seeds) {
        // The cuts run from the empty text to the whole packet, both included.
        for (std::size_t cut = 0; cut <= seed.size(); ++cut) corpus.push_back(seed.substr(0, cut));
        for (std::size_t at = 0; at < seed.size(); ++at) {
            std::string flipped = seed;
            // Flips one bit per position, cycling through the eight bits: the byte at 10 has bit 2
            // flipped. Some results are no longer ASCII.
            flipped[at] = static_cast<char>(flipped[at] ^ (1 << (at % 8)));
            corpus.push_back(flipped);
        }
    }
    for (const auto& input : corpus) {
        // The data of a valid engine packet goes on to the other two parsers. The whole input is
        // then also parsed as a socket packet, so that texts the engine parser turns down still
        // get there.
        EXPECT_NO_THROW({
            auto e = parse_engine_packet(input);
            if (e) {
                auto s = parse_socket_packet(e->data);
                if (s) {
                    (void)encode_socket_packet(*s);
                    (void)connect_error_message(*s);
                }
                (void)parse_open_payload(e->data);
            }
            (void)parse_socket_packet(input);
        }) << input;
    }
}

TEST(SocketIoReconnect, DelaysGrowToTheLongestWithJitter) {
    ReconnectSettings s;  // 2 s first, 60 s longest, 0.5 randomization
    struct Case {
        int attempt;
        double random;
        std::chrono::milliseconds expected;
    };
    // The delay doubles from 2 s, so attempt 5 waits 32 s and attempt 6 would wait 64 s but is
    // held at 60 s. A random value of 0.5 changes nothing, 0.0 halves the delay and 1.0 adds half.
    // Jitter comes before the limit: attempt 6 with 0.0 gives 64 / 2 = 32 s, not 30 s. Attempt
    // 1000 must not overflow, and attempt 0 counts as the first.
    const Case cases[] = {
        {1, 0.5, 2000ms}, {2, 0.5, 4000ms}, {3, 0.5, 8000ms},  {5, 0.5, 32000ms}, {6, 0.5, 60000ms},
        {40, 0.5, 60000ms}, {1000, 0.5, 60000ms}, {1, 0.0, 1000ms}, {1, 1.0, 3000ms}, {6, 0.0, 32000ms},
        {6, 1.0, 60000ms}, {0, 0.5, 2000ms},
    };
    for (const auto& c : cases) EXPECT_EQ(reconnect_delay(s, c.attempt, c.random), c.expected) << c.attempt;

    // Without randomization the random value 0.9 has no effect: 100 ms, 200 ms, then 400 ms cut to
    // 250 ms.
    ReconnectSettings fixed{true, 100ms, 250ms, 0.0, 0};
    EXPECT_EQ(reconnect_delay(fixed, 1, 0.9), 100ms);
    EXPECT_EQ(reconnect_delay(fixed, 2, 0.9), 200ms);
    EXPECT_EQ(reconnect_delay(fixed, 3, 0.9), 250ms);
}

TEST(SocketIoAddress, Parsing) {
    struct Case {
        std::string url;
        std::string host, port, query;
    };
    // The scheme may be in capitals, a missing port means 80, and an IPv6 host loses its brackets.
    const Case good[] = {
        {"ws://127.0.0.1:21465/", "127.0.0.1", "21465", ""},
        {"ws://127.0.0.1:21465", "127.0.0.1", "21465", ""},
        {"WS://localhost/", "localhost", "80", ""},
        {"http://[::1]:8080/x?a=b", "::1", "8080", "a=b"},
    };
    for (const auto& c : good) {
        auto a = parse_server_address(c.url);
        EXPECT_EQ(a.host, c.host) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
        EXPECT_EQ(a.query, c.query) << c.url;
    }
    // Turned down are a missing or other scheme, an empty host, ports outside 1 to 65535 or with
    // letters, user names, an unclosed bracket, and line breaks, which would end up in the HTTP
    // request.
    for (const char* bad : {"127.0.0.1:21465", "wss://127.0.0.1:1/", "ftp://h/", "ws://:80/", "ws://h:0/",
                            "ws://h:70000/", "ws://h:8a/", "ws://u@h/", "ws://[::1/", "ws://h/?a\r\nb"})
        EXPECT_THROW(parse_server_address(bad), std::invalid_argument) << bad;
}

// ---- against a real socket.io server

struct Received {
    std::string event;
    // Null for an event without arguments, the value itself for one argument, and an array for
    // several.
    json arg;
};

// Collects what the client's handlers see, for the test thread to wait on.
class Recorder {
public:
    // The handlers keep a pointer to this recorder, so it must outlive the client. The name is
    // copied into a string for the handler to own.
    void attach(SocketIoClient& client, std::initializer_list<const char*> events) {
        for (const char* e : events) {
            std::string name = e;
            client.on(name, [this, name](const json& arg) { add({name, arg}); });
        }
        client.on_connect([this] {
            std::lock_guard lock(m_);
            ++connects_;
            cv_.notify_all();
        });
        client.on_disconnect([this](const std::string& reason) {
            std::lock_guard lock(m_);
            disconnects_.push_back(reason);
            cv_.notify_all();
        });
    }

    // The predicate runs with m_ held, so it reads the fields directly. It must not call args(),
    // connects() or the other locking getters, because the mutex is not recursive. The result is
    // false when the limit passes first.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, done);
    }
    bool wait_events(const std::string& event, std::size_t n, std::chrono::milliseconds limit = 15s) {
        return wait_for([&] { return count_locked(event) >= n; }, limit);
    }
    bool wait_connects(int n) {
        return wait_for([&] { return connects_ >= n; });
    }
    bool wait_disconnects(std::size_t n) {
        return wait_for([&] { return disconnects_.size() >= n; });
    }

    // Returns a copy, since a handler may append to events_ as soon as the lock is released.
    std::vector<json> args(const std::string& event) {
        std::lock_guard lock(m_);
        std::vector<json> out;
        for (const auto& r : events_)
            if (r.event == event) out.push_back(r.arg);
        return out;
    }
    std::vector<std::string> names() {
        std::lock_guard lock(m_);
        std::vector<std::string> out;
        for (const auto& r : events_) out.push_back(r.event);
        return out;
    }
    int connects() {
        std::lock_guard lock(m_);
        return connects_;
    }
    std::vector<std::string> disconnects() {
        std::lock_guard lock(m_);
        return disconnects_;
    }

private:
    void add(Received r) {
        std::lock_guard lock(m_);
        events_.push_back(std::move(r));
        cv_.notify_all();
    }
    // The caller must hold m_, as wait_for() does while it runs its predicate.
    std::size_t count_locked(const std::string& event) {
        std::size_t n = 0;
        for (const auto& r : events_) n += r.event == event;
        return n;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Received> events_;
    int connects_ = 0;
    std::vector<std::string> disconnects_;
};

std::string url_of(int port) { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }

const std::string kToken = "mysession:$2b$10$Ab.cd_ef-GH";

// The first retry comes after about 50 ms and later ones at most 200 ms apart, so the tests need
// not sit through the 2 s default.
ReconnectSettings fast_reconnect() { return ReconnectSettings{true, 50ms, 200ms, 0.5, 0}; }

void connect_to(SocketIoClient& client, const lumorel::test::TestPeer& peer, const std::string& nsp = "/",
                std::chrono::milliseconds timeout = 5s) {
    client.connect(url_of(peer.port()), "socket.io", {{"apikey", kToken}}, nsp, timeout);
}

// Builds the argument of a "control" event. The extra fields are taken by value, so adding the
// action does not touch the caller's object.
json control(const std::string& action, json extra = json::object()) {
    extra["action"] = action;
    return extra;
}

// Deduced as an initializer_list, the type attach() takes.
const auto kEvents = {"welcome", "echo", "seq", "good", "bin", "stats", "server-note"};

TEST(SocketIoClient, ConnectsWithTheApiKeyAndKeepsEventOrderBothWays) {
    lumorel::test::TestPeer peer("sio_protocol_peer.js");
    Recorder rec;  // outlives the client, whose last handler may run while it is destroyed
    SocketIoClient client;
    rec.attach(client, kEvents);
    EXPECT_FALSE(client.connected());
    // Without a connection emit() returns false; it neither throws nor queues the event, as no
    // later echo is expected for it.
    EXPECT_FALSE(client.emit("note", 1));

    connect_to(client, peer);
    EXPECT_TRUE(client.connected());
    // No wait is needed: the connect handler has run by the time connect() returns.
    EXPECT_EQ(rec.connects(), 1);
    ASSERT_TRUE(rec.wait_events("welcome", 1));
    EXPECT_EQ(rec.args("welcome")[0]["apikey"], kToken);

    // Client to server and back, from two threads at once: each thread's order holds.
    constexpr int kCount = 300;
    std::thread other([&] {
        // An ASSERT here leaves only the lambda, so the thread still ends and can be joined.
        for (int i = 0; i < kCount; ++i) ASSERT_TRUE(client.emit("note", json{{"t", 1}, {"i", i}}));
    });
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(client.emit("note", json{{"t", 0}, {"i", i}}));
    other.join();
    ASSERT_TRUE(rec.wait_events("echo", 2 * kCount));
    // One counter per sending thread. The two streams may mix freely, but within each the numbers
    // must run 0, 1, 2 and so on without a gap or a repeat.
    int next[2] = {0, 0};
    for (const auto& a : rec.args("echo")) {
        int t = a["t"];
        EXPECT_EQ(a["i"], next[t]++);
    }

    // Server to client.
    client.emit("control", control("sequence", {{"event", "seq"}, {"count", kCount}}));
    ASSERT_TRUE(rec.wait_events("seq", kCount));
    auto seq = rec.args("seq");
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(seq[i], i);

    // Argument shapes: none, one, several; non-ASCII text both ways.
    const std::string text = "Ol\xc3\xa1, \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80 a\xc3\xa7\xc3\xa3o \"\\\n";
    // The text mixes two-, three- and four-byte characters with a quote, a backslash and a line
    // break, so both UTF-8 and JSON escaping are tried on the way out and back.
    client.emit("control", control("emit", {{"event", "server-note"}, {"args", json::array()}}));
    client.emit("control", control("emit", {{"event", "server-note"}, {"args", json::array({text})}}));
    client.emit("control", control("emit", {{"event", "server-note"}, {"args", {1, "two", {{"three", 3}}}}}));
    ASSERT_TRUE(rec.wait_events("server-note", 3));
    auto notes = rec.args("server-note");
    EXPECT_TRUE(notes[0].is_null());
    EXPECT_EQ(notes[1], text);
    EXPECT_EQ(notes[2], json::array({1, "two", {{"three", 3}}}));
}

TEST(SocketIoClient, CarriesFiveMegabytesEachWay) {
    lumorel::test::TestPeer peer("sio_protocol_peer.js");
    Recorder rec;
    SocketIoClient client;
    rec.attach(client, kEvents);
    connect_to(client, peer);

    std::string big;
    big.reserve(5 * 1024 * 1024 + 8);
    // Twelve bytes per piece, so the loop stops at 436907 pieces or 5242884 bytes, just within the
    // reserved space. Message sizes that are no multiple of 12 would cut through a character if
    // the data were split.
    const std::string piece = "abc\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // 1-, 2-, 3- and 4-byte characters
    while (big.size() < 5 * 1024 * 1024) big += piece;
    ASSERT_TRUE(client.emit("note", json{{"data", big}}));
    // A small message behind the large one shows that the link still works and that order holds.
    ASSERT_TRUE(client.emit("note", "after"));
    // Ten megabytes through both sides' parsers: slow under the sanitizers on a busy machine.
    ASSERT_TRUE(rec.wait_events("echo", 2, 90s));
    auto echoes = rec.args("echo");
    // Compared inside EXPECT_TRUE so that a mismatch does not print both five-megabyte texts.
    EXPECT_TRUE(echoes[0]["data"] == big);
    EXPECT_EQ(echoes[1], "after");
    EXPECT_TRUE(client.connected());
}

TEST(SocketIoClient, DropsMalformedAndBinaryPacketsAlone) {
    lumorel::test::TestPeer peer("sio_protocol_peer.js");
    Recorder rec;
    SocketIoClient client;
    rec.attach(client, kEvents);
    connect_to(client, peer);
    ASSERT_TRUE(rec.wait_events("welcome", 1));

    client.emit("control", control("binary"));
    // Only the last packet is a valid event for this namespace with a handler. The rest are
    // broken, of an unknown type, for another namespace, without a handler or an unrequested
    // acknowledgement, and each must be dropped without harming the next.
    client.emit("control",
                control("raw", {{"packets",
                                 {"2[\"good\",{", "2[\"good\"", "2{\"a\":1}", "2[\"good\",\"\\ud800x\"]", "9",
                                  "2/other,[\"good\",\"other namespace\"]", "2[\"unknown-event\",1]",
                                  "3[1]", "2[\"good\",\"raw\"]"}}}));
    // These go out as bare WebSocket frames, so the engine layer meets empty, unknown and
    // out-of-place packets too. The final valid event proves that reading went on.
    client.emit("control", control("raw-ws", {{"frames", {"", "9abc", "4", "42", "0{}", "5", "6", "3",
                                                          "42[\"good\",\"ws\"]"}}}));
    // One "good" event is expected after each of the three batches, which shows that the
    // connection got through it.
    ASSERT_TRUE(rec.wait_events("good", 3));
    auto good = rec.args("good");  // the raw WebSocket frames may overtake the others
    std::sort(good.begin(), good.end());
    EXPECT_EQ(good, (std::vector<json>{"bin", "raw", "ws"}));
    EXPECT_TRUE(rec.args("bin").empty());
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(rec.disconnects().empty());
}

TEST(SocketIoClient, ReconnectsAfterTheServerClosesOrRestarts) {
    lumorel::test::TestPeer peer("sio_protocol_peer.js");
    Recorder rec;
    SocketIoClient client;
    client.set_reconnection(fast_reconnect());
    rec.attach(client, kEvents);
    connect_to(client, peer);
    ASSERT_TRUE(rec.wait_events("welcome", 1));

    client.emit("control", control("close-all"));
    ASSERT_TRUE(rec.wait_disconnects(1));
    EXPECT_EQ(rec.disconnects()[0], "transport close");
    ASSERT_TRUE(rec.wait_connects(2));
    ASSERT_TRUE(rec.wait_events("welcome", 2));
    // The count of 2 shows that the same server process saw a second connection, and the header
    // check that the key is sent again on reconnecting.
    EXPECT_EQ(rec.args("welcome")[1]["count"], 2);
    EXPECT_EQ(rec.args("welcome")[1]["apikey"], kToken);

    peer.restart();
    ASSERT_TRUE(rec.wait_disconnects(2));
    EXPECT_EQ(rec.disconnects()[1], "transport close");
    ASSERT_TRUE(rec.wait_connects(3));
    ASSERT_TRUE(rec.wait_events("welcome", 3));
    EXPECT_EQ(rec.args("welcome")[2]["count"], 1);  // a new server process
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.emit("note", "back"));
    ASSERT_TRUE(rec.wait_events("echo", 1));
    EXPECT_EQ(rec.args("echo")[0], "back");
}

TEST(SocketIoClient, ReconnectsForAsLongAsTheServerIsAway) {
    lumorel::test::TestPeer peer("sio_protocol_peer.js");
    Recorder rec;
    SocketIoClient client;
    // Even with half added, no wait exceeds 60 ms, so the pause below covers many failed attempts
    // and shows that the client does not give up.
    client.set_reconnection(ReconnectSettings{true, 20ms, 40ms, 0.5, 0});
    rec.attach(client, kEvents);
    connect_to(client, peer);
    peer.stop();
    ASSERT_TRUE(rec.wait_disconnects(1));
    std::this_thread::sleep_for(500ms);  // a dozen refused attempts
    EXPECT_FALSE(client.connected());
    peer.restart();
    ASSERT_TRUE(rec.wait_connects(2));
    EXPECT_TRUE(client.connected());
}

TEST(SocketIoClient, DetectsAServerThatStopsPinging) {
    // Pings come often, and a late answer has time enough on a busy machine.
    lumorel::test::TestPeer peer("sio_protocol_peer.js", {"--ping-interval", "150", "--ping-timeout", "1500"});
    Recorder rec;
    SocketIoClient client;
    client.set_reconnection(fast_reconnect());
    rec.attach(client, kEvents);
    connect_to(client, peer);

    // Several ping rounds: the server would drop a client that did not answer.
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(rec.disconnects().empty());
    EXPECT_EQ(rec.connects(), 1);

    // The socket stays open, so only the client's own timer can notice. It waits for the ping
    // interval plus the timeout, here 150 + 1500 = 1650 ms, well within the 15 s limit.
    client.emit("control", control("stop-pings"));
    ASSERT_TRUE(rec.wait_disconnects(1));
    EXPECT_EQ(rec.disconnects()[0], "ping timeout");
    ASSERT_TRUE(rec.wait_connects(2));  // the new connection is pinged again
    EXPECT_TRUE(client.connected());
}

TEST(SocketIoClient, ClientAndServerLeavingTheNamespaceEndTheLink) {
    lumorel::test::TestPeer peer("sio_protocol_peer.js");
    Recorder watcher_rec;
    // A second client that stays connected, to ask the server what it saw once the first one is
    // gone.
    SocketIoClient watcher;
    watcher_rec.attach(watcher, kEvents);
    connect_to(watcher, peer);

    {
        Recorder rec;
        SocketIoClient client;
        rec.attach(client, kEvents);
        connect_to(client, peer);
        client.disconnect();
        EXPECT_FALSE(client.connected());
        // Checked without waiting, because disconnect() runs the handler before it returns.
        EXPECT_EQ(rec.disconnects(), std::vector<std::string>{"io client disconnect"});
        client.disconnect();  // a second time changes nothing
        EXPECT_EQ(rec.disconnects().size(), 1u);
    }
    watcher.emit("control", control("stats"));
    ASSERT_TRUE(watcher_rec.wait_events("stats", 1));
    // The server must see a deliberate leave, not just a lost connection.
    EXPECT_EQ(watcher_rec.args("stats")[0]["disconnects"], json::array({"client namespace disconnect"}));

    // The server leaves the namespace: no reconnection follows.
    watcher.set_reconnection(fast_reconnect());
    watcher.emit("control", control("kick"));
    ASSERT_TRUE(watcher_rec.wait_disconnects(1));
    EXPECT_EQ(watcher_rec.disconnects()[0], "io server disconnect");
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(watcher.connected());
    EXPECT_EQ(watcher_rec.connects(), 1);

    // Asked to, the client comes back after the server left as after any other loss.
    {
        Recorder rec;
        SocketIoClient client;
        auto settings = fast_reconnect();
        // This setting alone separates the case from the watcher's above.
        settings.after_server_disconnect = true;
        client.set_reconnection(settings);
        rec.attach(client, kEvents);
        connect_to(client, peer);
        client.emit("control", control("kick"));
        ASSERT_TRUE(rec.wait_disconnects(1));
        EXPECT_EQ(rec.disconnects()[0], "io server disconnect");
        ASSERT_TRUE(rec.wait_connects(2));
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(client.emit("note", "back"));
        ASSERT_TRUE(rec.wait_events("echo", 1));
    }

    // connect() again works, and a connected client connecting anew leaves first.
    connect_to(watcher, peer);
    EXPECT_TRUE(watcher.connected());
    connect_to(watcher, peer);
    EXPECT_TRUE(watcher.connected());
    // The first connection and the two just made. The second of these had to end the one before
    // it, which gives the disconnect reason checked next.
    EXPECT_EQ(watcher_rec.connects(), 3);
    EXPECT_EQ(watcher_rec.disconnects().back(), "io client disconnect");
}

TEST(SocketIoClient, OneDestroyedFromItsOwnHandlerLetsItsThreadEnd) {
    lumorel::test::TestPeer peer("sio_protocol_peer.js");
    // Taken before the client exists, as the baseline its thread must bring the count back to.
    const int before = lumorel::test::thread_count();
    auto* client = new SocketIoClient;
    std::promise<void> gone;
    client->on("echo", [client, &gone](const json&) {
        delete client;
        gone.set_value();
    });
    connect_to(*client, peer);
    ASSERT_TRUE(client->emit("note", 1));
    // The bounded wait turns a destructor that blocks on its own thread into a failure instead of
    // a hang.
    ASSERT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
    // The thread cannot be joined from its own handler, so it ends some time after the delete and
    // has to be waited for.
    EXPECT_TRUE(lumorel::test::threads_at_most(before, 5s)) << lumorel::test::thread_count() << " threads";

    // The next client takes that thread's place.
    Recorder rec;
    SocketIoClient next;
    rec.attach(next, kEvents);
    connect_to(next, peer);
    EXPECT_TRUE(next.connected());
    ASSERT_TRUE(rec.wait_events("welcome", 1));
}

TEST(SocketIoClient, ConnectFailuresSayWhy) {
    lumorel::test::TestPeer plain("sio_protocol_peer.js");
    lumorel::test::TestPeer refusing("sio_protocol_peer.js", {"--refuse"});
    lumorel::test::TestPeer silent("sio_protocol_peer.js", {"--silent"});
    // Started and stopped only to get a port on which nothing listens any more.
    lumorel::test::TestPeer gone("sio_protocol_peer.js");
    int gone_port = gone.port();
    gone.stop();

    // Accepts TCP connections and never answers.
    boost::asio::io_context ioc;
    // Port 0 lets the system pick a free one. The kernel completes connections to a listening
    // socket by itself, so the client connects although accept() is never called.
    boost::asio::ip::tcp::acceptor mute(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Declines the WebSocket upgrade once.
    boost::asio::ip::tcp::acceptor declining(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Serves exactly one connection. The request is read before the answer is sent, and errors go
    // to ec, as an exception leaving the thread would end the test program.
    std::thread decliner([&declining] {
        boost::system::error_code ec;
        auto socket = declining.accept(ec);
        if (ec) return;
        char request[4096];
        socket.read_some(boost::asio::buffer(request), ec);
        boost::asio::write(socket, boost::asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")), ec);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    });

    struct Case {
        std::string name;
        int port;
        std::string path;
        std::string nsp;
        std::vector<std::string> contains;
        bool namespace_failure;
        // Where an answer comes, the wait is long enough for it on a busy machine.
        std::chrono::milliseconds timeout = 20s;
    };
    // The two cases that get no answer use 700 ms, since they must sit out the whole timeout. The
    // others end as soon as the refusal arrives.
    const Case cases[] = {
        {"refused namespace", refusing.port(), "socket.io", "/", {"namespaces failed to connect", "refused"}, true},
        {"missing namespace", plain.port(), "socket.io", "/nope", {"Invalid namespace"}, true},
        {"unanswered namespace", silent.port(), "socket.io", "/", {"namespaces failed to connect"}, true, 700ms},
        {"no server", gone_port, "socket.io", "/", {"Cannot connect"}, false},
        {"mute server", mute.local_endpoint().port(), "socket.io", "/", {"timed out"}, false, 700ms},
        {"declined upgrade", declining.local_endpoint().port(), "socket.io", "/", {"403"}, false},
    };
    for (const auto& c : cases) {
        Recorder rec;
        SocketIoClient client;
        client.set_reconnection(fast_reconnect());
        rec.attach(client, kEvents);
        try {
            client.connect(url_of(c.port), c.path, {{"apikey", kToken}}, c.nsp, c.timeout);
            ADD_FAILURE() << c.name << ": connected";
        } catch (const std::runtime_error& e) {
            std::string what = e.what();
            for (const auto& part : c.contains) EXPECT_NE(what.find(part), std::string::npos) << c.name << ": " << what;
            // These two phrases are what sets a namespace failure apart from a transport failure,
            // as both arrive as runtime_error. A "timed out" from the mute server must contain
            // neither.
            bool ns = what.find("Invalid namespace") != std::string::npos ||
                      what.find("namespaces failed to connect") != std::string::npos;
            EXPECT_EQ(ns, c.namespace_failure) << c.name << ": " << what;
        }
        EXPECT_FALSE(client.connected());
        // A failed connect reports only by its exception: neither the connect nor the disconnect
        // handler runs.
        EXPECT_EQ(rec.connects(), 0);
        EXPECT_TRUE(rec.disconnects().empty()) << c.name;
    }
    // Ends because the "declined upgrade" case has made the one connection the thread waits for;
    // without that case it would block here.
    decliner.join();

    // A failed connect starts no reconnection of its own: the caller decides.
    SocketIoClient client;
    // The same client object must be usable for a new connect after a failed one.
    EXPECT_THROW(connect_to(client, refusing), std::runtime_error);
    EXPECT_NO_THROW(connect_to(client, plain));
    EXPECT_TRUE(client.connected());
}

TEST(SocketIoClient, RejectsHeadersThatWouldSplitTheRequest) {
    SocketIoClient client;
    // A line break in a value or a name, an empty name and a name with a space. The first would
    // otherwise add a header line of its own to the request.
    const std::map<std::string, std::string> bad[] = {
        {{"apikey", "a\r\nX-Injected: 1"}}, {{"api\nkey", "a"}}, {{"", "a"}}, {{"api key", "a"}}};
    for (const auto& headers : bad)
        EXPECT_THROW(client.connect("ws://127.0.0.1:9/", "socket.io", headers), std::invalid_argument);
    // A namespace has to begin with a slash. As above, the exception type shows that the argument
    // itself was turned down: a failed connection would give runtime_error, which is not an
    // invalid_argument.
    EXPECT_THROW(client.connect("ws://127.0.0.1:9/", "socket.io", {}, "chat"), std::invalid_argument);
    EXPECT_THROW(client.connect("wss://127.0.0.1:9/"), std::invalid_argument);
}

}  // namespace
