// The main frame: its constructor is the start-up sequence. The services are built and wired in
// main_window_wiring.cpp, the widgets in main_window_ui.cpp, the live events reach it in
// main_window_live.cpp.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <wx/eventfilter.h>
#include <wx/frame.h>

#include "app/live_links.hpp"
#include "app/status_links.hpp"
#include "app/session_wiring.hpp"
#include "app/tray_links.hpp"
#include "chat/chat_actions.hpp"
#include "chat/chat_identity.hpp"
#include "chat/chat_sync.hpp"
#include "chat/live_events.hpp"
#include "chat/name_resolution.hpp"
#include "chat/presence_tracker.hpp"
#include "core/feedback.hpp"
#include "core/i18n.hpp"
#include "core/settings.hpp"
#include "core/workers.hpp"
#include "media/media_cache.hpp"
#include "media/sound_system.hpp"
#include "net/event_link.hpp"
#include "net/rest_client.hpp"
#include "net/websocket_client.hpp"
#include "outbox/message_queue.hpp"
#include "outbox/send_operations.hpp"
#include "outbox/status_posts.hpp"
#include "platform/global_hotkey.hpp"
#include "platform/speech.hpp"
#include "present/chat_list_model.hpp"
#include "present/chat_list_presenter.hpp"
#include "present/commands.hpp"
#include "present/list_scheduler.hpp"
#include "present/message_list.hpp"
#include "server/supervisor.hpp"
#include "server/update_checker.hpp"
#include "session/pairing.hpp"
#include "session/session_start.hpp"
#include "session/session_start_watch.hpp"
#include "store/chat_store.hpp"
#include "ui/panels/archived_conversations_panel.hpp"
#include "ui/panels/panel_host.hpp"
#include "ui/wx_ui_thread.hpp"

class wxPanel;
class wxTimer;
class wxTimerEvent;
class wxActivateEvent;
class wxKeyEvent;

namespace lumorel {

class ServerChecks;
class NavigationPanel;
class ConversationsPanel;
class WxTimers;
namespace ui {
class Connect;
class UpdatePromptDialogs;
}

class MainWindow : public wxFrame,
                   public NavigationHost,
                   public ConversationsHost,
                   public ArchivedHost,
                   public Feedback {
public:
    // Runs every start-up step; the caller then runs the event loop.
    explicit MainWindow(bool background_mode);
    ~MainWindow() override;

    // Speech through the screen reader; safe from any thread; silent in background mode.
    void output(const std::string& text, bool interrupt = false);
    // Feedback: speech as output(), and the named sounds.
    void speak(const std::string& text, bool interrupt) override { output(text, interrupt); }
    void play(SoundCue cue) override;
    // A failure that escaped a UI-thread handler: log, error sound, the error dialog.
    void exception_handler(const std::string& report);
    void on_copy_error(const std::string& report);
    // Brings the window to the front (tray, hotkey, second start).
    void restore_window();
    // Ends the program: writes what is pending, stops the services, applies the send outcomes
    // that came meanwhile and writes again, then stops the server and exits with code 0.
    [[noreturn]] void real_exit();

    std::string t(std::string_view key) const override { return i18n ? i18n->t(key) : std::string(key); }
    // The translated error title with {app_name} filled.
    std::string error_title() const;
    // Error sound, then a modal error box.
    void show_error_box(const std::string& text) override;
    bool send_reaction(const std::string& chat, const Json& key, const std::string& emoji) override;

private:
    // The frame's own parts as its services and views see them (app/live_links.hpp,
    // app/session_wiring.hpp); they reach into the frame's state.
    friend class LiveLinks;
    friend class StatusLinks;
    friend class NotificationLinks;
    friend class QueueLinks;
    friend class StoreLinks;
    friend class TrayLinks;
    friend class FrameServerAccess;
    friend class FrameAccountSession;
    friend class FrameAccountData;
    friend class FrameLinkWindow;
    friend class FramePairingView;
    friend class FrameChatEvents;
    friend class FrameStartView;
    friend class FrameStartWork;
    friend class SettingsLinks;

    // Calls posted to the UI thread; dropped with the frame.
    WxUiThread ui_thread{this};
    // The frame as live events, presence, the chat list and the queue see it.
    LiveLinks live_links{*this};
    QueueLinks queue_links{*this};
    StoreLinks store_links{*this};
    NotificationLinks notification_links{*this};
    TrayLinks tray_links{*this};
    StatusLinks status_links{*this};
    const std::string app_name = "Lumorel";
    bool background_mode = false;
    std::unique_ptr<platform::SpeechOutput> speak_output;
    // Any key pressed in any window of the program (a dialog's too) ends the program's own speech,
    // so that the screen reader answers the key at once.
    struct KeyStopsSpeech final : wxEventFilter {
        explicit KeyStopsSpeech(MainWindow& w) : w_(w) { wxEvtHandler::AddFilter(this); }
        ~KeyStopsSpeech() override { wxEvtHandler::RemoveFilter(this); }
        int FilterEvent(wxEvent& event) override;
        MainWindow& w_;
    };
    std::unique_ptr<KeyStopsSpeech> key_stops_speech;
    // The sounds setting as the sound system reads it: off until the settings are read.
    struct SoundsSetting final : SoundSwitch {
        explicit SoundsSetting(const MainWindow& w) : w_(w) {}
        bool sounds_enabled() const override;
        const MainWindow& w_;
    } sounds_setting{*this};
    std::unique_ptr<SoundSystem> sound_system;
    // The services' failures (the settings' too, so before them).
    std::unique_ptr<FailureSink> failures;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<I18n> i18n;

    std::unique_ptr<Sound> startup_sound, error_sound, qrcode_loaded_sound, waiting_pairing_sound,
        pairing_code_updated_sound, connected_sound, synchronizing_sound, sync_complete_sound, offline_mode_sound,
        voicemsg_startrecording_sound, voicemsg_pauserecording_sound, voicemsg_discard_sound, voicemsg_send_sound,
        message_background_sound, message_current_sound, message_foreground_sound, message_sent_sound;

    std::string wpp_server;
    int wpp_port = SettingsStore::DEFAULT_WPP_PORT;
    std::string wpp_ws_server;
    std::string wpp_api_key;
    // The session token; read and written from workers too.
    std::string get_token() const;
    void set_token(const std::string& value);
    // The REST base: wpp_server, ":" and wpp_port.
    std::string server_base() const { return wpp_server + ":" + std::to_string(wpp_port); }
    // The current event link (`ws`), or null.
    std::shared_ptr<EventLink> get_ws() const;
    void set_ws(std::shared_ptr<EventLink> link);
    // The local server: checks, start, stop (`wpp_process` lives inside).
    std::unique_ptr<ServerSupervisor> wpp;

    std::atomic<bool> offline_mode{false};
    // The account link; the event link reports its changes.
    AccountLink _wa_connected;
    mutable std::mutex _token_lock;
    std::string token_;
    CurrentEventLink ws_;
    std::string _tray_status;
    // The channel to the local server was lost and has not come back (UI thread).
    bool _server_unreachable = false;
    bool _just_paired = false;
    bool _window_hidden = false;
    // The notification-area icon; none while the setting is off or the desktop has no area.
    std::unique_ptr<ui::TrayIcon> tray_icon;
    // The system-wide key to the window; none while no combination is stored or it was refused.
    std::unique_ptr<platform::GlobalHotkey> _hotkey_manager;

    wxPanel* main_panel = nullptr;
    NavigationPanel* navigation_panel = nullptr;
    wxPanel* content_panel = nullptr;
    ConversationsPanel* conversations_panel = nullptr;
    ArchivedConversationsPanel* archived_conversations_panel = nullptr;
    StatusPanel* status_panel = nullptr;
    std::unique_ptr<wxTimer> _presence_timer;
    // A refused keep-alive is logged once, until one is taken again.
    std::atomic<bool> _presence_refusal_logged{false};

    // Live events, presence and the conversation list.
    std::unique_ptr<WxTimers> timers;
    std::unique_ptr<ChatListModel> chat_list_model;
    std::unique_ptr<ChatListPresenter> chat_list_presenter;
    std::unique_ptr<ListScheduler> list_scheduler;
    std::unique_ptr<LiveEvents> live_events;
    std::unique_ptr<PresenceTracker> presence;
    // Desktop notifications; made with the widgets, in every mode.
    std::unique_ptr<NotificationManager> notification_manager;
    // What a notification's reply and activation do (UI thread).
    void _do_reply(const std::string& chat_jid, const std::string& text);
    void _do_open(const std::string& chat_jid);

    // Title, status text, focus and speech.
    void _set_status(const std::string& text);
    // The title and status say the account is not connected, and speech says it once.
    void _tell_not_connected();
    // Says once that the local server stopped answering, and when it is back; the title
    // shows it meanwhile. When it is back, the session is probed and the queue woken.
    void on_server_link_changed(bool up);
    void _update_title();
    bool _allow_ui_focus_changes();
    void toggle_offline_mode();
    // Views: 0 conversations, 1 archived, 2 status; from the navigation list or Alt+1/4/5.
    void show_view(int view, bool from_navigation) override;
    void on_alt_1();
    void on_alt_4();
    void on_alt_5();
    void _on_global_alt2();
    void _on_global_alt3();
    void on_f1();
    void on_ctrl_comma();
    void open_settings() override;
    void apply_language_changes();

    // The conversation list: immediate and debounced rebuilds, the redraw of the rows.
    ChatListPresenter& chat_list() { return *chat_list_presenter; }
    const std::vector<ChatRow>& shown_chats() override { return chat_list_presenter->shown_main(); }
    const std::vector<ChatRow>& all_chats() override { return chat_list_presenter->all_main(); }
    void set_chats() override;
    void _schedule_set_chats();
    void add_chats_to_ui() override;
    void navigate_to_conversation_jid(const std::string& jid);
    // What the archived view needs of the window.
    const std::vector<ChatRow>& archived_chats() override { return chat_list_presenter->shown_archived(); }
    void open_in_conversations(const ChatPtr& chat) override;
    // The conversations view shown in place of the others.
    void show_conversations_panel();
    void close_in_conversations(const std::string& jid) override;
    void tell(const std::string& text) override { speak(text, false); }
    // What the conversations view needs of the window.
    MessageRowsEnv message_row_env() override;
    MessageListParties message_list_parties(ConversationView& view, OneShotTimers& timers,
                                            const RowTexts& texts) override;
    // Mark read, history refresh and the rest of a chat's opening work, off the UI thread.
    void start_conversation_background_work(const ChatPtr& chat) override;
    std::optional<PresenceEntry> presence_of(const std::string& person) const override;
    // Runs `work` on a short-lived worker; failures are printed to standard output.
    void run_worker(std::string name, std::function<void()> work) override;
    CancelResult cancel_queued_message(const std::string& local_id) override;
    SendResult delete_message_for_everyone(const std::string& chat_jid, const std::string& message_id,
                                           bool from_me, const std::string& participant) override;

    // The pairing controller and the data half.
    std::unique_ptr<ui::Connect> connect;
    std::unique_ptr<RestClient> rest;
    std::unique_ptr<RestServerApi> server_api;
    std::unique_ptr<ChatStore> store;
    std::unique_ptr<ChatIdentity> identity;
    std::unique_ptr<NameResolver> names;
    std::unique_ptr<ChatSync> sync;
    std::unique_ptr<SendOperations> send_ops;
    std::unique_ptr<ChatActions> chat_actions;
    std::unique_ptr<StatusPosts> status_posts;
    std::unique_ptr<MediaCache> media;
    OwnSentIds own_sent_ids;
    std::unique_ptr<MessageQueue> message_queue;
    std::unique_ptr<SessionStart> session_start;
    // The release check: armed 2 seconds after an interactive start, or made by Help's
    // command; its dialogs wait until the window is built.
    struct UpdateTimerLinks final : UpdateTimers {
        UpdateTimerLinks();
        ~UpdateTimerLinks() override;
        std::uint64_t start(std::chrono::milliseconds delay, std::function<void()> action) override;
        void stop(std::uint64_t timer) override;
        std::unique_ptr<WxTimers> timers;
    };
    std::unique_ptr<HttpReleaseSource> release_source;
    std::unique_ptr<UpdateTimerLinks> update_timers;
    std::unique_ptr<ui::UpdatePromptDialogs> update_prompts;
    std::unique_ptr<UpdateChecker> _update_checker;
    std::uint64_t _update_start_timer = 0;
    bool _window_built = false;
    // run_worker's threads; last, so that they end before the services they use.
    Workers workers;

    SessionWiring session_wiring{*this};
    // Tells the pairing when the output of the server this program started says that the
    // current session's browser did not start; after the services it uses.
    std::unique_ptr<SessionStartWatch> session_start_watch;
    void watch_session_starts();
    // The window's side of the open chat's message list (main_window_wiring.cpp).
    struct MessageListSide : WorkerRunner, ConversationWindow, ChatServices {};
    std::unique_ptr<MessageListSide> message_list_side_;

    PairingContext pairing_context();
    SessionStartHost session_start_host();
    void make_failures();
    void make_store();
    void make_message_queue();
    EventLinkHost event_link_host();
    std::shared_ptr<WebSocketClient> new_websocket_client(const std::string& token);
    void load_sounds();
    Sound* sound_of(SoundCue cue);
    void load_settings();
    void read_connection_settings();
    void _sync_autostart_registry();
    void _ensure_language_selected();
    void _check_terms_acceptance();
    void ensure_api_modules_installed();
    void ensure_wpp_version();
    void ensure_wpp_running();
    void _stop_wpp_server();
    ServerChecks server_checks();
    void _check_first_run();
    void _check_hotkey_first_run();
    // The tip after the start that needed the pairing dialog; once.
    void _check_quick_tip();
    void check_pairing();
    void retrieve_token();
    void prepare_sync();
    void check_wa_connection_http();
    void connect_websocket();
    void init_UI();
    void make_live();
    void _build_menubar();
    void _refresh_menubar();
    void create_accelerator_table();
    void _on_char_hook(wxKeyEvent& event);
    // A command: the frame runs its own, the conversations view the others.
    void run_command(const Command& command);
    void run_frame_command(FrameCommand command);
    void _on_mark_all_read();
    void _on_about();
    void _start_update_checker(bool force = false);
    void _on_force_update();
    // The check 2 seconds from now (interactive starts only).
    void _arm_update_check();
    // A box about an update whose installer could not copy its files (interactive start).
    void _tell_failed_install();
    // The window is built: what the release check held comes now.
    void _on_window_built();
    void _on_window_activate(wxActivateEvent& event);
    void _on_presence_timer(wxTimerEvent& event);
    void _send_presence(const std::string& presence);
    void _init_tray();
    void _on_close(wxCloseEvent& event);

public:
    // Writes (and tells) or removes the autostart entry, and stores the outcome.
    void _apply_autostart(bool enable);
    // Takes the stored combination, letting go of an earlier one first.
    void _apply_global_hotkey();
    // Stores a combination (vk 0 removes it), saves and applies it.
    void set_global_hotkey(int vk, int mod);
};

}  // namespace lumorel
