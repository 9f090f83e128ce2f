// PEP 440 version numbers: parsing and ordering.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumorel {

namespace pep440 {

// Numbers are kept as decimal digit strings without leading zeros ("0" for zero),
// so arbitrarily long numbers compare correctly.
struct Pep440Version {
    struct Pre {
        std::string label;  // "a", "b" or "rc"
        std::string number;
    };
    std::string epoch = "0";
    std::vector<std::string> release;  // as written, trailing zeros included
    std::optional<Pre> pre;
    std::optional<std::string> post;
    std::optional<std::string> dev;
    std::vector<std::string> local;  // lower case; numeric parts without leading zeros
};

// Accepts every spelling PEP 440 normalises: surrounding blanks, a leading "v",
// any letter case, "-", "_" or "." separators (or none), alpha/beta/c/pre/preview,
// rev/r and an implicit post release "-N", implicit numbers, local labels.
std::optional<Pep440Version> parse_version(std::string_view text);

// Negative, zero or positive as `a` sorts before, equal to or after `b`.
int compare_versions(const Pep440Version& a, const Pep440Version& b);

inline bool operator==(const Pep440Version& a, const Pep440Version& b) { return compare_versions(a, b) == 0; }
inline std::strong_ordering operator<=>(const Pep440Version& a, const Pep440Version& b) {
    return compare_versions(a, b) <=> 0;
}

}  // namespace pep440

// True when both texts are PEP 440 versions and `installed` is lower than `minimum`;
// false when either is empty or cannot be read.
bool version_is_below(std::string_view installed, std::string_view minimum);

}  // namespace lumorel
