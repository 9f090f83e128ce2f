/*
 * Checks a table of texts and limits against what cut_to_listen gives back, with the limit counted
 * in characters and the ellipsis added on top of it.
 */
#include "core/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace lumorel {

TEST(CutToListen, LongTextsEndNearTheLimitAfterAWordWithAnEllipsis) {
    const struct {
        const char* what;
        std::string text;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"short", "oi", 200, "oi"},
        {"exactly the limit", std::string(200, 'a'), 200, std::string(200, 'a')},
        {"one over, no blank", std::string(201, 'a'), 200, std::string(200, 'a') + "\u2026"},
        {"a blank near the end", std::string(18, 'a') + " bbbbbbbbbb", 20, std::string(18, 'a') + "\u2026"},
        {"the last blank too far back", "ab " + std::string(30, 'c'), 20, "ab " + std::string(17, 'c') + "\u2026"},
        {"characters, not bytes", std::string(10, 'a') + "\u00e9\u00e9\u00e9", 11, std::string(10, 'a') + "\u00e9\u2026"},
        {"four-byte characters kept whole", "\U0001F600\U0001F600\U0001F600", 2, "\U0001F600\U0001F600\u2026"},
        {"blanks before the cut go", "abcdefgh    ijkl", 10, "abcdefgh\u2026"},
        {"a hundred thousand", std::string(100000, 'x'), 200, std::string(200, 'x') + "\u2026"},
    };
    // With a limit of 20, 18 letters, a blank and more letters are cut at that blank, leaving 18
    // letters. A blank at index 2 is too far back, so that text keeps its full 20 characters, 3
    // plus 17.
    for (const auto& c : cases) EXPECT_EQ(cut_to_listen(c.text, c.max), c.expected) << c.what;
}

}  // namespace lumorel
