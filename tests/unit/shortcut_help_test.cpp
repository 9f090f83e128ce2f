/*
 * Splits the help text into lines and sorts them into headers, key rows and blank separators, then
 * checks the counts and a few fixed positions. The stub texts return their keys, so the order is
 * checked without any translation.
 */
#include "present/shortcut_help.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "present/message_rows.hpp"

namespace lumorel {
namespace {

// Keys stand for themselves, as missing keys do.
struct KeyTexts final : Texts {
    std::string t(std::string_view key) const override { return std::string(key); }
};

TEST(ShortcutHelp, FourSectionsOfThirtyNineKeysInTheirOrder) {
    std::vector<std::string> lines;
    std::istringstream in(shortcut_help_text(KeyTexts()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::vector<std::string> headers;
    int rows = 0, empty = 0;
    for (const auto& line : lines) {
        // Only the key's ending tells a header from a row, which works because KeyTexts leaves
        // keys untranslated.
        if (line.empty())
            ++empty;
        else if (line.ends_with("_section"))
            headers.push_back(line);
        else
            ++rows;
    }
    // Each header is its text alone: no drawing characters for a screen reader to spell out.
    EXPECT_EQ(headers, (std::vector<std::string>{"shortcuts_nav_section", "shortcuts_conv_section",
                                                 "shortcuts_status_section", "shortcuts_search_section"}));
    EXPECT_EQ(rows, 39);
    EXPECT_EQ(empty, 3);
    // Four headers, 39 rows and 3 blanks make 46 lines. This must be an ASSERT, since the indexes
    // below reach 45.
    ASSERT_EQ(lines.size(), 46u);
    EXPECT_EQ(lines[1], "shortcut_alt1_label");
    EXPECT_EQ(lines[7], "shortcut_ctrl_shift_alt_m_label");
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[10], "shortcut_alt2_label");
    EXPECT_EQ(lines[37], "shortcut_alt_shift_s_label");
    EXPECT_EQ(lines[45], "shortcut_search_shift_enter_label");
}

}  // namespace
}  // namespace lumorel
