/*
 * Builds the main window and runs the program's start and end around it. The constructor is the
 * start: it goes through settings, first questions, server checks, pairing and connection in a
 * fixed order, blocking on modal dialogs, and builds the visible interface last. A refusal or
 * failure on the way leaves through request_exit. real_exit() is the common end for the exit
 * signal and the pairing dialog: it saves, stops the background work within a time limit, stops
 * the server and ends the process without returning. In between, small methods share the token and
 * the event link behind locks or holders.
 */
#include "app/main_window.hpp"

#include <wx/app.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/timer.h>

#include "app/gui_app.hpp"
#include "app/gui_server_checks.hpp"
#include "core/app_paths.hpp"
#include "core/exit_request.hpp"
#include "core/log.hpp"
#include "platform/autostart.hpp"
#include "platform/exit_signals.hpp"
#include "platform/single_instance.hpp"
#include "ui/dialogs/connect.hpp"
#include "ui/dialogs/error_dialog.hpp"
#include "ui/dialogs/first_run_dialogs.hpp"
#include "ui/dialogs/language_dialog.hpp"
#include "ui/dialogs/update_dialogs.hpp"
#include "ui/message_box.hpp"
#include "ui/widgets/hotkey_capture.hpp"
#include "ui/widgets/wx_timers.hpp"
#include "ui/wx_text.hpp"

namespace lumorel {

namespace {

}  // namespace

// The steps depend on one another. Settings come before everything that reads them, the server
// checks before pairing, and the token before the link made with it. Background mode skips the
// questions, the start sound and the pairing check, since nobody may be there to answer.
MainWindow::MainWindow(bool background)
    : wxFrame(nullptr, wxID_ANY, "Lumorel") {
    SetTitle(app_name);
    background_mode = background;
    // The lookup captures this window, so the destructor has to take it away again.
    ui::set_box_texts([this](std::string_view key) { return t(key); });
    // A termination request ends the program as the exit command does.
    platform::set_exit_signal_handler([this] {
        // A second request during the shutdown is ignored, so that real_exit() does not start
        // again inside itself.
        static bool ending = false;
        if (ending) return;
        ending = true;
        LOG_INFO("Ending on a termination request");
        real_exit();
    });

    speak_output = platform::create_speech_output();
    key_stops_speech = std::make_unique<KeyStopsSpeech>(*this);

    // The sounds are ready before the settings are read, because load_settings() plays error_sound
    // when reading fails. SoundsSetting allows for settings not existing yet.
    sound_system = std::make_unique<SoundSystem>(resource_path("sounds"), sounds_setting);
    sound_system->start();
    load_sounds();

    load_settings();
    _sync_autostart_registry();
    if (!background_mode) {
        _arm_update_check();
        _ensure_language_selected();
    }

    read_connection_settings();
    connect = std::make_unique<ui::Connect>(pairing_context());
    // Quitting from the pairing dialog ends as every other exit does.
    connect->set_quit_handler([this] { real_exit(); });
    // Made after the language question, so that the language read here is the one just chosen. It
    // also comes before the terms and the other questions, whose texts need it.
    i18n = std::make_unique<I18n>([this] { return settings->language(); });
    i18n->get_language();

    if (!background_mode) _check_terms_acceptance();

    if (auto* app = dynamic_cast<LumorelApp*>(wxTheApp))
        app->set_exception_handler([this](const std::string& report) { exception_handler(report); });

    make_store();
    make_live();

    ensure_api_modules_installed();
    ensure_wpp_version();
    ensure_wpp_running();
    watch_session_starts();
    if (!background_mode) {
        _check_first_run();
        _check_hotkey_first_run();
        startup_sound->play();
        check_pairing();
    }
    retrieve_token();
    // Uses the token retrieve_token() has just stored.
    set_ws(new_websocket_client(get_token()));
    // Creates session_start, which connect_websocket() uses without a check, so it cannot move
    // below that call.
    prepare_sync();
    make_message_queue();
    // The channel before the probe (which may start the session), so that the session's
    // login or failure is not missed.
    connect_websocket();
    check_wa_connection_http();
    // The frame is not built until here, so the dialogs of the earlier steps cannot count on its
    // controls.
    init_UI();
    _on_window_built();
}

// Box texts are looked up through a function that holds this window; without the reset a later box
// would call into a destroyed object.
MainWindow::~MainWindow() { ui::set_box_texts({}); }

// Sees key presses wherever the focus is in the program and silences the speech under way.
// Event_Skip lets the key go on to its normal handling.
int MainWindow::KeyStopsSpeech::FilterEvent(wxEvent& event) {
    if (event.GetEventType() == wxEVT_CHAR_HOOK && w_.speak_output) w_.speak_output->stop();
    return Event_Skip;
}

bool MainWindow::SoundsSetting::sounds_enabled() const {
    // False while the settings do not exist, as during the first steps of the constructor.
    return w_.settings && w_.settings->get("general", "sounds_enabled", false);
}

void MainWindow::load_sounds() {
    // Each name stands for a file in the sounds folder: "startup" loads startup.ogg.
    auto sound = [this](const char* name) {
        return std::make_unique<Sound>(*sound_system, std::string(name) + ".ogg");
    };
    startup_sound = sound("startup");
    error_sound = sound("error");
    qrcode_loaded_sound = sound("qrcode_loaded");
    waiting_pairing_sound = sound("waiting_pairing");
    pairing_code_updated_sound = sound("pairing_code_updated");
    connected_sound = sound("connected");
    synchronizing_sound = sound("synchronizing");
    sync_complete_sound = sound("sync_complete");
    offline_mode_sound = sound("offline_mode");
    voicemsg_startrecording_sound = sound("voicemsg_startrecording");
    voicemsg_pauserecording_sound = sound("voicemsg_pauserecording");
    voicemsg_discard_sound = sound("voicemsg_discard");
    voicemsg_send_sound = sound("voicemsg_send");
    message_background_sound = sound("message_background");
    message_current_sound = sound("message_current");
    message_foreground_sound = sound("message_foreground");
    message_sent_sound = sound("message_sent");
}

void MainWindow::load_settings() {
    // The settings store takes a reference to failures, so that object must exist first and
    // outlive it.
    make_failures();
    settings = std::make_unique<SettingsStore>(*failures);
    if (auto loaded = settings->load_settings(); !loaded) {
        const SettingsStore::LoadFailure& failure = *loaded.failure;
        error_sound->play();
        // The texts come from the failure itself, since translations need the settings that could
        // not be read.
        ui::message_box(nullptr, W(failure.message + "\n" + failure.detail), W(failure.title),
                        wxOK | wxICON_ERROR);
        request_exit(0);
    }
}

void MainWindow::read_connection_settings() {
    wpp_server = settings->wpp_server();
    wpp_port = settings->wpp_port();
    wpp_ws_server = settings->wpp_ws_server();
    wpp_api_key = settings->ensure_api_key();
}

// Makes a short-lived checker around the one lasting supervisor. The supervisor is kept in wpp so
// that _stop_wpp_server() at exit acts on the same object that started the server.
ServerChecks MainWindow::server_checks() {
    if (!wpp) {
        wpp = std::make_unique<ServerSupervisor>(session_wiring.account);
    }
    // Passed on at each call, so that the supervisor works with the present address and key.
    wpp->set_connection({wpp_server, wpp_port, wpp_api_key});
    ServerChecksConfig config;
    config.parent = this;
    config.t = [this](std::string_view key) { return t(key); };
    config.background_mode = background_mode;
    config.app_name = app_name;
    config.archive_host = settings->get("connection", "wpp_archive_host", std::string(kDefaultArchiveHost));
    return ServerChecks(*wpp, config);
}

void MainWindow::ensure_api_modules_installed() { server_checks().ensure_api_modules_installed(); }
void MainWindow::ensure_wpp_version() { server_checks().ensure_wpp_version(); }
void MainWindow::ensure_wpp_running() { server_checks().ensure_wpp_running(); }

// Part of the exit: an exception here must not keep real_exit() from ending the process.
void MainWindow::_stop_wpp_server() {
    if (!wpp) return;
    try {
        wpp->stop_wpp_server();
    } catch (...) {
    }
}

std::string MainWindow::error_title() const { return format(t("error"), {{"app_name", app_name}}); }

void MainWindow::show_error_box(const std::string& text) {
    error_sound->play();
    ui::message_box(this, W(text), W(error_title()), wxOK | wxICON_ERROR);
}

bool MainWindow::send_reaction(const std::string& chat, const Json& key, const std::string& emoji) {
    // False as well when the sending side has not been made yet.
    return send_ops && send_ops->send_reaction(chat, key, emoji);
}

void MainWindow::output(const std::string& text, bool interrupt) {
    // A background start stays silent, and so does a program without speech output.
    if (background_mode || !speak_output) return;
    speak_output->speak(text, interrupt);
}

// Receives the failures LumorelApp catches in the main loop. It returns when the dialog is closed
// and the program goes on. A log that cannot be written does not keep the user from seeing the
// report.
void MainWindow::exception_handler(const std::string& report) {
    try {
        LOG_ERROR("Unhandled global exception:\n" + report);
    } catch (...) {
    }
    error_sound->play();
    ui::ErrorDialogTexts texts{
        W(error_title()),
        W(format(t("unexpected_error_message"), {{"app_name", app_name}})),
        W(t("error_details")),
        W(t("copy_error_text")),
        W(t("close")),
    };
    // When boxes go to a log, the report takes that way too, instead of a modal dialog that waits
    // for someone to close it.
    if (ui::boxes_are_logged()) {
        ui::message_box(nullptr, W(report), texts.title, wxOK);
        return;
    }
    ui::ErrorDialog dialog(texts, W(report), [this, report] { on_copy_error(report); });
    dialog.ShowModal();
}

void MainWindow::on_copy_error(const std::string& report) {
    try {
        if (wxTheClipboard->Open()) {
            // The clipboard takes ownership of the data object, so it is not deleted here.
            wxTheClipboard->SetData(new wxTextDataObject(W(report)));
            // Asks for the text to stay available after the program ends. The spoken confirmation
            // comes only when the clipboard could be opened.
            wxTheClipboard->Flush();
            wxTheClipboard->Close();
            output(t("error_copied"), true);
        }
    } catch (...) {
    }
}

// The entry follows the setting once the first interactive start has offered it.
void MainWindow::_sync_autostart_registry() {
    if (settings->get("general", "first_run", true)) return;
    try {
        const bool wanted = settings->get("general", "autostart", false);
        const bool present = is_autostart_enabled();
        // Acts only on a difference: wanted but absent enables it, present but unwanted disables
        // it, and two equal values leave the system alone. A failure is logged and the start goes
        // on.
        if (wanted && !present)
            enable_autostart();
        else if (!wanted && present)
            disable_autostart();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("Startup: Failed to sync autostart registry key: ") + e.what());
    }
}

void MainWindow::_ensure_language_selected() {
    // An empty language means that none was ever chosen.
    if (!settings->language().empty()) return;
    std::string code;
    int result = wxID_CANCEL;
    {
        ui::LanguageSelectionDialog dialog(nullptr);
        result = dialog.ShowModal();
        code = dialog.selected_language;
    }
    // Leaves before anything is saved, so the next start asks again.
    if (result != wxID_OK) request_exit(0);
    settings->set("general", "language", code);
    settings->save_settings();
}

void MainWindow::_check_terms_acceptance() {
    if (settings->get("general", "terms_alert_displayed", false)) return;
    int result = wxID_CANCEL;
    {
        ui::TermsDialog dialog(nullptr, *this);
        result = dialog.ShowModal();
    }
    // The mark is saved only after acceptance; a refusal ends the program and the question returns
    // at the next start.
    if (result != wxID_OK) request_exit(0);
    settings->set("general", "terms_alert_displayed", true);
    settings->save_settings();
}

void MainWindow::_check_first_run() {
    if (!settings->get("general", "first_run", true)) return;
    // Never asked again, even when the program ends during the question.
    settings->set("general", "first_run", false);
    settings->save_settings();
    const int answer = ui::message_box(nullptr, W(t("autostart_ask_message")),
                                       W(t("autostart_ask_title")), wxYES_NO | wxICON_QUESTION);
    if (answer == wxID_YES) {
        _apply_autostart(true);
        return;
    }
    // Closing the box counts as no.
    settings->set("general", "autostart", false);
    settings->save_settings();
}

void MainWindow::_apply_autostart(bool enable) {
    // During the constructor the frame is not shown yet, so the boxes get no parent then.
    wxWindow* parent = IsShown() ? this : nullptr;
    if (!enable) {
        disable_autostart();
        settings->set("general", "autostart", false);
        settings->save_settings();
        return;
    }
    // The system entry comes first and the setting follows its outcome. After a failure the
    // setting is false, so the sync at the next start finds nothing wanted and does not try again.
    try {
        enable_autostart();
    } catch (const std::exception& e) {
        settings->set("general", "autostart", false);
        settings->save_settings();
        error_sound->play();
        ui::message_box(parent, W(t("autostart_error_message") + "\n\n" + e.what()), W(error_title()),
                        wxOK | wxICON_ERROR);
        return;
    }
    settings->set("general", "autostart", true);
    settings->save_settings();
    ui::message_box(parent, W(t("autostart_success_message")), W(t("autostart_success_title")),
                    wxOK | wxICON_INFORMATION);
}

void MainWindow::_check_hotkey_first_run() {
    if (settings->get("general", "hotkey_first_run_asked", false)) return;
    const Json stored = settings->get<Json>("general", "global_hotkey", Json());
    // Null, an empty object and an empty string all mean no hotkey; an object such as {"vk": 65,
    // "mod": 2} counts as one.
    const bool has_hotkey = !stored.is_null() && !(stored.is_object() && stored.empty()) &&
                            !(stored.is_string() && stored.get<std::string>().empty());
    // Asked once, whatever happens.
    settings->set("general", "hotkey_first_run_asked", true);
    settings->save_settings();
    if (has_hotkey) return;
    int result = wxID_CANCEL;
    Hotkey chosen;
    {
        ui::HotkeyOfferDialog dialog(nullptr, *this, [this](const std::string& text) { output(text); });
        result = dialog.ShowModal();
        chosen = dialog.hotkey();
    }
    // A vk of 0 means the dialog was confirmed without a key, which is treated like a refusal.
    if (result != wxID_OK || chosen.vk == 0) return;
    // Taken by the window build.
    settings->set("general", "global_hotkey", Json{{"vk", chosen.vk}, {"mod", chosen.mod}});
    settings->save_settings();
    ui::message_box(nullptr,
                    W(format(t("hotkey_first_run_success"), {{"hotkey", hotkey_text(chosen.vk, chosen.mod)}})),
                    W(t("autostart_success_title")), wxOK | wxICON_INFORMATION);
}

void MainWindow::_check_quick_tip() {
    if (settings->get("general", "quick_tip_shown", false)) return;
    // Saved before the box opens, so that ending the program while it is open does not bring the
    // tip back.
    settings->set("general", "quick_tip_shown", true);
    settings->save_settings();
    ui::message_box(this, W(t("quick_tip_message")), W(t("quick_tip_title")), wxOK | wxICON_INFORMATION);
}

// Opens the pairing dialog only when the connection check fails. The constructor calls this before
// it sets the event link, hence the test for a missing one; a link that does exist is dropped
// after pairing.
void MainWindow::check_pairing() {
    if (connect->check_connection_status()) return;
    connect->show_connection_dial();
    if (auto link = get_ws()) link->disconnect();
    _just_paired = true;
}

// Needs rest and connect to exist already. Background mode is passed on to the token's retrieval.
void MainWindow::retrieve_token() {
    set_token(connect->retrieve_token(background_mode));
    rest->set_token(get_token());
}

void MainWindow::prepare_sync() {
    // Takes settings, store and sync by dereference, so all three must have been made.
    session_start = std::make_unique<SessionStart>(*settings, *store, *sync, session_start_host(), background_mode);
    session_start->prepare_sync();
}

bool QueueLinks::offline_mode() const { return w_.offline_mode.load(); }

bool QueueLinks::wa_connected() const { return w_._wa_connected.up(); }

// The queue's outcomes go to send_ops without a null check, so it must exist before the queue
// delivers any.
void QueueLinks::on_message_sent(const std::string& local_id, const std::string& audio_path, const std::string& id) {
    w_.send_ops->on_message_sent(local_id, audio_path, id);
}

void QueueLinks::on_message_failed(const std::string& local_id, const std::string& audio_path, const std::string& error,
                                   bool show_dialog) {
    w_.send_ops->on_message_failed(local_id, audio_path, error, show_dialog);
}

void QueueLinks::on_message_unquoted(const std::string& local_id) { w_.send_ops->on_message_unquoted(local_id); }

void MainWindow::check_wa_connection_http() { lumorel::check_wa_connection_http(pairing_context(), _wa_connected); }

// Returns a copy made under the lock, so a caller on another thread never reads a string that
// set_token() is changing.
std::string MainWindow::get_token() const {
    std::lock_guard lock(_token_lock);
    return token_;
}

void MainWindow::set_token(const std::string& value) {
    {
        // The lock covers only the assignment; rest is called after its release, so that it can
        // take its own time or ask for the token without a deadlock.
        std::lock_guard lock(_token_lock);
        token_ = value;
    }
    if (rest) rest->set_token(value);
}

// The caller gets a shared pointer, so the link it uses stays alive even when set_ws() replaces it
// meanwhile.
std::shared_ptr<EventLink> MainWindow::get_ws() const { return ws_.get(); }

void MainWindow::set_ws(std::shared_ptr<EventLink> link) { ws_.set(std::move(link)); }

void MainWindow::connect_websocket() { session_start->connect_at_start(); }

// Does not return. Members may still be missing when the exit comes during the constructor, for
// instance from the pairing dialog, hence the null checks throughout.
void MainWindow::real_exit() {
    // The icon goes at once: what follows takes seconds, and a click meanwhile would bring
    // back a window that is ending.
    if (tray_icon) {
        tray_icon->RemoveIcon();
        tray_icon.reset();
    }
    // Timers stop first, so that none starts new work during the shutdown.
    if (_presence_timer && _presence_timer->IsRunning()) _presence_timer->Stop();
    if (update_timers && _update_start_timer != 0) update_timers->stop(_update_start_timer);
    if (_update_checker) _update_checker->stop();
    // Pending debounced writes are written before anything that may take long, so that a
    // kill after a termination request loses nothing.
    auto write_pending = [this] {
        if (store) store->flush_pending_save();
        if (settings) settings->flush();
    };
    write_pending();
    // Background threads end before the server and the files they use: work under way gets
    // a short while to finish, and what is still running then is left. Queued messages are
    // not kept; a send not confirmed by then stays pending in the store.
    if (list_scheduler) list_scheduler->stop();
    session_start_watch.reset();
    // One deadline for all three stops, not two seconds each: if the queue takes 1.5 seconds, live
    // events and workers share the remaining 0.5.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool ended = !message_queue || message_queue->stop_until(deadline);
    // The stop call stands left of the &&, so it runs even when an earlier one ran out of time;
    // the other way round, ended being false would skip it.
    ended = (!live_events || live_events->stop_until(deadline)) && ended;
    ended = workers.stop_until(deadline) && ended;
    if (!ended) LOG_WARNING("Background work still running at exit");
    // Sends that ended during the wait: their posted outcomes would no longer run.
    if (message_queue) message_queue->deliver_outcomes();
    // A second save, for what the finishing work and the delivered outcomes changed since the
    // first.
    write_pending();
    // After the background work, which may still have needed the server.
    _stop_wpp_server();
    // _Exit runs no destructors or exit handlers and flushes no streams, so standard output is
    // flushed by hand. This also keeps threads that are still running from meeting objects being
    // destroyed.
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace lumorel
