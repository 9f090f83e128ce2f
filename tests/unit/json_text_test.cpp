/*
 * Checks that the JSON writer puts out pure ASCII and that the UTF-8 cleaner swaps bad bytes for
 * U+FFFD. Output is compared with exact text, then parsed again to show that nothing else was
 * lost.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/json_text.hpp"

using lumorel::dump_ascii_json;

TEST(JsonText, CompactAndIndentedLayouts) {
    // The ordered type keeps insertion order, so "b" stays before "a"; plain nlohmann::json would
    // sort the keys.
    nlohmann::ordered_json v = {{"b", 1}, {"a", {1, 2.5, true, nullptr}}, {"e", nlohmann::json::object()}};
    EXPECT_EQ(dump_ascii_json(v), R"({"b": 1, "a": [1, 2.5, true, null], "e": {}})");
    EXPECT_EQ(dump_ascii_json(v, 4),
              "{\n    \"b\": 1,\n    \"a\": [\n        1,\n        2.5,\n        true,\n        null\n    ],\n"
              "    \"e\": {}\n}");
}

TEST(JsonText, NonAsciiIsEscapedAndReadsBackUnchanged) {
    nlohmann::json v = {{"name", "Jo\xc3\xa3o \xf0\x9f\x98\x80 \"q\"\n\x01"}};
    std::string text = dump_ascii_json(v);
    // U+1F600 lies above U+FFFF, so it takes two escapes: 0x1F600 - 0x10000 = 0xF600, giving d83d
    // and de00.
    EXPECT_EQ(text, R"({"name": "Jo\u00e3o \ud83d\ude00 \"q\"\n\u0001"})");
    // Where char is signed, bytes from 0x80 up would be negative and pass, hence unsigned char.
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    EXPECT_EQ(nlohmann::json::parse(text), v);
}

TEST(JsonText, InvalidUtf8IsReplaced) {
    // The cut-off sequence e2 82 yields two replacements, one per byte.
    EXPECT_EQ(lumorel::sanitize_utf8("ok \xc3\xa3 \xff end \xe2\x82"), "ok \xc3\xa3 \xef\xbf\xbd end \xef\xbf\xbd\xef\xbf\xbd");
}

// Surrogates, values above U+10FFFF and overlong forms are no characters: each of their
// bytes becomes U+FFFD, and the written text reads back.
const std::vector<std::pair<std::string, std::string>> kNoCharacters = {
    {"a\xed\xa0\x80z", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
    {"\xed\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"\xf7\xbf\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
    {"\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"\xf4\x8f\xbf\xbf \xed\x9f\xbf \xee\x80\x80", "\xf4\x8f\xbf\xbf \xed\x9f\xbf \xee\x80\x80"},
};

TEST(JsonText, SurrogatesAndValuesPastTheLastCodePointBecomeReplacementCharacters) {
    for (const auto& [in, clean] : kNoCharacters) {
        EXPECT_EQ(lumorel::sanitize_utf8(in), clean);
        std::string text = dump_ascii_json(nlohmann::json{{"k", in}});
        nlohmann::json back;
        ASSERT_NO_THROW(back = nlohmann::json::parse(text)) << text;
        EXPECT_EQ(back["k"], clean) << text;
    }
}
