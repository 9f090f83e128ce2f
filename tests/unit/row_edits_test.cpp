/*
 * Checks that row_edits turns one list of rows into another with few edits and without replacing
 * rows that stayed the same. Each test applies the returned edits, in order, to a copy of the old
 * list and compares the texts with the new one. The copy also keeps each row's old index, so a
 * test can tell a row that stayed from one rebuilt with equal text. Fixed cases bound the number
 * of edits; random lists check the result alone.
 */
#include "present/row_edits.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace lumorel;

namespace {

using TextRows = std::vector<std::string>;

// Applies the edits to rows that remember where they came from (-1: new or rewritten).
struct Tracked {
    TextRows texts;
    std::vector<int> origin;
    explicit Tracked(const TextRows& rows) : texts(rows) {
        for (std::size_t i = 0; i < rows.size(); ++i) origin.push_back(static_cast<int>(i));
    }
    void apply(const std::vector<RowEdit>& edits) {
        // Each index counts rows in the list as the earlier edits left it, so the order of the
        // edits matters.
        for (const auto& e : edits) {
            const auto at = static_cast<std::ptrdiff_t>(e.row);
            switch (e.kind) {
                case RowEdit::Kind::Set:
                    ASSERT_LT(e.row, texts.size());
                    texts[e.row] = e.text;
                    origin[e.row] = -1;
                    break;
                case RowEdit::Kind::Insert:
                    // An insert may name the position just past the end, which appends; Set and
                    // Remove need an existing row.
                    ASSERT_LE(e.row, texts.size());
                    texts.insert(texts.begin() + at, e.text);
                    origin.insert(origin.begin() + at, -1);
                    break;
                case RowEdit::Kind::Remove:
                    ASSERT_LT(e.row, texts.size());
                    texts.erase(texts.begin() + at);
                    origin.erase(origin.begin() + at);
                    break;
            }
        }
    }
};

}  // namespace

TEST(RowEdits, OnlyTheRowsThatDifferChange) {
    struct Case {
        std::string name;
        TextRows before, after;
        std::size_t edits;  // how many edits at most
        // Zero is a real row, hence -1 for none.
        int kept_old_row;   // an unchanged row that must keep its object (-1: none)
    } cases[] = {
        {"same rows", {"Ana", "Bia", "Grupo"}, {"Ana", "Bia", "Grupo"}, 0, 0},
        {"a chat moves to the top", {"Ana", "Bia", "Grupo"}, {"Bia 1 new", "Ana", "Grupo"}, 2, 0},
        {"a row below the cursor moves up", {"Ana", "Bia", "Grupo", "Caio"}, {"Caio 1 new", "Ana", "Bia", "Grupo"}, 2, 2},
        {"one row rewritten", {"Ana", "Bia", "Grupo"}, {"Ana", "Bia typing", "Grupo"}, 1, 2},
        {"rows appended", {"a", "b"}, {"a", "b", "c", "d"}, 2, 1},
        {"rows prepended", {"c", "d"}, {"a", "b", "c", "d"}, 2, 0},
        {"rows removed", {"a", "b", "c", "d"}, {"a", "d"}, 2, 3},
        {"from empty", {}, {"a", "b"}, 2, -1},
        {"to empty", {"a", "b"}, {}, 2, -1},
        {"all different", {"a", "b", "c"}, {"x", "y"}, 3, -1},
        {"duplicate texts", {"a", "a", "b"}, {"a", "b", "a"}, 2, -1},
    };
    // For "duplicate texts", a a b becomes a b a with two edits, such as removing one a and
    // appending another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto edits = row_edits(c.before, c.after);
        EXPECT_LE(edits.size(), c.edits);
        Tracked list(c.before);
        list.apply(edits);
        EXPECT_EQ(list.texts, c.after);
        if (c.kept_old_row >= 0) {
            EXPECT_NE(std::find(list.origin.begin(), list.origin.end(), c.kept_old_row), list.origin.end())
                << "the unchanged row " << c.kept_old_row << " was replaced";
        }
    }
}

TEST(RowEdits, RandomListsComeOutRight) {
    // The fixed seed repeats the same lists on every run. Lists of 0 to 11 rows over five letters
    // bring many duplicates and some empty lists.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        auto random_rows = [&] {
            TextRows rows(rng() % 12);
            for (auto& r : rows) r = std::string(1, static_cast<char>('a' + rng() % 5));
            return rows;
        };
        const TextRows before = random_rows(), after = random_rows();
        Tracked list(before);
        list.apply(row_edits(before, after));
        ASSERT_EQ(list.texts, after) << "round " << round;
    }
}
