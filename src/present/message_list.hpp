// The open conversation's message list: filling it from the store, live rows, the unread
// separator, paging back through the local and the server history, and the rows of the
// messages the user sends (pending, sent, failed, delivery acks). UI thread; the blocking
// calls run on workers.
#pragma once

#include <chrono>
#include <cstdint>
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
class UiThread;
struct ConversationState;

// The text of one row (a message or the separator record); called under the store lock.
class RowTexts {
public:
    virtual ~RowTexts() = default;
    virtual std::string row_text(const Json& record) const = 0;
};

// The time and the local ids of the records this client makes: the system's, fixed ones in tests.
class Stamps {
public:
    virtual ~Stamps() = default;
    // Unix seconds.
    virtual std::int64_t now() const = 0;
    virtual std::string new_local_id() = 0;
};

// The system clock and random ids (new_local_id below).
Stamps& system_stamps();

// Starts work on a worker thread.
class WorkerRunner {
public:
    virtual ~WorkerRunner() = default;
    virtual void run(std::function<void()> work) = 0;
};

// The open chat's widgets around the list: the player's controls and the composer.
class ConversationView {
public:
    virtual ~ConversationView() = default;
    // A voice note is loaded in the player; showing and hiding its controls.
    virtual bool audio_loaded() const = 0;
    virtual void show_audio_controls(bool show) = 0;
    // Empties the message field and gives it the focus.
    virtual void clear_message_field() = 0;
    virtual void hide_mention_suggestions() = 0;
    virtual void rebuild_mention_pills() = 0;
    // Leaving reply and edit mode: the widgets (the list clears the state afterwards).
    virtual void cancel_reply() = 0;
    virtual void cancel_edit() = 0;
    // Rows were added to or removed from the open chat's list.
    virtual void rows_changed() = 0;
};

// The window around the view. UI thread.
class ConversationWindow {
public:
    virtual ~ConversationWindow() = default;
    // The window is shown, active and not in background mode.
    virtual bool allow_focus_changes() const = 0;
    // Immediate rebuild of the conversation list.
    virtual void set_chats() = 0;
    // The server refused an edit (the row keeps its old text).
    virtual void edit_refused(const std::string& error) = 0;
    virtual void play_sent_sound() = 0;
    // The server took a voice note the user sent (said: the recording said only that it goes).
    virtual void voice_note_sent() = 0;
};

// The services behind the open chat.
class ChatServices {
public:
    virtual ~ChatServices() = default;
    // Rows of a page, read at each use; below 1 counts as the default.
    virtual int page_size() const = 0;
    // Worker thread: up to a page of messages older than `oldest` (stored in the chat by the
    // call); empty when there are none. Throws when the page could not be fetched.
    virtual std::vector<RecordPtr> fetch_older_messages(const std::string& chat_jid, const Json& oldest) = 0;
    // Worker thread.
    virtual void mark_conversation_as_read(const std::string& chat_jid) = 0;
    virtual void enqueue(PendingMessage message) = 0;
    // Worker thread, blocking: the edit of an own message; true or {"ok": false, "error": ...}.
    virtual SendResult edit_message(const std::string& chat_jid, const std::string& message_id,
                                    const std::string& text) = 0;
    // The identifiers a send names for the mentioned ones.
    virtual std::vector<std::string> canonical_mention_jids(const std::vector<std::string>& jids) = 0;
    // Worker thread, with a copy of the record.
    virtual void sync_if_media(const Json& record) = 0;
};

// Who the list works with besides the store and its rows; they outlive it.
struct MessageListParties {
    UiThread& ui;
    WorkerRunner& workers;
    // The separator's dismiss timer.
    OneShotTimers& timers;
    Stamps& stamps;
    const RowTexts& texts;
    ConversationView& view;
    ConversationWindow& window;
    ChatServices& services;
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

    MessageList(ConversationState& state, RowListView& view, ChatStore& store, MessageListParties parties);
    ~MessageList();
    MessageList(const MessageList&) = delete;
    MessageList& operator=(const MessageList&) = delete;

    // Opening a chat: separator state cleared, dismiss timer stopped, reactions emptied, and
    // the unread count the next population consumes.
    void reset_for_open(std::int64_t unread_count);

    void populate_messages();
    // The open chat's messages were cleared: no rows, no pages, no unread separator (its timer
    // stopped); the next message starts a new list after a new separator.
    void clear_rows();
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
    // A text typed outside the conversation (a notification's reply box): its pending record,
    // a row when `chat_jid` is the open chat, kept in the chat's store, sent through the queue.
    // Quote, mentions and edit mode of the open chat are left alone. False for blank text.
    bool send_reply_text(const std::string& chat_jid, const std::string& text);
    // A pending record for `chat_jid` with a new local id, the current time, the quote when one
    // is set and `chat_jid` is the open chat, and the mentions when given.
    RecordPtr build_pending_record(const std::string& chat_jid, const std::string& message_type, Json part,
                                   const std::vector<std::string>* mentioned = nullptr) const;
    // A recorded voice note whose pending record is already shown when its chat is open: queued
    // with its WAV (and, in the open chat, the quote, reply mode then left), the record kept in
    // its chat's store, the chat list rebuilt.
    void queue_voice_note(const RecordPtr& record, const std::string& wav_path);
    // A file or a contact card whose pending record is already shown (when its chat is open):
    // queued with its chat, its local id and the open chat's quote when one is set (a card takes
    // none), and the record kept in its chat's store. Reply mode stays.
    void queue_attachment(const RecordPtr& record, PendingMessage message);
    // Immediate rebuild of the conversation list.
    void rebuild_chat_list() { p_.window.set_chats(); }
    // Puts a pending record into its chat's store list (once per local id) and asks for a save.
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
    // Shows the n records just put before the shown rows.
    void prepend_rows(std::size_t n);
    void rows_changed_before(std::size_t row, int delta);
    void remove_row_quiet(std::size_t row);
    void focus_row(int row);
    // Cursor moves of the list's own (population, paging, dismissal); others are the reader's.
    void place_cursor(int row, bool select);
    // The reader's focus on the separator marks the chat read; the separator goes when the
    // cursor leaves it for another row, or 2 s after the cursor came to rest below it.
    void check_separator_reached(int row);
    // What identifies a row across refills: its message id, or a mark for the separator.
    std::string row_key(std::size_t row) const;  // under the store lock
    void stop_dismiss_timer();
    int find_local_id_row(const std::string& local_id) const;
    // The record of a local id: the shown row's (`row` set), else the stored one (`row` -1).
    RecordPtr find_local_record(const std::string& local_id, int& row) const;
    // A reaction record counted into the reaction map; other records are passed over.
    void count_reaction(const Json& record);

    ConversationState& state_;
    RowListView& view_;
    ChatStore& store_;
    MessageListParties p_;
    std::optional<std::uint64_t> dismiss_timer_;
    bool on_separator_ = false;  // the reader's cursor rests on the separator
    bool read_marked_ = false;   // the chat was marked read for the tracked separator
    int placed_row_ = -1;        // where the list last put the cursor itself
    bool reader_moved_ = false;  // the reader moved the cursor since the chat opened
    bool populated_ = false;     // the chat was populated since it opened
    // Unread messages at opening of which the store held too few: older pages are fetched from
    // the server until their first is held (or the history ends), then the separator is placed.
    std::int64_t unread_sought_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace lumorel
