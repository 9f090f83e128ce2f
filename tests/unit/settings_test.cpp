/*
 * Exercises SettingsStore on real files in a fresh folder for each test: loading and seeding,
 * migration, typed reads, the API key, delayed saves, failed writes and a writer killed midway.
 * The usual path is to write data/settings.json, load a store, change it in memory, then compare
 * the file's text with snapshot() and write_count(). A change made with set or update reaches the
 * file only through a later save, be it direct, scheduled, flushed or made at destruction. The
 * stores find their files through the install folder override, which therefore has to be in place
 * before a load. Translated failure texts come from the same folder and are cached, so the cache
 * is dropped whenever the folder's tables change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/app_paths.hpp"
#include "core/i18n.hpp"
#include "core/json_text.hpp"
#include "core/settings.hpp"
#include "failure_log.hpp"
#include "server_fixtures.hpp"

using namespace lumorel;
using lumorel::test::read_text;
using lumorel::test::write_text;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Masks off the file type and keeps the permission bits with setuid, setgid and sticky. The struct
// starts zeroed, so a path that cannot be read gives 0, which no check here accepts.
unsigned file_mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Holds copies of the failure's texts, so a test can inspect them after the load result is gone.
// The counter lets it tell one failure from none.
struct LoadFailure {
    int calls = 0;
    std::string message, title, detail;
};

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/lumorel_settings_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        set_install_dir_override(dir_);
        // Language tables read from the previous test's folder must not answer for this one.
        I18n::invalidate_cache();
    }
    void TearDown() override {
        set_install_dir_override({});
        I18n::invalidate_cache();
        std::error_code ec;
        // Restores the owner's rights on the folder first, since it could not be emptied without
        // them. The error code versions keep a failed clean-up from throwing out of the teardown.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    fs::path settings_file() const { return dir_ / "data" / "settings.json"; }
    fs::path seed_file() const { return dir_ / "data" / "settings_default.json"; }
    void write_settings(const std::string& text) { write_text(settings_file(), text); }

    // Loads `store`; a failure is kept in failure_.
    bool load(SettingsStore& store) {
        auto loaded = store.load_settings();
        if (loaded.failure) {
            ++failure_.calls;
            failure_.message = loaded.failure->message;
            failure_.title = loaded.failure->title;
            failure_.detail = loaded.failure->detail;
        }
        return static_cast<bool>(loaded);
    }

    fs::path dir_;
    LoadFailure failure_;
};

// Waits (bounded) until `pred` holds; returns whether it did.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
    // The condition is tried before the deadline is looked at, so it is tested at least once even
    // with a limit of 0. The steady clock keeps the limit right when the system time is changed.
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace

TEST_F(SettingsTest, SeedIsCopiedToAMissingFileAndRead) {
    const std::string seed = read_text(fs::path(LUMOREL_SOURCE_DIR) / "resources/data/settings_default.json");
    write_text(seed_file(), seed);
    SettingsStore store{logged_failures()};
    ASSERT_TRUE(load(store));
    EXPECT_EQ(failure_.calls, 0);
    // The seed is copied byte for byte, not parsed and written out again, and the copy does not
    // count as a write further down.
    EXPECT_EQ(read_text(settings_file()), seed);
    // Only the owner may read or write the file, which may later hold the API key.
    EXPECT_EQ(file_mode(settings_file()), 0600u);
    EXPECT_EQ(store.snapshot(), Json::parse(seed));
    EXPECT_EQ(store.write_count(), 0u);

    // The shipped seed: first-run language dialog, sounds on, no API key of its own.
    EXPECT_EQ(store.get("general", "language", "pt-BR"), "");
    // The default passed is the opposite of the expected value, so a key missing from the seed
    // would fail here.
    EXPECT_TRUE(store.get("general", "first_run", false));
    EXPECT_TRUE(store.get("general", "sounds_enabled", false));
    EXPECT_EQ(store.wpp_port(), 6300);
    EXPECT_FALSE(store.contains("connection", "wpp_api_key"));

    // An existing file is never replaced by the seed.
    write_text(seed_file(), R"({"general": {"language": "en-US"}})");
    SettingsStore again{logged_failures()};
    ASSERT_TRUE(again.load_settings());
    EXPECT_EQ(again.get("general", "language", ""), "");
}

TEST_F(SettingsTest, UnreadableSettingsReportWithBrazilianTextsAndTouchNothing) {
    // The flags choose what lies on disk: detail_part is a piece of text the failure's detail must
    // contain, which shows that the load failed for the intended reason.
    struct Case {
        const char* name;
        const char* file;  // nullptr: no settings.json
        bool seed;
        bool as_directory;  // settings.json is a folder: reading it fails
        const char* detail_part;
    };
    const Case cases[] = {
        {"no file and no seed", nullptr, false, false, "settings.json"},
        {"invalid JSON", "{\"general\": {\"language\": \"en-US\",", true, false, "parse error"},
        {"not an object", "[1, 2, 3]", true, false, "not a JSON object"},
        {"unreadable", nullptr, true, true, "settings.json"},
    };
    // Without a Brazilian table the built-in texts are used; with one, its texts.
    for (bool with_table : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (with_table ? " with table" : " without table"));
            // Clears what the previous case left, including a settings.json that is a folder. The
            // language cache is dropped only after its table is gone, or the old texts would be
            // served from memory.
            fs::remove_all(dir_ / "data");
            fs::remove_all(dir_ / "languages");
            I18n::invalidate_cache();
            failure_ = {};
            if (with_table)
                write_text(dir_ / "languages/pt-BR.json",
                           R"({"settings_load_failed": "Falhou:", "error": "Erro do {app_name}"})");
            if (c.seed) write_text(seed_file(), "{}");
            if (c.file) write_settings(c.file);
            // The path exists, so the seed is not copied over it, and reading a folder as a file
            // then fails.
            if (c.as_directory) fs::create_directories(settings_file());

            SettingsStore store{logged_failures()};
            EXPECT_FALSE(load(store));
            EXPECT_EQ(failure_.calls, 1);
            // The message and title with a table differ from the built-in ones, so each check also
            // shows where its text came from.
            EXPECT_EQ(failure_.message, with_table ? "Falhou:" : "Erro ao carregar o arquivo de configuração:");
            // The table's "Erro do {app_name}" has its placeholder filled in and becomes "Erro do
            // Lumorel".
            EXPECT_EQ(failure_.title, with_table ? "Erro do Lumorel" : "Lumorel Erro");
            EXPECT_NE(failure_.detail.find(c.detail_part), std::string::npos) << failure_.detail;

            // Nothing is written afterwards, whatever the caller does.
            store.set("general", "language", "es-ES");
            EXPECT_FALSE(store.save_settings());
            store.ensure_api_key();
            store.schedule_save_settings();
            store.flush();
            EXPECT_EQ(store.write_count(), 0u);
            if (c.file) {
                // The broken text is still there, byte for byte, for its owner to repair.
                EXPECT_EQ(read_text(settings_file()), c.file);
            } else if (!c.as_directory) {
                EXPECT_FALSE(fs::exists(settings_file()));
            }
        }
    }
}

TEST_F(SettingsTest, ShippedBrazilianTableGivesTheLoadFailureTexts) {
    fs::create_directories(dir_ / "languages");
    fs::copy_file(fs::path(LUMOREL_SOURCE_DIR) / "resources/languages/pt-BR.json", dir_ / "languages/pt-BR.json");
    SettingsStore store{logged_failures()};
    // There is neither a settings file nor a seed in this folder, so the load has to fail.
    EXPECT_FALSE(load(store));
    EXPECT_EQ(failure_.message, "Erro ao carregar o arquivo de configuração:");
    // The telling check of the two: the built-in title is "Lumorel Erro" without a dash, while the
    // message is the same in both sources.
    EXPECT_EQ(failure_.title, "Lumorel - Erro");
}

TEST_F(SettingsTest, MigrationMovesOldKeysAndSavesOnlyWhenItChanged) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
        bool saved;
    };
    // The old speed wins over one already stored: 1.5 in general replaces 2.0 in audio_playback,
    // and general stays behind empty. A section called ui is renamed only when user_interface does
    // not exist yet; when both do, neither is touched and nothing is saved.
    const Case cases[] = {
        {"speed to a new section", R"({"general": {"language": "pt-BR", "audio_default_speed": 1.5}})",
         R"({"general": {"language": "pt-BR"}, "audio_playback": {"audio_default_speed": 1.5}})", true},
        {"speed replaces a stored one",
         R"({"audio_playback": {"audio_default_speed": 2.0}, "general": {"audio_default_speed": 1.5}})",
         R"({"audio_playback": {"audio_default_speed": 1.5}, "general": {}})", true},
        {"ui renamed", R"({"ui": {"messages_page_size": 50}, "general": {}})",
         R"({"general": {}, "user_interface": {"messages_page_size": 50}})", true},
        {"both ui and user_interface", R"({"ui": {"a": 1}, "user_interface": {"b": 2}})",
         R"({"ui": {"a": 1}, "user_interface": {"b": 2}})", false},
        {"nothing to move", R"({"general": {"language": "en-US"}, "audio_playback": {"audio_default_speed": 2.0}})",
         R"({"general": {"language": "en-US"}, "audio_playback": {"audio_default_speed": 2.0}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_settings(c.before);
        SettingsStore store{logged_failures()};
        ASSERT_TRUE(store.load_settings());
        const Json after = Json::parse(c.after);
        // Objects of ordered_json compare with their key order, so the renamed section has to come
        // at the end: ui, general becomes general, user_interface.
        EXPECT_EQ(store.snapshot(), after);
        EXPECT_EQ(store.write_count(), c.saved ? 1u : 0u);
        // A migrated file is rewritten in the store's own format with an indent of 4, while an
        // unchanged one keeps its original bytes and spacing.
        EXPECT_EQ(read_text(settings_file()), c.saved ? dump_ascii_json(after, 4) : std::string(c.before));
    }
}

TEST_F(SettingsTest, FileIsIndentedAsciiInKeyOrderAndReadsBackUnchanged) {
    write_settings("{}");
    SettingsStore store{logged_failures()};
    ASSERT_TRUE(store.load_settings());
    store.set("general", "language", "pt-BR");
    store.set_top("presence_pushname_map", Json{{"5511@c.us", "Jo\xc3\xa3o \xf0\x9f\x98\x80"}, {"a@c.us", "Ana"}});
    store.set("audio_playback", "audio_default_speed", 1.5);
    store.set_top("archived_chats", Json::array({"z@c.us", "a@c.us"}));
    // Set last, yet expected second in the file: it joins the general section that already exists,
    // and sections stay where they were first created.
    store.set("general", "first_run", false);
    ASSERT_TRUE(store.save_settings());

    // Keys stand in order of insertion, not of the alphabet, and no newline follows the closing
    // brace.
    const std::string expected =
        "{\n"
        "    \"general\": {\n"
        "        \"language\": \"pt-BR\",\n"
        "        \"first_run\": false\n"
        "    },\n"
        "    \"presence_pushname_map\": {\n"
        "        \"5511@c.us\": \"Jo\\u00e3o \\ud83d\\ude00\",\n"
        "        \"a@c.us\": \"Ana\"\n"
        "    },\n"
        "    \"audio_playback\": {\n"
        "        \"audio_default_speed\": 1.5\n"
        "    },\n"
        "    \"archived_chats\": [\n"
        "        \"z@c.us\",\n"
        "        \"a@c.us\"\n"
        "    ]\n"
        "}";
    EXPECT_EQ(read_text(settings_file()), expected);
    EXPECT_EQ(file_mode(settings_file()), 0600u);

    SettingsStore again{logged_failures()};
    ASSERT_TRUE(again.load_settings());
    EXPECT_EQ(again.snapshot(), store.snapshot());
    EXPECT_EQ(again.snapshot().dump(), store.snapshot().dump());  // same key order
    // The escapes turn back into the same UTF-8 bytes on reading.
    EXPECT_EQ(again.get_top<Json>("presence_pushname_map", {})["5511@c.us"], "Jo\xc3\xa3o \xf0\x9f\x98\x80");
}

TEST_F(SettingsTest, ReadersUseDefaultsForMissingSectionsKeysAndOtherTypes) {
    // Three mismatches in one file: a section that is a string, a string where a number is asked
    // for, and a number where a bool is asked for.
    write_settings(R"({"general": "not a section", "user_interface": {"messages_page_size": "x", "n": 3}})");
    SettingsStore store{logged_failures()};
    ASSERT_TRUE(store.load_settings());
    EXPECT_TRUE(store.section("general").empty());
    EXPECT_TRUE(store.section("status").empty());
    EXPECT_EQ(store.get("general", "language", "pt-BR"), "pt-BR");
    EXPECT_EQ(store.get<int>("user_interface", "messages_page_size", 200), 200);
    EXPECT_EQ(store.get<int>("user_interface", "n", 0), 3);
    // The 3 is not converted to true; a value of another type counts as missing.
    EXPECT_FALSE(store.get<bool>("user_interface", "n", false));
    EXPECT_EQ(store.get_top<Json>("muted_chats", Json::object()), Json::object());

    // Writers create the section (replacing a value that is not one).
    store.set("general", "language", "en-US");
    store.set("status", "messages_set_completed", true);
    EXPECT_EQ(store.language(), "en-US");
    EXPECT_TRUE(store.get("status", "messages_set_completed", false));
    store.erase("status", "messages_set_completed");
    EXPECT_FALSE(store.contains("status", "messages_set_completed"));
    // Gives the callback the whole document, so a nested value can be created and set in one step.
    store.update([](Json& doc) { doc["muted_chats"]["a@c.us"] = -1; });
    EXPECT_EQ(store.get_top<Json>("muted_chats", {}), Json({{"a@c.us", -1}}));
    store.erase_top("muted_chats");
    EXPECT_FALSE(store.snapshot().contains("muted_chats"));
}

TEST_F(SettingsTest, ConnectionValuesAndTheOldPort) {
    struct Case {
        const char* file;
        const char* server;
        int port;
        const char* ws;
    };
    // A stored 3417 is the old port and reads as 6300, while another number such as 7001 is kept.
    // A port that is text, or a connection section that is an array, falls back to the defaults
    // like a missing one.
    const Case cases[] = {
        {R"({})", "http://127.0.0.1", 6300, "ws://127.0.0.1"},
        {R"({"connection": {"wpp_port": 3417}})", "http://127.0.0.1", 6300, "ws://127.0.0.1"},
        {R"({"connection": {"wpp_port": 7001, "wpp_server": "http://10.0.0.2", "wpp_ws_server": "ws://10.0.0.2"}})",
         "http://10.0.0.2", 7001, "ws://10.0.0.2"},
        {R"({"connection": {"wpp_port": "abc"}})", "http://127.0.0.1", 6300, "ws://127.0.0.1"},
        {R"({"connection": []})", "http://127.0.0.1", 6300, "ws://127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_settings(c.file);
        SettingsStore store{logged_failures()};
        ASSERT_TRUE(store.load_settings());
        EXPECT_EQ(store.wpp_server(), c.server);
        EXPECT_EQ(store.wpp_port(), c.port);
        EXPECT_EQ(store.wpp_ws_server(), c.ws);
        EXPECT_EQ(read_text(settings_file()), c.file);  // reading never writes
    }
    // 3417 stays in memory and in the file until a port is stored.
    write_settings(R"({"connection": {"wpp_port": 3417}})");
    SettingsStore store{logged_failures()};
    ASSERT_TRUE(store.load_settings());
    // The plain getter returns what is stored; the translation to 6300 happens in wpp_port().
    EXPECT_EQ(store.get<int>("connection", "wpp_port", 0), 3417);
    // Storing the translated value is what finally moves the file from 3417 to 6300.
    store.set("connection", "wpp_port", store.wpp_port());
    ASSERT_TRUE(store.save_settings());
    EXPECT_EQ(Json::parse(read_text(settings_file()))["connection"]["wpp_port"], 6300);
}

TEST_F(SettingsTest, ApiKeyIsMadeOncePerInstallationAndKept) {
    write_text(seed_file(), read_text(fs::path(LUMOREL_SOURCE_DIR) / "resources/data/settings_default.json"));
    std::string key;
    {
        SettingsStore store{logged_failures()};
        ASSERT_TRUE(store.load_settings());
        // The seed brings no key, so this call has to make one: 32 lowercase hexadecimal digits,
        // written to the file without waiting for a save.
        key = store.ensure_api_key();
        EXPECT_EQ(key.size(), 32u);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(store.write_count(), 1u);  // saved at once
        EXPECT_EQ(Json::parse(read_text(settings_file()))["connection"]["wpp_api_key"], key);
        EXPECT_EQ(store.ensure_api_key(), key);
        EXPECT_EQ(store.write_count(), 1u);
    }
    // The first store is gone by now, so this one can know the key only from the file. Its own
    // write count stays 0 because it had nothing to add.
    SettingsStore later{logged_failures()};
    ASSERT_TRUE(later.load_settings());
    EXPECT_EQ(later.ensure_api_key(), key);
    EXPECT_EQ(later.write_count(), 0u);

    // Another installation gets another key; an empty stored key is replaced.
    fs::remove(settings_file());
    write_settings(R"({"connection": {"wpp_api_key": ""}})");
    SettingsStore other{logged_failures()};
    ASSERT_TRUE(other.load_settings());
    std::string other_key = other.ensure_api_key();
    EXPECT_EQ(other_key.size(), 32u);
    EXPECT_NE(other_key, key);
}

TEST_F(SettingsTest, ApiKeyOfAnotherTypeIsKeptAsItsText) {
    struct Case {
        const char* stored;
        std::string key;  // empty: a new key is made
    };
    // Numbers and booleans have a text that can serve as a key: 1.5 becomes "1.5". For null, an
    // object or an array there is none, so a new key is made and saved.
    for (const Case& c : {Case{"12345", "12345"}, Case{"true", "true"}, Case{"1.5", "1.5"}, Case{"null", ""},
                          Case{"{}", ""}, Case{"[]", ""}}) {
        SCOPED_TRACE(c.stored);
        // Put together as text so that the value goes in without quotes and keeps its JSON type.
        const std::string doc = std::string(R"({"connection": {"wpp_api_key": )") + c.stored + "}}";
        write_settings(doc);
        SettingsStore store{logged_failures()};
        ASSERT_TRUE(store.load_settings());
        std::string key = store.ensure_api_key();
        if (c.key.empty()) {
            EXPECT_EQ(key.size(), 32u);
            EXPECT_EQ(Json::parse(read_text(settings_file()))["connection"]["wpp_api_key"], key);
        } else {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(store.write_count(), 0u);
            // The value stays a number or bool in the file; only the returned key is text.
            EXPECT_EQ(Json::parse(read_text(settings_file())), Json::parse(doc));
        }
    }
}

TEST_F(SettingsTest, DebounceWritesOnceAfterTheLastRequest) {
    write_settings("{}");
    // Long beside the 20 ms between requests, so a new request arrives before the previous one
    // comes due.
    constexpr auto delay = 300ms;
    SettingsStore store(logged_failures(), delay);
    ASSERT_TRUE(store.load_settings());
    Clock::time_point last;
    for (int i = 0; i < 10; ++i) {
        store.set_top("presence_pushname_map", Json{{"n", i}});
        store.schedule_save_settings();
        last = Clock::now();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(wait_for([&] { return store.write_count() > 0; }, 5s));
    // Shows that each request restarts the wait. A timer running from the first request would fire
    // at 300 ms, while the last request comes at about 180 ms, so only some 120 ms would have
    // passed.
    EXPECT_GE(Clock::now() - last, delay);
    // Waits two further delays, so that a second write, left over from an earlier request, would
    // show in the count.
    std::this_thread::sleep_for(delay * 2);
    EXPECT_EQ(store.write_count(), 1u);
    EXPECT_FALSE(store.save_pending());
    // The file holds the value of the last round, 9, and not one from the time of an earlier
    // request.
    EXPECT_EQ(Json::parse(read_text(settings_file()))["presence_pushname_map"]["n"], 9);
}

TEST_F(SettingsTest, DebounceWithTheRealDelay) {
    write_settings("{}");
    // No delay is given, so the built-in one applies.
    SettingsStore store{logged_failures()};
    ASSERT_TRUE(store.load_settings());
    Clock::time_point last;
    for (int i = 0; i < 10; ++i) {
        // No value was changed, and the save is still expected: a request leads to a write whether
        // or not the content differs.
        store.schedule_save_settings();
        last = Clock::now();
        if (i < 9) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(wait_for([&] { return store.write_count() > 0; }, 6s));
    auto after = Clock::now() - last;
    // The requests are spread over about 900 ms. Measuring from the last one tells a restarted
    // wait from one that runs from the first request, and the upper bound leaves room for a slow
    // machine.
    EXPECT_GE(after, 2000ms);
    EXPECT_LT(after, 4000ms);
    EXPECT_EQ(store.write_count(), 1u);
}

TEST_F(SettingsTest, PendingSaveIsWrittenByFlushAndAtDestruction) {
    write_settings("{}");
    {
        // Ten minutes is far beyond the test's length, so a write seen here comes from flush or
        // from the destructor and not from the timer.
        SettingsStore store(logged_failures(), 10min);
        ASSERT_TRUE(store.load_settings());
        store.set("general", "language", "en-US");
        store.schedule_save_settings();
        EXPECT_TRUE(store.save_pending());
        store.flush();
        EXPECT_FALSE(store.save_pending());
        EXPECT_EQ(store.write_count(), 1u);
        EXPECT_EQ(Json::parse(read_text(settings_file()))["general"]["language"], "en-US");
        store.flush();  // nothing pending: no write
        EXPECT_EQ(store.write_count(), 1u);

        // Left pending on purpose: the end of the block destroys the store, which must write it
        // before the file is read below.
        store.set("general", "language", "es-ES");
        store.schedule_save_settings();
    }
    EXPECT_EQ(Json::parse(read_text(settings_file()))["general"]["language"], "es-ES");
}

TEST_F(SettingsTest, FailedWriteIsReportedAndMemoryKeepsTheChange) {
    // Every store has somewhere to report to: none, and a failed write would be told to nobody.
    static_assert(!std::is_default_constructible_v<SettingsStore>);
    static_assert(!std::is_constructible_v<SettingsStore, std::chrono::milliseconds>);
    write_settings("{}");
    // Declared before the store, which reports into it for as long as it lives.
    test::FailureLog failures;
    SettingsStore store(failures, 50ms);
    ASSERT_TRUE(store.load_settings());
    // The data folder becomes a plain file: no temporary file can be made there.
    fs::remove_all(dir_ / "data");
    write_text(dir_ / "data", "x");
    store.set("general", "language", "en-US");
    EXPECT_FALSE(store.save_settings());
    store.schedule_save_settings();
    // One failure from the direct save and one from the scheduled save, which fails on its own
    // after 50 ms and returns its result to no caller.
    ASSERT_TRUE(wait_for([&] { return failures.failures().size() == 2; }, 5s));
    for (const Failure& failure : failures.failures()) {
        EXPECT_EQ(failure.key, "settings_save_failed");
        EXPECT_NE(failure.detail.find("settings.json"), std::string::npos) << failure.detail;
    }
    EXPECT_EQ(failures.shown_at_once(), 0) << "a save may run on any thread: its box waits for the UI thread";
    // The change survives in memory after both failures, which is what lets the later save succeed
    // without setting it again.
    EXPECT_EQ(store.get("general", "language", ""), "en-US");
    EXPECT_EQ(store.write_count(), 0u);

    // The next save tries again.
    fs::remove(dir_ / "data");
    fs::create_directories(dir_ / "data");
    EXPECT_TRUE(store.save_settings());
    EXPECT_EQ(Json::parse(read_text(settings_file()))["general"]["language"], "en-US");
    // Makes sure the folder is not empty, since the loop below would pass without checking a
    // single name.
    EXPECT_EQ(fs::directory_iterator(dir_ / "data") == fs::directory_iterator(), false);
    for (const auto& e : fs::directory_iterator(dir_ / "data"))
        EXPECT_EQ(e.path().filename(), "settings.json");  // no temporary left behind
}

TEST_F(SettingsTest, KilledWriterNeverLeavesATornFile) {
    // Each version carries its own number and a padding whose length follows from it.
    auto padding = [](long n) { return std::string(static_cast<size_t>(n % 7) * 40000 + 1000, 'a' + n % 26); };
    write_settings(dump_ascii_json(Json{{"n", 0}, {"pad", padding(0)}}, 4));
    // A fixed seed, so the delays before the kill are the same in each execution of the test.
    std::mt19937 rng(12345);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            SettingsStore store{logged_failures()};
            // Leaves with _exit, so the forked copy does not go on into the test framework or run
            // the parent's clean-up. The parent then sees a normal exit instead of a signal and
            // fails the round.
            if (!store.load_settings()) ::_exit(2);
            // Carries on from the version the parent checked in the round before.
            long n = store.get_top<long>("n", 0);
            for (;;) {
                ++n;
                // Both values change within a single update, so a complete file can never pair one
                // version's number with another's padding.
                store.update([&](Json& doc) {
                    doc["n"] = n;
                    doc["pad"] = padding(n);
                });
                store.save_settings();
            }
        }
        // Kill it at a random moment once it is writing.
        struct stat before {};
        ::stat(settings_file().c_str(), &before);
        bool writing = wait_for(
            [&] {
                struct stat now {};
                // A new inode number shows that a save put a different file in place of the old
                // one, so the child has got through at least one save.
                return ::stat(settings_file().c_str(), &now) == 0 && now.st_ino != before.st_ino;
            },
            10s);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
        ::kill(child, SIGKILL);
        // The child is reaped before the checks that can end the test, so none of them leaves it
        // running or unwaited.
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_TRUE(writing);

        // Parsing with exceptions turned off yields a discarded value for broken text, which then
        // fails the object check with a clear message.
        Json doc = Json::parse(read_text(settings_file()), nullptr, false);
        ASSERT_TRUE(doc.is_object()) << "torn settings.json";
        long n = doc["n"].get<long>();
        // Valid JSON alone is not enough: the padding has to be the one that belongs to this
        // number.
        EXPECT_EQ(doc["pad"], padding(n));
        EXPECT_EQ(file_mode(settings_file()), 0600u);
        // A temporary file cut short by the kill may stay; it is never the settings file.
        for (const auto& e : fs::directory_iterator(dir_ / "data"))
            if (e.path() != settings_file()) fs::remove(e.path());
    }
}

TEST_F(SettingsTest, ConcurrentWritersAndSavesKeepEveryChange) {
    write_settings("{}");
    // Short enough for scheduled saves to fire while the threads are still changing the document.
    SettingsStore store(logged_failures(), 5ms);
    ASSERT_TRUE(store.load_settings());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                // The key is t * 1000 + i, so thread 2 writes 2000 to 2099 and no two threads
                // share one. Four threads with 100 keys each must leave 400 entries, and a lost
                // update would show as a smaller number.
                store.update([&](Json& doc) { doc["muted_chats"][std::to_string(t * 1000 + i)] = i; });
                // Direct saves on every tenth step and scheduled ones on every seventh make saves
                // overlap both with each other and with the updates.
                if (i % 10 == 0) store.save_settings();
                if (i % 7 == 0) store.schedule_save_settings();
                (void)store.get<int>("user_interface", "messages_page_size", 200);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Settles a save still pending from the threads; the direct save after it then writes the
    // final state, so the file can be compared with the snapshot.
    store.flush();
    ASSERT_TRUE(store.save_settings());
    Json doc = Json::parse(read_text(settings_file()));
    EXPECT_EQ(doc["muted_chats"].size(), 400u);
    EXPECT_EQ(doc, store.snapshot());
}
