/*
 * Checks parsing and ordering of version strings by the PEP 440 rules, and the test for an
 * installed version below a minimum built on them. Most checks go through one helper that parses
 * two strings and compares them, so a parsing failure is reported apart from a wrong order. Tables
 * of cases hold the spellings that must count as equal, those that must be refused, and the
 * ordering between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/version.hpp"

using namespace lumorel;
using pep440::compare_versions;
using pep440::parse_version;

namespace {

// Returns -1, 0 or 1 from the comparison. When a string does not parse it returns 99, which no
// case expects, so the caller's check fails too and no empty value is dereferenced.
int cmp(const std::string& a, const std::string& b) {
    auto va = parse_version(a);
    auto vb = parse_version(b);
    if (!va || !vb) ADD_FAILURE() << "not parsed: " << (va ? b : a);
    return va && vb ? compare_versions(*va, *vb) : 99;
}

TEST(Pep440, StandardOrdering) {
    // Strictly rising, so the position in the list is the expected rank. A dev build comes before
    // the release it leads to, and a local label comes after the plain version but before its post
    // releases.
    const std::vector<std::string> ordered = {
        "1.0.dev456", "1.0a1",           "1.0a2.dev456",  "1.0a12.dev456", "1.0a12",
        "1.0b1.dev456", "1.0b2",         "1.0b2.post345.dev456", "1.0b2.post345", "1.0rc1.dev456",
        "1.0rc1",     "1.0",             "1.0+abc.5",     "1.0+abc.7",     "1.0+5",
        "1.0.post456.dev34", "1.0.post456", "1.0.15",     "1.1.dev1",
    };
    // Compares each of the 19 entries with all 19, which covers both directions of every pair and
    // each version against itself.
    for (size_t i = 0; i < ordered.size(); ++i) {
        for (size_t j = 0; j < ordered.size(); ++j) {
            int expected = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(cmp(ordered[i], ordered[j]), expected) << ordered[i] << " vs " << ordered[j];
        }
    }
}

TEST(Pep440, Comparisons) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"2.10.0", "2.9.9", 1},
        {"v2.10.1", "2.10.1", 0},
        {"V2.10.1", "2.10.0", 1},
        {"1.0", "1.0.0", 0},
        {"1", "1.0.0.0", 0},
        {"1.0.1", "1.0", 1},
        {"1!1.0", "2.0", 1},
        {"0!2.0", "2.0", 0},
        {"2.3.7", "2.4.0-rc2", -1},
        {"2.4.0-rc2", "2.4.0rc2", 0},
        // alternate spellings and separators
        {"1.0alpha1", "1.0a1", 0},
        {"1.0-beta.2", "1.0b2", 0},
        {"1.0c1", "1.0rc1", 0},
        {"1.0pre1", "1.0rc1", 0},
        {"1.0preview1", "1.0rc1", 0},
        {"1.0a", "1.0a0", 0},
        {"1.0-1", "1.0.post1", 0},
        {"1.0rev2", "1.0.post2", 0},
        {"1.0r", "1.0.post0", 0},
        {"1.0_post_3", "1.0.post3", 0},
        {"1.0-dev", "1.0.dev0", 0},
        {"1.0apost1", "1.0a0.post1", 0},
        {"1.0RC1", "1.0rc1", 0},
        {"  1.0\n", "1.0", 0},
        {"01.002", "1.2", 0},
        {"1.0.dev0", "1.0a0", -1},
        {"1.0.post0.dev0", "1.0", 1},
        // local labels
        {"1.0+ABC", "1.0+abc", 0},
        {"1.0+abc-5", "1.0+abc.5", 0},
        {"1.0+abc", "1.0+abc.0", -1},
        {"1.0+007", "1.0+7", 0},
        {"1.0+10", "1.0+9", 1},
        {"1.0+a", "1.0+1", -1},
        // numbers beyond 64 bits
        {"1.99999999999999999999999", "1.99999999999999999999998", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(cmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(Pep440, ParsedParts) {
    auto v = parse_version("v3!1.02.0RC-4.post_5.dev6+Ubuntu-1.08");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->epoch, "3");
    // Parts are kept as text with leading zeros removed, so `02` becomes `2` while a lone `0`
    // stays. Text also leaves room for numbers beyond 64 bits.
    EXPECT_EQ(v->release, (std::vector<std::string>{"1", "2", "0"}));
    ASSERT_TRUE(v->pre);
    EXPECT_EQ(v->pre->label, "rc");
    EXPECT_EQ(v->pre->number, "4");
    EXPECT_EQ(v->post, "5");
    EXPECT_EQ(v->dev, "6");
    // The local label is lowercased and split at either separator, and `08` loses its zero like a
    // release part.
    EXPECT_EQ(v->local, (std::vector<std::string>{"ubuntu", "1", "8"}));
}

TEST(Pep440, Invalid) {
    for (const char* text : {"", " ", "v", "abc", "1.", ".1", "1..0", "1.0+", "1.0+abc.", "1.0-", "1.0a1a1",
                             "1.0.post1.post2", "1.0dev1dev2", "1.0 beta", "1.0_", "1.0+a+b", "latest",
                             "1.0.0-SNAPSHOT", "1!", "vv1.0", "1.0.x", "=1.0"})
        EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
    // Trailing separators after a label are allowed by the standard pattern.
    EXPECT_TRUE(parse_version("1.0a-"));
    EXPECT_TRUE(parse_version("1.0.post."));
}

TEST(VersionIsBelow, EmptyOrUnreadableNeverBlocks) {
    struct Case {
        const char* installed;
        const char* minimum;
        bool below;
    };
    // A release candidate as the minimum is met by the final release. When either side is empty or
    // cannot be parsed the answer is false, so a bad string never marks an installation as too
    // old.
    const Case cases[] = {
        {"2.3.7", "2.4.0-rc2", true},
        {"2.4.0", "2.4.0-rc2", false},
        {"2.4.0", "2.4.0", false},
        {"2.9.9", "2.10.0", true},
        {"2.10.0", "2.9.9", false},
        {"1.0.0", "v1.0.1", true},
        {"", "2.0.0", false},
        {"1.0.0", "", false},
        {"not a version", "2.0.0", false},
        {"1.0.0", "latest", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(version_is_below(c.installed, c.minimum), c.below) << c.installed << " < " << c.minimum;
}

}  // namespace
