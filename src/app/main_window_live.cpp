// Live events, presence and the conversation list of the main window.
#include <optional>

#include <wx/textctrl.h>

#include "app/gui_app.hpp"
#include "app/main_window.hpp"
#include "chat/chat_actions.hpp"
#include "chat/name_resolution.hpp"
#include "chat/presence_tracker.hpp"
#include "core/text.hpp"
#include "present/header_note.hpp"
#include "present/message_list.hpp"
#include "present/message_rows.hpp"
#include "present/notification_texts.hpp"
#include "store/jid.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/widgets/tray_icon.hpp"
#include "ui/widgets/wx_timers.hpp"

namespace lumorel {

// Lends out the sound held for a cue; the frame keeps ownership, and the result is null while the
// matching member is empty. There is no default case, so a compiler that checks enum switches can
// point at a newly added cue. A value outside the list reaches the null at the end.
Sound* MainWindow::sound_of(SoundCue cue) {
    switch (cue) {
        case SoundCue::startup: return startup_sound.get();
        case SoundCue::error: return error_sound.get();
        case SoundCue::qrcode_loaded: return qrcode_loaded_sound.get();
        case SoundCue::waiting_pairing: return waiting_pairing_sound.get();
        case SoundCue::pairing_code_updated: return pairing_code_updated_sound.get();
        case SoundCue::connected: return connected_sound.get();
        case SoundCue::synchronizing: return synchronizing_sound.get();
        case SoundCue::sync_complete: return sync_complete_sound.get();
        case SoundCue::offline_mode: return offline_mode_sound.get();
        case SoundCue::voicemsg_startrecording: return voicemsg_startrecording_sound.get();
        case SoundCue::voicemsg_pauserecording: return voicemsg_pauserecording_sound.get();
        case SoundCue::voicemsg_discard: return voicemsg_discard_sound.get();
        case SoundCue::voicemsg_send: return voicemsg_send_sound.get();
        case SoundCue::message_background: return message_background_sound.get();
        case SoundCue::message_current: return message_current_sound.get();
        case SoundCue::message_foreground: return message_foreground_sound.get();
        case SoundCue::message_sent: return message_sent_sound.get();
    }
    return nullptr;
}

// A cue without a sound object is passed over silently, so callers need not check that the sounds
// exist yet.
void MainWindow::play(SoundCue cue) {
    if (Sound* sound = sound_of(cue)) sound->play();
}

// An empty string stands for "no panel yet". The links are built with the frame, before its
// widgets, hence the panel check here and in the calls that follow.
std::string LiveLinks::open_chat_jid() const {
    return w_.conversations_panel ? w_.conversations_panel->state.open_jid() : std::string();
}

void LiveLinks::on_incoming_message(const std::string& chat_jid, const Json& record) {
    if (w_.conversations_panel) w_.conversations_panel->on_incoming_message(chat_jid, record);
}

void LiveLinks::mark_message_sent(const std::string& local_id, const std::string& real_id) {
    if (w_.conversations_panel) w_.conversations_panel->_mark_message_sent(local_id, real_id);
}

void LiveLinks::refresh_message_status(const std::string& message_id, const std::string& status) {
    if (w_.conversations_panel) w_.conversations_panel->refresh_message_status(message_id, status);
}

void LiveLinks::refresh_presence_note(const std::string& chat_jid) {
    if (w_.conversations_panel) w_.conversations_panel->_refresh_presence_note(chat_jid);
}

std::string LiveLinks::translate(const std::string& key) const { return w_.t(key); }

// Three separate conditions, because a minimized window still counts as shown in wxWidgets: with
// IsShown() true and IsIconized() true the result is false. The frame's own hidden flag is tested
// as well.
bool LiveLinks::window_visible() const { return !w_._window_hidden && w_.IsShown() && !w_.IsIconized(); }

bool LiveLinks::window_active() const { return window_visible() && w_.IsActive(); }

// Dereferences chat_actions without a check, as the archive and mark-read calls do, so that
// service must be built before live events are let through.
bool LiveLinks::is_chat_muted(const std::string& chat_jid) const { return w_.chat_actions->is_chat_muted(chat_jid); }

bool LiveLinks::is_chat_archived(const std::string& chat_jid) const {
    return w_.chat_actions->is_chat_archived(chat_jid);
}

void LiveLinks::schedule_set_chats() { w_._schedule_set_chats(); }

void LiveLinks::refresh_row(const std::string& chat_jid) { w_.chat_list_presenter->refresh_row(chat_jid); }

bool LiveLinks::status_view_shown() const { return w_.status_panel && w_.status_panel->IsShown(); }
void LiveLinks::load_statuses() {
    if (w_.status_panel) w_.status_panel->_load_statuses();
}

void LiveLinks::sync_if_media(const Json& record) { w_.media->sync_if_media(record); }

void LiveLinks::mark_conversation_as_read(const std::string& chat_jid, bool force) {
    w_.chat_actions->mark_conversation_as_read(chat_jid, force);
}

// Holding the shared pointer keeps the link alive during the query even if the frame swaps in
// another one. No link, a link that is not a WebSocketClient, and a link without a connect time
// all give nullopt.
std::optional<std::int64_t> LiveLinks::connect_time() const {
    auto link = std::dynamic_pointer_cast<WebSocketClient>(w_.get_ws());
    if (!link) return std::nullopt;
    auto at = link->connect_time();
    if (!at) return std::nullopt;
    return static_cast<std::int64_t>(*at);
}

// The store, identity and name services are dereferenced to build the argument, so all three must
// exist before a record is formatted. The same holds for the body and the foreground sender.
std::string LiveLinks::notification_title(const Json& record) const {
    return format_notification_title(record, {*w_.store, *w_.identity, *w_.names, w_});
}

std::string LiveLinks::notification_body(const Json& record) const {
    return format_notification_body(record, {*w_.store, *w_.identity, *w_.names, w_});
}

std::string LiveLinks::foreground_sender(const Json& record) const {
    return format_foreground_sender(record, {*w_.store, *w_.identity, *w_.names, w_});
}

void LiveLinks::notify(const std::string& title, const std::string& body, const std::string& chat_jid) {
    if (w_.notification_manager) w_.notification_manager->send(title, body, chat_jid);
}

std::string NotificationLinks::reply_hint() const { return w_.t("notif_reply_hint"); }

void NotificationLinks::reply(const std::string& chat_jid, const std::string& text) { w_._do_reply(chat_jid, text); }

void NotificationLinks::open_chat(const std::string& chat_jid) { w_._do_open(chat_jid); }

void NotificationLinks::play_notification_sound() { w_.play(SoundCue::message_background); }

// The text goes to the chat named by the notification, whichever chat is open, and the window is
// not brought forward. Without the conversations panel the reply is not sent.
void MainWindow::_do_reply(const std::string& chat_jid, const std::string& text) {
    if (conversations_panel) conversations_panel->message_list().send_reply_text(chat_jid, text);
}

// The window is restored at once, while the rebuild and the navigation go into a deferred call, in
// that order. The jid is captured by value, so the call does not depend on the caller's string.
void MainWindow::_do_open(const std::string& chat_jid) {
    restore_window();
    call_after_guarded(this, [this, chat_jid] {
        // The message that brought the notification may still wait for the debounced rebuild
        // of the rows the chat is looked up in.
        set_chats();
        navigate_to_conversation_jid(chat_jid);
    });
}

bool LiveLinks::shown() const { return w_.IsShown(); }

bool LiveLinks::hidden_in_tray() const { return w_._window_hidden; }

bool LiveLinks::allow_focus_changes() const { return w_._allow_ui_focus_changes(); }

// Reads as false before session_start exists, the same answer as when no initial sync is running.
bool LiveLinks::initial_sync_running() const { return w_.session_start && w_.session_start->initial_sync_running(); }

bool LiveLinks::search_has_focus() const {
    return w_.conversations_panel && wxWindow::FindFocus() == w_.conversations_panel->search_field;
}

bool LiveLinks::nothing_has_focus() const { return wxWindow::FindFocus() == nullptr; }

// Both windows are asked because IsShown() reports a window's own flag and not its parents': a
// field inside a hidden conversation panel would still say it is shown.
bool LiveLinks::message_field_shown() const {
    return w_.conversations_panel && w_.conversations_panel->conversation_panel->IsShown() &&
           w_.conversations_panel->message_field->IsShown();
}

void LiveLinks::focus_message_field_later() {
    // The lambda refers to the frame and not to this links object or the local name, so it stays
    // valid after the return. The panel is tested when the call runs, not when it is posted.
    MainWindow& w = w_;
    w.ui_thread.post([&w] {
        if (w.conversations_panel) w.conversations_panel->message_field->SetFocus();
    });
}

void LiveLinks::update_title() { w_._update_title(); }

void LiveLinks::update_tray_tooltip() {
    if (w_.tray_icon) w_.tray_icon->update_tooltip();
}

void LiveLinks::restore_window() { w_.restore_window(); }

void LiveLinks::navigate_to_jid(const std::string& jid) {
    if (!w_.conversations_panel) return;
    // Opened from outside (a notification): in the conversations view, whichever view is shown.
    w_.show_conversations_panel();
    w_.conversations_panel->navigate_to_jid(jid);
}

std::string LiveLinks::presence_label(const std::string& jid, bool is_group) const {
    return w_.presence ? w_.presence->presence_label_for_chat(jid, is_group) : std::string();
}

// Computing is separate from applying: this half returns the lists by value and leaves the
// presenter untouched, and apply_lists() hands them over.
ChatLists LiveLinks::compute_lists() { return w_.chat_list_model->compute_chat_lists(); }

void LiveLinks::apply_lists(ChatLists lists) {
    // The texts go in before the lists, so that the presenter has the current ones when it takes
    // the new rows. They are read at apply time, not when the lists were computed.
    w_.chat_list_presenter->set_texts(w_.chat_list_model->texts());
    w_.chat_list_presenter->apply_chat_lists(std::move(lists));
}

// The undelayed rebuild: computes and applies in one go on the calling thread. It checks the
// presenter but not the model, so the model must exist whenever the presenter does.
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

// An empty result covers both a missing tracker and a person without an entry; callers cannot tell
// the two apart.
std::optional<PresenceEntry> MainWindow::presence_of(const std::string& person) const {
    return presence ? presence->presence_entry(person) : std::nullopt;
}

// Starts three independent workers: mark as read, refine the header note, refresh the history.
// Nothing orders them among themselves, so none may rely on another's result.
void MainWindow::start_conversation_background_work(const ChatPtr& chat) {
    std::string jid;
    {
        // The jid is copied once under the store's lock; the workers then use the copy and need no
        // lock to learn which chat they serve.
        auto lock = store->lock();
        jid = chat->remote_jid();
    }
    run_worker("mark_conversation_as_read", [this, jid] { chat_actions->mark_conversation_as_read(jid); });
    // The header note, refined once; dropped when another chat was opened meanwhile.
    const std::string name = conversations_panel ? conversations_panel->state.conversation_name : std::string();
    // The server through the window's services; the alias map and the presence cache through
    // their locked readers.
    class WindowNoteSource final : public HeaderNoteSource {
    public:
        explicit WindowNoteSource(MainWindow& w) : w_(w) {}
        // The namespace qualifier is needed: inside the class the member of the same name hides
        // the free function, and an unqualified call would not compile.
        void subscribe_presence(const std::string& chat_jid) override { lumorel::subscribe_presence(*w_.rest, chat_jid); }
        Json group_info(const std::string& group_jid) override { return w_.chat_actions->get_group_info(group_jid); }
        void contact_profile(const std::string& jid) override { w_.chat_actions->get_contact_profile(jid); }
        std::optional<std::string> mapped_phone(const std::string& lid) const override {
            return w_.names->mapped_phone(lid);
        }
        std::optional<PresenceEntry> presence(const std::string& person) const override {
            return w_.presence_of(person);
        }

    private:
        MainWindow& w_;
    };
    run_worker("_fetch_and_update_profile", [this, jid, name] {
        // The source lives on the worker's stack, which suffices because the note is finished
        // before the result is posted; the posted call carries just strings and the frame.
        WindowNoteSource source(*this);
        const std::string note = refine_header_note(jid, name, source, [this](const std::string& key) { return t(key); });
        ui_thread.post([this, jid, note] {
            // Checked on the UI thread at delivery, since the open chat can change until then. If
            // A is opened and then B, A's note arrives while open_jid() gives B and is discarded.
            if (conversations_panel && conversations_panel->state.open_jid() == jid)
                conversations_panel->show_header_note(note);
        });
    });
    run_worker("navigate_to_conversation", [this, chat, jid] {
        // Carries three outcomes to the UI thread: true, false, or empty when the sync threw
        // before assigning.
        std::optional<bool> refreshed;
        try {
            refreshed = sync->sync_chat_messages(chat);
        } catch (const std::exception& e) {
            // Catching here lets the worker go on to post its outcome, so the user still hears of
            // the failure. The flush makes the line appear promptly when output is buffered.
            std::printf("[navigate_to_conversation] background sync failed: %s\n", e.what());
            std::fflush(stdout);
        }
        call_after_guarded(this, [this, jid, refreshed] {
            // When the user has moved to another chat, neither the list nor the failure message is
            // touched.
            if (!conversations_panel || conversations_panel->state.open_jid() != jid) return;
            // Tests whether there is a value, not whether it is true. True repopulates the list
            // quietly; false repopulates it and also tells the failure; empty leaves the list
            // alone and tells the failure.
            if (refreshed) conversations_panel->populate_messages();
            // The stored messages stay; the reader learns that they may not be the latest.
            if (!refreshed.value_or(false)) failures->tell({"history_refresh_failed", ""});
        });
    });
}

}  // namespace lumorel
