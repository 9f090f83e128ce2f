#include "present/message_search.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "platform/text_case.hpp"
#include "present/text_wrap.hpp"

using namespace lumorel;

namespace {

std::string words(int n, const std::string& word) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

TEST(TextWrap, CutsAtSpacesCountingCharactersAndKeepsEmptyParagraphs) {
    const std::string accented = "ação";  // 4 characters, 6 bytes
    const std::string long_word(130, 'x');
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"25 words of 9", words(25, "abcdefghi"),
         {words(10, "abcdefghi"), words(10, "abcdefghi"), words(5, "abcdefghi")}},
        // 20 accented words of 4 characters: 99 characters (139 bytes) fit a line.
        {"accented", words(25, accented), {words(20, accented), words(5, accented)}},
        {"empty paragraphs kept", "um\n\n\ndois", {"um", "", "", "dois"}},
        {"a long word alone", "antes " + long_word + " depois", {"antes", long_word, "depois"}},
        {"leading spaces vanish, inner runs stay", "  a  b", {"a  b"}},
        {"spaces only give no line", "um\n   \ndois", {"um", "dois"}},
        {"empty text", "", {""}},
        {"exactly 100", std::string(100, 'y') + " z", {std::string(100, 'y'), "z"}},
    };
    for (const auto& c : cases) {
        const std::string wrapped = wrap_text(c.text, 100);
        EXPECT_EQ(lines_of(wrapped), c.lines) << c.what;
    }
    EXPECT_EQ(lines_of(wrap_text(words(25, "abcdefghi")))[0].size(), 99u);
}

TEST(TextCase, LowerCasesEveryScript) {
    EXPECT_EQ(platform::lower_case("ÁRVORE Ção ΣΟΦΊΑ Ünd ДОМ"), "árvore ção σοφία ünd дом");
    EXPECT_EQ(platform::lower_case(std::string("A\xff") + "B"), "a\xef\xbf\xbd" "b");
}

std::vector<SearchRowText> rows(std::initializer_list<const char*> texts) {
    std::vector<SearchRowText> out;
    for (const char* t : texts) out.push_back(t ? SearchRowText(t) : std::nullopt);
    return out;
}

TEST(MessageSearch, FindsRowsByLowerCasedTextAndStepsWithWrap) {
    const auto shown = rows({"Ana 09:00: oi", nullptr, "Bia: banana", "Bia: nada", "ÁNA: Ótimo", "Ana: fim"});
    MessageSearch search;
    search.set_query("ANA", shown);
    EXPECT_EQ(search.results(), (std::vector<int>{0, 2, 5}));  // the separator (row 1) never matches
    EXPECT_EQ(search.index(), -1);
    std::vector<int> visited;
    for (int i = 0; i < 4; ++i) visited.push_back(search.next().value_or(-9));
    EXPECT_EQ(visited, (std::vector<int>{0, 2, 5, 0}));
    EXPECT_EQ(search.index(), 0);
    EXPECT_EQ(search.previous(), 5);  // wraps back to the last
    EXPECT_EQ(search.previous(), 2);

    // Previous right after typing: the last; accented capitals match their small forms.
    search.set_query("ána", shown);
    EXPECT_EQ(search.results(), (std::vector<int>{4}));
    EXPECT_EQ(search.previous(), 4);
    EXPECT_EQ(search.next(), 4);
    EXPECT_EQ(search.previous(), 4);

    struct Case {
        const char* query;
        std::vector<int> results;
    } cases[] = {
        {"  ", {}},          // blanks only: none
        {"", {}},
        {" nada", {3}},      // not trimmed: a blank must stand before the rest
        {"zzz", {}},
    };
    for (const auto& c : cases) {
        search.set_query(c.query, shown);
        EXPECT_EQ(search.results(), c.results) << '"' << c.query << '"';
        if (c.results.empty()) {
            EXPECT_FALSE(search.next());
            EXPECT_FALSE(search.previous());
        }
    }
}

TEST(MessageSearch, RecomputedRowsKeepTheCurrentResultWhereItStillMatches) {
    MessageSearch search;
    search.set_query("ana", rows({"ana 1", "x", "ana 2", "ana 3"}));
    search.next();
    EXPECT_EQ(search.next(), 2);
    // A page before the rows and a live message after: the current result is now row 4.
    search.recompute(rows({"ana 0", "y", "ana 1", "x", "ana 2", "ana 3", "ana 4"}), 4);
    EXPECT_EQ(search.results(), (std::vector<int>{0, 2, 4, 5, 6}));
    EXPECT_EQ(search.index(), 2);
    EXPECT_EQ(search.next(), 5);
    // Its row gone: none is current, next starts again at the first.
    search.recompute(rows({"ana 0", "y", "ana 1"}), -1);
    EXPECT_EQ(search.index(), -1);
    EXPECT_EQ(search.next(), 0);
    // Nothing visited yet: still none after a change.
    search.set_query("ana", rows({"ana"}));
    search.recompute(rows({"ana", "ana"}), 0);
    EXPECT_EQ(search.index(), -1);
    // The position text.
    EXPECT_EQ(search_position_text("Result {current} of {total}", 2, 5), "Result 2 of 5");
    // The result's line: its row after the position, a long row cut for listening.
    const std::string tmpl = "Result {current} of {total}: {message}";
    EXPECT_EQ(search_result_text(tmpl, 1, 3, "Ana: bolo, 12:00"), "Result 1 of 3: Ana: bolo, 12:00");
    const std::string long_row = "Ana: " + words(60, "palavra");
    const std::string said = search_result_text(tmpl, 2, 3, long_row);
    EXPECT_EQ(said, "Result 2 of 3: " + cut_to_listen(long_row));
    EXPECT_TRUE(said.ends_with("palavra\u2026")) << said;
}

}  // namespace
