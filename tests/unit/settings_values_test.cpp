/*
 * Feeds one table of texts to both number parsers, so that each row shows where the page size and
 * port ranges differ, then checks how speeds are written and mapped to positions. A stub supplies
 * the decimal separator, so the expected speed texts depend on no real message file.
 */
#include "present/settings_values.hpp"

#include <gtest/gtest.h>

#include "present/message_rows.hpp"

namespace lumorel {
namespace {

TEST(SettingsValues, PageSizesAndPortsAreWholeNumbersInTheirRange) {
    struct Case {
        const char* text;
        std::optional<int> page_size, port;
    };
    // Ports start at 1024 and end at 65535, so "1023" and "65536" are page sizes only. 2147483647
    // is the largest int; one more gives no value instead of wrapping.
    const Case cases[] = {
        {"0", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"   ", std::nullopt, std::nullopt},
        {"1023", 1023, std::nullopt},
        {"1024", 1024, 1024},
        {"65535", 65535, 65535},
        {"65536", 65536, std::nullopt},
        {" 200 ", 200, std::nullopt},
        {"1", 1, std::nullopt},
        {"-5", std::nullopt, std::nullopt},
        {"+6300", std::nullopt, std::nullopt},
        {"12a", std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
        {"2147483647", 2147483647, std::nullopt},
        {"2147483648", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_page_size(c.text), c.page_size) << '"' << c.text << '"';
        EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
    }
}

struct CommaTexts final : Texts {
    std::string t(std::string_view key) const override { return key == "decimal_separator" ? "," : std::string(key); }
};

TEST(SettingsValues, SpeedsTheirPositionsAndTexts) {
    const CommaTexts texts;
    EXPECT_EQ(format_speed_text(1.0, texts), "1,0\u00d7");
    EXPECT_EQ(format_speed_text(1.5, texts), "1,5\u00d7");
    EXPECT_EQ(format_speed_text(2.0, texts), "2,0\u00d7");
    EXPECT_EQ(speed_position(1.0), 0);
    EXPECT_EQ(speed_position(1.5), 1);
    EXPECT_EQ(speed_position(2.0), 2);
    // A speed between the listed ones falls back to the first position.
    EXPECT_EQ(speed_position(1.25), 0);
}

}  // namespace
}  // namespace lumorel
