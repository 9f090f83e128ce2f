// The search in the open chat: the rows whose text holds a query, and the stepping through
// them with wrap-around. The texts are given by the caller; UI thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumorel {

// A row's text; none for a row that is never a result (the unread separator).
using SearchRowText = std::optional<std::string>;

class MessageSearch {
public:
    // A new query: the results are the rows whose lower-cased text holds the lower-cased
    // query (not trimmed); none for an empty or blank query. No result is current.
    void set_query(std::string_view query, const std::vector<SearchRowText>& rows);
    // The rows changed under the same query: the results are taken again. The current result
    // stays current when its row (now at `current_row`, -1 when it is gone) still matches;
    // otherwise none is current.
    void recompute(const std::vector<SearchRowText>& rows, int current_row);
    // Steps to the next or previous result, wrapping at the ends (from none current: the first,
    // or the last); the row of the new current result, none when there are no results.
    std::optional<int> next();
    std::optional<int> previous();
    void clear();

    const std::vector<int>& results() const { return results_; }
    // The current result's place in the results, -1 for none.
    int index() const { return index_; }
    // The current result's row, -1 for none.
    int current_row() const { return index_ < 0 ? -1 : results_[static_cast<std::size_t>(index_)]; }
    bool has_query() const { return !query_.empty(); }

private:
    void find(const std::vector<SearchRowText>& rows);

    std::string query_;  // lower-cased; empty for none
    std::vector<int> results_;
    int index_ = -1;
};

// `template_text` with "{current}" and "{total}" filled.
std::string search_position_text(std::string template_text, int current, std::size_t total);
// The position text with "{message}" filled by the result's row text, cut for listening.
std::string search_result_text(std::string template_text, int current, std::size_t total, std::string_view row_text);

}  // namespace lumorel
