/*
 * Tests the translator, its language files, the filling of placeholders and the language files
 * shipped with the program. A translator holds a language code, while the parsed tables sit in one
 * cache shared by all translators. A changed file therefore shows only after the cache is emptied,
 * and a changed setting only after get_language is called. The last tests read the files from the
 * source tree and compare them with one another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "core/i18n.hpp"
#include "core/settings.hpp"
#include "server_fixtures.hpp"

using namespace lumorel;
using lumorel::test::write_text;

namespace {

// Gives each test its own install directory with two small language files, and leaves neither the
// directory nor cached tables behind.
class I18nTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/lumorel_i18n_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        set_install_dir_override(dir_);
        // The cache outlives a test, so a table read from an earlier directory would otherwise be
        // returned for the same code.
        I18n::invalidate_cache();
        write_language("pt-BR", R"({"hello": "Olá", "bye": "Tchau"})");
        // Without "bye", so a test can tell a missing key from a fallback to pt-BR.
        write_language("en-US", R"({"hello": "Hello"})");
    }
    void TearDown() override {
        set_install_dir_override({});
        I18n::invalidate_cache();
        fs::remove_all(dir_);
    }
    void write_language(const std::string& code, const std::string& text) {
        write_text(dir_ / "languages" / (code + ".json"), text);
    }
    fs::path dir_;
};

}  // namespace

TEST_F(I18nTest, TranslatorSpeaksBrazilianPortugueseUntilGetLanguage) {
    std::string setting = "en-US";
    // Captured by reference, so the source sees later changes to setting; the translator asks it
    // only in get_language.
    I18n i18n([&] { return setting; });
    EXPECT_EQ(i18n.language(), "pt-BR");
    EXPECT_EQ(i18n.t("hello"), "Olá");
    EXPECT_EQ(i18n.get_language(), "en-US");
    EXPECT_EQ(i18n.t("hello"), "Hello");

    // It does not follow a change by itself.
    setting = "pt-BR";
    EXPECT_EQ(i18n.t("hello"), "Hello");
    i18n.get_language();
    EXPECT_EQ(i18n.t("hello"), "Olá");
}

TEST_F(I18nTest, MissingOrEmptySettingMeansBrazilianPortuguese) {
    for (std::string stored : {"", "pt-BR"}) {
        I18n i18n([&] { return stored; });
        EXPECT_EQ(i18n.get_language(), "pt-BR");
    }
    // A translator built without a source still answers get_language, with the default language.
    I18n without_source;
    EXPECT_EQ(without_source.get_language(), "pt-BR");
    EXPECT_EQ(without_source.t("bye"), "Tchau");
}

TEST_F(I18nTest, MissingKeyIsShownAsTheKeyWithoutFallingBack) {
    I18n i18n([] { return std::string("en-US"); });
    // Needed first: until this call the translator speaks pt-BR, where "bye" is "Tchau".
    i18n.get_language();
    EXPECT_EQ(i18n.t("hello"), "Hello");
    EXPECT_EQ(i18n.t("bye"), "bye");  // present only in pt-BR
    EXPECT_EQ(i18n.t("no_such_key"), "no_such_key");
}

TEST_F(I18nTest, AddedLanguageFileShowsOnlyAfterTheCacheIsEmptied) {
    I18n i18n([] { return std::string("es-ES"); });
    // A code without a file is still taken as the language; its texts are then the keys
    // themselves.
    EXPECT_EQ(i18n.get_language(), "es-ES");
    EXPECT_EQ(i18n.t("hello"), "hello");
    write_language("es-ES", R"({"hello": "Hola"})");
    EXPECT_EQ(i18n.t("hello"), "hello");  // the empty table stays cached
    I18n::invalidate_cache();
    // The same translator finds the new table without another get_language, since t looks the
    // table up again.
    EXPECT_EQ(i18n.t("hello"), "Hola");
}

TEST_F(I18nTest, InvalidFilesGiveAnEmptyCachedTable) {
    struct Case {
        const char* name;
        const char* text;
    };
    // The bytes FF and FE cannot occur in UTF-8, so the third text is well-formed JSON apart from
    // its encoding.
    const Case cases[] = {
        {"not JSON", "{\"hello\": "},
        {"not an object", R"(["hello"])"},
        {"not UTF-8", "{\"hello\": \"\xff\xfe\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case leaves an empty pt-PT table in the cache; unless it is dropped, the next
        // case's text would not be read at all.
        I18n::invalidate_cache();
        write_language("pt-PT", c.text);
        I18n i18n([] { return std::string("pt-PT"); });
        i18n.get_language();
        EXPECT_EQ(i18n.t("hello"), "hello");
        write_language("pt-PT", R"({"hello": "Olá!"})");
        // The file is valid by now, but the failed read was cached as an empty table and is not
        // tried again.
        EXPECT_EQ(i18n.t("hello"), "hello");
    }
    // Values that are not texts are left out; the rest of the table is kept.
    write_language("pt-PT", R"({"hello": "Olá!", "n": 3, "o": {"x": "y"}})");
    // The last case left an empty pt-PT table in the cache, so getting "hello" here shows that
    // load_translations reads the file itself.
    auto table = I18n::load_translations("pt-PT");
    EXPECT_EQ(*table, (Translations{{"hello", "Olá!"}}));
    // A code is a file name in the languages folder, never a path.
    write_text(dir_ / "evil.json", R"({"hello": "evil"})");
    // The file exists where this code would lead from the languages folder, so an empty table
    // means the code was refused, not that nothing was found.
    EXPECT_TRUE(I18n::load_translations("../evil")->empty());
    EXPECT_TRUE(I18n::load_translations("")->empty());
}

TEST_F(I18nTest, TranslatorsOfDifferentLanguagesShareOneCache) {
    I18n br([] { return std::string("pt-BR"); });
    I18n us([] { return std::string("en-US"); });
    br.get_language();
    us.get_language();
    EXPECT_EQ(br.t("hello"), "Olá");
    EXPECT_EQ(us.t("hello"), "Hello");
    // Both tables are cached: changed files show only after the cache is emptied.
    write_language("pt-BR", R"({"hello": "Oi"})");
    write_language("en-US", R"({"hello": "Hi"})");
    EXPECT_EQ(br.t("hello"), "Olá");
    EXPECT_EQ(us.t("hello"), "Hello");
    I18n::invalidate_cache();
    EXPECT_EQ(br.t("hello"), "Oi");
    EXPECT_EQ(us.t("hello"), "Hi");
}

TEST_F(I18nTest, ThreadsTranslateWhileTheCacheIsEmptied) {
    I18n br([] { return std::string("pt-BR"); });
    I18n us([] { return std::string("en-US"); });
    // Both languages are chosen before the threads start; the threads themselves only call t, two
    // of them on each translator.
    br.get_language();
    us.get_language();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // The first thread empties the cache 15 times in its 300 rounds, while the others
                // are looking texts up.
                if (t == 0 && i % 20 == 0) I18n::invalidate_cache();
                // A lookup that met a missing or half-filled table would return "hello", which
                // matches neither expected text and is counted.
                if ((t % 2 ? us : br).t("hello") != (t % 2 ? "Hello" : "Olá")) ++wrong;
            }
        });
    }
    // Joined before the count is read and before TearDown deletes the files the threads load.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(I18nTest, LanguageComesFromTheSettings) {
    write_text(dir_ / "data/settings.json", R"({"general": {"language": "en-US"}})");
    SettingsStore settings{logged_failures()};
    ASSERT_TRUE(settings.load_settings());
    I18n i18n([&] { return settings.language(); });
    // Loading the settings does not touch the translator, which stays at pt-BR until get_language
    // asks for the stored language.
    EXPECT_EQ(i18n.t("hello"), "Olá");
    EXPECT_EQ(i18n.get_language(), "en-US");
    EXPECT_EQ(i18n.t("hello"), "Hello");
}

TEST(I18nNames, FourLanguagesInOrder) {
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& [code, name] : LANGUAGE_NAMES) names.emplace_back(code, name);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"pt-BR", "Português (Brasil)"},
        {"pt-PT", "Português (Portugal)"},
        {"en-US", "English (United States)"},
        {"es-ES", "Español (España)"},
    };
    EXPECT_EQ(names, expected);
}

TEST(I18nFormat, FillsKnownPlaceholders) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Doubled braces are no escape: in "{{app_name}}" the inner placeholder is filled and the
    // outer pair stays. Unknown names and braces that are not closed are left alone.
    const Case cases[] = {
        {"{app_name} Erro", "Lumorel Erro"},
        {"{count} de {name}: {count}", "3 de Ana: 3"},
        {"{unknown} {app_name}", "{unknown} Lumorel"},
        {"{{app_name}}", "{Lumorel}"},
        {"sem nada", "sem nada"},
        {"aberto { e {app_name", "aberto { e {app_name"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format(c.text, {{"app_name", "Lumorel"}, {"count", "3"}, {"name", "Ana"}}), c.expected) << c.text;
    // A filled value is not scanned again.
    EXPECT_EQ(format("{name}!", {{"name", "{app_name}"}, {"app_name", "Lumorel"}}), "{app_name}!");
}

// The shipped language files: one set of keys, the same placeholders per key, no empty text.
TEST(LanguageFiles, AllFourAgree) {
    const fs::path folder = fs::path(LUMOREL_SOURCE_DIR) / "resources/languages";
    // Collects the distinct placeholders of a text, so a translation may reorder or repeat them:
    // "{count} de {name}: {count}" gives {count} and {name}. An opening brace with no closing one
    // after it ends the search.
    auto placeholders = [](const std::string& text) {
        std::set<std::string> found;
        for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
            size_t close = text.find('}', open);
            if (close == std::string::npos) break;
            found.insert(text.substr(open, close - open + 1));
        }
        return found;
    };
    std::map<std::string, nlohmann::json> files;
    for (const auto& [code, name] : LANGUAGE_NAMES) {
        std::ifstream in(folder / (std::string(code) + ".json"), std::ios::binary);
        ASSERT_TRUE(in) << code;
        std::stringstream buf;
        buf << in.rdbuf();
        // With exceptions turned off, a broken file gives a discarded value, and the next check
        // fails with the language's code.
        nlohmann::json doc = nlohmann::json::parse(buf.str(), nullptr, false);
        ASSERT_TRUE(doc.is_object()) << code;
        files[std::string(code)] = doc;
    }
    const nlohmann::json& reference = files.at("pt-BR");
    for (const char* key : {"app_name", "error", "unexpected_error_message", "error_details", "copy_error_text",
                            "close", "error_copied", "settings_load_failed", "settings_save_failed",
                            "token_retrieval_failed", "connection_error", "websocket_failed_reconnect",
                            "preparing_to_sync"})
        EXPECT_TRUE(reference.contains(key)) << key;
    EXPECT_EQ(placeholders(reference.value("error", "")), std::set<std::string>{"{app_name}"});
    for (const auto& [code, doc] : files) {
        SCOPED_TRACE(code);
        std::set<std::string> keys, reference_keys;
        for (auto it = doc.begin(); it != doc.end(); ++it) keys.insert(it.key());
        for (auto it = reference.begin(); it != reference.end(); ++it) reference_keys.insert(it.key());
        // Comparing the sets fails on a key too many as well as on one too few.
        EXPECT_EQ(keys, reference_keys);
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            ASSERT_TRUE(it.value().is_string()) << it.key();
            const std::string text = it.value().get<std::string>();
            EXPECT_FALSE(text.empty()) << it.key();
            // A key the reference lacks has already failed above; operator[] on a const object
            // must not be given a missing key.
            if (reference.contains(it.key())) {
                EXPECT_EQ(placeholders(text), placeholders(reference[it.key()].get<std::string>())) << it.key();
            }
        }
    }
}

// Every menu entry has one mnemonic, and the entries a menu shows together have different ones.
TEST(LanguageFiles, MenuEntriesHaveDistinctMnemonics) {
    // A menu is a list of slots; a slot's keys are alternatives shown in the same place.
    using Menu = std::vector<std::vector<std::string>>;
    const std::map<std::string, Menu> menus = {
        {"file", {{"menu_mark_all_read"}, {"menu_settings"}, {"menu_disconnect"}, {"menu_exit"}}},
        {"help", {{"menu_shortcuts"}, {"menu_force_update"}, {"menu_about"}}},
        {"chat list",
         {{"menu_conversation_data", "menu_group_data"}, {"mark_as_read", "mark_as_unread"},
          {"mute_chat", "unmute_chat"}, {"block_contact"}, {"copy_number"}, {"archive_chat", "unarchive_chat"},
          {"pin_chat", "unpin_chat"}, {"clear_chat"}, {"delete_chat"}, {"leave_group"}, {"add_member"},
          {"close_conversation"}}},
        {"mute", {{"mute_1h"}, {"mute_3h"}, {"mute_8h"}, {"mute_1d"}, {"mute_always"}}},
    };
    const fs::path folder = fs::path(LUMOREL_SOURCE_DIR) / "resources/languages";
    for (const auto& [code, name] : LANGUAGE_NAMES) {
        std::ifstream in(folder / (std::string(code) + ".json"), std::ios::binary);
        std::stringstream buf;
        buf << in.rdbuf();
        const nlohmann::json doc = nlohmann::json::parse(buf.str(), nullptr, false);
        ASSERT_TRUE(doc.is_object()) << code;
        for (const auto& [menu, slots] : menus) {
            SCOPED_TRACE(std::string(code) + " " + menu);
            std::map<std::string, std::string> taken;  // mnemonic, lower case -> slot's first key
            for (const auto& slot : slots) {
                // Alternatives are not shown together, so they may share a letter: it enters the
                // set once and is claimed once for the slot.
                std::set<std::string> letters;
                for (const auto& key : slot) {
                    // A missing key gives an empty text, which then fails the search for "&" under
                    // its own name.
                    const std::string text = doc.value(key, "");
                    const auto amp = text.find('&');
                    ASSERT_NE(amp, std::string::npos) << key << ": " << text;
                    EXPECT_EQ(text.find('&', amp + 1), std::string::npos) << key << ": " << text;
                    ASSERT_LT(amp + 1, text.size()) << key;
                    // The letter after "&", one UTF-8 character.
                    std::size_t len = 1;
                    // UTF-8 continuation bytes have the form 10xxxxxx. For "é", stored as C3 A9,
                    // the second byte matches and len becomes 2; a plain "A" keeps 1.
                    while (amp + 1 + len < text.size() && (static_cast<unsigned char>(text[amp + 1 + len]) & 0xC0) == 0x80)
                        ++len;
                    std::string letter = text.substr(amp + 1, len);
                    // Makes "&A" and "&a" count as the same mnemonic; a letter of several bytes is
                    // compared as written.
                    if (len == 1) letter[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(letter[0])));
                    letters.insert(letter);
                }
                for (const auto& letter : letters) {
                    // emplace keeps the entry already there, so on a clash it->second names the
                    // slot that took the letter first.
                    auto [it, fresh] = taken.emplace(letter, slot.front());
                    EXPECT_TRUE(fresh) << slot.front() << " and " << it->second << " share &" << letter;
                }
            }
        }
    }
}
