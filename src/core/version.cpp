/*
 * Reads version texts into Pep440Version and orders them. parse_version trims and lower-cases the
 * text, then Parser takes it through a chain of steps, pre, post, dev and local, each calling the
 * next with a position; false from a later step makes the earlier one try another reading. Fields
 * are written while a reading is still being tried, so each step overwrites or clears what a
 * failed try left. compare_versions goes through the fields in order of weight, and the first
 * difference decides.
 */
#include "core/version.hpp"

#include <algorithm>
#include <array>

namespace lumorel {

namespace pep440 {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z'); }
bool is_sep(char c) { return c == '-' || c == '_' || c == '.'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Gives equal numbers equal text: "007" becomes "7", while "000" and an empty text become "0".
std::string normalise_number(std::string_view digits) {
    size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return "0";
    return std::string(digits.substr(first));
}

// Needs normalised digits: without leading zeros the longer text is the larger number, so "10"
// beats "9" by length alone, and equal lengths compare as text.
int compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool is_number(const std::string& s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return !s.empty();
}

struct Word {
    std::string_view spelling;
    std::string_view label;
};

// In the order the standard pattern tries them.
constexpr std::array<Word, 8> kPreWords{{{"a", "a"},
                                         {"b", "b"},
                                         {"c", "rc"},
                                         {"rc", "rc"},
                                         {"alpha", "a"},
                                         {"beta", "b"},
                                         {"pre", "rc"},
                                         {"preview", "rc"}}};
constexpr std::array<std::string_view, 3> kPostWords{"post", "rev", "r"};

// Backtracking matcher for the standard version pattern, on lower-cased text.
class Parser {
public:
    // Only a view is kept, so the text must outlive the parser.
    explicit Parser(std::string_view s) : s_(s) {}

    std::optional<Pep440Version> run() {
        size_t p = 0;
        if (p < s_.size() && s_[p] == 'v') ++p;
        size_t d = digits_end(p);
        // Digits are an epoch only if "!" follows; otherwise `p` stays put and the same digits are
        // read again as the first release part. "1!2.0" gives epoch 1 and release 2, 0.
        if (d > p && d < s_.size() && s_[d] == '!') {
            v_.epoch = normalise_number(s_.substr(p, d - p));
            p = d + 1;
        }
        d = digits_end(p);
        if (d == p) return std::nullopt;
        v_.release.push_back(normalise_number(s_.substr(p, d - p)));
        p = d;
        // The dot is taken only with a digit behind it, so in "1.0.dev1" the rest ".dev1" is left
        // for the later steps.
        while (p + 1 < s_.size() && s_[p] == '.' && is_digit(s_[p + 1])) {
            d = digits_end(p + 1);
            v_.release.push_back(normalise_number(s_.substr(p + 1, d - p - 1)));
            p = d;
        }
        if (!pre(p)) return std::nullopt;
        // Moves the result out, so a Parser serves for one run.
        return std::move(v_);
    }

private:
    size_t digits_end(size_t p) const {
        while (p < s_.size() && is_digit(s_[p])) ++p;
        return p;
    }
    bool sep_at(size_t p) const { return p < s_.size() && is_sep(s_[p]); }
    bool word_at(size_t p, std::string_view w) const { return s_.substr(p).starts_with(w); }

    // After a label: "[-_.]?[0-9]*", greedy first; `next` continues from the end.
    template <typename Set, typename Next>
    bool number_after(size_t p, Set&& set, Next&& next) {
        // Tries the separator with digits, then the separator alone, then digits without a
        // separator, then nothing, where the number is "0". Taking the separator with its digits
        // first makes "1.0a-1" pre-release 1, not a pre-release 0 with post release 1.
        if (sep_at(p)) {
            size_t d = digits_end(p + 1);
            if (d > p + 1) {
                set(normalise_number(s_.substr(p + 1, d - p - 1)));
                if (next(d)) return true;
            }
            set(std::string("0"));
            if (next(p + 1)) return true;
        }
        size_t d = digits_end(p);
        if (d > p) {
            set(normalise_number(s_.substr(p, d - p)));
            if (next(d)) return true;
        }
        set(std::string("0"));
        return next(p);
    }

    bool pre(size_t p) {
        size_t q = sep_at(p) ? p + 1 : p;
        // A short spelling may match the start of a longer one. For "1.0alpha1", "a" is tried
        // first, the rest "lpha1" fails in local(), and the loop goes on until "alpha" gives label
        // "a" and number "1".
        for (const auto& w : kPreWords) {
            if (!word_at(q, w.spelling)) continue;
            auto set = [&](std::string n) { v_.pre = Pep440Version::Pre{std::string(w.label), std::move(n)}; };
            if (number_after(q + w.spelling.size(), set, [&](size_t e) { return post(e); })) return true;
        }
        // Failed tries may have left a value here. The next step starts from `p`, not `q`, so that
        // it sees the separator again.
        v_.pre.reset();
        return post(p);
    }

    bool post(size_t p) {
        // The implicit form takes a hyphen only: "1.0-3" is post release 3, while "1.0_3" matches
        // nothing.
        if (p < s_.size() && s_[p] == '-') {
            size_t d = digits_end(p + 1);
            if (d > p + 1) {
                v_.post = normalise_number(s_.substr(p + 1, d - p - 1));
                if (dev(d)) return true;
            }
        }
        size_t q = sep_at(p) ? p + 1 : p;
        for (auto w : kPostWords) {
            if (!word_at(q, w)) continue;
            auto set = [&](std::string n) { v_.post = std::move(n); };
            if (number_after(q + w.size(), set, [&](size_t e) { return dev(e); })) return true;
        }
        v_.post.reset();
        return dev(p);
    }

    bool dev(size_t p) {
        size_t q = sep_at(p) ? p + 1 : p;
        if (word_at(q, "dev")) {
            auto set = [&](std::string n) { v_.dev = std::move(n); };
            if (number_after(q + 3, set, [&](size_t e) { return local(e); })) return true;
        }
        v_.dev.reset();
        return local(p);
    }

    bool local(size_t p) {
        // This step can run several times for one text, so parts from a failed try are dropped
        // first.
        v_.local.clear();
        // Success is reported only at the end of the text or after a complete local label; that is
        // what forces the earlier steps to try other readings.
        if (p == s_.size()) return true;
        if (s_[p] != '+') return false;
        ++p;
        for (;;) {
            size_t e = p;
            while (e < s_.size() && is_alnum(s_[e])) ++e;
            // An empty part is refused, as in "1.0+" or "1.0+a..b".
            if (e == p) return false;
            std::string part(s_.substr(p, e - p));
            v_.local.push_back(is_number(part) ? normalise_number(part) : std::move(part));
            if (e == s_.size()) return true;
            if (!is_sep(s_[e])) return false;
            p = e + 1;
        }
    }

    std::string_view s_;
    Pep440Version v_;
};

// -1, 0, 1 for the optional parts: each side is "minus infinity", a value, or "plus infinity".
enum class Bound { Low, Value, High };

// The order of Bound's values decides when the sides differ in kind. `a` and `b` are read only
// when both are Value, so callers may pass a placeholder for a missing part.
template <typename T, typename Cmp>
int compare_bounded(Bound ba, const T& a, Bound bb, const T& b, Cmp cmp) {
    if (ba != bb) return ba < bb ? -1 : 1;
    if (ba != Bound::Value) return 0;
    return cmp(a, b);
}

int compare_release(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Trailing zeros do not count: 1.0 == 1.0.0.
    auto significant = [](const std::vector<std::string>& r) {
        size_t n = r.size();
        while (n > 0 && r[n - 1] == "0") --n;
        return n;
    };
    size_t na = significant(a), nb = significant(b);
    for (size_t i = 0; i < std::min(na, nb); ++i)
        if (int c = compare_numbers(a[i], b[i])) return c;
    // The shared parts are equal here and the longer side ends in a non-zero part, so it is
    // larger: 1.0.1 is above 1.0.
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

int compare_local(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        bool na = is_number(a[i]), nb = is_number(b[i]);
        // Numeric parts sort after alphanumeric ones.
        if (na != nb) return na ? 1 : -1;
        int c = na ? compare_numbers(a[i], b[i]) : a[i].compare(b[i]);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    // With equal leading parts the longer label wins: "+a" sorts before "+a.1".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

std::optional<Pep440Version> parse_version(std::string_view text) {
    size_t first = 0, last = text.size();
    while (first < last && is_blank(text[first])) ++first;
    while (last > first && is_blank(text[last - 1])) --last;
    std::string lower(text.substr(first, last - first));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The result owns its strings, so it may outlive `lower`, which the parser only views.
    return Parser(lower).run();
}

int compare_versions(const Pep440Version& a, const Pep440Version& b) {
    // The epoch outweighs everything else: 1!1.0 is above 2.0.
    if (int c = compare_numbers(a.epoch, b.epoch)) return c;
    if (int c = compare_release(a.release, b.release)) return c;

    // A bare dev release sorts before every pre-release of the same release.
    auto pre_bound = [](const Pep440Version& v) {
        if (v.pre) return Bound::Value;
        // High puts a final release above its pre-releases, so 1.0a1 is below 1.0. A post release
        // also gets High, even with a dev part: 1.0.post1.dev2 is above 1.0a1.
        return (!v.post && v.dev) ? Bound::Low : Bound::High;
    };
    static const Pep440Version::Pre kNoPre;
    if (int c = compare_bounded(pre_bound(a), a.pre ? *a.pre : kNoPre, pre_bound(b), b.pre ? *b.pre : kNoPre,
                                [](const auto& x, const auto& y) {
                                    // The labels "a", "b" and "rc" happen to sort alphabetically
                                    // in release order.
                                    int l = x.label.compare(y.label);
                                    if (l != 0) return l < 0 ? -1 : 1;
                                    return compare_numbers(x.number, y.number);
                                }))
        return c;

    static const std::string kNone;
    // A missing post part is lowest, so 1.0 is below even 1.0.post0.
    if (int c = compare_bounded(a.post ? Bound::Value : Bound::Low, a.post ? *a.post : kNone,
                                b.post ? Bound::Value : Bound::Low, b.post ? *b.post : kNone, compare_numbers))
        return c;
    // A missing dev part is highest, so 1.0a1.dev1 is below 1.0a1.
    if (int c = compare_bounded(a.dev ? Bound::Value : Bound::High, a.dev ? *a.dev : kNone,
                                b.dev ? Bound::Value : Bound::High, b.dev ? *b.dev : kNone, compare_numbers))
        return c;
    return compare_bounded(a.local.empty() ? Bound::Low : Bound::Value, a.local,
                           b.local.empty() ? Bound::Low : Bound::Value, b.local, compare_local);
}

}  // namespace pep440

bool version_is_below(std::string_view installed, std::string_view minimum) {
    if (installed.empty() || minimum.empty()) return false;
    auto a = pep440::parse_version(installed);
    auto b = pep440::parse_version(minimum);
    if (!a || !b) return false;
    return pep440::compare_versions(*a, *b) < 0;
}

}  // namespace lumorel
