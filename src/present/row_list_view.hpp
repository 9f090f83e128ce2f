// One list control of one-line rows, as the view logic sees it. Rows are positions;
// the focused row is the keyboard cursor, which may differ from the selection.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lumorel {

class RowListView {
public:
    virtual ~RowListView() = default;
    virtual void freeze() {}
    virtual void thaw() {}
    virtual std::size_t count() const = 0;
    virtual void set_items(const std::vector<std::string>& rows) = 0;  // replaces every row
    virtual void append(const std::string& text) = 0;
    virtual void insert(std::size_t row, const std::string& text) = 0;
    // Rows put before `row` in one go; the rows already there keep their texts, cursor and selection.
    virtual void insert_rows(std::size_t row, const std::vector<std::string>& texts) {
        for (std::size_t i = 0; i < texts.size(); ++i) insert(row + i, texts[i]);
    }
    virtual void remove(std::size_t row) = 0;
    virtual void set_item(std::size_t row, const std::string& text) = 0;
    virtual std::string item(std::size_t row) const = 0;
    virtual int focused_row() const = 0;  // -1: none
    // Moves the cursor without announcing a focus change of its own (the list's
    // item-focused notification still runs).
    virtual void set_focused_row(int row) = 0;
    virtual bool is_selected(int row) const = 0;
    // Selects this row alone.
    virtual void select_row(int row) = 0;
    virtual std::vector<int> selected_rows() const = 0;
    virtual void ensure_visible(int row) = 0;
    virtual bool has_keyboard_focus() const = 0;
    virtual void set_keyboard_focus() = 0;
};

}  // namespace lumorel
