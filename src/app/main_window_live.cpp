// Live events, presence and the conversation list of the main window.
#include <wx/textctrl.h>

#include "app/gui_app.hpp"
#include "app/main_window.hpp"
#include "present/message_list.hpp"
#include "present/message_rows.hpp"
#include "store/jid.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/widgets/wx_timers.hpp"

namespace lumorel {

namespace {

// The named sounds by attribute name.
Sound* named_sound(MainWindow& w, const std::string& name) {
    if (name == "message_current_sound") return w.message_current_sound.get();
    if (name == "message_foreground_sound") return w.message_foreground_sound.get();
    if (name == "message_background_sound") return w.message_background_sound.get();
    if (name == "message_sent_sound") return w.message_sent_sound.get();
    if (name == "error_sound") return w.error_sound.get();
    return nullptr;
}

}  // namespace

void MainWindow::make_live() {
    timers = std::make_unique<WxTimers>();
    auto translate = [this](const std::string& key) { return t(key); };
    chat_list_model = std::make_unique<ChatListModel>(*store, *identity, *names, *settings, translate);

    ChatListWindow window;
    window.shown = [this] { return IsShown(); };
    window.hidden_in_tray = [this] { return _window_hidden; };
    window.allow_focus_changes = [this] { return _allow_ui_focus_changes(); };
    window.initial_sync_running = [this] { return session_start && session_start->initial_sync_running(); };
    window.search_has_focus = [this] {
        return conversations_panel && wxWindow::FindFocus() == conversations_panel->search_field;
    };
    window.nothing_has_focus = [] { return wxWindow::FindFocus() == nullptr; };
    window.window_active = [this] { return IsActive(); };
    window.message_field_shown = [this] {
        return conversations_panel && conversations_panel->conversation_panel->IsShown() &&
               conversations_panel->message_field->IsShown();
    };
    window.focus_message_field_later = [this] {
        call_after_guarded(this, [this] {
            if (conversations_panel) conversations_panel->message_field->SetFocus();
        });
    };
    window.update_title = [this] { _update_title(); };
    window.tray_icon_exists = [] { return false; };
    window.restore_window = [this] { restore_window(); };
    window.navigate_to_jid = [this](const std::string& jid) {
        if (conversations_panel) conversations_panel->navigate_to_jid(jid);
    };
    window.presence_label = [this](const std::string& jid, bool is_group) {
        return presence ? presence->presence_label_for_chat(jid, is_group) : std::string();
    };
    chat_list_presenter = std::make_unique<ChatListPresenter>(window, chat_list_model->texts());

    list_scheduler = std::make_unique<ListScheduler>([this] {
        try {
            ChatLists lists = chat_list_model->compute_chat_lists();
            call_after_guarded(this, [this, lists = std::move(lists)]() mutable {
                chat_list_presenter->set_texts(chat_list_model->texts());
                chat_list_presenter->apply_chat_lists(std::move(lists));
            });
        } catch (const std::exception& e) {
            std::printf("[_do_scheduled_set_chats] error: %s\n", e.what());
            std::fflush(stdout);
        }
    });
    store->hooks().schedule_set_chats = [this] { call_after_guarded(this, [this] { _schedule_set_chats(); }); };
    store->hooks().refresh_active_conversation_messages = [this] {
        call_after_guarded(this, [this] {
            if (conversations_panel) conversations_panel->refresh_active_conversation_messages();
        });
    };
    chat_actions->set_chats = [this] { set_chats(); };
    media->update_message_download_progress = [this](const std::string& id, double fraction) {
        call_after_guarded(this, [this, id, fraction] {
            if (conversations_panel) conversations_panel->update_message_download_progress(id, fraction);
        });
    };
    send_ops->mark_message_sent = [this](const std::string& local_id, const std::string& server_id) {
        if (conversations_panel) conversations_panel->_mark_message_sent(local_id, server_id);
    };
    send_ops->mark_message_failed = [this](const std::string& local_id) {
        if (conversations_panel) conversations_panel->_mark_message_failed(local_id);
    };

    auto open_jid = [this] { return conversations_panel ? conversations_panel->state.open_jid() : std::string(); };
    auto active = [this] { return !_window_hidden && IsShown() && !IsIconized() && IsActive(); };
    auto play = [this](const std::string& name) {
        if (Sound* s = named_sound(*this, name)) s->play();
    };

    LiveHooks live;
    live.schedule_set_chats = [this] { _schedule_set_chats(); };
    live.panel_exists = [this] { return conversations_panel != nullptr; };
    live.open_chat_jid = open_jid;
    live.on_incoming_message = [this](const std::string& chat_jid, const Json& record) {
        if (conversations_panel) conversations_panel->on_incoming_message(chat_jid, record);
    };
    live.mark_message_sent = [this](const std::string& local_id, const std::string& real_id) {
        if (conversations_panel) conversations_panel->_mark_message_sent(local_id, real_id);
    };
    live.refresh_message_status = [this](const std::string& id, const std::string& status) {
        if (conversations_panel) conversations_panel->refresh_message_status(id, status);
    };
    live.sync_if_media = [this](const Json& record) { media->sync_if_media(record); };
    live.mark_conversation_as_read = [this](const std::string& jid, bool force) {
        chat_actions->mark_conversation_as_read(jid, force);
    };
    live.is_chat_muted = [this](const std::string& jid) { return chat_actions->is_chat_muted(jid); };
    live.is_chat_archived = [this](const std::string& jid) { return chat_actions->is_chat_archived(jid); };
    live.window_visible = [this] { return !_window_hidden && IsShown() && !IsIconized(); };
    live.window_active = [this] { return IsActive(); };
    live.connect_time = [this]() -> std::optional<std::int64_t> {
        auto link = std::dynamic_pointer_cast<WebSocketClient>(get_ws());
        if (!link) return std::nullopt;
        auto at = link->connect_time();
        if (!at) return std::nullopt;
        return static_cast<std::int64_t>(*at);
    };
    // Until the notification texts exist: the chat's name, the sender and the row's content.
    live.notification_title = [this](const Json& record) {
        return names->resolve_jid_name(json_str(json_field(record, "key"), "remoteJid"));
    };
    live.foreground_sender = [this](const Json& record) {
        const Json& key = json_field(record, "key");
        std::string who = json_str(key, "participant");
        if (who.empty()) who = json_str(key, "remoteJid");
        return names->preview_sender_from_jid(who);
    };
    live.notification_body = [this](const Json& record) {
        return conversations_panel ? conversations_panel->message_content(record) : std::string();
    };
    live.play_sound = play;
    live.speak = [this](const std::string& text, bool interrupt) { output(text, interrupt); };
    live.translate = translate;
    live_events = std::make_unique<LiveEvents>(*store, *identity, *settings, own_sent_ids, live);

    PresenceHooks ph;
    ph.panel_exists = [this] { return conversations_panel != nullptr; };
    ph.open_chat_jid = open_jid;
    ph.is_chat_muted = live.is_chat_muted;
    ph.is_chat_archived = live.is_chat_archived;
    ph.window_active = active;
    ph.play_sound = play;
    ph.speak = [this](const std::string& text, bool interrupt) {
        if (!background_mode && speak_output) speak_output->speak(text, interrupt);
    };
    ph.translate = translate;
    ph.refresh_row = [this](const std::string& jid) { chat_list_presenter->refresh_row(jid); };
    ph.refresh_presence_note = [this](const std::string& jid) {
        if (conversations_panel) conversations_panel->_refresh_presence_note(jid);
    };
    presence = std::make_unique<PresenceTracker>(*store, *names, *settings, *timers, ph);
}

MessageRowsEnv MainWindow::message_row_env() {
    return MessageRowsEnv{*store, *identity, *names, *this, app_name, system_stamps()};
}

MessageListParties MainWindow::message_list_parties(ConversationView& view, OneShotTimers& timers,
                                                    const RowTexts& texts) {
    struct Side final : MessageListSide {
        explicit Side(MainWindow& w) : w(w) {}
        MainWindow& w;

        void run(std::function<void()> work) override { w.run_worker("message_list", std::move(work)); }

        bool allow_focus_changes() const override { return w._allow_ui_focus_changes(); }
        void set_chats() override { w.set_chats(); }
        void edit_refused(const std::string& error) override {
            w.show_error_box(error.empty() ? w.t("edit_failed") : w.t("edit_failed") + " " + error);
        }
        void play_sent_sound() override { w.message_sent_sound->play(); }

        int page_size() const override { return w.settings->get("user_interface", "messages_page_size", 200); }
        std::vector<RecordPtr> fetch_older_messages(const std::string& jid, const Json& oldest) override {
            return w.sync->fetch_older_messages(jid, oldest);
        }
        void mark_conversation_as_read(const std::string& jid) override {
            w.chat_actions->mark_conversation_as_read(jid);
        }
        void enqueue(PendingMessage message) override { w.message_queue->enqueue(std::move(message)); }
        SendResult edit_message(const std::string& jid, const std::string& id, const std::string& text) override {
            return w.send_ops->edit_message(jid, id, text);
        }
        std::vector<std::string> canonical_mention_jids(const std::vector<std::string>& jids) override {
            return w.send_ops->canonical_mention_jids(jids);
        }
        void sync_if_media(const Json& record) override { w.media->sync_if_media(record); }
    };
    if (!message_list_side_) message_list_side_ = std::make_unique<Side>(*this);
    MessageListSide& side = *message_list_side_;
    return MessageListParties{ui_thread, side, timers, system_stamps(), texts, view, side, side};
}

void MainWindow::set_chats() {
    if (!chat_list_presenter) return;
    chat_list_presenter->set_texts(chat_list_model->texts());
    chat_list_presenter->apply_chat_lists(chat_list_model->compute_chat_lists());
}

void MainWindow::_schedule_set_chats() {
    if (list_scheduler) list_scheduler->schedule();
}

void MainWindow::add_chats_to_ui() {
    if (chat_list_presenter) chat_list_presenter->add_chats_to_ui();
}

void MainWindow::navigate_to_conversation_jid(const std::string& jid) {
    if (chat_list_presenter) chat_list_presenter->navigate_to_conversation_jid(jid);
}

void MainWindow::start_conversation_background_work(const ChatPtr& chat) {
    std::string jid;
    {
        auto lock = store->lock();
        jid = chat->remote_jid();
    }
    run_worker("mark_conversation_as_read", [this, jid] { chat_actions->mark_conversation_as_read(jid); });
    // The header note's worker; the note itself comes with its own view.
    run_worker("_fetch_and_update_profile", [this, jid] { subscribe_presence(*rest, jid); });
    run_worker("navigate_to_conversation", [this, chat, jid] {
        try {
            sync->sync_chat_messages(chat);
        } catch (const std::exception& e) {
            std::printf("[navigate_to_conversation] background sync failed: %s\n", e.what());
            std::fflush(stdout);
            return;
        }
        call_after_guarded(this, [this, jid] {
            if (conversations_panel && conversations_panel->state.open_jid() == jid)
                conversations_panel->populate_messages();
        });
    });
}

}  // namespace lumorel
