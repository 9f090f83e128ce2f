// The start of a session: the store preparation, the event channel's connection, and the
// first synchronisation with its starters (the login report, a fallback prober, the
// retry of an empty result), of which at most one run is under way at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/feedback.hpp"
#include "core/i18n.hpp"
#include "core/ui_thread.hpp"
#include "core/workers.hpp"
#include "net/event_link.hpp"

namespace lumorel {

class ChatStore;
class ChatSync;
class SettingsStore;

// The window's side of the session start; UI thread.
class SessionStartView {
public:
    virtual ~SessionStartView() = default;
    // The status text.
    virtual void set_status(const std::string& text) = 0;
    // The list rebuild and the default selection.
    virtual void set_chats() = 0;
    virtual void preselect_conversations() = 0;
    // A run found no connected session (said once until the next login).
    virtual void not_connected() = 0;
    // The start-up connection failure: a warning box, the pairing dialog, and the mark that
    // the account was just paired.
    virtual void show_warning_box(const std::string& text, const std::string& title) = 0;
    virtual void show_connection_dial() = 0;
    virtual void set_just_paired() = 0;
};

// The services the session start calls.
class SessionStartWork {
public:
    virtual ~SessionStartWork() = default;
    // The session state probe (marks the link, learns the own identifier); any thread.
    virtual void check_wa_connection_http() = 0;
    // The media of every chat (the run's thread).
    virtual void sync_media_for_all_chats() = 0;
};

// What the session start needs of the program.
struct SessionStartHost {
    UiThread& ui;
    // The account link flag.
    const std::atomic<bool>& wa_connected;
    // The session token of the REST calls and the current event link.
    AccountSession& account;
    // Sounds from any thread; speech from the run's thread.
    Feedback& feedback;
    SessionStartView& view;
    SessionStartWork& work;
    std::string app_name = "Lumorel";
};

class SessionStart {
public:
    SessionStart(SettingsStore& settings, ChatStore& store, ChatSync& sync, SessionStartHost host,
                 bool background_mode = false);
    // Stops the waits and joins the threads.
    ~SessionStart();
    SessionStart(const SessionStart&) = delete;
    SessionStart& operator=(const SessionStart&) = delete;

    // UI thread: loads the store, plays the connected sound, clears the run state and
    // arms the fallback prober.
    void prepare_sync();
    // The preparation status and the fallback prober.
    void wait_messages_set();

    // Connects the current event link (it retries by itself); throws the last failure.
    void connect_websocket();
    // The start-up connection: on failure logs, sounds, shows the box unless the failure
    // is a namespace refusal, and opens the pairing dialog. False after a failure.
    bool connect_at_start();

    // The window is built and its chat list filled: runs may go on.
    void set_ui_ready();
    bool ui_ready() const;

    // The login report's starter: a run unless one is under way or one completed.
    void start_sync_from_login();
    // The account was forgotten: the next login runs a first synchronisation again.
    void reset_sync();

    bool sync_running() const;
    bool sync_completed() const;
    bool initial_sync_running() const { return initial_sync_running_.load(); }
    // Runs started so far.
    int runs_started() const;

    // The store preparation sends standard output and error to the log folder (off in tests).
    bool redirect_std_streams = true;
    // Waits and counts (tests shorten them).
    std::chrono::milliseconds ui_ready_wait{std::chrono::seconds(120)};
    std::chrono::milliseconds connect_check{std::chrono::seconds(1)};
    int connect_checks = 30;
    std::chrono::milliseconds probe_interval{std::chrono::seconds(5)};
    int probes = 13;
    std::chrono::milliseconds empty_retry_wait{std::chrono::seconds(15)};

    // Waits until no run, prober or retry is under way (tests).
    void wait_idle();

private:
    std::string t(std::string_view key) const { return i18n_.t(key); }
    void post(std::function<void()> work) const { host_.ui.post(std::move(work)); }
    void post_status(const std::string& text) const;
    void play(SoundCue sound) const { host_.feedback.play(sound); }
    bool interactive() const { return !background_mode_; }
    bool under_way_or_done_locked() const;
    void mark_messages_set();
    void start_run_locked();
    void run();
    void finish_run(bool has_chats);
    void fallback_prober();
    bool probe();
    void empty_retry();
    bool sleep(std::chrono::milliseconds d) { return workers_.sleep_for(d); }

    SettingsStore& settings_;
    ChatStore& store_;
    ChatSync& sync_;
    SessionStartHost host_;
    const bool background_mode_;
    I18n i18n_;

    mutable std::mutex mutex_;  // the run state below
    bool running_ = false;
    bool completed_ = false;
    bool reset_ = false;  // the account was forgotten while a run was under way
    bool rerun_ = false;  // a login came for the new account while that run went on
    int runs_ = 0;
    std::condition_variable idle_cv_;
    int busy_ = 0;  // runs, probers and retries under way

    mutable std::mutex ui_mutex_;
    std::condition_variable ui_cv_;
    bool ui_ready_ = false;
    bool stopping_ = false;

    std::atomic<bool> initial_sync_running_{false};
    Workers workers_;
};

}  // namespace lumorel
