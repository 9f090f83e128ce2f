/*
 * Starts the first chat synchronisation and keeps its runs from overlapping. A run can be asked
 * for by a login report, by a prober that polls the server over HTTP, or by a later retry when no
 * chats came; each goes through start_run_locked with mutex_ held. The run then waits on a worker
 * for set_ui_ready and for the connected mark, lets sync_ fetch, and posts view changes to the UI
 * thread. finish_run decides whether the result counts, is repeated or is retried. mutex_ guards
 * the run's flags, while ui_mutex_ guards only ui_ready_ and stopping_.
 */
#include "session/session_start.hpp"

#include "chat/chat_sync.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "net/rest_client.hpp"
#include "store/chat_store.hpp"

namespace lumorel {

SessionStart::SessionStart(SettingsStore& settings, ChatStore& store, ChatSync& sync, SessionStartHost host,
                           bool background_mode)
    : settings_(settings),
      store_(store),
      sync_(sync),
      host_(std::move(host)),
      background_mode_(background_mode),
      i18n_([&settings] { return settings.language(); }) {
    i18n_.get_language();
}

SessionStart::~SessionStart() {
    {
        // Setting stopping_ under the mutex keeps a run that is just about to wait on ui_cv_ from
        // missing the wake-up; without it that run could sit out ui_ready_wait while the workers
        // are being stopped.
        std::lock_guard lk(ui_mutex_);
        stopping_ = true;
    }
    ui_cv_.notify_all();
    workers_.stop();
}

void SessionStart::post_status(const std::string& text) const {
    // The text is captured by value because the closure runs later, when the caller's string may
    // be gone.
    post([this, text] { host_.view.set_status(text); });
}

// ---- preparation --------------------------------------------------------------------------------

void SessionStart::prepare_sync() {
    sync_.prepare_store(redirect_std_streams);
    play(SoundCue::connected);
    {
        // Both the flag in memory and the stored one are cleared before the prober starts:
        // under_way_or_done_locked reads them, and a leftover true would end the prober at its
        // first look.
        std::lock_guard lk(mutex_);
        completed_ = false;
    }
    settings_.set("status", "messages_set_completed", false);
    settings_.save_settings();
    wait_messages_set();
}

void SessionStart::wait_messages_set() {
    if (interactive()) host_.view.set_status(t("preparing_to_sync"));
    workers_.run([this] { fallback_prober(); });
}

// ---- the event channel --------------------------------------------------------------------------

void SessionStart::connect_websocket() {
    auto link = host_.account.event_link();
    // A missing link is turned into an exception so that connect_at_start handles it like a failed
    // connection.
    if (!link) throw std::runtime_error("there is no event channel");
    link->connect();
}

bool SessionStart::connect_at_start() {
    try {
        connect_websocket();
        return true;
    } catch (const std::exception& e) {
        // This client sends nothing; it is built with the token and the key only so that redact
        // can work on the error text before it is logged.
        RestClient names(std::string(), host_.account.token(), settings_.ensure_api_key());
        const std::string what = names.redact(e.what());
        LOG_ERROR("MainWindow: Exception during websocket connection: " + what);
        play(SoundCue::error);
        // Either text marks a refused namespace: the warning box is then skipped, but the
        // connection dialog still opens and false is returned.
        const bool refused = what.find("Invalid namespace") != std::string::npos ||
                             what.find("namespaces failed to connect") != std::string::npos;
        if (!refused)
            host_.view.show_warning_box(t("websocket_failed_reconnect"),
                                        format(t("connection_error"), {{"app_name", host_.app_name}}));
        host_.view.show_connection_dial();
        host_.view.set_just_paired();
        return false;
    }
}

// ---- the gate -----------------------------------------------------------------------------------

void SessionStart::set_ui_ready() {
    {
        // Runs may be queued before the window is ready; they block in run() until this flag is
        // set.
        std::lock_guard lk(ui_mutex_);
        ui_ready_ = true;
    }
    ui_cv_.notify_all();
}

bool SessionStart::ui_ready() const {
    std::lock_guard lk(ui_mutex_);
    return ui_ready_;
}

bool SessionStart::sync_running() const {
    std::lock_guard lk(mutex_);
    return running_;
}

bool SessionStart::sync_completed() const {
    std::lock_guard lk(mutex_);
    return completed_;
}

int SessionStart::runs_started() const {
    std::lock_guard lk(mutex_);
    return runs_;
}

void SessionStart::wait_idle() { workers_.wait_idle(); }

// The caller holds mutex_. The stored flag counts too, so a true left in the settings stops the
// prober even when no run is going in this process.
bool SessionStart::under_way_or_done_locked() const {
    return settings_.get<bool>("status", "messages_set_completed", false) || running_ || completed_;
}

// The stored flag is set when the prober launches a run, not when the run ends, so it doesn't
// prove that chats were fetched.
void SessionStart::mark_messages_set() {
    settings_.set("status", "messages_set_completed", true);
    settings_.save_settings();
}

// The caller holds mutex_ and has checked that no run is going. running_ is set before the job is
// queued, so a second request sees the run even if no worker has picked it up yet.
void SessionStart::start_run_locked() {
    running_ = true;
    reset_ = false;
    rerun_ = false;
    ++runs_;
    workers_.run([this] { run(); });
}

// Unlike the prober, this ignores the stored flag, so a login can start a run again after one that
// found the session unconnected.
void SessionStart::start_sync_from_login() {
    std::lock_guard lk(mutex_);
    if (running_) {
        // A run for a forgotten account is still going: run again for the new one after it.
        if (reset_) rerun_ = true;
        return;
    }
    if (completed_) return;
    start_run_locked();
}

void SessionStart::reset_sync() {
    std::lock_guard lk(mutex_);
    completed_ = false;
    // Only a run already going has to be disowned; with none, reset_ stays false and the next
    // login starts a run at once.
    reset_ = running_;
    rerun_ = false;
}

// ---- the fallback prober ------------------------------------------------------------------------

bool SessionStart::probe() {
    {
        std::lock_guard lk(mutex_);
        if (under_way_or_done_locked()) return true;
    }
    try {
        RestClient client(settings_.wpp_server() + ":" + std::to_string(settings_.wpp_port()), host_.account.token());
        // The chat list only once the session is connected, as its state says (check-connection-session
        // says true for any client the server holds, connected or not): before that the server can
        // only refuse it.
        HttpResponse check = client.get("status-session", {}, std::chrono::seconds(5));
        const nlohmann::json state = check.json();
        // The null default makes a missing status compare unequal to CONNECTED, so it counts as
        // not connected.
        if (!check.ok() || !state.is_object() || state.value("status", nlohmann::json()) != "CONNECTED") return false;
        HttpResponse reply = client.post_json("list-chats", nullptr, std::chrono::seconds(5));
        if (reply.status >= 400 || !reply.json().is_array()) return false;
    } catch (const std::exception&) {
        return false;
    }
    // mutex_ was free during the two requests, which may take up to 5 s each, so a login may have
    // started a run meanwhile; without this second look two runs could overlap.
    std::lock_guard lk(mutex_);
    if (under_way_or_done_locked()) return true;
    mark_messages_set();
    start_run_locked();
    return true;
}

// The first probe goes out at once and the others follow probe_interval apart. When all have
// failed, a run is started anyway, and run() does its own connection checks; an interrupted sleep
// ends the prober without one.
void SessionStart::fallback_prober() {
    for (int i = 0; i < probes; ++i) {
        if (i > 0 && !sleep(probe_interval)) return;
        if (probe()) return;
    }
    std::lock_guard lk(mutex_);
    if (under_way_or_done_locked()) return;
    mark_messages_set();
    start_run_locked();
}

// ---- one run ------------------------------------------------------------------------------------

void SessionStart::run() {
    {
        std::unique_lock lk(ui_mutex_);
        if (!ui_cv_.wait_for(lk, ui_ready_wait, [this] { return ui_ready_ || stopping_; }) || stopping_) {
            // ui_mutex_ is released before mutex_ is taken, so the two are never held together.
            // This exit skips finish_run, so a timeout or a stop queues no retry, and clearing
            // running_ lets a later login start a run.
            lk.unlock();
            std::lock_guard run_lk(mutex_);
            running_ = false;
            return;
        }
    }
    initial_sync_running_ = true;
    bool has_chats = false;
    bool up = false;
    try {
        host_.work.check_wa_connection_http();
        up = host_.wa_connected.load();
        // The mark may be set by another thread after the HTTP check, so it is polled up to
        // connect_checks times; an interrupted sleep ends the polling early.
        for (int i = 0; !up && i < connect_checks; ++i) {
            if (!sleep(connect_check)) break;
            up = host_.wa_connected.load();
        }
        if (!up) {
            LOG_WARNING("[start_sync] Sync starting without active WhatsApp connection (timeout).");
            // Asked once more: a login report may have been missed.
            host_.work.check_wa_connection_http();
            up = host_.wa_connected.load();
        }
        if (!up) {
            // No session to synchronise with: every call would be refused. The stored chats are
            // shown, and the login report starts the run again.
            LOG_WARNING("[start_sync] The session is not connected: nothing is fetched until it logs in.");
            if (!workers_.stopping()) {
                post([&view = host_.view] { view.set_chats(); });
                post([&view = host_.view] { view.preselect_conversations(); });
                if (interactive()) post([&view = host_.view] { view.not_connected(); });
            }
        } else {
            // has_chats keeps its false if this throws, so finish_run queues a retry; an exception
            // from a later step leaves the result of the fetch standing.
            has_chats = sync_.run_first_sync(
                [this] {
                    if (interactive()) post_status(t("preparing_to_sync"));
                },
                [this] {
                    play(SoundCue::synchronizing);
                    if (interactive()) {
                        post_status(t("synchronizing"));
                        host_.feedback.speak(t("synchronization_started"), true);
                    }
                });
            if (!workers_.stopping()) {
                post([&view = host_.view] { view.set_chats(); });
                post([&view = host_.view] { view.preselect_conversations(); });
                play(SoundCue::sync_complete);
                if (interactive()) {
                    post_status("");
                    host_.feedback.speak(t("sync_complete"), false);
                    post_status(t("downloading_media"));
                    host_.feedback.speak(t("downloading_media"), false);
                }
                host_.work.sync_media_for_all_chats();
                if (interactive()) post_status("");
                // The list is set a second time because the media step ran after the first.
                post([&view = host_.view] { view.set_chats(); });
                sync_.start_periodic_contacts_sync();
            }
        }
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("[start_sync] ") + e.what());
    }
    initial_sync_running_ = false;
    finish_run(has_chats);
}

void SessionStart::finish_run(bool has_chats) {
    std::lock_guard lk(mutex_);
    // Example: the account is forgotten during a run and a new login arrives, so reset_ and rerun_
    // are true. Even with chats found, completed_ becomes false, and start_run_locked clears both
    // flags so that the new run's result counts.
    running_ = false;
    // A run that went on after the account was forgotten says nothing about the new one.
    completed_ = has_chats && !reset_;
    if (rerun_) {
        start_run_locked();
        return;
    }
    if (!has_chats) workers_.run([this] { empty_retry(); });
}

// Runs once per empty run, but a retried run that again finds no chats queues the next one through
// finish_run. The chain ends when the wait is interrupted, the link is down, the store has chats
// or another run is going.
void SessionStart::empty_retry() {
    if (!sleep(empty_retry_wait)) return;
    if (!host_.wa_connected.load()) return;
    {
        // The store's lock is dropped at the end of this block, before mutex_ is taken.
        auto lk = store_.lock();
        if (!store_.chats().empty()) return;
    }
    std::lock_guard lk(mutex_);
    if (running_) return;
    start_run_locked();
}

}  // namespace lumorel
