/*
 * Exercises the chat store through real files: text is serialised, encrypted into a token file,
 * read back and parsed, and the results are compared by bytes, permissions and in-memory content.
 * State passes from one step to the next through a StoreDir directory, so many tests build a
 * store, let it go out of scope, alter the files and open a second store on the same path. The key
 * has to be in place before the files are created or read. Failures are collected in a Boxes
 * object, which lets a test count what the user would be told. Further tests cover the timing of
 * debounced saves and the reader's behaviour on damaged text.
 */
#include "store/chat_store.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/crypto.hpp"
#include "store/cache_files.hpp"
#include "failure_log.hpp"
#include "server_fixtures.hpp"
#include "store_fixture.hpp"

namespace fs = std::filesystem;
using namespace lumorel;
using lumorel::test::read_text;
using lumorel::test::StoreDir;

namespace {

using Boxes = lumorel::test::FailureLog;

// Gives only the permission bits, dropping the file type. The struct starts zeroed, so a path that
// cannot be read gives 0 and fails a comparison with 0600 or 0700. stat follows links, so for a
// link this is the mode of its target.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// The start-up order of the window: key, basic files, chats, identity cache, contacts.
void start(ChatStore& store) {
    // The key comes first because create_basic_files encrypts an empty store with it and get_chats
    // decrypts with it. A later key would not match what is on disk.
    store.key = store.retrieve_secret_key();
    store.create_basic_files(false);
    store.set_chats(store.get_chats());
    store.load_local_lid_cache();
    store.contacts = store.get_contacts();
}

// Builds the smallest record these tests need, always incoming and with a fixed time, so that two
// calls with the same arguments give the same text.
Json store_message(const std::string& jid, const std::string& id, const std::string& text) {
    return Json{{"key", {{"remoteJid", jid}, {"fromMe", false}, {"id", id}}},
                {"pushName", "Ana"},
                {"message", {{"conversation", text}}},
                {"messageTimestamp", 1700000000}};
}

}  // namespace

TEST(StoreCodec, TokenFileRoundTripsAndMatchesTheFernetHelpers) {
    StoreDir dir;
    std::string key = generate_key();
    // Fernet pads to 16-byte blocks, so 15 bytes fill one block with a single byte of padding
    // while 16 bytes need a whole extra block. The last size is 3 MiB plus 7, 3145735 bytes, which
    // ends in the middle of a block and is far larger than a small buffer.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{3 << 20 | 7}}) {
        std::string data(size, '\0');
        // Since 31 is odd, the sequence runs through all 256 byte values before repeating: 7, 38,
        // 69 and so on. The larger sizes therefore include zero bytes and bytes that are not valid
        // text.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + 7);
        fs::path file = dir.path / "t.dat";
        write_token_file(file, data, key);
        EXPECT_EQ(decrypt_bytes(read_text(file), key), data) << size;
        // Starts as true so that the check below proves the reader sets it. Size 0 must give false
        // too: a token holding no data is still not an empty file.
        bool empty = true;
        EXPECT_EQ(read_token_file(file, key, empty), data) << size;
        EXPECT_FALSE(empty);
        // The reverse direction: a token made by encrypt must be readable by the file reader.
        // Truncating an existing file keeps its mode, so the mode check below still sees what
        // write_token_file set.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << encrypt(data, key);
        EXPECT_EQ(read_token_file(file, key, empty), data) << size;
        EXPECT_EQ(mode_of(file), 0600u);
    }
    // No temporary file stays behind.
    int files = 0;
    // Each round wrote to the same name, so exactly one entry may be left.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++files;
    EXPECT_EQ(files, 1);
}

TEST(StoreCodec, DamagedTokensAndOtherKeysFail) {
    StoreDir dir;
    std::string key = generate_key();
    fs::path file = dir.path / "t.dat";
    write_token_file(file, "{\"chats\": {}}", key);
    bool empty = false;
    // A Fernet token carries a signature made with the key, so another key is noticed as an error
    // instead of giving garbage text.
    EXPECT_THROW(read_token_file(file, generate_key(), empty), CryptoError);
    std::string token = read_text(file);
    // The replacement differs from the character it replaces, whichever that was. The middle is
    // used because at the very end of a base64 text some bits can be ignored, and a change there
    // might decode to the same bytes.
    token[token.size() / 2] = token[token.size() / 2] == 'A' ? 'B' : 'A';
    std::ofstream(file, std::ios::binary | std::ios::trunc) << token;
    EXPECT_THROW(read_token_file(file, key, empty), CryptoError);
    // Spaces and the exclamation mark are outside the base64 alphabet, so this fails at decoding,
    // before a signature can be compared.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a token!";
    EXPECT_THROW(read_token_file(file, key, empty), CryptoError);
}

TEST(StoreCodec, SerialisesAsciiAndParsesBack) {
    ChatMap chats;
    // The name mixes a two-byte character with one above U+FFFF, which JSON can only escape as a
    // surrogate pair. For U+1F600 the offset is 0xF600, giving d83d for the upper ten bits and
    // de00 for the lower ten.
    auto chat = chat_from_json(Json{{"remoteJid", "1@s.whatsapp.net"}, {"name", "Jo\xC3\xA3o \xF0\x9F\x98\x80"},
                                    {"unreadCount", 2}, {"t", 1.5},
                                    {"messages", {{"messages", {{"records", {store_message("1@s.whatsapp.net", "A", "oi\n\"x\"")}},
                                                                {"total", 1}}}}}});
    chats.set("1@s.whatsapp.net", chat);
    chats.set("2@g.us", chat_from_json(Json{{"remoteJid", "2@g.us"}, {"messages", {{"messages", {{"records", Json::array()}}}}}}));
    ContactMap contacts;
    contacts.set("1@s.whatsapp.net", make_record(Json{{"name", "Ana"}, {"isSaved", true}}));
    JidMap lids{{"9@lid", "1@s.whatsapp.net"}};
    JidSet unres{"8@lid"};
    StatusMap status;
    status.set("1@s.whatsapp.net", {make_record(store_message("status@broadcast", "S", "st"))});
    // The names set is passed as null here, while the second serialisation below passes the empty
    // set that was read back. Equal texts show that an empty set is written just like an absent
    // one: not at all.
    std::string text = serialize_store(chats, contacts, &lids, &unres, nullptr, &status);
    for (char c : text) ASSERT_LT(static_cast<unsigned char>(c), 0x80u);
    EXPECT_NE(text.find("\\ud83d\\ude00"), std::string::npos);
    // Same text as the library's own reading of it.
    EXPECT_EQ(nlohmann::ordered_json::parse(text)["chats"]["1@s.whatsapp.net"]["name"], "Jo\xC3\xA3o \xF0\x9F\x98\x80");

    StoreContent back = parse_store(text);
    ASSERT_EQ(back.chats.keys(), (std::vector<std::string>{"1@s.whatsapp.net", "2@g.us"}));
    const ChatRecord& c1 = **back.chats.find("1@s.whatsapp.net");
    ASSERT_EQ(c1.records().size(), 1u);
    EXPECT_EQ((*c1.records()[0])["message"]["conversation"], "oi\n\"x\"");
    EXPECT_EQ(c1.messages->total, 1);
    // A field missing from the text has to stay missing after reading. Filling in a default would
    // add it to the next save and break the comparison of texts at the end.
    EXPECT_FALSE(c1.messages->pages.has_value());
    EXPECT_EQ(c1.fields["t"], 1.5);
    EXPECT_EQ(back.lid_to_phone, lids);
    EXPECT_EQ(back.unresolvable_lids, unres);
    EXPECT_TRUE(back.unresolvable_names.empty());
    ASSERT_NE(back.status_updates.find("1@s.whatsapp.net"), nullptr);
    // Comparing the second text with the first covers the order of chats and fields as well as
    // their values, which the single checks above do not.
    EXPECT_EQ(serialize_store(back.chats, back.contacts, &back.lid_to_phone, &back.unresolvable_lids,
                              &back.unresolvable_names, &back.status_updates),
              text);
}

TEST(StoreCodec, TextsThatAreNoUtf8CharactersReadBackAsReplacementCharacters) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string in, clean;
    };
    // One replacement character stands for each byte that cannot belong to a valid sequence. ED A0
    // 80 would be a surrogate, so ED may not be followed by A0 and three replacements result. F4
    // 90 80 80 would lie above U+10FFFF and gives four, and C0 AF is an overlong slash and gives
    // two. F4 8F BF BF is U+10FFFF itself, the highest allowed character, and stays unchanged.
    for (const Case& c : {Case{"a\xed\xa0\x80z", "a" + fffd + fffd + fffd + "z"},
                          Case{"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd}, Case{"\xc0\xaf", fffd + fffd},
                          Case{"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"}}) {
        ChatMap chats;
        chats.set("1@s.whatsapp.net", chat_from_json(Json{{"remoteJid", "1@s.whatsapp.net"}, {"name", c.in}}));
        std::string text = serialize_store(chats, ContactMap());
        StoreContent back;
        ASSERT_NO_THROW(back = parse_store(text)) << text;
        EXPECT_EQ((*back.chats.find("1@s.whatsapp.net"))->str("name"), c.clean) << text;
    }
}

TEST(StoreCodec, WrongKindsOfIdentityEntriesAreSkipped) {
    // Each list or object here is of the right kind, but some entries in it are not. Those are
    // dropped one by one: the record 1, the number under x@lid, the 1 among the unresolvable ids,
    // and p, whose value is an object where a list is needed. A container of the wrong kind is
    // treated more strictly, as a later test shows.
    StoreContent c = parse_store(R"({"chats": {"b": {"remoteJid": "b", "messages": {"messages": {"records": [1, {"key": {}}]}}}},
        "lid_to_phone": {"x@lid": 3, "y@lid": "1@s.whatsapp.net"}, "unresolvable_lids": [1, "8@lid"],
        "status_updates": {"p": {"a": 1}, "q": [null, {"key": {}}]}})");
    EXPECT_EQ(c.chats.keys(), std::vector<std::string>{"b"});
    EXPECT_EQ((*c.chats.find("b"))->records().size(), 1u);
    EXPECT_TRUE(c.contacts.empty());
    EXPECT_EQ(c.lid_to_phone.size(), 1u);
    EXPECT_EQ(c.unresolvable_lids, JidSet{"8@lid"});
    EXPECT_EQ(c.status_updates.keys(), std::vector<std::string>{"q"});
    // A document whose top level is not an object, or which stops early, is refused as a whole.
    // Returning an empty store would look like a user without chats.
    EXPECT_THROW(parse_store("[1]"), std::runtime_error);
    EXPECT_THROW(parse_store("{"), std::runtime_error);
}

TEST(ChatStore, FirstStartCreatesPrivateFilesAndAnEmptyStore) {
    StoreDir dir;
    fs::path data = dir.path / "data";
    Boxes boxes;
    // The data folder does not exist yet, so creating it with private permissions is part of what
    // is tested.
    ChatStore store(boxes, no_store_owner(), data);
    start(store);
    EXPECT_TRUE(boxes.texts().empty());
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "secret.key"), 0600u);
    EXPECT_EQ(mode_of(data / "messages.dat"), 0600u);
    for (const char* sub : {"media", "voice_messages", "log"}) {
        EXPECT_TRUE(fs::is_directory(data / sub)) << sub;
        EXPECT_EQ(mode_of(data / sub), 0700u) << sub;
    }
    EXPECT_EQ(mode_of(data / "log" / "stdout.log"), 0600u);
    EXPECT_EQ(mode_of(data / "log" / "stderr.log"), 0600u);
    // Comparing the dumped text also shows that a new store has just these two parts and none of
    // the identity ones.
    EXPECT_EQ(decrypt_json<Json>(read_text(data / "messages.dat"), store.key).dump(), R"({"chats":{},"contacts":{}})");
    std::string key = store.key;
    store.generate_secret_key();  // an existing key is kept
    EXPECT_EQ(store.retrieve_secret_key(), key);
}

// Cache folders and files an earlier version made open to others are the user's alone after
// the start; a link among them is left as it is, and so is what it points to.
TEST(ChatStore, CacheFoldersAndFilesOpenToOthersAreMadePrivate) {
    StoreDir dir;
    const fs::path data = dir.path / "data";
    const fs::path outside = dir.path / "outside";
    std::ofstream(outside) << "x";
    fs::permissions(outside, fs::perms(0644));
    for (const char* sub : {"media", "voice_messages"}) {
        fs::create_directories(data / sub);
        fs::permissions(data / sub, fs::perms(0755));
        std::ofstream(data / sub / "A1.bin") << "x";
        fs::permissions(data / sub / "A1.bin", fs::perms(0644));
        std::ofstream(data / sub / "A2.bin") << "x";
        // Mode 0400 is already closed to others. It must stay 0400, which shows that permissions
        // are only taken away and that the owner is not given write access.
        fs::permissions(data / sub / "A2.bin", fs::perms(0400));
        fs::create_symlink(outside, data / sub / "A3.bin");
    }
    ChatStore store(no_store_owner(), data);
    start(store);
    for (const char* sub : {"media", "voice_messages"}) {
        SCOPED_TRACE(sub);
        EXPECT_EQ(mode_of(data / sub), 0700u);
        EXPECT_EQ(mode_of(data / sub / "A1.bin"), 0600u);
        EXPECT_EQ(mode_of(data / sub / "A2.bin"), 0400u);
        EXPECT_TRUE(fs::is_symlink(data / sub / "A3.bin"));
    }
    // Changing the mode through a link would act on its target and turn this 0644 into 0600,
    // touching a file outside the store.
    EXPECT_EQ(mode_of(outside), 0644u);

    // Made again later, by the caches themselves: 0700 too.
    fs::remove_all(data / "media");
    make_cache_dir(data / "media");
    EXPECT_EQ(mode_of(data / "media"), 0700u);
}

TEST(ChatStore, ZeroByteAndLegacyStoresLoadWithoutBoxes) {
    StoreDir dir;
    Boxes boxes;
    {
        ChatStore store(boxes, no_store_owner(), dir.path);
        store.key = store.retrieve_secret_key();
        // The empty file has to exist before start, so that create_basic_files finds a store file
        // in place. The size check below shows that it does not fill it, and loading must take
        // zero bytes as an empty store instead of a damaged token.
        std::ofstream(store.store_file(), std::ios::trunc).close();
        start(store);
        EXPECT_TRUE(store.chats().empty());
        EXPECT_TRUE(store.contacts.empty());
        EXPECT_EQ(fs::file_size(store.store_file()), 0u);
    }
    {
        ChatStore store(boxes, no_store_owner(), dir.path);
        store.key = store.retrieve_secret_key();
        // This document has neither identity parts nor a message container in its chat. Their
        // absence must read as empty, without a report to the user.
        Json legacy = {{"chats", {{"1@s.whatsapp.net", {{"remoteJid", "1@s.whatsapp.net"}, {"name", "Ana"}}}}},
                       {"contacts", {{"1@s.whatsapp.net", {{"name", "Ana"}}}}}};
        std::ofstream(store.store_file(), std::ios::trunc) << encrypt_json(legacy, store.key);
        // An entry left in memory before loading. It has to be gone afterwards, so loading
        // replaces the status updates even when the document has none.
        store.status_updates.set("x", {});
        start(store);
        EXPECT_EQ(store.chats().size(), 1u);
        EXPECT_EQ(store.contacts.size(), 1u);
        EXPECT_TRUE(store.lid_to_phone.empty());
        EXPECT_TRUE(store.phone_to_lid.empty());
        EXPECT_TRUE(store.unresolvable_lids.empty());
        EXPECT_TRUE(store.status_updates.empty());
    }
    EXPECT_TRUE(boxes.texts().empty());
    EXPECT_EQ(boxes.sounds(), 0);
}

TEST(ChatStore, SavedStoreLoadsBackWithTheIdentityParts) {
    StoreDir dir;
    ChatStore store(no_store_owner(), dir.path);
    start(store);
    auto chat = chat_from_json(Json{{"remoteJid", "1@s.whatsapp.net"}});
    chat->ensure_page().records().push_back(make_record(store_message("1@s.whatsapp.net", "A", "hi")));
    store.put_chat("1@s.whatsapp.net", chat);
    store.contacts.set("1@s.whatsapp.net", make_record(Json{{"name", "Ana"}}));
    // Only this direction is set before saving. The reverse map is not among the keys of the saved
    // document, so the second store must derive it while loading: 9@lid to the phone id gives the
    // phone id back to 9@lid.
    store.lid_to_phone["9@lid"] = "1@s.whatsapp.net";
    store.unresolvable_lids.insert("7@lid");
    store.unresolvable_names.insert("6@lid");
    store.status_updates.set("1@s.whatsapp.net", {make_record(store_message("status@broadcast", "S", "x"))});
    // Chats and contacts are passed in, while the identity parts are taken from the store's own
    // members.
    ASSERT_TRUE(store.save_data(store.chats(), store.contacts));
    EXPECT_EQ(mode_of(store.store_file()), 0600u);

    ChatStore again(no_store_owner(), dir.path);
    start(again);
    ASSERT_EQ(again.chats().size(), 1u);
    EXPECT_EQ((*again.chats().find("1@s.whatsapp.net"))->records().size(), 1u);
    EXPECT_EQ(again.phone_to_lid.at("1@s.whatsapp.net"), "9@lid");
    EXPECT_TRUE(again.unresolvable_lids.count("7@lid"));
    EXPECT_TRUE(again.unresolvable_names.count("6@lid"));
    EXPECT_EQ(again.status_updates.size(), 1u);
    auto doc = decrypt_json<Json>(read_text(again.store_file()), again.key);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    // This order is not alphabetical, so the comparison also holds the writer to a fixed order of
    // parts in the file.
    EXPECT_EQ(keys, (std::vector<std::string>{"chats", "contacts", "lid_to_phone", "unresolvable_lids",
                                              "unresolvable_names", "status_updates"}));
}

// The chats and the contacts fail for the same reason: the user is told once, with where the
// file and the journal beside it were kept.
TEST(ChatStore, StoreUnderAnotherKeyIsKeptAsideWithOneBox) {
    StoreDir dir;
    {
        ChatStore store(no_store_owner(), dir.path);
        start(store);
        store.put_chat("1@s.whatsapp.net", chat_from_json(Json{{"remoteJid", "1@s.whatsapp.net"}}));
        ASSERT_TRUE(store.save_data(store.chats(), store.contacts));
    }
    std::string old_token = read_text(dir.path / "messages.dat");
    std::ofstream(dir.path / "messages.journal") << "its journal";
    // Without a key file the next start makes a new key, and the token already on disk can no
    // longer be decrypted.
    fs::remove(dir.path / "secret.key");
    Boxes boxes;
    ChatStore store(boxes, no_store_owner(), dir.path);
    start(store);
    EXPECT_TRUE(store.chats().empty());
    ASSERT_EQ(boxes.texts().size(), 1u);
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // test for a prefix.
    EXPECT_EQ(boxes.texts()[0].rfind("chat_load_failed ", 0), 0u);
    EXPECT_EQ(boxes.sounds(), 1);
    EXPECT_EQ(boxes.shown_at_once(), 1);
    fs::path aside = store.moved_aside();
    ASSERT_FALSE(aside.empty());
    // The first note names the store file that was put aside and the second the journal. The
    // journal has to move along, or the new store would have one beside it that belongs to the
    // old.
    ASSERT_EQ(boxes.failures()[0].notes.size(), 2u);
    EXPECT_EQ(boxes.failures()[0].notes[0], (Failure{"store_kept_aside", aside.string()}));
    EXPECT_EQ(boxes.failures()[0].notes[1].key, "store_kept_aside");
    EXPECT_EQ(read_text(boxes.failures()[0].notes[1].detail), "its journal");
    EXPECT_FALSE(fs::exists(store.journal_file()));
    EXPECT_EQ(read_text(aside), old_token);
    // The next save writes a new store and the old file stays.
    ASSERT_TRUE(store.save_data(store.chats(), store.contacts));
    EXPECT_EQ(read_text(aside), old_token);
    EXPECT_NE(read_text(store.store_file()), old_token);
}

TEST(ChatStore, DamagedStoreIsKeptAside) {
    StoreDir dir;
    Boxes boxes;
    ChatStore store(boxes, no_store_owner(), dir.path);
    store.key = store.retrieve_secret_key();
    // This token decrypts correctly and fails only when its text is parsed, so it takes another
    // route than a wrong key but must also end with the file put aside.
    std::ofstream(store.store_file()) << encrypt("not json at all", store.key);
    start(store);
    EXPECT_EQ(boxes.texts().size(), 1u);
    EXPECT_FALSE(store.moved_aside().empty());
    EXPECT_TRUE(fs::exists(store.moved_aside()));
}

// The start-up order of the store preparation, key read by the store itself.
void prepare(ChatStore& store) {
    // Unlike start, this lets the store read the key into itself, and a file it cannot use is
    // afterwards reported by key_problem().
    store.load_key();
    store.create_basic_files(false);
    store.set_chats(store.get_chats());
    store.load_local_lid_cache();
    store.contacts = store.get_contacts();
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted to make two listings
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ChatStore, KeyFileThatCannotBeUsedLeavesBothFilesAloneAndIsToldOnce) {
    const std::string good = generate_key();
    struct Case {
        std::string key_file;
        bool usable;
    };
    // A Fernet key is 32 bytes in base64, 44 characters, so 40 of them are a cut-off key. One line
    // ending, LF or CRLF, is tolerated after the key, but a second one makes the file unusable.
    for (const Case& c : {Case{"", false}, Case{"garbage", false}, Case{good.substr(0, 40), false},
                          Case{good + "\n\n", false}, Case{good + "\n", true}, Case{good + "\r\n", true}}) {
        SCOPED_TRACE(c.key_file);
        StoreDir dir;
        // The store is first written under the good key. The key file is then replaced by the one
        // of this case, so the chats on disk are worth protecting.
        std::ofstream(dir.path / "secret.key", std::ios::binary) << good;
        {
            ChatStore store(no_store_owner(), dir.path);
            prepare(store);
            store.put_chat("1@s.whatsapp.net", chat_from_json(Json{{"remoteJid", "1@s.whatsapp.net"}}));
            ASSERT_TRUE(store.save_data(store.chats(), store.contacts));
        }
        const std::string token = read_text(dir.path / "messages.dat");
        std::ofstream(dir.path / "secret.key", std::ios::binary | std::ios::trunc) << c.key_file;
        // Taken before the second start and compared after it, which would reveal a file put
        // aside, a temporary file or a replacement key.
        const auto files = names_in(dir.path);
        Boxes boxes;
        {
            ChatStore store(boxes, no_store_owner(), dir.path);
            prepare(store);
            EXPECT_EQ(store.chats().size(), c.usable ? 1u : 0u);
            EXPECT_EQ(store.key_problem().empty(), c.usable);
            if (!c.usable) {
                store.put_chat("2@s.whatsapp.net", chat_from_json(Json{{"remoteJid", "2@s.whatsapp.net"}}));
                EXPECT_FALSE(store.save_data(store.chats(), store.contacts));
                // Leaves a request pending when the store is destroyed at the end of this block.
                // The final write must be refused just like the direct save, which is why the
                // files are checked only after the block.
                store.schedule_save();
            }
        }
        EXPECT_EQ(read_text(dir.path / "secret.key"), c.key_file);
        EXPECT_EQ(names_in(dir.path), files);
        if (c.usable) {
            EXPECT_TRUE(boxes.texts().empty());
            continue;
        }
        // One report covers the start, the refused save and the pending one. Repeating it at each
        // save would flood the user.
        ASSERT_EQ(boxes.texts().size(), 1u);
        EXPECT_EQ(boxes.texts()[0].rfind("key_file_unusable", 0), 0u) << boxes.texts()[0];
        EXPECT_EQ(boxes.sounds(), 1);
        EXPECT_EQ(read_text(dir.path / "messages.dat"), token);
        // With the key back, the chats are there.
        std::ofstream(dir.path / "secret.key", std::ios::binary | std::ios::trunc) << good;
        ChatStore again(no_store_owner(), dir.path);
        prepare(again);
        EXPECT_EQ(again.chats().size(), 1u);
    }
    // No store yet: none is written under a key that cannot be used.
    StoreDir dir;
    std::ofstream(dir.path / "secret.key", std::ios::binary) << "garbage";
    Boxes boxes;
    ChatStore store(boxes, no_store_owner(), dir.path);
    prepare(store);
    EXPECT_FALSE(fs::exists(dir.path / "messages.dat"));
    EXPECT_EQ(boxes.texts().size(), 1u);
    EXPECT_EQ(read_text(dir.path / "secret.key"), "garbage");
}

TEST(ChatStore, StoreOfTheWrongShapeIsKeptAsideAndNotOverwritten) {
    // Each document is valid JSON under the right key, but a container in it is of the wrong kind,
    // at the top, in a chat or deeper in its messages. Skipping it would look like an empty store,
    // and the next save would then wipe what the file holds, so the whole file is put aside.
    for (const char* doc : {R"({"chats": [], "contacts": {}})", R"({"chats": {}, "contacts": "x"})",
                            R"({"chats": {"1@s.whatsapp.net": 5}})", R"({"chats": null})",
                            R"({"chats": {}, "contacts": {"1@s.whatsapp.net": []}})",
                            R"({"chats": {}, "contacts": {}, "lid_to_phone": ["9@lid"]})",
                            R"({"chats": {}, "lid_to_phone": "9@lid"})", R"({"chats": {}, "unresolvable_lids": {}})",
                            R"({"chats": {}, "unresolvable_names": "8@lid"})", R"({"chats": {}, "status_updates": []})",
                            R"({"chats": {"1@s.whatsapp.net": {"messages": {"messages": {"records": "x"}}}}})",
                            R"({"chats": {"1@s.whatsapp.net": {"messages": {"messages": []}}}})",
                            R"({"chats": {"1@s.whatsapp.net": {"messages": "x"}}})"}) {
        SCOPED_TRACE(doc);
        StoreDir dir;
        Boxes boxes;
        ChatStore store(boxes, no_store_owner(), dir.path);
        store.key = store.retrieve_secret_key();
        const std::string token = encrypt(doc, store.key);
        std::ofstream(store.store_file()) << token;
        start(store);
        ASSERT_EQ(boxes.texts().size(), 1u);
        EXPECT_EQ(boxes.texts()[0].rfind("chat_load_failed ", 0), 0u);
        ASSERT_FALSE(store.moved_aside().empty());
        EXPECT_NE(boxes.texts()[0].find(store.moved_aside().string()), std::string::npos);
        // Saving must still work after the file was moved, and must write to the store's usual
        // name and not over the kept one.
        ASSERT_TRUE(store.save_data(store.chats(), store.contacts));
        EXPECT_EQ(read_text(store.moved_aside()), token);
    }
}

// Records of a chat that are not messages are left out, the chat's messages read; the file as
// it was is kept beside the store, since the next save leaves them out. The user is told once,
// with where the copy is.
TEST(ChatStore, RecordsThatAreNotMessagesAreLeftOutWithTheFileKeptAside) {
    StoreDir dir;
    Boxes boxes;
    ChatStore store(boxes, no_store_owner(), dir.path);
    store.key = store.retrieve_secret_key();
    // Five records, of which the number, the text and the null are not messages, so two remain.
    Json doc = {{"chats",
                 {{"1@s.whatsapp.net",
                   {{"remoteJid", "1@s.whatsapp.net"},
                    {"messages",
                     {{"messages",
                       {{"records", Json::array({store_message("1@s.whatsapp.net", "M1", "oi"), 5, "x", nullptr,
                                                 store_message("1@s.whatsapp.net", "M2", "tudo bem")})}}}}}}}}},
               {"contacts", Json::object()}};
    const std::string token = encrypt(doc.dump(), store.key);
    std::ofstream(store.store_file()) << token;
    start(store);
    ASSERT_TRUE(store.chats().find("1@s.whatsapp.net"));
    EXPECT_EQ((*store.chats().find("1@s.whatsapp.net"))->records().size(), 2u);
    ASSERT_TRUE(store.save_data(store.chats(), store.contacts));
    // The copies are looked for only after the save has replaced the store with two records, so
    // the kept file must still hold the token from before.
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir.path))
        if (e.path().filename().string().rfind("messages.dat.unreadable-", 0) == 0) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(boxes.failures(),
              (std::vector<Failure>{{"store_records_left_out", "", {{"store_copy_kept", kept[0].string()}}}}));
    EXPECT_EQ(boxes.shown_at_once(), 1);
    EXPECT_EQ(read_text(kept[0]), token);
    EXPECT_EQ(mode_of(kept[0]), 0600u);
    EXPECT_NE(read_text(store.store_file()), token);

    // Read again, the store holds no such records: nothing more is kept.
    ChatStore again(boxes, no_store_owner(), dir.path);
    start(again);
    ASSERT_TRUE(again.chats().find("1@s.whatsapp.net"));
    EXPECT_EQ((*again.chats().find("1@s.whatsapp.net"))->records().size(), 2u);
    std::size_t copies = 0;
    for (const auto& e : fs::directory_iterator(dir.path))
        copies += e.path().filename().string().rfind("messages.dat.unreadable-", 0) == 0;
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(boxes.texts().size(), 1u);
}

TEST(ChatStore, FiftyRequestsGiveOneWriteAfterTheLast) {
    StoreDir dir;
    ChatStore store(no_store_owner(), dir.path);
    start(store);
    auto before = store.save_count();
    std::chrono::steady_clock::time_point last;
    for (int i = 0; i < 50; ++i) {
        {
            // The save thread reads the contacts too, so changing them needs the store's lock. The
            // block releases it before the save is requested.
            auto lk = store.lock();
            store.contacts.set(std::to_string(i) + "@s.whatsapp.net", make_record(Json{{"name", "n"}}));
        }
        store.schedule_save();
        last = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Waits at most 400 times 5 ms, two seconds, and goes on as soon as the write has happened.
    for (int i = 0; i < 400 && store.save_count() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(store.save_count(), before + 1);
    EXPECT_GE(store.last_save_time() - last, ChatStore::kSaveDelay);
    // Twice the debounce of 0.15 s: a second write left over from one of the earlier requests
    // would show up in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(store.save_count(), before + 1);
    ChatStore again(no_store_owner(), dir.path);
    start(again);
    EXPECT_EQ(again.contacts.size(), 50u);
}

// Requests closer together than the debounce still write at least once a second, each write
// holding what was asked for up to a second before it.
TEST(ChatStore, SteadyRequestsAreWrittenAtLeastOnceASecond) {
    using Clock = std::chrono::steady_clock;
    StoreDir dir;
    ChatStore store(no_store_owner(), dir.path);
    start(store);
    const auto before = store.save_count();
    const auto first = Clock::now();
    std::vector<Clock::time_point> writes;
    auto last_count = before;
    // At 3.2 seconds with a ceiling of one second, writes are expected near 1, 2 and 3 seconds.
    for (int i = 0; Clock::now() - first < std::chrono::milliseconds(3200); ++i) {
        {
            auto lk = store.lock();
            store.contacts.set(std::to_string(i) + "@s.whatsapp.net", make_record(Json{{"name", "n"}}));
        }
        store.schedule_save();
        // 10 ms steps, a request every 50 ms: well inside the 0.15 s debounce.
        for (int step = 0; step < 5; ++step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // last_save_time holds only the latest write, so the count is polled often enough to
            // note each time before the next write replaces it.
            if (store.save_count() != last_count) {
                last_count = store.save_count();
                writes.push_back(store.last_save_time());
            }
        }
    }
    // Needed before front() is used, and two writes are the least that give a gap to compare in
    // the loop below.
    ASSERT_GE(writes.size(), 2u);
    // Without the ceiling a request every 50 ms would keep the debounce from ever writing; the slack
    // is for a busy machine, where a write itself (encryption and all) may take some hundred ms.
    const auto slack = std::chrono::milliseconds(600);
    EXPECT_LE(writes.front() - first, ChatStore::kSaveMaxDelay + slack);
    for (std::size_t i = 1; i < writes.size(); ++i)
        EXPECT_LE(writes[i] - writes[i - 1], ChatStore::kSaveMaxDelay + slack) << i;
    // An upper bound as well: far more writes would mean that requests were no longer being
    // gathered.
    EXPECT_LE(last_count - before, 4u);
}

TEST(ChatStore, PendingSaveIsWrittenAtTheEnd) {
    StoreDir dir;
    {
        ChatStore store(no_store_owner(), dir.path);
        start(store);
        store.put_chat("1@s.whatsapp.net", chat_from_json(Json{{"remoteJid", "1@s.whatsapp.net"}}));
        // The block ends right after this request, before the debounce has run out, so the write
        // has to come from the store's destruction.
        store.schedule_save();
        EXPECT_TRUE(store.save_pending());
    }
    ChatStore again(no_store_owner(), dir.path);
    start(again);
    EXPECT_EQ(again.chats().size(), 1u);
}

// The debounced-save thread is joined when its store ends, never left running.
TEST(ChatStore, SaveTimerThreadEndsWithTheStore) {
    auto threads = [] {
        std::size_t n = 0;
        // On Linux this folder has one entry for each thread of the process.
        for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    StoreDir dir;
    const std::size_t before = threads();
    {
        ChatStore store(no_store_owner(), dir.path);
        start(store);
        store.schedule_save();
        // Exactly one more thread, whatever the number of requests, and it must have ended by the
        // time the destructor returns.
        EXPECT_EQ(threads(), before + 1);
    }
    EXPECT_EQ(threads(), before);
}

TEST(ChatStore, FailedSaveReportsAndKeepsTheFile) {
    StoreDir dir;
    Boxes boxes;
    ChatStore store(boxes, no_store_owner(), dir.path);
    start(store);
    std::string before = read_text(store.store_file());
    // Start has already written a good file, and this text cannot serve as a Fernet key, so
    // encryption fails. The file must not be opened for writing before that point, or its content
    // would be lost.
    store.key = "bad key";
    EXPECT_FALSE(store.save_data(store.chats(), store.contacts));
    EXPECT_EQ(boxes.sounds(), 1);
    ASSERT_EQ(boxes.texts().size(), 1u);
    EXPECT_EQ(boxes.texts()[0].rfind("data_save_failed ", 0), 0u);
    // A failed save is reported differently from a failed load, which the tests above expect to be
    // shown at once.
    EXPECT_EQ(boxes.shown_at_once(), 0);
    EXPECT_EQ(read_text(store.store_file()), before);
}

TEST(ChatStore, ClearLocalDataWipesTheAccountAndKeepsTheRest) {
    StoreDir dir;
    ChatStore store(no_store_owner(), dir.path);
    start(store);
    store.put_chat("1@s.whatsapp.net", chat_from_json(Json{{"remoteJid", "1@s.whatsapp.net"}}));
    store.contacts.set("1@s.whatsapp.net", make_record());
    store.lid_to_phone["9@lid"] = "1@s.whatsapp.net";
    // Fills the reverse map, so that finding it empty after the clearing means something.
    store.rebuild_phone_to_lid();
    store.unresolvable_lids.insert("8@lid");
    store.resolving_lids.insert("7@lid");
    store.save_data(store.chats(), store.contacts);
    // A folder inside the cache makes the clearing go deeper than plain files. The media folder
    // itself must remain, since is_empty fails on a path that does not exist.
    fs::create_directories(dir.path / "media" / "sub");
    std::ofstream(dir.path / "media" / "a.bin") << "x";
    std::ofstream(dir.path / "voice_messages" / "v.ogg") << "x";
    std::ofstream(dir.path / "media_failed.json") << "[\"x\"]";
    std::string key = store.key;
    // Memory, caches and the store file are emptied, while the key and the list beside the caches
    // stay. The file is written anew as an empty store under the same key.
    store.clear_local_data();
    EXPECT_TRUE(store.chats().empty());
    EXPECT_TRUE(store.contacts.empty());
    EXPECT_TRUE(store.lid_to_phone.empty() && store.phone_to_lid.empty());
    EXPECT_TRUE(store.unresolvable_lids.empty() && store.resolving_lids.empty());
    EXPECT_TRUE(fs::is_empty(dir.path / "media"));
    EXPECT_TRUE(fs::is_empty(dir.path / "voice_messages"));
    EXPECT_EQ(read_text(dir.path / "media_failed.json"), "[\"x\"]");
    EXPECT_EQ(store.retrieve_secret_key(), key);
    EXPECT_EQ(decrypt_json<Json>(read_text(store.store_file()), key).dump(), R"({"chats":{},"contacts":{}})");
}

TEST(ChatRecords, WholeNumbersFromNumbersAndTexts) {
    struct Case {
        Json value;
        std::int64_t expected;  // -1: the fallback
    };
    // Fractions are cut off, so 2.9 gives 2, and a text may have blanks around it and one sign.
    // The fallback is given for a text with other characters, for 99999999999999999999, which is
    // above the 64-bit maximum of about 9.22e18, and for kinds that are neither number nor text,
    // true included.
    for (const Case& c : {Case{3, 3}, Case{2.9, 2}, Case{"7", 7}, Case{" 12\n", 12}, Case{"+5", 5}, Case{"-2", -2},
                          Case{"", -1}, Case{"3a", -1}, Case{"1.5", -1}, Case{"+-1", -1}, Case{"99999999999999999999", -1},
                          Case{nullptr, -1}, Case{true, -1}, Case{Json::array(), -1}}) {
        auto chat = chat_from_json(Json{{"unreadCount", c.value}});
        EXPECT_EQ(chat->integer("unreadCount", -1), c.expected) << c.value.dump();
    }
}

TEST(ChatRecords, ShallowCopySharesTheContainer) {
    auto chat = chat_from_json(Json{{"remoteJid", "1@s.whatsapp.net"}, {"name", "A"}});
    EXPECT_TRUE(chat->records().empty());
    // The container must exist before the copy is made, since the copy takes over the pointer to
    // it. The fields are copied by value, so the new name stays with the copy while the new record
    // shows up in both.
    chat->ensure_page();
    auto copy = shallow_copy(*chat);
    copy->fields["name"] = "B";
    copy->messages->records().push_back(make_record());
    EXPECT_EQ(chat->str("name"), "A");
    EXPECT_EQ(chat->records().size(), 1u);
    EXPECT_EQ(chat->messages, copy->messages);
}

TEST(StoreCodec, LargeStoresWrittenInPiecesReadBackInOrder) {
    ChatMap chats;
    // The expected text is put together in a single pass, with the separators written out by hand,
    // and serves as the reference for the parallel writer.
    std::string expected = "{\"chats\": {";
    for (int c = 0; c < 30; ++c) {
        std::string jid = std::to_string(c) + "@s.whatsapp.net";
        auto chat = chat_from_json(Json{{"remoteJid", jid}});
        for (int m = 0; m < 1000; ++m) chat->ensure_page().records().push_back(make_record(store_message(jid, std::to_string(m), "x")));
        chats.set(jid, chat);
        if (c) expected += ", ";
        expected += "\"" + jid + "\": ";
        append_chat_json(expected, *chat);
    }
    expected += "}, \"contacts\": {}}";
    // Three writers, whatever cores the test may use: their pieces between the head and the end.
    auto pieces = serialize_store_pieces(chats, ContactMap(), nullptr, nullptr, nullptr, nullptr, 0, 3);
    EXPECT_EQ(pieces.size(), 5u);
    std::string joined;
    for (const auto& p : pieces) joined += p;
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(serialize_store(chats, ContactMap()), expected);
    StoreDir dir;
    std::string key = generate_key();
    // The pieces are moved into the writer here, so they are joined and compared before this line.
    write_token_file(dir.path / "s.dat", std::move(pieces), key);
    bool empty = false;
    StoreContent back = parse_store(read_token_file(dir.path / "s.dat", key, empty));
    EXPECT_EQ(back.chats.keys(), chats.keys());
    EXPECT_EQ((*back.chats.find("29@s.whatsapp.net"))->records().size(), 1000u);
}

TEST(ChatStore, PendingSaveIsWrittenWhenTheProcessExits) {
    StoreDir dir;
    {
        ChatStore store(no_store_owner(), dir.path);
        start(store);
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        // A store that is never destroyed: the exit handler writes its pending save.
        auto* store = new ChatStore(no_store_owner(), dir.path);
        store->key = store->retrieve_secret_key();
        store->put_chat("1@s.whatsapp.net", chat_from_json(Json{{"remoteJid", "1@s.whatsapp.net"}}));
        store->schedule_save();
        // std::exit runs the registered exit handlers, which _exit would skip. It also keeps the
        // child from returning into the test runner and going through the remaining tests a second
        // time.
        std::exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Separates a normal exit from a death by signal, so a crash in the exit handler is told apart
    // from a save that was merely missing.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    ChatStore again(no_store_owner(), dir.path);
    start(again);
    EXPECT_EQ(again.chats().size(), 1u);
}

TEST(StoreCodec, DamagedDocumentsNeverCrashTheReader) {
    std::string doc = R"({"chats": {"1@s.whatsapp.net": {"remoteJid": "1@s.whatsapp.net", "unreadCount": -3, "t": 1.5e9,
        "messages": {"messages": {"records": [{"key": {"id": "A\u00e9\ud83d\ude00"}, "n": [true, false, null, 18446744073709551615]}]}}}},
        "contacts": {"x": {"name": "a\"b\\c"}}, "lid_to_phone": {}, "unresolvable_lids": ["1@lid"]})";
    // The undamaged text must be accepted first, or the rounds below would only show that
    // everything is refused. It holds escapes, a surrogate pair and 18446744073709551615, the
    // largest unsigned 64-bit number.
    ASSERT_NO_THROW(parse_store(doc));
    // The fixed seed gives the same damage on each run, so a failing round can be repeated.
    std::mt19937 rng(7);
    const char pieces[] = "{}[]\",:\\u0aZ-1e.";
    for (int round = 0; round < 3000; ++round) {
        std::string damaged = doc;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            std::size_t at = rng() % damaged.size();
            switch (rng() % 3) {
                // Subtracting one leaves out the terminating zero of the array. The characters are
                // mostly JSON syntax, which reaches more of the parser's branches than random
                // bytes would.
                case 0: damaged[at] = pieces[rng() % (sizeof pieces - 1)]; break;
                // Erasing past the end is cut short at the end by the string itself, so only the
                // start position has to be within the text, and the remainder above ensures that.
                case 1: damaged.erase(at, 1 + rng() % 8); break;
                default: damaged.resize(at); break;
            }
            // Cutting at position 0 leaves nothing, and the next edit would then take a remainder
            // by zero.
            if (damaged.empty()) break;
        }
        // Some damage still leaves a readable document, so both outcomes are accepted. Only a
        // crash or an exception of another type makes the test fail.
        try {
            parse_store(damaged);
        } catch (const std::runtime_error&) {
        }
    }
    // A hundred thousand open brackets would exhaust the stack of a reader that calls itself for
    // each level without a limit. It has to end in an ordinary exception.
    std::string deep(100000, '[');
    EXPECT_THROW(parse_store(deep), std::runtime_error);
}
