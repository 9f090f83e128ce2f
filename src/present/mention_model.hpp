// Mentions in a group, as data: the "@" query before the cursor, the suggestions for it, the
// identifiers a message mentions and the chat a mention opens.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/store_types.hpp"

namespace lumorel {

// (name, identifier)
using MentionEntry = std::pair<std::string, std::string>;

// The identifier of the everyone entry.
inline constexpr const char* kMentionAllJid = "@all";

struct MentionQuery {
    std::size_t at = 0;  // position of the "@" (in characters)
    std::u32string query;  // the text between it and the cursor
};

// The "@" query that ends at the cursor: walking back from the character before the cursor
// (or the text's last one, whichever is earlier), an "@" gives its position and the text after
// it; a space, tab, line break or the start of the text give nothing.
std::optional<MentionQuery> mention_query(const std::u32string& text, std::size_t cursor);

// The suggestions for `query` among the participants (sorted by name): those whose lower-cased
// name or normalised identifier holds the lower-cased query; with a query, names beginning with
// it first, then by lower-cased name (equal ones keep their order). The everyone entry comes
// first when the query is empty or occurs in `all_keyword`, "all" or "todos".
std::vector<MentionEntry> mention_suggestions(const std::vector<MentionEntry>& participants,
                                              const std::string& query, const std::string& all_keyword);

// `utf8` in lower case, as the suggestions compare names (Latin, Greek and Cyrillic letters).
std::u32string lower_case(const std::string& utf8);

// Participants sorted by lower-cased name (equal names keep their order).
void sort_participants(std::vector<MentionEntry>& participants);

// The identifiers a message mentions, each once, in the order met: the record's
// contextInfo.mentionedJid, else its message's, else its extended text's.
std::vector<std::string> mentioned_jids(const Json& record);

}  // namespace lumorel
