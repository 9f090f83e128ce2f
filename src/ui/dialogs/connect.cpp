/*
 * Runs the pairing dialogs as nested modal loops and turns the results of flows_, which deals with
 * the server, into dialog changes, sounds, speech and message boxes. A phone attempt goes from
 * on_continue through flows_ and phone_results_ to one of the _on_pairing handlers. A QR attempt
 * goes from start_qrcode_connection to display_qrcode_image, with a timed check for a session that
 * does not get going. Modal calls return late and results may arrive after a dialog has ended, so
 * handlers ask connection_dial() for the newest dialog and test it for null.
 */
#include "ui/dialogs/connect.hpp"

#include <algorithm>

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>

#include "core/countries.hpp"
#include "core/crypto.hpp"
#include "core/exit_request.hpp"
#include "ui/dialogs/connect_dialogs.hpp"
#include "ui/message_box.hpp"

namespace lumorel::ui {

namespace {

wxString wx(const std::string& text) { return wxString::FromUTF8(text); }

// Decides by key, before the field changes. Ctrl combinations pass, so clipboard shortcuts keep
// working; typing '+', '-' or a space is refused, although has_invalid_phone_char accepts them in
// the text.
bool allowed_phone_key(const wxKeyEvent& event) {
    if (event.ControlDown() || event.RawControlDown()) return true;
    const int code = event.GetKeyCode();
    switch (code) {
        case WXK_BACK:
        case WXK_DELETE:
        case WXK_LEFT:
        case WXK_RIGHT:
        case WXK_HOME:
        case WXK_END:
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER:
        case WXK_TAB:
        case WXK_ESCAPE:
            return true;
        default:
            break;
    }
    if (code >= '0' && code <= '9') return true;
    if (code >= WXK_NUMPAD0 && code <= WXK_NUMPAD9) return true;
    return false;
}

// Looks at the whole text, which also covers pasted characters that did not come as single keys.
// '+', '-' and the space are accepted because the field itself starts with text such as "+55 ".
// The bytes of a multi-byte UTF-8 character all fall outside the set, so one such character is
// enough to report.
bool has_invalid_phone_char(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == ' '); });
}

}  // namespace

// The language callback keeps a reference to the settings reached through flows_, so flows_ must
// stay declared, and therefore built, before i18n_.
Connect::Connect(PairingContext ctx)
    : flows_(std::move(ctx)), i18n_([&settings = flows_.context().settings] { return settings.language(); }) {
    i18n_.get_language();
    // display_qrcode_image relies on these handlers: without one for PNG, wxImage could not load a
    // PNG picture.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
}

// Posted and timed callbacks hold a weak pointer to this flag and test its value, so those that
// run later return without touching the destroyed controller.
Connect::~Connect() { *alive_ = false; }

std::string Connect::t(std::string_view key) const { return i18n_.t(key); }

std::string Connect::with_app_name(std::string_view key) const {
    return format(t(key), {{"app_name", flows_.context().app_name}});
}

// Returns a copy made under the lock, so a caller on another thread keeps no reference to a string
// that set_connection_mode may replace.
std::string Connect::connection_mode() const {
    std::lock_guard lock(mode_mutex_);
    return connection_mode_;
}

void Connect::set_connection_mode(std::string mode) {
    std::lock_guard lock(mode_mutex_);
    connection_mode_ = std::move(mode);
}

// ---- start-up and the File menu ------------------------------------------------------------

bool Connect::check_connection_status() {
    return lumorel::check_connection_status(flows_.context(), flows_.background());
}

std::string Connect::retrieve_token(bool background_mode) {
    const auto& ctx = flows_.context();
    std::string token = lumorel::retrieve_token(ctx);
    if (token.empty()) {
        if (!background_mode) {
            play(SoundCue::error);
            message_box(nullptr, wx(t("token_retrieval_failed")), wx(with_app_name("error")), wxOK | wxICON_ERROR);
        }
        request_exit(0);
    }
    ctx.account.set_token(token);
    // The sessions of earlier attempts, which the server started again when it started.
    flows_.cleanup_orphan_sessions(token);
    return token;
}

// Returns only when the new pairing dialog has ended, since show_connection_dial runs it modally.
void Connect::on_disconnect() {
    forget_account(flows_.context(), flows_.background());
    show_connection_dial();
}

// ---- dialogs ----------------------------------------------------------------------------------

void Connect::show_connection_dial() {
    wxArrayString names;
    for (const auto& c : countries()) names.Add(wx(c.display));
    // Must be the code of the country the dialog selects at first, which is row 0; "55" serves
    // only when the country list is empty.
    current_dial_code_ = countries().empty() ? std::string("55") : countries().front().code;
    set_connection_mode("phone");
    auto* dialog = new ConnectionDialog(wx(with_app_name("connect_phone")), names, wx(current_dial_code_),
                                        wx(t("qrcode_instructions")), wx(t("connect_with_phone")),
                                        wx(t("country_label")), wx(t("enter_phone")), wx(t("continue")),
                                        wx(t("connect_with_qrcode")), wx(t("connect_quit")));
    dialog->switch_to_phone_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_switch_to_phone(); });
    dialog->switch_to_qrcode_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_switch_to_qrcode(); });
    dialog->continue_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_continue(); });
    dialog->phone_field->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { on_continue(); });
    dialog->phone_field->Bind(wxEVT_CHAR, [this](wxKeyEvent& e) { on_phone_char(e); });
    dialog->phone_field->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { on_phone_text_changed(); });
    dialog->country_combo->Bind(wxEVT_CHOICE, [this](wxCommandEvent& e) {
        on_country_changed();
        e.Skip();  // the dialog renames the control
    });
    dialog->quit_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_quit_from_connect(); });
    dialog->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) { on_dialog_close(e); });
    // Listed before ShowModal, because the handlers run inside its loop and find the dialog
    // through connection_dial(). It leaves the list before Destroy, so that no handler is given a
    // pointer to a dialog on its way out.
    dialogs_.push_back(dialog);
    dialog->phone_field->SetInsertionPointEnd();
    dialog->ShowModal();
    dialogs_.erase(std::remove(dialogs_.begin(), dialogs_.end(), dialog), dialogs_.end());
    dialog->Destroy();
    end_next_dialog();
}

void Connect::show_pairing_dial(const std::string& code) {
    ConnectionDialog* parent = connection_dial();
    // The code dialog needs a pairing dialog as its parent, and a second one is not opened over
    // the first: a new code for an open dialog goes through set_pairing_code.
    if (!parent || pairing_dial_) return;
    auto* dialog = new PairingCodeDialog(parent, wx(t("pairing_dial_intro")), wx(t("pairing_instructions")),
                                         wx(t("pairing_code_label")), wx(code), wx(t("cancel_pairing")));
    dialog->cancel_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_cancel_pairing(); });
    pairing_dial_ = dialog;
    play(SoundCue::waiting_pairing);
    dialog->ShowModal();
    pairing_dial_ = nullptr;
    dialog->Destroy();
    end_next_dialog();
}

void Connect::set_pairing_code(const std::string& code) {
    if (pairing_dial_) pairing_dial_->pairing_code_field->ChangeValue(wx(code));
}

// Only the innermost modal loop can be ended directly; each outer one is ended once the
// loop inside it has returned (see end_next_dialog).
void Connect::destroy_dialogs() {
    if (dialogs_.empty() && !pairing_dial_) return;
    // The account is linked: said before the synchronisation's own lines.
    flows_.context().feedback.speak(t("account_connected"), false);
    // Set before any loop is ended, because end_next_dialog does nothing while it is false.
    closing_all_ = true;
    if (pairing_dial_ && pairing_dial_->IsModal())
        pairing_dial_->EndModal(wxID_OK);
    else
        end_next_dialog();
}

// Called after each modal loop returns, and ends the one outside it. With pairing dialogs A and B
// and a code dialog over B, destroy_dialogs ends the code dialog, show_pairing_dial then ends B,
// and B's show_connection_dial ends A. A's own call finds dialogs_ empty and clears the flag, so
// dialogs opened later stay open.
void Connect::end_next_dialog() {
    if (!closing_all_) return;
    if (dialogs_.empty()) {
        closing_all_ = false;
        return;
    }
    if (dialogs_.back()->IsModal()) dialogs_.back()->EndModal(wxID_OK);
}

void Connect::display_qrcode_image(const std::string& image) {
    ConnectionDialog* dialog = connection_dial();
    if (!dialog) return;
    std::string data = image;
    // Cuts the base64 part out of a data URL: "data:image/png;base64,QUJD,more" becomes
    // "QUJD,more" and then "QUJD". Plain base64 holds no comma and stays whole.
    if (auto comma = data.find(','); comma != std::string::npos) {
        data = data.substr(comma + 1);
        if (auto second = data.find(','); second != std::string::npos) data.resize(second);
    }
    try {
        std::string bytes = base64_decode(data);
        if (bytes.empty()) return;
        wxMemoryInputStream stream(bytes.data(), bytes.size());
        wxImage picture;
        {
            // Keeps wx from reporting an unreadable picture to the user in its own log window; the
            // picture is just ignored.
            wxLogNull quiet;
            if (!picture.LoadFile(stream, wxBITMAP_TYPE_ANY) || !picture.IsOk()) return;
        }
        picture.Rescale(300, 300, wxIMAGE_QUALITY_HIGH);
        dialog->qrcode_image->SetBitmap(wxBitmap(picture));
        dialog->qrcode_panel->Layout();
        // Set only when a picture is really in the dialog, because it makes check_session_start
        // treat the attempt as working.
        qr_image_shown_ = true;
    } catch (const std::exception&) {
        return;
    }
    play(SoundCue::pairing_code_updated);
}

// ---- modes --------------------------------------------------------------------------------------

void Connect::on_switch_to_qrcode() {
    ConnectionDialog* dialog = connection_dial();
    if (!dialog) return;
    // Set before the attempt starts: check_session_start and on_session_failed handle a QR attempt
    // only while the mode is "qrcode".
    set_connection_mode("qrcode");
    dialog->show_qrcode_panel(true);
    // The button that was pressed is hidden now.
    dialog->switch_to_phone_btn->SetFocus();
    // Coming back from phone mode, an attempt that still counts as started is kept and only its
    // event link, which on_switch_to_phone cut, is connected again.
    if (!flows_.qrcode_connection_started())
        start_qrcode_connection();
    else
        reconnect_websocket();
    if (closing_all_) return;  // linked meanwhile (through a pairing dialog opened over this one)
    play(SoundCue::qrcode_loaded);
    flows_.context().feedback.speak(t("qrcode_instructions"), false);
}

void Connect::on_switch_to_phone() {
    set_connection_mode("phone");
    flows_.disconnect_event_link();
    ConnectionDialog* dialog = connection_dial();
    if (!dialog) return;
    dialog->show_qrcode_panel(false);
    dialog->phone_field->SetFocus();
    dialog->phone_field->SetInsertionPointEnd();
}

// The exception ends here in a message box, since it must not escape from a wx event handler.
void Connect::reconnect_websocket() {
    try {
        flows_.reconnect_websocket();
    } catch (const std::exception& e) {
        play(SoundCue::error);
        message_box(connection_dial(), wx(t("websocket_init_failed") + " " + e.what()), wx(t("connection_error")),
                    wxOK | wxICON_ERROR);
    }
}

void Connect::start_qrcode_connection() {
    const auto& ctx = flows_.context();
    // Counted up before anything else, so that a check armed by an earlier attempt finds itself
    // out of date: one armed with 1 returns as soon as the counter is 2.
    ++qr_attempt_;
    qr_image_shown_ = false;
    QrFlowResult result = flows_.start_qrcode_connection();
    switch (result.kind) {
        case QrFlowResult::Kind::Refused:
            show_token_refused(result.error);
            return;
        case QrFlowResult::Kind::Failed:
            play(SoundCue::error);
            message_box(connection_dial(), wx(with_app_name("connection_failed") + " " + result.error),
                        wx(with_app_name("connection_error")), wxOK | wxICON_ERROR);
            return;
        case QrFlowResult::Kind::ChannelFailed:
            play(SoundCue::error);
            message_box(connection_dial(), wx(t("websocket_failed_reconnect")), wx(t("connection_error")),
                        wxOK | wxICON_WARNING);
            // Opens a fresh dialog in phone mode over the current one, so dialogs_ holds both and
            // this call returns only when the new one has ended.
            show_connection_dial();
            return;
        case QrFlowResult::Kind::Started:
            break;
    }
    arm_session_check();
    if (auto image = flows_.first_qrcode_image()) {
        // The posted call may run when this controller is gone, so it takes the weak pointer and
        // its own copy of the picture.
        std::weak_ptr<bool> alive = alive_;
        std::string picture = *image;
        ctx.ui.post([this, alive, picture] {
            if (auto a = alive.lock(); a && *a) display_qrcode_image(picture);
        });
    }
}

void Connect::arm_session_check() {
    const int attempt = qr_attempt_;
    std::weak_ptr<bool> alive = alive_;
    timers_.start(flows_.context().timings.session_start_wait, [this, alive, attempt] {
        if (auto a = alive.lock(); a && *a) check_session_start(attempt);
    });
}

void Connect::check_session_start(int attempt) {
    // The wait may have outlived its reason: a newer attempt, a picture already shown, a closed
    // dialog, a change to phone mode or an attempt no longer started each make the check
    // pointless.
    if (attempt != qr_attempt_ || qr_image_shown_ || !connection_dial() || connection_mode() != "qrcode" ||
        !flows_.qrcode_connection_started())
        return;
    std::weak_ptr<bool> alive = alive_;
    // The answer comes later still, so the attempt and the picture are tested again. INITIALIZING
    // counts as a failed start; in another state, a QR code in the answer is shown now, and
    // without one nothing happens.
    flows_.session_state_later([this, alive, attempt](const SessionState& state) {
        auto a = alive.lock();
        if (!a || !*a || attempt != qr_attempt_ || qr_image_shown_) return;
        if (state.state == "INITIALIZING")
            on_session_failed();
        else if (!state.qrcode.empty())
            display_qrcode_image(state.qrcode);
    });
}

bool Connect::ask_retry_after_session_failure() {
    play(SoundCue::error);
    return message_box(connection_dial(), wx(with_app_name("session_start_failed")), wx(t("connection_error")),
                       wxYES_NO | wxICON_ERROR) == wxID_YES;
}

void Connect::show_token_refused(const std::string& refusal) {
    play(SoundCue::error);
    message_box(connection_dial(), wx(with_app_name("server_refused_token") + " " + refusal),
                wx(with_app_name("connection_error")), wxOK | wxICON_ERROR);
}

// Gives true whenever a QR-mode dialog is open, even if there was nothing to report; in phone mode
// the answer is whether a phone attempt is running.
bool Connect::on_session_failed() {
    if (!connection_dial()) return false;
    // A phone attempt hears of it through its own wait.
    if (connection_mode() != "qrcode") return flows_.phone_flow_running();
    if (!flows_.qrcode_connection_started()) return true;
    flows_.session_failed();
    // The question runs its own loop, in which the dialog may close or change mode, so both are
    // looked up again after the answer and before a new attempt.
    if (ask_retry_after_session_failure() && connection_dial() && connection_mode() == "qrcode")
        start_qrcode_connection();
    return true;
}

// ---- phone field --------------------------------------------------------------------------------

void Connect::on_phone_char(wxKeyEvent& event) {
    // Skip passes the key on to the text control. A key that is not skipped is swallowed here,
    // which is how a wrong character is kept out.
    if (allowed_phone_key(event)) {
        event.Skip();
        return;
    }
    flows_.context().feedback.speak(t("invalid_char"), false);
}

void Connect::set_phone_text(const std::string& text) {
    ConnectionDialog* dialog = connection_dial();
    if (!dialog) return;
    // ChangeValue sends no text event, unlike SetValue, so this does not call
    // on_phone_text_changed again. Replacing the text loses the caret's place; it goes to the end,
    // even after an edit in the middle.
    dialog->phone_field->ChangeValue(wx(text));
    dialog->phone_field->SetInsertionPointEnd();
}

void Connect::on_phone_text_changed() {
    ConnectionDialog* dialog = connection_dial();
    if (!dialog || phone_updating_) return;
    phone_updating_ = true;
    const std::string text = dialog->phone_field->GetValue().utf8_string();
    if (has_invalid_phone_char(text)) flows_.context().feedback.speak(t("invalid_char"), false);
    // The text is reduced to its digits and formatted anew for the current country. It is written
    // back only if it differs, so the caret stays put when the text already has the right form.
    const std::string shown = format_phone_display(digits_of(text), current_dial_code_);
    if (shown != text) set_phone_text(shown);
    phone_updating_ = false;
}

void Connect::on_country_changed() {
    ConnectionDialog* dialog = connection_dial();
    if (!dialog) return;
    const int row = dialog->country_combo->GetSelection();
    // Row n of the control is countries()[n], because show_connection_dial filled it in that
    // order.
    if (row == wxNOT_FOUND || row >= static_cast<int>(countries().size())) return;
    const std::string code = countries()[static_cast<std::size_t>(row)].code;
    std::string digits = digits_of(dialog->phone_field->GetValue().utf8_string());
    // Swaps the country code and keeps the rest: from "+55 11 98" the digits 551198 lose 55, and
    // with 351 chosen 3511198 is formatted. Digits that do not start with the old code are kept
    // whole. current_dial_code_ must hold the old code until this is done.
    if (digits.starts_with(current_dial_code_)) digits.erase(0, current_dial_code_.size());
    current_dial_code_ = code;
    phone_updating_ = true;
    set_phone_text(format_phone_display(code + digits, code));
    phone_updating_ = false;
}

// ---- phone flow ---------------------------------------------------------------------------------

void Connect::on_continue() {
    ConnectionDialog* dialog = connection_dial();
    if (!dialog) return;
    const std::string number = digits_of(dialog->phone_field->GetValue().utf8_string());
    // The button stays disabled while an attempt runs: a second Enter starts nothing.
    if (number.empty() || !dialog->continue_btn->IsEnabled()) return;
    std::string connecting = t("connecting");
    // An empty translation would leave the button blank and the speech silent.
    if (connecting.empty()) connecting = "Conectando...";
    dialog->continue_btn->Disable();
    dialog->continue_btn->SetLabel(wx(connecting));
    flows_.context().feedback.speak(connecting, false);
    // Results that come after this controller is gone are dropped with its flows.
    flows_.start_phone_flow(number, phone_results_);
}

// The phone result handlers call this first, because the boxes and dialogs they open block until
// closed. A retry depends on it too: on_continue does nothing while the button is disabled.
void Connect::reset_continue_button() {
    ConnectionDialog* dialog = connection_dial();
    if (!dialog) return;
    dialog->continue_btn->Enable();
    dialog->continue_btn->SetLabel(wx(t("continue")));
}

void Connect::_on_pairing_code_success(const std::string& code) {
    reset_continue_button();
    show_pairing_dial(code);
}

void Connect::_on_pairing_code_error() {
    reset_continue_button();
    message_box(connection_dial(), wx(with_app_name("no_pairing_code_received")), wx(t("connection_error")),
                wxOK | wxICON_ERROR);
}

void Connect::_on_pairing_code_exception(const std::string& error) {
    reset_continue_button();
    play(SoundCue::error);
    message_box(connection_dial(), wx(with_app_name("connection_failed") + " " + error),
                wx(with_app_name("connection_error")), wxOK | wxICON_ERROR);
}

void Connect::_on_pairing_token_refused(const std::string& refusal) {
    reset_continue_button();
    show_token_refused(refusal);
}

void Connect::_on_pairing_session_failed() {
    reset_continue_button();
    // The retry goes through on_continue and so reads the number from the field again.
    if (ask_retry_after_session_failure() && connection_dial() && connection_mode() == "phone") on_continue();
}

// ---- leaving ------------------------------------------------------------------------------------

void Connect::on_cancel_pairing() {
    // EndModal only tells the loop to stop, so the attempt is abandoned before show_pairing_dial
    // continues and destroys the dialog.
    if (pairing_dial_ && pairing_dial_->IsModal()) pairing_dial_->EndModal(wxID_CANCEL);
    flows_.abandon_attempt();
}

void Connect::on_dialog_close(wxCloseEvent& event) {
    flows_.abandon_attempt();
    // Without Skip the dialog's own close handling would not run and the window would stay open.
    event.Skip();
}

// The quit button's event is not skipped, so its wxID_CANCEL does not end the dialog by itself;
// leaving is up to the handler called here.
void Connect::on_quit_from_connect() {
    if (quit_)
        quit_();
    else
        request_exit(0);
}

}  // namespace lumorel::ui
