// The open conversation's message list: filling it from the store, live rows, the unread
// separator, paging back through the local and the server history, and the rows of the
// messages the user sends (pending, sent, failed, delivery acks). UI thread; the two
// blocking calls run through run_worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outbox/message_queue.hpp"
#include "store/store_types.hpp"

namespace lumorel {

class ChatStore;
class OneShotTimers;
class RowListView;
struct ConversationState;

// The panel's side of the list. Empty members do nothing, except where noted.
struct MessageListHooks {
    // One row's text (message or separator record); called under the store lock. Empty: "".
    std::function<std::string(const Json& record)> render;
    // Page size, read at each use. Empty, or below 1: 200.
    std::function<int()> page_size;
    // The window is shown, active and not in background mode.
    std::function<bool()> allow_focus_changes;
    // Runs a function on the UI thread. Empty: runs it at once.
    std::function<void(std::function<void()>)> call_after;
    // Starts a short-lived worker thread. Empty: runs the work at once.
    std::function<void(std::function<void()>)> run_worker;
    // The separator's dismiss timer. Null: the separator is never dismissed by focus.
    OneShotTimers* timers = nullptr;

    // Worker thread: up to a page of messages older than `oldest` (stored in the chat by the
    // call); empty on failure. May throw.
    std::function<std::vector<RecordPtr>(const std::string& chat_jid, const Json& oldest)> fetch_older_messages;
    // Worker thread.
    std::function<void(const std::string& chat_jid)> mark_conversation_as_read;

    // Playback: a voice note is loaded, and showing/hiding its controls.
    std::function<bool()> audio_loaded;
    std::function<void(bool show)> show_audio_controls;

    // Composer widgets.
    std::function<void()> clear_message_field;  // empties the field and gives it the focus
    std::function<void()> hide_mention_suggestions;
    std::function<void()> rebuild_mention_pills;
    // Leaving reply and edit mode (widget part; the state is cleared here afterwards).
    std::function<void()> cancel_reply;
    std::function<void()> cancel_edit;

    std::function<void(PendingMessage)> enqueue;
    // Immediate rebuild of the conversation list.
    std::function<void()> set_chats;
    // Worker thread, blocking: the edit of an own message; true or {"ok": false, "error": ...}.
    std::function<SendResult(const std::string& chat_jid, const std::string& message_id, const std::string& text)>
        edit_message;
    // UI thread: the server refused an edit (the row keeps its old text).
    std::function<void(const std::string& error)> edit_failed;
    // Empty: the list unchanged.
    std::function<std::vector<std::string>(const std::vector<std::string>& jids)> canonical_mention_jids;
    // Worker thread, with a copy of the record.
    std::function<void(const Json& record)> sync_if_media;
    std::function<void()> play_sent_sound;

    // The data folder (holds "voice_messages"). Empty: the store's.
    std::function<std::filesystem::path()> data_dir;
    // A new local id. Empty: new_local_id().
    std::function<std::string()> make_local_id;
    // Unix seconds. Empty: the system clock.
    std::function<std::int64_t()> now;
};

// What decides whether a key pressed inside the conversation goes to the message field.
struct CharRedirectInput {
    bool conversation_open = false;
    bool conversation_panel_shown = false;
    bool message_field_shown = false;
    bool message_field_enabled = false;
    bool recording = false;
    // Ctrl, Alt or Meta held; Shift is not among them: a capital goes to the field too.
    bool ctrl = false;
    bool alt = false;
    bool meta = false;
    char32_t key_char = 0;  // 0: the key has no character, else the character it types
    bool focus_on_message_field = false;
    bool focus_on_other_text_field = false;
};

bool should_redirect_char_to_message(const CharRedirectInput& in);
// A letter or a digit of any script.
bool is_letter_or_digit(char32_t c);

// A random UUID (version 4) in its 36-character form.
std::string new_local_id();

// The pending record of a message sent from this client. `quoted` and `mentioned` may be
// null; `part` becomes message[message_type].
RecordPtr make_pending_record(const std::string& local_id, const std::string& chat_jid, const std::string& message_type,
                              Json part, const Json* quoted, const std::vector<std::string>* mentioned,
                              std::int64_t timestamp);

class MessageList {
public:
    static constexpr std::chrono::milliseconds kSeparatorDismissDelay{2000};
    static constexpr int kDefaultPageSize = 200;

    MessageList(ConversationState& state, RowListView& view, ChatStore& store, MessageListHooks hooks);
    ~MessageList();
    MessageList(const MessageList&) = delete;
    MessageList& operator=(const MessageList&) = delete;

    MessageListHooks& hooks() { return hooks_; }

    // Opening a chat: separator state cleared, dismiss timer stopped, reactions emptied, and
    // the unread count the next population consumes.
    void reset_for_open(std::int64_t unread_count);

    void populate_messages();
    // A new stored message or a reaction of `chat_jid`. The record is the stored object.
    void on_incoming_message(const std::string& chat_jid, const RecordPtr& record);
    // Same, given the record's content: the open chat's stored record with its id is used
    // when there is one, else a copy.
    void on_incoming_message(const std::string& chat_jid, const Json& record);

    void on_message_focused(int row);
    // The list got the keyboard focus.
    void on_list_focused();
    void on_unread_sep_dismiss_timer();
    void dismiss_unread_separator();
    bool dismiss_timer_running() const { return dismiss_timer_.has_value(); }
    void load_more_messages();
    void load_older_messages_from_server();
    void on_older_messages_loaded(const std::string& chat_jid, std::vector<RecordPtr> records);
    // `key.id` of the focused row; "" for none, a separator or a position outside the rows.
    std::string focused_msg_id() const;

    // Sends the message field's text (or the edit of an own message). False when nothing
    // was done (no chat, blank text, chat without identifier).
    bool send_text(const std::string& field_text);
    // A pending record for `chat_jid` with a new local id, the current time, the quote when
    // one is set and the mentions when given.
    RecordPtr build_pending_record(const std::string& chat_jid, const std::string& message_type, Json part,
                                   const std::vector<std::string>* mentioned = nullptr) const;
    // Puts a pending record into its chat's store list (once per local id).
    void register_virtual_msg(const RecordPtr& record);
    void mark_message_sent(const std::string& local_id, const std::string& server_id);
    void mark_message_failed(const std::string& local_id);
    void refresh_message_status(const std::string& message_id, const std::string& status);

    // Row changes that keep the separator and the edited row tracked.
    void append_row(const RecordPtr& record);  // also scrolls it into view
    void remove_row(std::size_t row);
    void refresh_row(std::size_t row);
    // The server took the edit: the record gets the new text and its row is drawn again.
    void apply_edit(const RecordPtr& record, const std::string& text);

    int page_size() const;

private:
    std::string text_of(const Json& record) const;  // under the store lock
    std::vector<std::string> render_all() const;
    // Texts after n records were put before the shown rows.
    std::vector<std::string> prepended_texts(std::size_t n) const;
    void rows_changed_before(std::size_t row, int delta);
    void remove_row_quiet(std::size_t row);
    void focus_row(int row);
    // Cursor moves of the list's own (population, paging, dismissal); others are the reader's.
    void place_cursor(int row, bool select);
    // The separator's dismissal starts once the reader's focus rests on or below it.
    void check_separator_reached(int row);
    // What identifies a row across refills: its message id, or a mark for the separator.
    std::string row_key(std::size_t row) const;  // under the store lock
    void stop_dismiss_timer();
    void post(std::function<void()> fn) const;
    void start_worker(std::function<void()> fn) const;
    std::int64_t now() const;
    std::filesystem::path data_dir() const;
    int find_local_id_row(const std::string& local_id) const;
    // The record of a local id: the shown row's (`row` set), else the stored one (`row` -1).
    RecordPtr find_local_record(const std::string& local_id, int& row) const;
    void count_reaction(const Json& record);

    ConversationState& state_;
    RowListView& view_;
    ChatStore& store_;
    MessageListHooks hooks_;
    std::optional<std::uint64_t> dismiss_timer_;
    int placed_row_ = -1;        // where the list last put the cursor itself
    bool reader_moved_ = false;  // the reader moved the cursor since the chat opened
    bool populated_ = false;     // the chat was populated since it opened
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace lumorel
