/*
 * Matches row texts against a query held in lower case and keeps a cursor into the ascending list
 * of matching rows. Both set_query and recompute refill that list through find, which leaves the
 * cursor alone, so they reset it themselves before an old place can be used with new results. The
 * free functions put a position and a row's text into a template.
 */
#include "present/message_search.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "platform/text_case.hpp"

namespace lumorel {

namespace {

bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Only the first occurrence is replaced; a template that lacks the name stays unchanged.
void fill(std::string& text, std::string_view name, const std::string& value) {
    if (const auto at = text.find(name); at != std::string::npos) text.replace(at, name.size(), value);
}

}  // namespace

void MessageSearch::find(const std::vector<SearchRowText>& rows) {
    results_.clear();
    if (query_.empty()) return;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i] && platform::lower_case(*rows[i]).find(query_) != std::string::npos)
            results_.push_back(static_cast<int>(i));
}

void MessageSearch::set_query(std::string_view query, const std::vector<SearchRowText>& rows) {
    query_ = blank(query) ? std::string() : platform::lower_case(query);
    index_ = -1;
    find(rows);
}

void MessageSearch::recompute(const std::vector<SearchRowText>& rows, int current_row) {
    const bool had_current = index_ >= 0;
    find(rows);
    index_ = -1;
    if (!had_current || current_row < 0) return;
    const auto at = std::find(results_.begin(), results_.end(), current_row);
    if (at != results_.end()) index_ = static_cast<int>(at - results_.begin());
}

std::optional<int> MessageSearch::next() {
    if (results_.empty()) return std::nullopt;
    const int n = static_cast<int>(results_.size());
    index_ = (index_ + 1) % n;
    return current_row();
}

std::optional<int> MessageSearch::previous() {
    if (results_.empty()) return std::nullopt;
    const int n = static_cast<int>(results_.size());
    // No current result needs its own case: with n = 3, (-1 - 1 + 3) % 3 would give 1 instead of
    // the last place, 2.
    index_ = index_ < 0 ? n - 1 : (index_ - 1 + n) % n;
    return current_row();
}

void MessageSearch::clear() {
    query_.clear();
    results_.clear();
    index_ = -1;
}

std::string search_position_text(std::string template_text, int current, std::size_t total) {
    fill(template_text, "{current}", std::to_string(current));
    fill(template_text, "{total}", std::to_string(total));
    return template_text;
}

std::string search_result_text(std::string template_text, int current, std::size_t total, std::string_view row_text) {
    std::string text = search_position_text(std::move(template_text), current, total);
    // Filled last, so a row text that itself holds "{current}" or "{total}" is shown as written.
    fill(text, "{message}", cut_to_listen(one_line(row_text)));
    return text;
}

}  // namespace lumorel
