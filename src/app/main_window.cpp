#include "app/main_window.hpp"

#include <wx/app.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>

#include "app/app_paths.hpp"
#include "app/exit_request.hpp"
#include "app/gui_app.hpp"
#include "core/log.hpp"
#include "platform/single_instance.hpp"
#include "ui/dialogs/error_dialog.hpp"
#include "ui/message_box.hpp"

namespace lumorel {

namespace {
wxString from_utf8(const std::string& s) { return wxString::FromUTF8(s); }
}  // namespace

MainWindow::MainWindow(bool background)
    : wxFrame(nullptr, wxID_ANY, "Lumorel") {
    SetTitle(app_name);
    background_mode = background;

    speak_output = platform::create_speech_output();

    sound_system = std::make_unique<SoundSystem>(
        resource_path("sounds"), [this] { return settings && settings->get("general", "sounds_enabled", false); });
    sound_system->start();
    load_sounds();

    load_settings();
    _sync_autostart_registry();
    _ensure_language_selected();

    i18n = std::make_unique<I18n>([this] { return settings->language(); });
    i18n->get_language();

    if (!background_mode) _check_terms_acceptance();

    if (auto* app = dynamic_cast<LumorelApp*>(wxTheApp))
        app->set_exception_handler([this](const std::string& report) { exception_handler(report); });

    read_connection_settings();

    ensure_api_modules_installed();
    ensure_wpp_version();
    ensure_wpp_running();
    if (!background_mode) {
        _check_first_run();
        _check_hotkey_first_run();
        startup_sound->play();
        check_pairing();
    }
    retrieve_token();
    prepare_sync();
    check_wa_connection_http();
    connect_websocket();
    init_UI();
}

MainWindow::~MainWindow() = default;

void MainWindow::load_sounds() {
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
    settings = std::make_unique<SettingsStore>();
    settings->set_on_load_failure([this](const std::string& message, const std::string& title,
                                         const std::string& detail) {
        error_sound->play();
        ui::message_box(nullptr, from_utf8(message + "\n" + detail), from_utf8(title), wxOK | wxICON_ERROR);
        request_exit(0);
    });
    settings->set_on_save_failure([this](const std::string& detail) {
        call_after_guarded(this, [this, detail] { show_error_box(t("settings_save_failed") + " " + detail); });
    });
    settings->load_settings();
}

void MainWindow::read_connection_settings() {
    wpp_server = settings->wpp_server();
    wpp_port = settings->wpp_port();
    wpp_ws_server = settings->wpp_ws_server();
    wpp_api_key = settings->ensure_api_key();
}

std::string MainWindow::error_title() const { return format(t("error"), {{"app_name", app_name}}); }

void MainWindow::show_error_box(const std::string& text) {
    error_sound->play();
    ui::message_box(this, from_utf8(text), from_utf8(error_title()), wxOK | wxICON_ERROR);
}

void MainWindow::output(const std::string& text, bool interrupt) {
    if (background_mode || !speak_output) return;
    speak_output->speak(text, interrupt);
}

void MainWindow::exception_handler(const std::string& report) {
    try {
        LOG_ERROR("Unhandled global exception:\n" + report);
    } catch (...) {
    }
    error_sound->play();
    ui::ErrorDialogTexts texts{
        from_utf8(error_title()),
        from_utf8(format(t("unexpected_error_message"), {{"app_name", app_name}})),
        from_utf8(t("error_details")),
        from_utf8(t("copy_error_text")),
        from_utf8(t("close")),
    };
    if (ui::boxes_are_logged()) {
        ui::message_box(nullptr, from_utf8(report), texts.title, wxOK);
        return;
    }
    ui::ErrorDialog dialog(texts, from_utf8(report), [this, report] { on_copy_error(report); });
    dialog.ShowModal();
}

void MainWindow::on_copy_error(const std::string& report) {
    try {
        if (wxTheClipboard->Open()) {
            wxTheClipboard->SetData(new wxTextDataObject(from_utf8(report)));
            wxTheClipboard->Flush();
            wxTheClipboard->Close();
            output(t("error_copied"), true);
        }
    } catch (...) {
    }
}

// First-run steps, server supervision, pairing and the session are added step by step.
void MainWindow::_sync_autostart_registry() {}
void MainWindow::_ensure_language_selected() {}
void MainWindow::_check_terms_acceptance() {}
void MainWindow::ensure_api_modules_installed() {}
void MainWindow::ensure_wpp_version() {}
void MainWindow::ensure_wpp_running() {}
void MainWindow::_check_first_run() {}
void MainWindow::_check_hotkey_first_run() {}
void MainWindow::check_pairing() {}
void MainWindow::retrieve_token() {}
void MainWindow::prepare_sync() {}
void MainWindow::check_wa_connection_http() {}
void MainWindow::connect_websocket() {}

void MainWindow::init_UI() {
    SetMinSize(wxSize(400, 300));
    main_panel = new wxPanel(this);
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    main_panel->SetSizer(sizer);
    _build_menubar();
    _window_hidden = background_mode;
    Bind(wxEVT_CLOSE_WINDOW, &MainWindow::_on_close, this);
    set_activation_handler([this] { call_after_guarded(this, [this] { restore_window(); }); });
    if (!background_mode) Show();
}

void MainWindow::_build_menubar() {
    auto* bar = new wxMenuBar();
    auto* file = new wxMenu();
    file->Append(wxID_EXIT, from_utf8(t("menu_exit")) + "\tCtrl+Alt+Shift+Q");
    bar->Append(file, from_utf8(t("menu_file")));
    SetMenuBar(bar);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { real_exit(); }, wxID_EXIT);
}

void MainWindow::_on_close(wxCloseEvent&) { real_exit(); }

void MainWindow::restore_window() {
    _window_hidden = false;
    background_mode = false;
    if (IsIconized()) Iconize(false);
    if (!IsShown()) Show();
    Raise();
}

void MainWindow::real_exit() {
    // Pending debounced writes are not lost.
    if (settings) settings->flush();
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace lumorel
