#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

#include "core/crypto.hpp"
#include "platform/cpu_cores.hpp"
#include "store/store_json_reader.hpp"
#include "store/store_json_writer.hpp"
#include "store/token_file.hpp"
#include "store_fixture.hpp"

namespace fs = std::filesystem;
using namespace lumorel;
using lumorel::test::StoreDir;

namespace {

std::string load_jid_of(int i) { return "55119" + std::to_string(80000000 + i) + "@s.whatsapp.net"; }

// `chats` chats of `messages` messages each, and a contact for each chat.
std::string store_text(int chats, int messages) {
    ChatMap map;
    ContactMap contacts;
    for (int c = 0; c < chats; ++c) {
        auto chat = chat_from_json(Json{{"remoteJid", load_jid_of(c)}, {"name", "Contato " + std::to_string(c)}});
        auto& page = chat->ensure_page();
        for (int m = 0; m < messages; ++m)
            page.records().push_back(make_record(Json{{"key", {{"remoteJid", load_jid_of(c)}, {"fromMe", m % 2 == 0}, {"id", "ID" + std::to_string(m)}}},
                                                    {"message", {{"conversation", "mensagem n\xC3\xBAmero " + std::to_string(m)}}},
                                                    {"messageTimestamp", 1700000000 + m}}));
        page.total = messages;
        map.set(load_jid_of(c), chat);
        contacts.set(load_jid_of(c), make_record(Json{{"name", "Contato " + std::to_string(c)}}));
    }
    JidMap lids{{"9@lid", load_jid_of(0)}};
    JidSet none;
    StatusMap status;
    return serialize_store(map, contacts, &lids, &none, &none, &status);
}

// `text` with one to three characters changed into JSON's own or runs of it cut out.
std::string damage(std::string text, std::mt19937& rng) {
    const char pieces[] = "{}[]\",:\\u0aZ-1e. ";
    for (int e = 0, edits = 1 + static_cast<int>(rng() % 3); e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        if (rng() % 2) text[at] = pieces[rng() % (sizeof pieces - 1)];
        else text.erase(at, 1 + rng() % 6);
    }
    return text;
}

std::string reserialised(const StoreContent& c) {
    return serialize_store(c.chats, c.contacts, &c.lid_to_phone, &c.unresolvable_lids, &c.unresolvable_names, &c.status_updates);
}

}  // namespace

// Each key of a large object is looked up once, not searched for among the ones before it: 200,000
// chats and as many contacts, which a search per key would take minutes over.
TEST(StoreCodec, RepeatedKeysOfLargeObjectsKeepTheirFirstPlaceAndTakeTheLastValue) {
    constexpr int n = 200000;
    std::string text = "{\"chats\": {";
    auto chat = [&](int i, const std::string& name) {
        text += "\"" + load_jid_of(i) + "\": {\"name\": \"" + name + "\"}";
    };
    for (int i = 0; i < n; ++i) {
        if (i) text += ", ";
        chat(i, "a");
    }
    // Again, for every thousandth: the later value wins.
    for (int i = 0; i < n; i += 1000) {
        text += ", ";
        chat(i, "b");
    }
    text += "}, \"contacts\": {";
    for (int i = 0; i < n; ++i) {
        if (i) text += ", ";
        text += "\"" + load_jid_of(i) + "\": {\"name\": \"c\", \"name\": \"" + std::to_string(i) + "\"}";
    }
    text += ", \"" + load_jid_of(7) + "\": {\"name\": \"last\"}}}";

    StoreContent c = parse_store(text);
    ASSERT_EQ(c.chats.size(), static_cast<std::size_t>(n));
    ASSERT_EQ(c.contacts.size(), static_cast<std::size_t>(n));
    int i = 0;
    for (const auto& [jid, record] : c.chats) {
        ASSERT_EQ(jid, load_jid_of(i)) << "the chats keep the order of their first places";
        ASSERT_EQ(record->str("name"), i % 1000 == 0 ? "b" : "a") << jid;
        ++i;
    }
    i = 0;
    for (const auto& [jid, record] : c.contacts) {
        ASSERT_EQ(jid, load_jid_of(i));
        ASSERT_EQ(record->size(), 1u) << jid;
        ASSERT_EQ((*record)["name"], i == 7 ? "last" : std::to_string(i)) << jid;
        ++i;
    }
}

// The parse says how far it has read for good: text it has passed is never read again, so the
// store's load can give that memory back while the records are made.
TEST(StoreCodec, TheParseNeverReadsTextItHasReportedAsRead) {
    const std::string text = store_text(800, 40);
    ASSERT_GT(text.size(), std::size_t(4) << 20);
    const std::string expected = reserialised(parse_store(text, {}, 1));
    EXPECT_EQ(expected, text);

    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        std::string spoilt = text;
        std::vector<std::size_t> reports;
        StoreContent c = parse_store(
            spoilt,
            [&](std::size_t n) {
                reports.push_back(n);
                ASSERT_LE(n, spoilt.size());
                std::fill(spoilt.begin(), spoilt.begin() + static_cast<std::ptrdiff_t>(n), '#');
            },
            workers);
        EXPECT_GE(reports.size(), 3u);
        EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
        EXPECT_EQ(reserialised(c), expected);
    }
}

// The chats read on several cores come out as one reader makes them, damaged text included:
// the same records, order and repeated keys, and a failure where one reader fails.
TEST(StoreCodec, ChatsReadOnSeveralCoresAreThoseOneReaderReads) {
    auto outcome = [](const std::string& text, unsigned workers) -> std::string {
        try {
            return reserialised(parse_store(text, {}, workers));
        } catch (const std::runtime_error&) {
            return "(failed)";
        }
    };
    const std::string big = store_text(300, 30);
    EXPECT_EQ(outcome(big, 4), big);
    // Texts holding what closes a value, a repeated chat, values of other kinds and deep nesting.
    const std::string doc = R"({"chats": {"a\"}]b@s.whatsapp.net": {"remoteJid": "x", "name": "{[\"]}", "n": [1, -2.5e3, true, null],
        "messages": {"messages": {"records": [{"key": {"id": "\u00e9\ud83d\ude00"}}], "total": 1}}}, "b": {"t": 1},
        "a\"}]b@s.whatsapp.net": {"name": "later"}, "c": {"x": [[{}], {"y": []}]}}, "contacts": {"x": {"name": "a\"b\\c"}}})";
    ASSERT_NE(outcome(doc, 1), "(failed)");
    EXPECT_EQ(outcome(doc, 4), outcome(doc, 1));
    for (const std::string& text : {std::string(R"({"chats": {"a": )") + std::string(1000, '[') + "}}",
                                    std::string(R"({"chats": {"a": {"b": 1]}})"),
                                    std::string(R"({"chats": {"a": 7}})"), std::string(R"({"chats": {"a": {}} "x": 1})"),
                                    std::string(R"({"chats": {"a": {"b": "c}})")}) {
        EXPECT_EQ(outcome(text, 4), outcome(text, 1)) << text;
        EXPECT_EQ(outcome(text, 4), "(failed)") << text;
    }
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        const std::string damaged = damage(doc, rng);
        ASSERT_EQ(outcome(damaged, 4), outcome(damaged, 1)) << damaged;
    }
}

// The store's own reading of a token file gives what the plain reading gives, and fails the same.
TEST(StoreCodec, TheStoreTextOfATokenFileIsItsPlaintext) {
    StoreDir dir;
    const std::string key = generate_key();
    const fs::path file = dir.path / "t.dat";
    for (std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{(5 << 20) | 3}}) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 13 + 1);
        write_token_file(file, data, key);
        bool empty = true;
        TokenText text = read_token_text(file, key, empty);
        EXPECT_FALSE(empty);
        EXPECT_EQ(text.view(), data) << size;
        // Given back at the front, the rest is still the plaintext.
        text.buffer.release_before(size / 2);
        EXPECT_EQ(text.view().substr(size / 2), std::string_view(data).substr(size / 2)) << size;
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc).flush();
    bool empty = false;
    EXPECT_EQ(read_token_text(file, key, empty).size, 0u);
    EXPECT_TRUE(empty);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a token!";
    EXPECT_THROW(read_token_text(file, key, empty), CryptoError);
    write_token_file(file, "{}", key);
    EXPECT_THROW(read_token_text(file, generate_key(), empty), CryptoError);
    EXPECT_THROW(read_token_text(dir.path / "missing.dat", key, empty), std::system_error);
}

// The cores a process may use are those of its CPU mask, not all the machine has.
TEST(Platform, UsableCoresFollowTheCpuMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(platform::usable_cores(), allowed.size());
    // On a thread of its own, so that the test's own mask stays as it is.
    for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
        if (count > allowed.size()) continue;
        unsigned seen = 0;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &some);
            if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = platform::usable_cores();
        }).join();
        EXPECT_EQ(seen, count);
    }
}

// A page's records stay as their text until first used; what they read as, and which texts fail
// the load, are what a read of the same list elsewhere in the file gives (the status updates are
// read at once). The text is written back as it was.
TEST(StoreCodec, PagesKeptAsTextReadAsTheFileHoldsThem) {
    auto as_page = [](const std::string& list) {
        return R"({"chats": {"a@s.whatsapp.net": {"remoteJid": "a@s.whatsapp.net", "messages": {"messages": {"records": )" +
               list + R"(, "total": 3}}}}})";
    };
    auto as_status = [](const std::string& list) { return R"({"status_updates": {"p": )" + list + "}}"; };
    // Each record dumped, or "(failed)".
    auto read = [](const std::string& text, bool page) -> std::string {
        try {
            StoreContent c = parse_store(text);
            std::string out;
            const std::vector<RecordPtr>& records =
                page ? (*c.chats.find("a@s.whatsapp.net"))->records() : *c.status_updates.find("p");
            for (const auto& r : records) out += r->dump() + "\n";
            return out;
        } catch (const std::runtime_error&) {
            return "(failed)";
        }
    };
    const std::string list = R"([{"key": {"id": "\u00e9\ud83d\ude00", "fromMe": true}, "n": [1, -2.5e3, 18446744073709551615],
        "t": "a\"}]\\b", "o": {"x": [[{}], {"y": []}]}}, {"dup": 1, "k": null, "dup": 2}, {}])";
    {
        StoreContent c = parse_store(as_page(list));
        const ChatRecord& chat = **c.chats.find("a@s.whatsapp.net");
        ASSERT_TRUE(chat.messages->encoded());
        EXPECT_EQ(chat.record_count(), 3u);
        std::vector<std::string> scanned;
        chat.scan_records([&](const Json& r) {
            scanned.push_back(r.dump());
            return false;
        });
        EXPECT_TRUE(chat.messages->encoded()) << "a scan reads no page for good";
        EXPECT_EQ(serialize_store(c.chats, c.contacts), as_page(list).substr(0, as_page(list).size() - 1) + ", \"contacts\": {}}");
        ASSERT_EQ(chat.records().size(), 3u);
        EXPECT_FALSE(chat.messages->encoded());
        for (std::size_t i = 0; i < scanned.size(); ++i) EXPECT_EQ(chat.records()[i]->dump(), scanned[i]);
        EXPECT_EQ(chat.records()[1]->dump(), R"({"dup":2,"k":null})");
    }
    EXPECT_EQ(read(as_page(list), true), read(as_status(list), false));
    // A list holding other values than objects is read at once: they are left out and counted.
    {
        StoreContent c = parse_store(as_page(R"([{"a": 1}, 7, "x", {"b": 2}])"));
        EXPECT_FALSE((*c.chats.find("a@s.whatsapp.net"))->messages->encoded());
        EXPECT_EQ(c.dropped_records, 2u);
        EXPECT_EQ((*c.chats.find("a@s.whatsapp.net"))->records().size(), 2u);
    }
    for (const std::string& bad : {std::string(R"([{"a": "\u00zz"}])"), std::string("[{\"a\": \"x\x01\"}]"),
                                   std::string(R"([{"a": 1,}])"), std::string(R"([{"a": 1} {"b": 2}])"),
                                   std::string(R"([{"a": tru}])"), std::string(R"([{"a": -}])"), std::string(R"([{"a" 1}])"),
                                   "[" + std::string(600, '[') + std::string(600, ']') + "]"}) {
        EXPECT_EQ(read(as_page(bad), true), "(failed)") << bad;
        EXPECT_EQ(read(as_status(bad), false), "(failed)") << bad;
    }
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
        const std::string damaged = damage(list, rng);
        // Only lists: another value in either place fails both loads for its kind.
        if (damaged.empty() || damaged.front() != '[') continue;
        ASSERT_EQ(read(as_page(damaged), true), read(as_status(damaged), false)) << damaged;
    }
}
