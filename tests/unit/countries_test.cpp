/*
 * Checks the country table used for dialling codes: its size, the form of each code and display
 * text, its first and last rows, and its order. The tests derive a plain name from each display
 * text and compare it with fixed expectations. For the order they fold accents away and collect
 * each neighbouring pair that is out of sequence, which must match a listed set of exceptions
 * exactly. Adding, renaming or moving a row therefore usually means updating the numbers or lists
 * here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/countries.hpp"

using namespace lumorel;

namespace {

// Lower case with the Portuguese accents removed, for alphabetical comparison.
std::string fold(const std::string& s) {
    // Each accented letter here takes two bytes in UTF-8, which is why the loop compares and skips
    // two bytes at a time.
    static const std::pair<const char*, char> accents[] = {
        {"\xc3\xa1", 'a'}, {"\xc3\xa0", 'a'}, {"\xc3\xa2", 'a'}, {"\xc3\xa3", 'a'}, {"\xc3\xa9", 'e'},
        {"\xc3\xaa", 'e'}, {"\xc3\xad", 'i'}, {"\xc3\xb3", 'o'}, {"\xc3\xb4", 'o'}, {"\xc3\xb5", 'o'},
        {"\xc3\xba", 'u'}, {"\xc3\xa7", 'c'}, {"\xc3\x81", 'a'}, {"\xc3\x89", 'e'}, {"\xc3\x8d", 'i'},
    };
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool replaced = false;
        for (const auto& [utf8, ascii] : accents) {
            if (s.compare(i, 2, utf8) == 0) {
                out.push_back(ascii);
                i += 2;
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        // A letter missing from the table above fails the test instead of being sorted silently by
        // its raw byte. EXPECT is used because ASSERT cannot appear in a function that returns a
        // value.
        EXPECT_LT(static_cast<unsigned char>(s[i]), 0x80) << "unexpected character in " << s;
        // tolower is undefined for negative values other than EOF, so the char is made unsigned
        // first.
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))));
        ++i;
    }
    return out;
}

// "Brasil (+55)" becomes "Brasil".
std::string name_of(const Country& c) { return c.display.substr(0, c.display.find(" (+")); }

}  // namespace

TEST(Countries, RowsCodesAndDisplayTexts) {
    const auto& table = countries();
    ASSERT_EQ(table.size(), 199u);

    std::map<std::string, std::vector<std::string>> by_code;
    for (const auto& c : table) {
        ASSERT_FALSE(c.code.empty());
        EXPECT_LE(c.code.size(), 4u) << c.display;
        EXPECT_TRUE(std::all_of(c.code.begin(), c.code.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            << c.display;
        // Rebuilding the text from its parts ties the number in the display to the code field, so
        // the two cannot drift apart.
        EXPECT_EQ(c.display, name_of(c) + " (+" + c.code + ")");
        by_code[c.code].push_back(name_of(c));
    }
    // Two codes, 1 and 7, are shared by two rows each, so 199 rows give 197 distinct codes.
    EXPECT_EQ(by_code.size(), 197u);
    EXPECT_EQ(by_code["850"], std::vector<std::string>{"Coreia do Norte"});
    for (const auto& [code, names] : by_code) {
        if (code != "1" && code != "7") {
            EXPECT_EQ(names.size(), 1u) << code;
        }
    }
    EXPECT_EQ(by_code["1"], (std::vector<std::string>{"Canad\xc3\xa1", "Estados Unidos"}));
    EXPECT_EQ(by_code["7"], (std::vector<std::string>{"Cazaquist\xc3\xa3o", "R\xc3\xbassia"}));

    std::map<std::string, std::string> four_digit;
    for (const auto& [code, names] : by_code)
        if (code.size() == 4) four_digit[code] = names.front();
    // Some literals are split, as in "\xba" "cia", because a hex escape takes in as many hex
    // digits as follow and would swallow the c.
    const std::map<std::string, std::string> expected = {
        {"1242", "Bahamas"},
        {"1246", "Barbados"},
        {"1268", "Ant\xc3\xadgua e Barbuda"},
        {"1284", "Ilhas Virgens Brit\xc3\xa2nicas"},
        {"1340", "Ilhas Virgens dos EUA"},
        {"1345", "Ilhas Cayman"},
        {"1473", "Granada"},
        {"1649", "Ilhas Turks e Caicos"},
        {"1758", "Santa L\xc3\xba" "cia"},
        {"1767", "Dominica"},
        {"1784", "S\xc3\xa3o Vicente e Granadinas"},
        {"1787", "Porto Rico"},
        {"1809", "Rep\xc3\xba" "blica Dominicana"},
        {"1868", "Trinidad e Tobago"},
        {"1869", "S\xc3\xa3o Crist\xc3\xb3v\xc3\xa3o e Nevis"},
        {"1876", "Jamaica"},
        {"5999", "Cura\xc3\xa7" "ao"},
    };
    EXPECT_EQ(four_digit, expected);
}

TEST(Countries, FirstAndLastRows) {
    const auto& table = countries();
    ASSERT_EQ(table.size(), 199u);
    EXPECT_EQ(table[0].display, "Brasil (+55)");
    EXPECT_EQ(table[0].code, "55");
    EXPECT_EQ(table[1].display, "Afeganist\xc3\xa3o (+93)");
    EXPECT_EQ(table[2].display, "\xc3\x81" "frica do Sul (+27)");
    EXPECT_EQ(table[3].display, "Alb\xc3\xa2nia (+355)");
    EXPECT_EQ(table[196].display, "Vietn\xc3\xa3 (+84)");
    EXPECT_EQ(table[197].display, "Z\xc3\xa2mbia (+260)");
    EXPECT_EQ(table[198].display, "Zimb\xc3\xa1" "bue (+263)");
    // Brasil stands first, outside the alphabet, and must not appear a second time at its
    // alphabetical place.
    EXPECT_EQ(std::count_if(table.begin(), table.end(), [](const Country& c) { return c.code == "55"; }), 1);
}

TEST(Countries, AlphabeticalExceptForTheLocalExceptions) {
    const auto& table = countries();
    // Adjacent pairs kept out of alphabetical order.
    const std::set<std::pair<std::string, std::string>> exceptions = {
        {"Camboja", "Camar\xc3\xb5" "es"},
        {"Gr\xc3\xa9" "cia", "Granada"},
        {"Quirguist\xc3\xa3o", "Laos"},
        {"Malawi", "Mal\xc3\xa1sia"},
        {"Maurit\xc3\xa2nia", "Maur\xc3\xad" "cio"},
        {"Micron\xc3\xa9sia", "Mianmar"},
        {"Paquist\xc3\xa3o", "Palau"},
        {"Portugal", "Porto Rico"},
    };
    std::set<std::pair<std::string, std::string>> found;
    // The first pair compared is rows 1 and 2, which leaves out the row placed at the top.
    for (size_t i = 2; i < table.size(); ++i) {
        std::string a = name_of(table[i - 1]);
        std::string b = name_of(table[i]);
        // The comparison is strict, so two equal names in a row also count as out of order.
        if (fold(a) < fold(b)) continue;
        EXPECT_TRUE(exceptions.count({a, b})) << a << " before " << b;
        found.insert({a, b});
    }
    // Checked in this direction as well, so an exception that no longer occurs in the table has to
    // be removed from the list.
    EXPECT_EQ(found, exceptions);

    auto index_of = [&](const std::string& name) {
        auto it = std::find_if(table.begin(), table.end(), [&](const Country& c) { return name_of(c) == name; });
        EXPECT_NE(it, table.end()) << name;
        return it - table.begin();
    };
    // Laos follows Quirguistão, one of the listed exceptions, so both positions are pinned
    // relative to Kuwait.
    EXPECT_EQ(index_of("Quirguist\xc3\xa3o"), index_of("Kuwait") + 1);
    EXPECT_EQ(index_of("Laos"), index_of("Kuwait") + 2);
}
