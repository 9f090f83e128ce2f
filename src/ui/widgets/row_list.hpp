// A list of one-line rows on a native GTK list (wxListBox), which screen readers read
// through the accessibility bus. Reports cursor moves and activation.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wx/listbox.h>

#include "present/row_edits.hpp"
#include "present/row_list_view.hpp"

namespace lumorel::ui {

class RowList : public wxListBox, public RowListView {
public:
    // multiple: several rows selectable (extended selection); else single selection.
    // accessible_name: what the screen reader calls the list (its column title).
    RowList(wxWindow* parent, bool multiple, const std::string& accessible_name, wxWindowID id = wxID_ANY);
    ~RowList() override;

    void set_accessible_name(const std::string& name);

    // A multiple list whose rows are chosen one at a time: the cursor moves alone, Space chooses
    // the cursor row or leaves it (its selected state, which screen readers read), and no other
    // key or click changes the selection.
    void choose_with_space();
    // Space chose (true) or left (false) `row`.
    std::function<void(int row, bool chosen)> on_row_chosen;

    // The keyboard cursor reached a row (arrow keys, mouse, or set_focused_row).
    std::function<void(int row)> on_row_focused;
    // Enter or double click on a row.
    std::function<void(int row)> on_row_activated;

    // RowListView
    void freeze() override;
    void thaw() override;
    std::size_t count() const override;
    // Rows that stay the same keep their place; only the differing ones change.
    void set_items(const std::vector<std::string>& rows) override;
    // The same, when the caller knows the edits from the rows shown to `rows`.
    void edit_rows(const std::vector<RowEdit>& edits, const std::vector<std::string>& rows);
    void append(const std::string& text) override;
    void insert(std::size_t row, const std::string& text) override;
    void insert_rows(std::size_t row, const std::vector<std::string>& texts) override;
    void remove(std::size_t row) override;
    void set_item(std::size_t row, const std::string& text) override;
    std::string item(std::size_t row) const override;
    int focused_row() const override;
    void set_focused_row(int row) override;
    bool is_selected(int row) const override;
    void select_row(int row) override;
    std::vector<int> selected_rows() const override;
    void ensure_visible(int row) override;
    bool has_keyboard_focus() const override;
    void set_keyboard_focus() override;

    // From the native view's "cursor-changed" signal.
    void gtk_cursor_changed();
    // From the native view's "focus-in-event", before its accessible object hears of it.
    void gtk_focus_in();
    // From the native selection's filter: whether a row may be selected or unselected now.
    bool gtk_may_select() const { return !choosing_ || selecting_; }

protected:
    // wxListBox's own selection calls are the program's, never the user's.
    void DoSetSelection(int n, bool select) override;

private:
    bool valid(int row) const;
    // Applies the edits, or fills the list anew when they change most of it.
    void place_edits(const std::vector<RowEdit>& edits, const std::vector<std::string>& rows);
    // `rows`: what the edits make of the list.
    void apply_edits(const std::vector<RowEdit>& edits, const std::vector<std::string>& rows);
    // Every row anew, in one go (a first fill, or a list mostly different).
    void replace_all(const std::vector<std::string>& rows);
    static bool enter_pressed();

    // Space chooses the cursor row or leaves it.
    void toggle_row(int row);
    // Moves the native cursor to `row` (with the view's column as its focus column, or none), no
    // event sent; the selection is untouched when `keep`.
    void move_cursor(int row, bool with_column, bool keep);

    bool multiple_;
    bool choosing_ = false;   // only the list itself changes the selection
    bool selecting_ = false;  // the list is changing the selection
    bool quiet_ = false;  // cursor moves while the rows are replaced are not reported
    int told_away_ = -1;  // the row a cursor set just now without the focus told, until the loop runs on
    bool cursor_lost_ = false;  // the cursor's row was removed; GTK's stand-in cursor does not count
    unsigned long cursor_handler_ = 0;
    unsigned long focus_handler_ = 0;
};

}  // namespace lumorel::ui
