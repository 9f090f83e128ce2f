// The frame's side of live events, presence, the conversation list and the outgoing queue.
#pragma once

#include "chat/live_events.hpp"
#include "chat/live_host.hpp"
#include "chat/notification_manager.hpp"
#include "outbox/message_queue.hpp"
#include "present/chat_list_presenter.hpp"
#include "present/list_scheduler.hpp"
#include "store/store_hooks.hpp"

namespace lumorel {

class MainWindow;

// What live events, presence and the chat list see of the frame and its views. Until the
// conversations view exists there is no open chat and its calls change nothing.
class LiveLinks : public OpenConversation,
                  public LiveWindow,
                  public LiveServices,
                  public Notifications,
                  public ChatListWindow,
                  public ListRebuild {
public:
    explicit LiveLinks(MainWindow& window) : w_(window) {}

    // OpenConversation
    std::string open_chat_jid() const override;
    void on_incoming_message(const std::string& chat_jid, const Json& record) override;
    void mark_message_sent(const std::string& local_id, const std::string& real_id) override;
    void refresh_message_status(const std::string& message_id, const std::string& status) override;
    void refresh_presence_note(const std::string& chat_jid) override;

    // LiveWindow (window_active also for ChatListWindow)
    std::string translate(const std::string& key) const override;
    bool window_visible() const override;
    bool window_active() const override;
    bool is_chat_muted(const std::string& chat_jid) const override;
    bool is_chat_archived(const std::string& chat_jid) const override;
    void schedule_set_chats() override;
    void refresh_row(const std::string& chat_jid) override;
    bool status_view_shown() const override;
    void load_statuses() override;

    // LiveServices
    void sync_if_media(const Json& record) override;
    void mark_conversation_as_read(const std::string& chat_jid, bool force) override;
    std::optional<std::int64_t> connect_time() const override;

    // Notifications
    std::string notification_title(const Json& record) const override;
    std::string notification_body(const Json& record) const override;
    std::string foreground_sender(const Json& record) const override;
    void notify(const std::string& title, const std::string& body, const std::string& chat_jid) override;

    // ChatListWindow
    bool shown() const override;
    bool hidden_in_tray() const override;
    bool allow_focus_changes() const override;
    bool initial_sync_running() const override;
    bool search_has_focus() const override;
    bool nothing_has_focus() const override;
    bool message_field_shown() const override;
    void focus_message_field_later() override;
    void update_title() override;
    void update_tray_tooltip() override;
    void restore_window() override;
    void navigate_to_jid(const std::string& jid) override;
    std::string presence_label(const std::string& jid, bool is_group) const override;

    // ListRebuild
    ChatLists compute_lists() override;
    void apply_lists(ChatLists lists) override;

private:
    MainWindow& w_;
};

// The frame's side of desktop notifications: a reply goes out as one typed in the chat, an
// activation opens the chat.
class NotificationLinks : public NotificationActions {
public:
    explicit NotificationLinks(MainWindow& window) : w_(window) {}
    std::string reply_hint() const override;
    void reply(const std::string& chat_jid, const std::string& text) override;
    void open_chat(const std::string& chat_jid) override;
    void play_notification_sound() override;

private:
    MainWindow& w_;
};

// The frame's side of the outgoing queue.
class QueueLinks : public SendGate, public SendOutcomes {
public:
    explicit QueueLinks(MainWindow& window) : w_(window) {}
    bool offline_mode() const override;
    bool wa_connected() const override;
    void on_message_sent(const std::string& local_id, const std::string& audio_path, const std::string& id) override;
    void on_message_failed(const std::string& local_id, const std::string& audio_path, const std::string& error,
                           bool show_dialog) override;
    void on_message_unquoted(const std::string& local_id) override;
    void on_send_withdrawn(const std::string& local_id, const std::string& jid, bool sent, const std::string& id,
                           const std::string& audio_path) override;

private:
    MainWindow& w_;
};

// The frame as the chat store and the services built on it see it.
class StoreLinks : public StoreOwner, public MessageRowUpdates {
public:
    explicit StoreLinks(MainWindow& window) : w_(window) {}
    void post(std::function<void()> fn) override;
    std::string t(const std::string& key) const override;
    void rebuild_list() override;
    void rebuild_list_now() override;
    void refresh_rows() override;
    void mark_message_sent(const std::string& local_id, const std::string& server_id) override;
    void mark_message_failed(const std::string& local_id) override;
    void update_message_download_progress(const std::string& id, double fraction) override;
    bool connected() const override;
    bool initial_sync_running() const override;
    bool event_client_exists() const override;

private:
    MainWindow& w_;
};

}  // namespace lumorel
