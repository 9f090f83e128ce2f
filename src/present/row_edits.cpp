#include "present/row_edits.hpp"

#include <algorithm>
#include <cstdint>

namespace lumorel {

namespace {

// Above this many cells the common run is not searched for.
constexpr std::size_t kMaxTableCells = std::size_t{4} << 20;

struct Emitter {
    std::vector<RowEdit>& out;
    std::size_t pos;  // the current row in the list being edited
    const std::vector<std::string>& after;

    // A stretch of removed old rows and inserted new rows [first, first + inserted) between
    // kept rows: as many as possible are rewritten in place.
    void stretch(std::size_t removed, std::size_t first, std::size_t inserted) {
        const std::size_t set = std::min(removed, inserted);
        for (std::size_t k = 0; k < set; ++k) out.push_back({RowEdit::Kind::Set, pos + k, after[first + k]});
        pos += set;
        for (std::size_t k = set; k < removed; ++k) out.push_back({RowEdit::Kind::Remove, pos, {}});
        for (std::size_t k = set; k < inserted; ++k) out.push_back({RowEdit::Kind::Insert, pos++, after[first + k]});
    }
};

}  // namespace

std::vector<RowEdit> row_edits(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    std::vector<RowEdit> out;
    std::size_t head = 0;
    while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
    std::size_t tail = 0;
    while (tail < before.size() - head && tail < after.size() - head &&
           before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
        ++tail;
    const std::size_t n = before.size() - head - tail;
    const std::size_t m = after.size() - head - tail;
    Emitter emit{out, head, after};
    // One row moved (a chat with a new message going to the top): found without the table.
    if (n == m && n > 1) {
        const auto b = before.begin() + static_cast<std::ptrdiff_t>(head);
        const auto a = after.begin() + static_cast<std::ptrdiff_t>(head);
        const auto len = static_cast<std::ptrdiff_t>(n - 1);
        // Moved up: the last row of the stretch came first.
        if (std::equal(b, b + len, a + 1))
            return {{RowEdit::Kind::Insert, head, after[head]}, {RowEdit::Kind::Remove, head + n, {}}};
        // Moved down: the first row of the stretch went last.
        if (std::equal(b + 1, b + 1 + len, a))
            return {{RowEdit::Kind::Remove, head, {}}, {RowEdit::Kind::Insert, head + n - 1, after[head + n - 1]}};
    }
    if (n == 0 || m == 0 || n * m > kMaxTableCells) {
        emit.stretch(n, head, m);
        return out;
    }

    // lcs[i][j]: the longest common run of before[head + i ..] and after[head + j ..].
    std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;)
        for (std::size_t j = m; j-- > 0;)
            at(i, j) = before[head + i] == after[head + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));

    std::size_t i = 0, j = 0, removed = 0, inserted = 0, first = head;
    while (i < n || j < m) {
        if (i < n && j < m && before[head + i] == after[head + j]) {
            emit.stretch(removed, first, inserted);
            removed = inserted = 0;
            ++emit.pos;
            ++i;
            ++j;
            first = head + j;
        } else if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
            ++inserted;
            ++j;
        } else {
            ++removed;
            ++i;
        }
    }
    emit.stretch(removed, first, inserted);
    return out;
}

}  // namespace lumorel
