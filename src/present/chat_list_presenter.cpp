/*
 * Turns computed chat lists into the rows of the two controls and puts selection and focus back
 * afterwards. A new result is stored first; a rebuild then filters the main list, sends the texts
 * to the control, settles the cursor and finishes with the archived list. The shown rows must
 * match the control index for index, since focus and single-row refreshes are resolved through
 * them. The texts last given to each control are kept too, so that later rebuilds can send edits.
 * While the window is hidden the rows are only marked stale.
 */
#include "present/chat_list_presenter.hpp"

#include <algorithm>
#include <cctype>

#include "store/jid.hpp"

namespace lumorel {

namespace {

// Both the typed search and the chat names pass through here, so " Ana " becomes "ana" and matches
// "Mariana". Whitespace alone gives "", which the rebuild takes as no search.
std::string lower_trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    std::string out = s.substr(b, e - b + 1);
    // The cast is required: std::tolower is undefined for negative values other than EOF, and
    // bytes of non-ASCII names can be negative as plain char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int index_of(const std::vector<ChatRow>& rows, const std::string& jid) {
    // An empty identifier means nothing was remembered or opened, so it must not match a row whose
    // own identifier is empty.
    if (jid.empty()) return -1;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].jid == jid) return static_cast<int>(i);
    return -1;
}

// A control's focused row and its chat, before a rebuild.
struct Remembered {
    std::string jid;
    int row = -1;
};

// The remembered chat of a control: its focused row's chat, whose focused state is cleared.
Remembered remember_focus(ChatListView* view, const std::vector<ChatRow>& shown) {
    if (!view) return {};
    int row = view->focused_row();
    if (row < 0 || static_cast<std::size_t>(row) >= shown.size()) return {};
    view->clear_focused_state(row);
    return {shown[static_cast<std::size_t>(row)].jid, row};
}

// Where the cursor goes when the chat it was on left the list (archived, deleted): the row that
// took its place, else the one before it; -1 when it did not leave or nothing is left.
int neighbour_of(const Remembered& remembered, const std::vector<ChatRow>& rows) {
    if (remembered.jid.empty() || rows.empty() || index_of(rows, remembered.jid) >= 0) return -1;
    // With five rows and the chat on row 2 gone, row 2 now holds the chat that followed it; if row
    // 4 went, min(4, 3) picks the new last row.
    return std::min(remembered.row, static_cast<int>(rows.size()) - 1);
}

// Hands `texts` to the view as the edits from the rows it shows (`shown`, then `texts`).
void show_rows(ChatListView& view, std::vector<std::string>& shown, std::vector<std::string> texts) {
    // The edits are computed against the old texts, so `shown` is replaced only after the view has
    // taken them.
    view.edit_rows(row_edits(shown, texts), texts);
    shown = std::move(texts);
}

}  // namespace

void ChatListPresenter::set_views(ChatListView* main, ChatListView* archived) {
    // A different control has unknown contents, so its next rebuild must set every row. Passing
    // the same pointer again keeps the remembered texts, and edits continue from them.
    if (main != main_) {
        main_ = main;
        main_texts_.clear();
        main_texts_known_ = false;
    }
    if (archived != archived_) {
        archived_ = archived;
        archived_texts_.clear();
        archived_texts_known_ = false;
    }
}

void ChatListPresenter::put_rows(ChatListView& view, std::vector<std::string> texts) {
    const bool main = &view == main_;
    std::vector<std::string>& shown = main ? main_texts_ : archived_texts_;
    bool& known = main ? main_texts_known_ : archived_texts_known_;
    if (!known) {
        view.set_items(texts);
        shown = std::move(texts);
        known = true;
        return;
    }
    show_rows(view, shown, std::move(texts));
}

std::vector<std::string> ChatListPresenter::shown_main_names() const {
    std::vector<std::string> out;
    for (const auto& r : shown_main_) out.push_back(r.name);
    return out;
}

std::string ChatListPresenter::row_text(const ChatRow& row, bool with_presence) const {
    std::string label;
    if (with_presence) label = w_.presence_label(ChatIdentity::normalize_jid(row.jid), row.is_group);
    // The model's own text is the row without a label.
    if (label.empty() && !row.text.empty()) return row.text;
    return compose_row_text(row, texts_, label);
}

void ChatListPresenter::apply_chat_lists(ChatLists lists) {
    assert_ui_thread(ui_);
    // Dropped: a debounced result computed before lists already applied (an action's own rebuild).
    if (!lists_taken_.take(lists.seq)) return;
    // Must come before the moves below, which take the rows out of `lists`.
    chat_names_ = lists.main_names();
    all_main_ = std::move(lists.main);
    all_archived_ = std::move(lists.archived);
    // The rows on screen still belong to the old lists: the focused chat is found through them.
    if (w_.shown() && main_) {
        add_chats_to_ui();
    } else if (main_) {
        rows_stale_ = true;
    } else {
        // Without a control no search or filter applies, so the shown rows are the full lists.
        shown_main_ = all_main_;
        shown_archived_ = all_archived_;
    }
    w_.update_title();
    if (w_.hidden_in_tray()) w_.update_tray_tooltip();
}

void ChatListPresenter::add_chats_to_ui() {
    assert_ui_thread(ui_);
    if (!main_) return;
    const std::string search = lower_trim(main_->search_text());
    const std::string filter = main_->filter();
    // Must run before the rows change: a focused index can be turned into a chat only through the
    // old shown rows.
    const Remembered remembered = remember_focus(main_, shown_main_);
    const Remembered remembered_archived = remember_focus(archived_, shown_archived_);
    const bool allow = w_.allow_focus_changes();
    const bool had_focus = main_->has_keyboard_focus();

    std::vector<ChatRow> shown;
    std::vector<std::string> texts;
    main_->freeze();
    try {
        for (const auto& row : all_main_) {
            // A filter value other than these three lets every row pass. Texts and rows are pushed
            // together so that both keep the same indices.
            if (filter == "unread" && row.unread <= 0) continue;
            if (filter == "groups" && !jid::is_group(row.jid)) continue;
            if (filter == "individual" && jid::is_group(row.jid)) continue;
            if (!search.empty() && lower_trim(row.name).find(search) == std::string::npos) continue;
            texts.push_back(row_text(row, true));
            shown.push_back(row);
        }
        put_rows(*main_, std::move(texts));
    } catch (...) {
        // Each freeze needs its thaw, also when building or setting the rows throws.
        main_->thaw();
        throw;
    }
    main_->thaw();
    // Replaced only once the control has the new rows; the index lookups below refer to these.
    shown_main_ = std::move(shown);
    rows_stale_ = false;

    const std::string open = main_->open_chat_jid();
    const int rows = static_cast<int>(shown_main_.size());
    if (int at = index_of(shown_main_, remembered.jid); at >= 0) {
        // The chat is still listed, perhaps at another index. With keyboard focus the cursor
        // follows it; without, it is only selected, and only while a chat is open.
        if (had_focus) {
            if (main_->focused_row() != at) main_->set_focused_row(at);
            if (!main_->is_selected(at)) main_->select_row(at);
            main_->ensure_visible(at);
        } else if (!open.empty()) {
            main_->select_row(at);
        }
    } else if (const int next = neighbour_of(remembered, shown_main_); next >= 0 && had_focus && allow) {
        main_->set_focused_row(next);
        main_->select_row(next);
        main_->ensure_visible(next);
    } else if (w_.initial_sync_running()) {
        // the synchronisation places the first focus itself
    } else if (open.empty() && rows > 0) {
        // Nothing is open, so the cursor goes to the chat opened last, or to the first row when
        // that chat is filtered out or gone.
        int target = index_of(shown_main_, main_->last_open_jid());
        if (target < 0) target = 0;
        if (allow) {
            main_->set_focused_row(target);
            main_->select_row(target);
            main_->ensure_visible(target);
            // The keyboard focus is taken only if the list had it or no other window of the
            // program holds it, and not while the user is in the search field.
            bool may_take = had_focus || w_.nothing_has_focus() || main_->has_keyboard_focus();
            if (may_take && !w_.search_has_focus()) main_->focus_later();
        }
    } else if (!open.empty()) {
        if (int at = index_of(shown_main_, open); at >= 0) {
            if (had_focus) main_->set_focused_row(at);
            main_->select_row(at);
            main_->ensure_visible(at);
        }
        if (allow && w_.message_field_shown() && w_.nothing_has_focus() && w_.window_active())
            w_.focus_message_field_later();
    }
    rebuild_archived(remembered_archived.jid, remembered_archived.row);
}

void ChatListPresenter::rebuild_archived(const std::string& remembered_jid, int remembered_row) {
    // The archived list ignores search and filter and shows no presence label. Its row is selected
    // in any case, but the focused row is set only when the control has the keyboard focus, which
    // is never moved here.
    const Remembered remembered{remembered_jid, remembered_row};
    if (!archived_) return;
    std::vector<std::string> texts;
    texts.reserve(all_archived_.size());
    for (const auto& row : all_archived_) texts.push_back(row_text(row, false));
    put_rows(*archived_, std::move(texts));
    shown_archived_ = all_archived_;
    if (shown_archived_.empty()) return;
    int at = index_of(shown_archived_, remembered.jid);
    if (at < 0) at = neighbour_of(remembered, shown_archived_);
    if (at < 0) {
        if (w_.initial_sync_running()) return;
        at = index_of(shown_archived_, archived_->last_open_jid());
        if (at < 0) at = 0;
    }
    if (archived_->has_keyboard_focus()) archived_->set_focused_row(at);
    archived_->select_row(at);
    archived_->ensure_visible(at);
}

bool ChatListPresenter::refresh_row(const std::string& chat_jid) {
    assert_ui_thread(ui_);
    if (!main_) return false;
    for (std::size_t i = 0; i < shown_main_.size(); ++i) {
        // Only the row's side is normalized, so `chat_jid` must already be in canonical form.
        if (ChatIdentity::normalize_jid(shown_main_[i].jid) != chat_jid) continue;
        std::string text = row_text(shown_main_[i], true);
        main_->set_item(i, text);
        // The remembered text must follow the control, or the next edits would start from a wrong
        // row. If it cannot be updated, the texts count as unknown and the next rebuild sets all
        // rows.
        if (main_texts_known_ && i < main_texts_.size()) main_texts_[i] = std::move(text);
        else main_texts_known_ = false;
        return true;
    }
    return false;
}

void ChatListPresenter::preselect_conversations() {
    assert_ui_thread(ui_);
    // A row that already has the focus is left alone, so this cannot move a cursor the user or a
    // rebuild has placed.
    if (!main_ || !w_.shown() || shown_main_.empty() || main_->focused_row() >= 0) return;
    main_->set_focused_row(0);
    main_->select_row(0);
    main_->ensure_visible(0);
}

void ChatListPresenter::navigate_to_conversation_jid(const std::string& jid) {
    assert_ui_thread(ui_);
    if (w_.hidden_in_tray()) w_.restore_window();
    // The chat is looked up in the shown rows: bring them up to date first.
    if (rows_stale_) add_chats_to_ui();
    if (main_) w_.navigate_to_jid(jid);
}

}  // namespace lumorel
