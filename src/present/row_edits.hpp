// The smallest set of row changes that turns one list of row texts into another, so that a
// list control keeps the rows (and the cursor row) that did not change. Widget-free.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lumorel {

struct RowEdit {
    enum class Kind { Set, Insert, Remove };
    Kind kind;
    std::size_t row;   // position at the moment the edit is applied
    std::string text;  // Set and Insert
    bool operator==(const RowEdit&) const = default;
};

// Edits, to be applied in order, that make `before` equal to `after`. Rows of a longest
// common run of texts stay where they are; a changed row between kept rows is rewritten in
// place. Very large differences come back as rewrites, inserts and removes at the end.
std::vector<RowEdit> row_edits(const std::vector<std::string>& before, const std::vector<std::string>& after);

}  // namespace lumorel
