// Puts the computed chat lists into the two list controls and keeps the keyboard focus
// on the same chat across rebuilds. UI thread only (checked); the controls sit behind ChatListView.
#pragma once

#include <string>
#include <vector>

#include "core/ui_thread.hpp"
#include "present/chat_list_model.hpp"
#include "present/row_edits.hpp"

namespace lumorel {

// One list control and the panel around it. Rows are indices into the rows last set.
class ChatListView {
public:
    virtual ~ChatListView() = default;
    virtual void freeze() {}
    virtual void thaw() {}
    // Replaces every row.
    virtual void set_items(const std::vector<std::string>& rows) = 0;
    // Applies `edits`, which make the rows `rows` (the presenter knows what changed).
    virtual void edit_rows(const std::vector<RowEdit>& edits, const std::vector<std::string>& rows) {
        static_cast<void>(edits);
        set_items(rows);
    }
    // Rewrites one row in place.
    virtual void set_item(std::size_t row, const std::string& text) = 0;
    virtual int focused_row() const = 0;  // -1: none
    virtual void set_focused_row(int row) = 0;
    virtual void clear_focused_state(int row) = 0;
    virtual bool is_selected(int row) const = 0;
    virtual void select_row(int row) = 0;
    virtual void ensure_visible(int row) = 0;
    virtual bool has_keyboard_focus() const = 0;
    // Moves the keyboard focus to the list after the current event.
    virtual void focus_later() = 0;
    // The panel: search text (as typed), filter ("all", "unread", "groups", "individual"),
    // the open chat's identifier ("" when none), the last opened chat.
    virtual std::string search_text() const { return {}; }
    virtual std::string filter() const { return "all"; }
    virtual std::string open_chat_jid() const = 0;
    virtual std::string last_open_jid() const = 0;
};

// What the presenter needs from the window and the conversations view around the lists.
class ChatListWindow {
public:
    virtual ~ChatListWindow() = default;
    // The main window is shown; hidden to the notification area.
    virtual bool shown() const = 0;
    virtual bool hidden_in_tray() const = 0;
    // Visible, active, not in background mode.
    virtual bool allow_focus_changes() const = 0;
    virtual bool initial_sync_running() const = 0;
    virtual bool search_has_focus() const = 0;
    // No window of the program has the keyboard focus.
    virtual bool nothing_has_focus() const = 0;
    virtual bool window_active() const = 0;
    virtual bool message_field_shown() const = 0;
    virtual void focus_message_field_later() = 0;
    // Recounts the unread chats in the title.
    virtual void update_title() = 0;
    // The notification-area icon's tooltip, while the window is hidden there.
    virtual void update_tray_tooltip() = 0;
    virtual void restore_window() = 0;
    // The conversations view opens the chat.
    virtual void navigate_to_jid(const std::string& jid) = 0;
    // Typing label of a chat (canonical identifier, is group).
    virtual std::string presence_label(const std::string& jid, bool is_group) const = 0;
};

class ChatListPresenter {
public:
    ChatListPresenter(ChatListWindow& window, UiThread& ui, ListTexts texts)
        : w_(window), ui_(ui), texts_(std::move(texts)) {}

    // The controls; the archived one may be absent (null). The presenter does not own them.
    void set_views(ChatListView* main, ChatListView* archived);
    void set_texts(ListTexts texts) { texts_ = std::move(texts); }

    // Stores the lists and, when the window is shown, redraws; then the title and tooltip.
    // Numbered lists older than the last applied ones are dropped. While the window is
    // hidden the controls keep their rows, and the shown rows stay theirs until a redraw.
    void apply_chat_lists(ChatLists lists);
    // Rebuilds the rows of both controls from the stored lists (search, filter, focus).
    void add_chats_to_ui();
    // Rewrites the first shown main row of this chat in place; false when it is not shown.
    bool refresh_row(const std::string& chat_jid);
    // First focus after a synchronisation run.
    void preselect_conversations();
    // Brings a hidden window back, then opens the chat.
    void navigate_to_conversation_jid(const std::string& jid);

    // MainWindow's chat_names; the full lists; the shown rows (row i is entry i).
    const std::vector<std::string>& chat_names() const { return chat_names_; }
    const std::vector<ChatRow>& all_main() const { return all_main_; }
    const std::vector<ChatRow>& all_archived() const { return all_archived_; }
    const std::vector<ChatRow>& shown_main() const { return shown_main_; }
    const std::vector<ChatRow>& shown_archived() const { return shown_archived_; }
    std::vector<std::string> shown_main_names() const;

private:
    std::string row_text(const ChatRow& row, bool with_presence) const;
    // `remembered_jid` was on the focused row `remembered_row` before the rebuild.
    void rebuild_archived(const std::string& remembered_jid, int remembered_row);
    // Gives a control its rows: the edits from the rows it shows, or all of them the first time.
    void put_rows(ChatListView& view, std::vector<std::string> texts);

    ChatListWindow& w_;
    UiThread& ui_;
    ListTexts texts_;
    ChatListView* main_ = nullptr;
    ChatListView* archived_ = nullptr;
    std::vector<std::string> chat_names_;
    std::vector<ChatRow> all_main_, all_archived_, shown_main_, shown_archived_;
    InOrderResults lists_taken_;
    bool rows_stale_ = false;  // the controls show rows of older lists
    // The texts each control was last given.
    std::vector<std::string> main_texts_, archived_texts_;
    bool main_texts_known_ = false, archived_texts_known_ = false;
};

}  // namespace lumorel
