// Puts the computed chat lists into the two list controls and keeps the keyboard focus
// on the same chat across rebuilds. UI thread only; the controls sit behind ChatListView.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "present/chat_list_model.hpp"

namespace lumorel {

// One list control and the panel around it. Rows are indices into the rows last set.
class ChatListView {
public:
    virtual ~ChatListView() = default;
    virtual void freeze() {}
    virtual void thaw() {}
    // Replaces every row.
    virtual void set_items(const std::vector<std::string>& rows) = 0;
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

// What the presenter needs from the window.
struct ChatListWindow {
    std::function<bool()> shown;                  // the main window is shown
    std::function<bool()> hidden_in_tray;         // hidden to the notification area
    std::function<bool()> allow_focus_changes;    // visible, active, not in background mode
    std::function<bool()> initial_sync_running;
    std::function<bool()> search_has_focus;
    std::function<bool()> nothing_has_focus;      // no window of the program has the keyboard focus
    std::function<bool()> window_active;
    std::function<bool()> message_field_shown;
    std::function<void()> focus_message_field_later;
    std::function<void()> update_title;           // recounts unread chats in the title
    std::function<bool()> tray_icon_exists;
    std::function<void()> update_tooltip;
    std::function<void()> restore_window;
    std::function<void(const std::string& jid)> navigate_to_jid;  // the panel opens the chat
    // Typing label of a chat (canonical identifier, is group).
    std::function<std::string(const std::string& jid, bool is_group)> presence_label;
};

class ChatListPresenter {
public:
    ChatListPresenter(ChatListWindow window, ListTexts texts) : w_(std::move(window)), texts_(std::move(texts)) {}

    // The controls; the archived one may be absent (null). The presenter does not own them.
    void set_views(ChatListView* main, ChatListView* archived) {
        main_ = main;
        archived_ = archived;
    }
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
    static bool call(const std::function<bool()>& f, bool fallback = false) { return f ? f() : fallback; }
    std::string row_text(const ChatRow& row, bool with_presence) const;
    void rebuild_archived(const std::string& remembered);

    ChatListWindow w_;
    ListTexts texts_;
    ChatListView* main_ = nullptr;
    ChatListView* archived_ = nullptr;
    std::vector<std::string> chat_names_;
    std::vector<ChatRow> all_main_, all_archived_, shown_main_, shown_archived_;
    std::uint64_t applied_seq_ = 0;
    bool rows_stale_ = false;  // the controls show rows of older lists
};

}  // namespace lumorel
