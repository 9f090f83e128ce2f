/*
 * Checks how numbers are told from names, how numbers and identifiers are printed, and how digits
 * of other scripts are read. The work is done by tables: a row pairs an input with its exact
 * result, and the loop streams the input so that a failing row can be found. Many rows sit right
 * beside a limit, so a shifted limit breaks a neighbouring pair of rows. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/phone.hpp"

using namespace lumorel;

// Text of digits alone passes at any length. Mixed text needs at least seven digits making up at
// least 70 % of its characters: 13 of 17 is 76 % and passes, 13 of 19 is 68 % and fails.
TEST(IsPhoneLike, DecidesFromDigitsAndTheirShare) {
    struct Case {
        const char* name;
        bool expected;
    };
    const Case cases[] = {
        {"", false},
        {"   ", false},
        {" 5511999990000 ", true},
        {"0", true},
        {"+55 11 99999-0000", true},     // 13 digits in 17 characters
        {"+55 (11) 99999-0000", false},  // 13 digits in 19 characters
        {"Maria 2", false},
        {"Maria", false},
        {"123456", true},                // digits only: no minimum
        {"12345-6", false},              // 6 digits are too few
        {"1234567a", true},              // 7 of 8
        {"1234567abc", true},            // exactly 70 %
        {"1234567abcd", false},
        {"\xc3\xa9\xc3\xa9\xc3\xa9" "1234567", true},  // accented letters count once each
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" "1234567", false},
    };
    for (const auto& c : cases) {
        // The same rows go through the pointer, string and optional forms, which must agree.
        EXPECT_EQ(is_phone_like(c.name), c.expected) << '"' << c.name << '"';
        EXPECT_EQ(is_phone_like(std::string(c.name)), c.expected) << c.name;
        EXPECT_EQ(is_phone_like(std::optional<std::string>(c.name)), c.expected) << c.name;
    }
    // A missing name is an ordinary "no", so callers need no check of their own.
    EXPECT_FALSE(is_phone_like(std::nullopt));
    EXPECT_FALSE(is_phone_like(static_cast<const char*>(nullptr)));
}

TEST(FormatNumber, ReadableFormsOfNumbersAndIdentifiers) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // After +55 come two area digits, then the rest with its last four behind the hyphen, but at
    // least one digit before it: "123456" gives "12-3456", while "123" would give "1-23".
    const Case cases[] = {
        {"5511987654321@s.whatsapp.net", "+55 11 98765-4321"},
        {"551187654321", "+55 11 8765-4321"},
        {"12025550123@c.us", "+1 2025550123"},
        {"351912345678", "+351 912345678"},
        {"123456789012345@lid", "123456789012345"},
        {"98765@lid", "98765"},
        {"Maria", "Maria"},
        {"", ""},
        {"@c.us", "@c.us"},
        {"999123", "+999123"},
        {"12425551234", "+1242 5551234"},  // longer codes win over "1"
        {"1242", "+1242"},
        {"1", "+1"},
        {"59991234567", "+5999 1234567"},
        {"55", "+55"},
        {"551", "+55 1"},
        {"5511", "+55 11"},
        {"55111", "+55 11 1-"},
        {"551112", "+55 11 1-2"},
        {"55111234", "+55 11 1-234"},
        {"551112345", "+55 11 1-2345"},
        {"5511123456", "+55 11 12-3456"},
        {"+55 (11) 98765-4321", "+55 11 98765-4321"},
        {"12345678901234", "12345678901234"},  // 14 digits: an alias, not a number
        {"55119876543210", "55119876543210"},
        {"79161234567", "+7 9161234567"},
        {"4420 7946 0958", "+44 2079460958"},
        {"850212345678", "+850 212345678"},
        // A device part is no part of the number.
        {"5511987654321:12@s.whatsapp.net", "+55 11 98765-4321"},
        {"12025550123:3@c.us", "+1 2025550123"},
        {"123456789012345:7@lid", "123456789012345"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_number(c.text), c.expected) << c.text;
}

TEST(FormatNumber, KnownCodesAreDistinctAndLongestFirst) {
    const auto& codes = known_country_codes();
    EXPECT_EQ(codes.size(), 197u);
    // The order matters to a search by prefix: "1242" has to be tried before "1", or 12425551234
    // would be split after the first digit.
    for (size_t i = 1; i < codes.size(); ++i) EXPECT_GE(codes[i - 1].size(), codes[i].size());
    // Equal addresses show that one list is handed out again and not rebuilt for a call.
    EXPECT_EQ(&codes, &known_country_codes());
}

// Each run of ten decimal digits of a script reads as 0 to 9; what lies beside a run is no digit.
TEST(DecimalDigits, EveryScriptsDigitsReadAsTheirValue) {
    // The rows take the ends of a run and the code points just outside it, where a range that is
    // off by one would show.
    const struct {
        char32_t c;
        int value;
    } cases[] = {
        {U'0', 0}, {U'9', 9}, {U'/', -1}, {U':', -1}, {U'a', -1}, {0x0660, 0}, {0x0669, 9}, {0x066A, -1},
        {0x06F5, 5}, {0x0966, 0}, {0x096F, 9}, {0x0965, -1}, {0x0915, -1}, {0xFF10, 0}, {0xFF19, 9}, {0xFF1A, -1},
        {0x1FBF9, 9}, {0x1FBFA, -1}, {0x10FFFF, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(decimal_digit_value(c.c), c.value) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(ascii_digits("+\u0665\u0665 (\uFF11\uFF11) \u096F-\u06F0 \xFF"), "+55 (11) 9-0 \xFF")
        << "other characters, even a stray byte, stay as they were";
}
