// The services and their wiring: what the frame builds apart from its widgets, and how each
// service reaches the others and the window.
#include "app/main_window.hpp"

#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include "app/gui_app.hpp"
#include "core/log.hpp"
#include "present/message_list.hpp"
#include "present/message_rows.hpp"
#include "store/jid.hpp"
#include "ui/dialogs/connect.hpp"
#include "ui/message_box.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/message_commands.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/widgets/wx_timers.hpp"
#include "ui/wx_text.hpp"

namespace lumorel {

namespace {


// The services' failures: the error sound, and the box on the UI thread.
class WindowFailures : public FailureSink {
public:
    explicit WindowFailures(MainWindow& window) : window_(window) {}
    // The texts are made on the UI thread when the box opens: a failure may come from
    // another thread, or before the translations are loaded (the settings' own).
    void report(const Failure& failure) override {
        // The sound is played at once, while the box waits for the UI thread. The failure is
        // captured by value, since the caller's object may be gone when the box opens; this object
        // is owned by the window, through failures.
        window_.play(SoundCue::error);
        MainWindow* w = &window_;
        call_after_guarded(w, [this, w, failure] {
            ui::message_box(w, W(message(failure)), W(window_.error_title()), wxOK | wxICON_ERROR);
        });
    }
    // Unlike report, this makes the text during the call and queues nothing, so t() is asked right
    // away.
    void report_now(const Failure& failure) override { window_.show_error_box(message(failure)); }
    // For failures that are heard but not shown: the sound and then speech, with no box to
    // dismiss.
    void tell(const Failure& failure) override {
        window_.play(SoundCue::error);
        window_.speak(message(failure), false);
    }

private:
    std::string message(const Failure& failure) const {
        return failure_message(failure, [this](const std::string& key) { return window_.t(key); }, window_.error_title());
    }
    MainWindow& window_;
};

}  // namespace

// Gathers what a websocket client may reach of the window, so the client needs no knowledge of
// MainWindow. Designated initialisers have to follow the order in which the struct declares its
// members; a new member must go in at the matching place.
EventLinkHost MainWindow::event_link_host() {
    auto& w = session_wiring;
    return {.ui = ui_thread,
            .wa_connected = _wa_connected,
            .feedback = w.feedback,
            .window = w.link_window,
            .account = w.account,
            .data = w.data,
            .pairing = w.pairing,
            .chats = w.chats,
            .app_name = app_name};
}

std::shared_ptr<WebSocketClient> MainWindow::new_websocket_client(const std::string& session_token) {
    return std::make_shared<WebSocketClient>(event_link_host(), *settings, session_token);
}

void MainWindow::watch_session_starts() {
    // Only the output of a server this program started can be read.
    if (!wpp || !wpp->started()) return;
    // The current client is looked up at each report, not captured, because it may be replaced
    // after the watch is made. With no client, or one of another type, the cast gives null and the
    // answer is false.
    auto report = [this](const std::string& session) {
        auto link = std::dynamic_pointer_cast<WebSocketClient>(get_ws());
        return link && link->session_could_not_start(session);
    };
    session_start_watch = std::make_unique<SessionStartWatch>(*wpp, session_wiring.account, std::move(report));
}

// Needs make_store to have run, as send_ops is dereferenced here. queue_links is passed twice
// because it fills two roles, and own_sent_ids is the same object that the send operations and the
// live events are given.
void MainWindow::make_message_queue() {
    message_queue = std::make_unique<MessageQueue>(*send_ops, queue_links, queue_links, ui_thread, &own_sent_ids);
}

SessionStartHost MainWindow::session_start_host() {
    auto& w = session_wiring;
    return {.ui = ui_thread,
            .wa_connected = _wa_connected.flag(),
            .account = w.account,
            .feedback = w.feedback,
            .view = w.start_view,
            .work = w.start_work,
            .app_name = app_name};
}

PairingContext MainWindow::pairing_context() {
    auto& w = session_wiring;
    return {.settings = *settings,
            .ui = ui_thread,
            .server = w.server,
            .account = w.account,
            .data = w.data,
            .feedback = w.feedback,
            .app_name = app_name};
}

void StoreLinks::post(std::function<void()> fn) { w_.ui_thread.post(std::move(fn)); }
std::string StoreLinks::t(const std::string& key) const { return w_.t(key); }
// The tasks capture the window's address rather than this, so they do not depend on the links
// object when they run. This one goes through _schedule_set_chats, unlike rebuild_list_now.
void StoreLinks::rebuild_list() {
    post([w = &w_] { w->_schedule_set_chats(); });
}
void StoreLinks::refresh_rows() {
    // The panel is tested inside the task, when it runs: it may not have been built yet when the
    // task was posted.
    post([w = &w_] {
        if (w->conversations_panel) w->conversations_panel->refresh_active_conversation_messages();
    });
}
// Still posted: "now" means without the scheduling step of rebuild_list, not before this call
// returns.
void StoreLinks::rebuild_list_now() {
    post([w = &w_] { w->set_chats(); });
}
// Called directly and not posted, unlike the refreshes above, so the row is marked on the caller's
// thread before this returns. Without a panel there is no row to mark.
void StoreLinks::mark_message_sent(const std::string& local_id, const std::string& server_id) {
    if (w_.conversations_panel) w_.conversations_panel->_mark_message_sent(local_id, server_id);
}
void StoreLinks::mark_message_failed(const std::string& local_id) {
    if (w_.conversations_panel) w_.conversations_panel->_mark_message_failed(local_id);
}
void StoreLinks::update_message_download_progress(const std::string& id, double fraction) {
    post([w = &w_, id, fraction] {
        if (w->conversations_panel) w->conversations_panel->update_message_download_progress(id, fraction);
    });
}
bool StoreLinks::connected() const { return w_._wa_connected.up(); }
// Before a session start exists, no sync counts as running.
bool StoreLinks::initial_sync_running() const { return w_.session_start && w_.session_start->initial_sync_running(); }
bool StoreLinks::event_client_exists() const { return w_.get_ws() != nullptr; }

void MainWindow::make_failures() { failures = std::make_unique<WindowFailures>(*this); }

// The order is that of dependence, since each service is given references to earlier ones: the
// server API stands on rest, identity on the store, names on both, and the sync and the actions on
// all of these. make_failures must have run before, and the settings must be loaded, as both are
// dereferenced here.
void MainWindow::make_store() {
    rest = std::make_unique<RestClient>(server_base(), get_token(), wpp_api_key);
    server_api = std::make_unique<RestServerApi>(*rest);
    store = std::make_unique<ChatStore>(*failures, store_links);
    identity = std::make_unique<ChatIdentity>(*store, server_api.get(), settings.get());
    names = std::make_unique<NameResolver>(*store, *identity);
    sync = std::make_unique<ChatSync>(*store, *identity, *server_api, settings.get());
    send_ops = std::make_unique<SendOperations>(*store, *identity, *server_api, _wa_connected, store_links);
    // The ids of the program's own sends are kept in one place, shared with LiveEvents and the
    // message queue.
    send_ops->own_sent_ids = &own_sent_ids;
    chat_actions = std::make_unique<ChatActions>(*store, *identity, *server_api, *settings);
    status_posts = std::make_unique<StatusPosts>(*server_api);
    media = std::make_unique<MediaCache>(*store, *server_api, store_links);
}

// Runs after make_store, whose store, identity and names it hands on. Within it, the list model
// precedes the presenter, which takes its texts from the model, and the timers precede the
// presence tracker.
void MainWindow::make_live() {
    timers = std::make_unique<WxTimers>();
    auto translate = [this](const std::string& key) { return t(key); };
    chat_list_model = std::make_unique<ChatListModel>(*store, *identity, *names, *settings, translate);
    chat_list_presenter = std::make_unique<ChatListPresenter>(live_links, ui_thread, chat_list_model->texts());
    list_scheduler = std::make_unique<ListScheduler>(live_links, ui_thread);

    // live_links is repeated because one object fills four of the parties' roles; the window
    // itself fills another.
    live_events =
        std::make_unique<LiveEvents>(*store, *identity, *settings, own_sent_ids,
                                     LiveParties{ui_thread, *this, live_links, live_links, live_links, live_links});
    presence = std::make_unique<PresenceTracker>(*store, *names, *settings, *timers, *this, live_links, live_links);
}

MessageRowsEnv MainWindow::message_row_env() {
    return MessageRowsEnv{*store, *identity, *names, *this, app_name, system_stamps()};
}

// The send operations are told in every case and get the recording's path; the conversations panel
// is told only if it exists and gets the local id, by which it can find the row.
void QueueLinks::on_send_withdrawn(const std::string& local_id, const std::string& jid, bool sent,
                                   const std::string& id, const std::string& audio_path) {
    w_.send_ops->on_send_withdrawn(audio_path, sent, id);
    if (w_.conversations_panel) w_.conversations_panel->commands().send_withdrawn(local_id, jid, sent, id);
}

// Without a queue nothing can be waiting, so the answer is NotQueued. Otherwise the queue's own
// result is returned, after the recording it reported has been dealt with.
CancelResult MainWindow::cancel_queued_message(const std::string& local_id) {
    if (!message_queue) return CancelResult::NotQueued;
    std::string recording;
    const CancelResult result = message_queue->cancel(local_id, &recording);
    // A dropped note's recording is no use to anyone.
    SendOperations::remove_recording(recording);
    return result;
}

SendResult MainWindow::delete_message_for_everyone(const std::string& chat_jid, const std::string& message_id,
                                                   bool from_me, const std::string& participant) {
    return send_ops->delete_message_for_everyone(chat_jid, message_id, from_me, participant);
}

// Gives a message list its way to the window without showing it MainWindow. The Side is made at
// the first call and reused afterwards, while the view, timers and texts are those of each call.
// It holds only a reference to the window, which owns it. It is passed three times below because
// it fills three of the parties' roles.
MessageListParties MainWindow::message_list_parties(ConversationView& view, OneShotTimers& timers,
                                                    const RowTexts& texts) {
    struct Side final : MessageListSide {
        explicit Side(MainWindow& w) : w(w) {}
        MainWindow& w;

        void run(std::function<void()> work) override { w.run_worker("message_list", std::move(work)); }

        bool allow_focus_changes() const override { return w._allow_ui_focus_changes(); }
        void set_chats() override { w.set_chats(); }
        void edit_refused(const std::string& error) override {
            // An empty error shows the plain sentence alone; otherwise the error's own words
            // follow it after a space.
            w.show_error_box(error.empty() ? w.t("edit_failed") : w.t("edit_failed") + " " + error);
        }
        void play_sent_sound() override { w.message_sent_sound->play(); }
        void voice_note_sent() override { w.speak(w.t("voice_message_sent"), false); }

        // Read from the settings at each call, so a changed page size needs no new Side; 200
        // applies when none is stored.
        int page_size() const override { return w.settings->get("user_interface", "messages_page_size", 200); }
        std::vector<RecordPtr> fetch_older_messages(const std::string& jid, const Json& oldest) override {
            return w.sync->fetch_older_messages(jid, oldest);
        }
        void mark_conversation_as_read(const std::string& jid) override {
            w.chat_actions->mark_conversation_as_read(jid);
        }
        // The queue is reached through the window at the time of the call, so this Side may be
        // made before the queue is, as long as nothing is sent until then.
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

}  // namespace lumorel
