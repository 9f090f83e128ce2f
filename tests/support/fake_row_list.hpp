// A list control that keeps its rows, cursor and selection in memory.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "present/row_list_view.hpp"

namespace lumorel::test {

// Stands in for a list control with a plain vector, so a test can run row updates and then read
// the outcome from public members. Cursor and selection are kept as row numbers, not tied to the
// texts, so an insertion or removal changes the rows first and then renumbers both through
// shift(), while set_items() drops them. Nothing here resets the text counters, so they add up
// over several updates.
class FakeRowList : public RowListView {
public:
    std::vector<std::string> rows;
    // -1 stands for no row.
    int focused = -1;
    std::set<int> selected;
    int last_visible = -1;
    // Depth of nested freezes; back at 0 when each freeze() has had its thaw().
    int freezes = 0;
    bool keyboard_focus = false;
    // Row texts handed to the list and read back from it.
    std::size_t rows_written = 0;
    mutable std::size_t rows_read = 0;

    void freeze() override { ++freezes; }
    void thaw() override { --freezes; }
    std::size_t count() const override { return rows.size(); }
    void set_items(const std::vector<std::string>& r) override {
        rows = r;
        rows_written += r.size();
        focused = -1;
        selected.clear();
    }
    void append(const std::string& text) override {
        rows.push_back(text);
        ++rows_written;
    }
    void insert(std::size_t row, const std::string& text) override {
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(row), text);
        ++rows_written;
        shift(static_cast<int>(row), 1);
    }
    void insert_rows(std::size_t row, const std::vector<std::string>& texts) override {
        rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(row), texts.begin(), texts.end());
        rows_written += texts.size();
        shift(static_cast<int>(row), static_cast<int>(texts.size()));
    }
    void remove(std::size_t row) override {
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(row));
        const int r = static_cast<int>(row);
        // Dropped before the shift, which starts one row further on: a selected row 2 left in
        // place would pass its selection to the row that follows it.
        selected.erase(r);
        if (focused == r) focused = -1;
        shift(r + 1, -1);
    }
    void set_item(std::size_t row, const std::string& text) override {
        rows.at(row) = text;
        ++rows_written;
    }
    std::string item(std::size_t row) const override {
        ++rows_read;
        return rows.at(row);
    }
    int focused_row() const override { return focused; }
    void set_focused_row(int row) override { focused = row; }
    bool is_selected(int row) const override { return selected.count(row) != 0; }
    void select_row(int row) override {
        selected.clear();
        selected.insert(row);
    }
    std::vector<int> selected_rows() const override { return {selected.begin(), selected.end()}; }
    void ensure_visible(int row) override { last_visible = row; }
    bool has_keyboard_focus() const override { return keyboard_focus; }
    void set_keyboard_focus() override { keyboard_focus = true; }

private:
    // Moves cursor and selection numbers from `from` on by `delta`. With the cursor on 2 and rows
    // 1 and 3 selected, one row inserted at 2 gives cursor 3 and selection 1 and 4. A cursor of -1
    // stays, as `from` is at least 0.
    void shift(int from, int delta) {
        if (focused >= from) focused += delta;
        std::set<int> moved;
        for (int s : selected) moved.insert(s >= from ? s + delta : s);
        selected = std::move(moved);
    }
};

}  // namespace lumorel::test
