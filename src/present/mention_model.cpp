/*
 * Finds the "@" query being typed, ranks the participants that match it and collects the
 * identifiers a message mentions. Names and queries arrive as UTF-8 and are decoded to code points
 * and lower-cased before any comparison, so matching and sorting work on whole characters. The
 * query finder works directly on code points and leaves their case alone; the suggestions
 * lower-case the query themselves.
 */
#include "present/mention_model.hpp"

#include <algorithm>

#include "store/jid.hpp"

namespace lumorel {

namespace {

// Decodes without ever failing: a byte that starts no complete sequence becomes U+FFFD and
// decoding resumes at the next byte. For C3 A9 the lead byte gives 3 and one extra byte, and (3 <<
// 6) | 0x29 is 0xE9.
std::u32string from_utf8(const std::string& s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        // The last byte of the sequence must lie inside the string, otherwise the loop below would
        // read past its end.
        bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < s.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            out.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// Lower case of the letters of the Latin, Greek and Cyrillic alphabets; others stay.
char32_t lower(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 32;
    // In these blocks the small letter lies 32 above the capital: 0xC9 becomes 0xE9. 0xD7 is the
    // multiplication sign and 0x3A2 is unassigned, so both are left out.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F))
        return c + 32;
    // These Cyrillic capitals lie 80 below their small letters: 0x401 becomes 0x451.
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    // Latin Extended-A: upper and lower case side by side.
    if (c == 0x178) return 0xFF;
    // Capitals are even in some stretches and odd in others: 0x106 becomes 0x107, while 0x141
    // becomes 0x142.
    const bool pair_even = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    const bool pair_odd = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if ((pair_even && c % 2 == 0) || (pair_odd && c % 2 == 1)) return c + 1;
    return c;
}

std::u32string lower(const std::u32string& s) {
    std::u32string out = s;
    for (char32_t& c : out) c = lower(c);
    return out;
}

bool starts_with(const std::u32string& s, const std::u32string& prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

}  // namespace

// For "hi @ana" with the cursor at 7, the walk starts at index 6 and meets the "@" at 3, giving
// position 3 and the query "ana". What stands before the "@" is not looked at, and an "@" right
// before the cursor gives an empty query.
std::optional<MentionQuery> mention_query(const std::u32string& text, std::size_t cursor) {
    if (text.empty() || cursor == 0) return std::nullopt;
    const std::size_t end = std::min(cursor, text.size());
    for (std::size_t i = end; i-- > 0;) {
        const char32_t c = text[i];
        if (c == U'@') return MentionQuery{i, text.substr(i + 1, end - i - 1)};
        if (c == U' ' || c == U'\n' || c == U'\r' || c == U'\t') return std::nullopt;
    }
    return std::nullopt;
}

std::u32string lower_case(const std::string& utf8) { return lower(from_utf8(utf8)); }

void sort_participants(std::vector<MentionEntry>& participants) {
    std::stable_sort(participants.begin(), participants.end(), [](const MentionEntry& a, const MentionEntry& b) {
        return lower(from_utf8(a.first)) < lower(from_utf8(b.first));
    });
}

std::vector<MentionEntry> mention_suggestions(const std::vector<MentionEntry>& participants,
                                              const std::string& query, const std::string& all_keyword) {
    const std::u32string q = lower(from_utf8(query));
    // Keeps the lower-cased name beside its entry, so the sort need not decode it again for each
    // comparison.
    struct Kept {
        MentionEntry entry;
        std::u32string name;
    };
    std::vector<Kept> kept;
    for (const MentionEntry& p : participants) {
        std::u32string name = lower(from_utf8(p.first));
        if (q.empty() || name.find(q) != std::u32string::npos ||
            from_utf8(jid::normalize(p.second)).find(q) != std::u32string::npos)
            kept.push_back({p, std::move(name)});
    }
    if (!q.empty())
        std::stable_sort(kept.begin(), kept.end(), [&q](const Kept& a, const Kept& b) {
            // For the query "an", Juan, Andre and Ana come out as Ana, Andre, Juan: the two that
            // begin with it lead, each group in name order.
            const bool pa = starts_with(a.name, q), pb = starts_with(b.name, q);
            if (pa != pb) return pa;
            return a.name < b.name;
        });
    std::vector<MentionEntry> out;
    const bool everyone = q.empty() || lower(from_utf8(all_keyword)).find(q) != std::u32string::npos ||
                          std::u32string(U"all").find(q) != std::u32string::npos ||
                          std::u32string(U"todos").find(q) != std::u32string::npos;
    // The literal is split because a hex escape takes every hex digit that follows; joined, the
    // "a" of "all" would become part of the escape.
    if (everyone) out.emplace_back("\x01" "all", kMentionAllJid);
    for (Kept& k : kept) out.push_back(std::move(k.entry));
    return out;
}

std::vector<std::string> mentioned_jids(const Json& record) {
    auto list_of = [](const Json& context) -> const Json& { return json_field(context, "mentionedJid"); };
    const Json& message = json_field(record, "message");
    // Ordered by preference. A level that is no array, or holds no usable identifier, passes the
    // search on to the next; the lists are not merged.
    const Json* levels[] = {&list_of(json_field(record, "contextInfo")),
                            &list_of(json_field(message, "contextInfo")),
                            &list_of(json_field(json_field(message, "extendedTextMessage"), "contextInfo"))};
    std::vector<std::string> out;
    for (const Json* level : levels) {
        if (!level->is_array() || level->empty()) continue;
        for (const Json& j : *level) {
            const std::string id = json_str(j);
            if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
        }
        if (!out.empty()) break;
    }
    return out;
}

}  // namespace lumorel
