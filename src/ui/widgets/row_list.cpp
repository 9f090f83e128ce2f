#include "ui/widgets/row_list.hpp"

#include <algorithm>

#include <gtk/gtk.h>

#include "platform/accessibility.hpp"

namespace lumorel::ui {

namespace {

wxString to_wx(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

// A selection filter that refuses every change: moves the cursor without touching the selection.
gboolean keep_selection(GtkTreeSelection*, GtkTreeModel*, GtkTreePath*, gboolean, gpointer) { return FALSE; }

// origin[i]: the position before the edits of row i after them, -1 for a new row.
std::vector<int> origins(const std::vector<RowEdit>& edits, std::size_t count) {
    std::vector<int> origin(count);
    for (std::size_t i = 0; i < count; ++i) origin[i] = static_cast<int>(i);
    for (const auto& edit : edits) {
        const auto at = origin.begin() + static_cast<std::ptrdiff_t>(edit.row);
        if (edit.kind == RowEdit::Kind::Insert) origin.insert(at, -1);
        else if (edit.kind == RowEdit::Kind::Remove) origin.erase(at);
    }
    return origin;
}

bool holds(const std::vector<int>& origin, int row) {
    return row >= 0 && std::find(origin.begin(), origin.end(), row) != origin.end();
}

}  // namespace

extern "C" {
static void row_list_cursor_changed(GtkTreeView*, gpointer self) {
    static_cast<RowList*>(self)->gtk_cursor_changed();
}
static gboolean row_list_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<RowList*>(self)->gtk_focus_in();
    return FALSE;
}
static gboolean row_list_may_select(GtkTreeSelection*, GtkTreeModel*, GtkTreePath*, gboolean, gpointer self) {
    return static_cast<const RowList*>(self)->gtk_may_select() ? TRUE : FALSE;
}
}

RowList::RowList(wxWindow* parent, bool multiple, const std::string& accessible_name, wxWindowID id)
    : wxListBox(parent, id, wxDefaultPosition, wxDefaultSize, 0, nullptr, multiple ? wxLB_EXTENDED : wxLB_SINGLE),
      multiple_(multiple) {
    cursor_handler_ = g_signal_connect(m_treeview, "cursor-changed", G_CALLBACK(row_list_cursor_changed), this);
    // Connected before the view's accessible object exists, so this runs before it reads the focus.
    focus_handler_ = g_signal_connect(m_treeview, "focus-in-event", G_CALLBACK(row_list_focus_in), this);
    Bind(wxEVT_LISTBOX_DCLICK, [this](wxCommandEvent& event) {
        // wxGTK answers Enter itself with the first selected row; Enter acts on the cursor row.
        int row = event.GetInt();
        if (row < 0 || enter_pressed()) row = focused_row();
        if (row >= 0 && on_row_activated) on_row_activated(row);
    });
    Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& event) {
        // A cursor whose row went while the list did not have the focus comes back on the
        // selected row, before the screen reader is told which row has the focus.
        if (cursor_lost_ && !multiple_) {
            const std::vector<int> rows = selected_rows();
            if (!rows.empty()) set_focused_row(rows.front());
        }
        event.Skip();
    });
    set_accessible_name(accessible_name);
}

RowList::~RowList() {
    if (m_treeview && cursor_handler_) g_signal_handler_disconnect(m_treeview, cursor_handler_);
    if (m_treeview && focus_handler_) g_signal_handler_disconnect(m_treeview, focus_handler_);
    if (m_treeview && choosing_)
        gtk_tree_selection_set_select_function(gtk_tree_view_get_selection(m_treeview), nullptr, nullptr, nullptr);
}

void RowList::set_accessible_name(const std::string& name) { platform::set_accessible_name(m_treeview, name); }

void RowList::choose_with_space() {
    if (!multiple_ || choosing_) return;
    choosing_ = true;
    gtk_tree_selection_set_select_function(gtk_tree_view_get_selection(m_treeview), row_list_may_select, this, nullptr);
    Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
        const int key = event.GetKeyCode();
        if ((key == WXK_SPACE || key == WXK_NUMPAD_SPACE) && !event.AltDown() && !event.ShiftDown() &&
            !event.MetaDown()) {
            if (const int row = focused_row(); row >= 0) toggle_row(row);
            return;
        }
        event.Skip();
    });
}

void RowList::toggle_row(int row) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    GtkTreeSelection* selection = gtk_tree_view_get_selection(m_treeview);
    const bool chosen = !gtk_tree_selection_path_is_selected(selection, path);
    selecting_ = true;
    GTKDisableEvents();
    if (chosen) gtk_tree_selection_select_path(selection, path);
    else gtk_tree_selection_unselect_path(selection, path);
    GTKEnableEvents();
    selecting_ = false;
    gtk_tree_path_free(path);
    UpdateOldSelections();
    if (on_row_chosen) on_row_chosen(row, chosen);
}

void RowList::DoSetSelection(int n, bool select) {
    const bool was = selecting_;
    selecting_ = true;
    wxListBox::DoSetSelection(n, select);
    selecting_ = was;
}

void RowList::gtk_cursor_changed() {
    if (quiet_) return;
    cursor_lost_ = false;
    if (!on_row_focused) return;
    if (int row = focused_row(); row >= 0) on_row_focused(row);
}

bool RowList::enter_pressed() {
    GdkEvent* event = gtk_get_current_event();
    if (!event) return false;
    guint key = 0;
    const bool enter = event->type == GDK_KEY_PRESS && gdk_event_get_keyval(event, &key) &&
                       (key == GDK_KEY_Return || key == GDK_KEY_KP_Enter || key == GDK_KEY_ISO_Enter);
    gdk_event_free(event);
    return enter;
}

bool RowList::valid(int row) const { return row >= 0 && static_cast<unsigned>(row) < GetCount(); }

void RowList::freeze() { Freeze(); }

void RowList::thaw() {
    if (IsFrozen()) Thaw();
}

std::size_t RowList::count() const { return GetCount(); }

void RowList::set_items(const std::vector<std::string>& rows) {
    // Only the rows that differ change: the cursor row keeps its accessible object, and a
    // screen reader hears nothing when its text stayed the same.
    const std::size_t old_count = GetCount();
    if (old_count > 0) {
        std::vector<std::string> before;
        before.reserve(old_count);
        for (unsigned i = 0; i < old_count; ++i) before.push_back(GetString(i).utf8_string());
        place_edits(row_edits(before, rows), rows);
        return;
    }
    replace_all(rows);
}

void RowList::edit_rows(const std::vector<RowEdit>& edits, const std::vector<std::string>& rows) {
    // Edits from another list than the one shown are not applied: the rows are compared instead.
    std::size_t from = rows.size();
    for (const auto& edit : edits) {
        if (edit.kind == RowEdit::Kind::Insert) --from;
        else if (edit.kind == RowEdit::Kind::Remove) ++from;
    }
    if (from != GetCount()) {
        set_items(rows);
        return;
    }
    if (GetCount() == 0) {
        replace_all(rows);
        return;
    }
    place_edits(edits, rows);
}

void RowList::place_edits(const std::vector<RowEdit>& edits, const std::vector<std::string>& rows) {
    const std::size_t old_count = GetCount();
    std::size_t kept = rows.size();
    for (const auto& edit : edits)
        if (edit.kind != RowEdit::Kind::Remove) --kept;
    // A list with no row left from before, or mostly new, is filled anew; but the row a
    // reader is on keeps its place (filled anew, the cursor would come back on it as a
    // second announcement of the same row).
    const bool reader_row_kept = has_keyboard_focus() && holds(origins(edits, old_count), focused_row());
    if (kept > 0 && (reader_row_kept || edits.size() <= std::max<std::size_t>(32, rows.size() / 2))) {
        apply_edits(edits, rows);
        return;
    }
    replace_all(rows);
}

void RowList::apply_edits(const std::vector<RowEdit>& edits, const std::vector<std::string>& rows) {
    if (edits.empty()) return;
    const int cursor = focused_row();
    const std::vector<int> selected = selected_rows();
    const std::vector<int> origin = origins(edits, GetCount());
    const bool cursor_removed = cursor >= 0 && !holds(origin, cursor);
    quiet_ = true;
    selecting_ = true;
    GTKDisableEvents();
    if (cursor_removed && !has_keyboard_focus()) {
        // GTK would move the cursor of a removed row to a neighbour, which screen readers hear
        // as a focus change although the list does not have the focus: the rows are rewritten
        // in place instead, and the cursor row stays where it is.
        const unsigned old_count = GetCount();
        const unsigned count = static_cast<unsigned>(rows.size());
        for (unsigned i = 0; i < std::min(old_count, count); ++i)
            if (GetString(i).utf8_string() != rows[i]) SetString(i, to_wx(rows[i]));
        for (unsigned i = old_count; i < count; ++i) Insert(to_wx(rows[i]), i);
        for (unsigned i = old_count; i > count; --i) Delete(i - 1);
    } else {
        for (std::size_t e = 0; e < edits.size(); ++e) {
            const RowEdit& edit = edits[e];
            const unsigned row = static_cast<unsigned>(edit.row);
            switch (edit.kind) {
                case RowEdit::Kind::Set: SetString(row, to_wx(edit.text)); break;
                case RowEdit::Kind::Insert: {
                    // Rows inserted one after another go in together (wxListBox reads the
                    // whole selection after each insertion).
                    wxArrayString added;
                    added.push_back(to_wx(edit.text));
                    while (e + 1 < edits.size() && edits[e + 1].kind == RowEdit::Kind::Insert &&
                           edits[e + 1].row == edit.row + added.size())
                        added.push_back(to_wx(edits[++e].text));
                    Insert(added, row);
                    break;
                }
                case RowEdit::Kind::Remove: Delete(row); break;
            }
        }
    }
    // The cursor's row is gone (GTK's stand-in cursor does not count); the selection keeps
    // only remaining rows, wherever they are now.
    if (cursor_removed) cursor_lost_ = true;
    GtkTreeSelection* selection = gtk_tree_view_get_selection(m_treeview);
    for (std::size_t i = 0; i < origin.size(); ++i) {
        const bool wanted = origin[i] >= 0 && std::find(selected.begin(), selected.end(), origin[i]) != selected.end();
        GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<int>(i), -1);
        if (wanted != static_cast<bool>(gtk_tree_selection_path_is_selected(selection, path))) {
            if (wanted) gtk_tree_selection_select_path(selection, path);
            else gtk_tree_selection_unselect_path(selection, path);
        }
        gtk_tree_path_free(path);
    }
    GTKEnableEvents();
    selecting_ = false;
    quiet_ = false;
    UpdateOldSelections();
    InvalidateBestSize();
}

void RowList::replace_all(const std::vector<std::string>& rows) {
    cursor_lost_ = false;
    wxArrayString texts;
    texts.reserve(rows.size());
    for (const auto& row : rows) texts.push_back(to_wx(row));

    // Filled while the view has no model: the view and its accessible object take the rows in
    // one go instead of a signal (and a screen-reader event) per row removed and added.
    GtkTreeModel* model = gtk_tree_view_get_model(m_treeview);
    g_object_ref(model);
    quiet_ = true;
    GTKDisableEvents();
    gtk_tree_view_set_model(m_treeview, nullptr);
    // The selection bookkeeping of a multiple list reads the view's selection, which has no
    // model now: it runs once the model is back.
    const long style = m_windowStyle;
    m_windowStyle &= ~(wxLB_EXTENDED | wxLB_MULTIPLE);
    Set(texts);
    m_windowStyle = style;
    gtk_tree_view_set_model(m_treeview, model);
    GTKEnableEvents();
    quiet_ = false;
    g_object_unref(model);
    UpdateOldSelections();
    InvalidateBestSize();
}

void RowList::append(const std::string& text) { Append(to_wx(text)); }

void RowList::insert(std::size_t row, const std::string& text) {
    if (row > GetCount()) row = GetCount();
    Insert(to_wx(text), static_cast<unsigned>(row));
}

void RowList::insert_rows(std::size_t row, const std::vector<std::string>& texts) {
    if (texts.empty()) return;
    if (row > GetCount()) row = GetCount();
    wxArrayString added;
    added.reserve(texts.size());
    for (const auto& text : texts) added.push_back(to_wx(text));
    // One insertion: wxListBox reads the whole selection after each; the rows already there keep
    // their cursor and selection, and nothing is told about them.
    quiet_ = true;
    selecting_ = true;
    GTKDisableEvents();
    Insert(added, static_cast<unsigned>(row));
    GTKEnableEvents();
    selecting_ = false;
    quiet_ = false;
}

void RowList::remove(std::size_t row) {
    if (row < GetCount()) Delete(static_cast<unsigned>(row));
}

void RowList::set_item(std::size_t row, const std::string& text) {
    if (row < GetCount()) SetString(static_cast<unsigned>(row), to_wx(text));
}

std::string RowList::item(std::size_t row) const {
    if (row >= GetCount()) return {};
    return GetString(static_cast<unsigned>(row)).utf8_string();
}

int RowList::focused_row() const {
    if (cursor_lost_) return -1;
    GtkTreePath* path = nullptr;
    gtk_tree_view_get_cursor(m_treeview, &path, nullptr);
    if (!path) return -1;
    int row = gtk_tree_path_get_depth(path) > 0 ? gtk_tree_path_get_indices(path)[0] : -1;
    gtk_tree_path_free(path);
    return valid(row) ? row : -1;
}

void RowList::set_focused_row(int row) {
    if (!valid(row)) return;
    cursor_lost_ = false;
    move_cursor(row, false, multiple_);
    UpdateOldSelections();
    // A cursor set while the list does not have the focus is told all the same; when the focus
    // comes in the same go (a key that shows the list), that telling stands for its arrival.
    if (!has_keyboard_focus()) {
        told_away_ = row;
        CallAfter([this] { told_away_ = -1; });
    }
}

void RowList::move_cursor(int row, bool with_column, bool keep) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    GtkTreeViewColumn* column = with_column ? gtk_tree_view_get_column(m_treeview, 0) : nullptr;
    // With its cell as well: a column whose cells have no focus takes the first arrow key for
    // itself, to give its cell the focus, and the cursor stays.
    GtkCellRenderer* cell = nullptr;
    if (column) {
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(column));
        if (cells) cell = GTK_CELL_RENDERER(cells->data);
        g_list_free(cells);
    }
    GtkTreeSelection* selection = gtk_tree_view_get_selection(m_treeview);
    // Moving the cursor selects its row unless the selection is kept.
    const bool guard = keep && !gtk_tree_selection_get_select_function(selection);
    if (guard) gtk_tree_selection_set_select_function(selection, keep_selection, nullptr, nullptr);
    GTKDisableEvents();
    gtk_tree_view_set_cursor_on_cell(m_treeview, path, column, cell, FALSE);
    GTKEnableEvents();
    if (guard) gtk_tree_selection_set_select_function(selection, nullptr, nullptr, nullptr);
    gtk_tree_path_free(path);
}

void RowList::gtk_focus_in() {
    // Otherwise a list the focus comes to is heard without its row. The accessible object tells the
    // cursor row when the cursor is set with a focus column; GTK gives the view its focus column
    // only after the focus has come, and a cursor the program set has none. Set again on its own
    // row, the cursor is told once, whoever set it.
    const int row = focused_row();
    const bool told = row >= 0 && row == told_away_;
    told_away_ = -1;
    if (row >= 0 && !told) {
        const bool was = quiet_;
        quiet_ = true;
        move_cursor(row, true, true);
        quiet_ = was;
        UpdateOldSelections();
    }
}

bool RowList::is_selected(int row) const { return valid(row) && IsSelected(row); }

void RowList::select_row(int row) {
    if (!valid(row)) return;
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    GtkTreeSelection* selection = gtk_tree_view_get_selection(m_treeview);
    selecting_ = true;
    GTKDisableEvents();
    if (multiple_) gtk_tree_selection_unselect_all(selection);
    gtk_tree_selection_select_path(selection, path);
    GTKEnableEvents();
    selecting_ = false;
    gtk_tree_path_free(path);
    UpdateOldSelections();
}

std::vector<int> RowList::selected_rows() const {
    wxArrayInt rows;
    GetSelections(rows);
    return {rows.begin(), rows.end()};
}

void RowList::ensure_visible(int row) {
    if (valid(row)) EnsureVisible(row);
}

bool RowList::has_keyboard_focus() const { return wxWindow::FindFocus() == this; }

void RowList::set_keyboard_focus() { SetFocus(); }

}  // namespace lumorel::ui
