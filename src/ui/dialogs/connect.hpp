// The pairing controller: links the account to a session of the local server by a phone
// pairing code or a QR code, through its pairing dialogs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/i18n.hpp"
#include "session/pairing.hpp"
#include "ui/widgets/wx_timers.hpp"

class wxCloseEvent;
class wxCommandEvent;
class wxKeyEvent;

namespace lumorel::ui {

class ConnectionDialog;
class PairingCodeDialog;

class Connect {
public:
    // The translator's language is read once, here.
    explicit Connect(PairingContext ctx);
    ~Connect();
    Connect(const Connect&) = delete;
    Connect& operator=(const Connect&) = delete;

    // ---- used by the main window ----
    // Start-up: whether the stored session still counts as paired.
    bool check_connection_status();
    // Start-up: reads (and upgrades) the token and hands it to set_token, then closes and removes
    // the server's other sessions (in the background); without one, the error box (interactive
    // only) and the process ends with code 0.
    std::string retrieve_token(bool background_mode);
    // File menu: forgets the account and opens the pairing dialog.
    void on_disconnect();

    // ---- used by the event link (UI thread unless stated) ----
    // "phone" or "qrcode"; any thread.
    std::string connection_mode() const;
    // Shows a QR image (base64, or a data URL); unreadable images are ignored.
    void display_qrcode_image(const std::string& image);
    // Writes a refreshed code into the open pairing code dialog.
    void set_pairing_code(const std::string& code);
    // Closes the pairing code dialog and every pairing dialog (the account is linked).
    void destroy_dialogs();
    // The server could not start the session of the attempt under way: the user is told and
    // offered another attempt. False when no pairing attempt is under way.
    bool on_session_failed();

    // Builds the pairing dialog in phone mode and runs it modally.
    void show_connection_dial();
    void show_pairing_dial(const std::string& code);

    // Ends the program from the pairing dialog; request_exit(0) unless replaced (tests).
    void set_quit_handler(std::function<void()> quit) { quit_ = std::move(quit); }

    // ---- handlers and flow steps ----
    void on_switch_to_phone();
    void on_switch_to_qrcode();
    void on_continue();
    void on_country_changed();
    void on_phone_char(wxKeyEvent& event);
    void on_phone_text_changed();
    void on_cancel_pairing();
    void on_dialog_close(wxCloseEvent& event);
    void on_quit_from_connect();
    void start_qrcode_connection();
    void reconnect_websocket();
    void _on_pairing_code_success(const std::string& code);
    void _on_pairing_code_error();
    void _on_pairing_code_exception(const std::string& error);
    void _on_pairing_token_refused(const std::string& refusal);
    void _on_pairing_session_failed();

    // ---- state ----
    // The newest open pairing dialog and pairing code dialog, or null.
    ConnectionDialog* connection_dial() const { return dialogs_.empty() ? nullptr : dialogs_.back(); }
    PairingCodeDialog* pairing_dial() const { return pairing_dial_; }
    const std::string& current_dial_code() const { return current_dial_code_; }
    std::string phone_number() const { return flows_.phone_number(); }
    bool qrcode_connection_started() const { return flows_.qrcode_connection_started(); }
    PairingFlows& flows() { return flows_; }
    I18n& i18n() { return i18n_; }

private:
    std::string t(std::string_view key) const;
    std::string with_app_name(std::string_view key) const;
    void set_connection_mode(std::string mode);
    void set_phone_text(const std::string& text);
    void reset_continue_button();
    void end_next_dialog();
    // After a QR attempt's start: a session still INITIALIZING after the wait has failed.
    void arm_session_check();
    void check_session_start(int attempt);
    // Tells the user; true when they chose to try again.
    bool ask_retry_after_session_failure();
    void show_token_refused(const std::string& refusal);
    void play(SoundCue sound) const { flows_.context().feedback.play(sound); }

    // The phone attempt's results go to the handlers above.
    class PhoneResults final : public PhoneFlowHandlers {
    public:
        explicit PhoneResults(Connect& c) : c_(c) {}
        void on_code(const std::string& code) override { c_._on_pairing_code_success(code); }
        void on_no_code() override { c_._on_pairing_code_error(); }
        void on_failure(const std::string& error) override { c_._on_pairing_code_exception(error); }
        void on_token_refused(const std::string& refusal) override { c_._on_pairing_token_refused(refusal); }
        void on_session_failed() override { c_._on_pairing_session_failed(); }

    private:
        Connect& c_;
    };

    PairingFlows flows_;
    I18n i18n_;
    mutable std::mutex mode_mutex_;
    std::string connection_mode_ = "phone";
    std::string current_dial_code_ = "55";
    bool phone_updating_ = false;
    bool closing_all_ = false;
    int qr_attempt_ = 0;       // counts QR attempts, so a late check of an old one does nothing
    bool qr_image_shown_ = false;
    WxTimers timers_;
    std::vector<ConnectionDialog*> dialogs_;  // nested when a failed QR flow opens a new one
    PairingCodeDialog* pairing_dial_ = nullptr;
    std::function<void()> quit_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    PhoneResults phone_results_{*this};
};

}  // namespace lumorel::ui
