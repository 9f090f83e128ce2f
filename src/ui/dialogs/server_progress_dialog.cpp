/*
 * Runs a modal progress window for derived classes, which put their own content in a sizer, hand
 * it to finish_layout and decide in on_cancel what a cancel does. Calls from workers reach the UI
 * thread through post, and when_modal polls until the dialog's own event loop runs. Both hold a
 * weak pointer to alive_, whose expiry turns late calls into nothing.
 */
#include "ui/dialogs/server_progress_dialog.hpp"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/sizer.h>

#include "ui/accessible.hpp"

namespace lumorel::ui {

ServerProgressDialog::ServerProgressDialog(wxWindow* parent, const wxString& title)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE & ~wxCLOSE_BOX),
      alive_(std::make_shared<int>(0)) {
    pulse_timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
        if (gauge_) gauge_->Pulse();
    });
    // A close request can still come without a close box, from the keyboard for example. The
    // handler doesn't skip it, so the window stays until on_cancel ends it.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { on_cancel(); });
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_cancel(); }, wxID_CANCEL);
}

ServerProgressDialog::~ServerProgressDialog() {
    // The token expires first: calls still queued by post or when_modal find it gone and don't
    // touch the dialog.
    alive_.reset();
    pulse_timer_.Stop();
}

void ServerProgressDialog::finish_layout(wxBoxSizer* sizer, const wxString& cancel_label, int min_width,
                                         std::chrono::milliseconds pulse) {
    gauge_ = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
    // Named as its window: what it shows the progress of.
    name_control(gauge_, GetTitle().utf8_string());
    sizer->Add(gauge_, 0, wxALL | wxEXPAND, 12);
    cancel_button_ = new wxButton(this, wxID_CANCEL, cancel_label);
    sizer->Add(cancel_button_, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 12);
    SetSizerAndFit(sizer);
    wxSize size = GetSize();
    // Only the width is raised: a fitted 320x150 with min_width 400 becomes 400x150.
    if (size.x < min_width) SetSize(wxSize(min_width, size.y));
    SetMinSize(wxSize(min_width, size.y));
    Centre();
    pulse_timer_.Start(static_cast<int>(pulse.count()));
}

void ServerProgressDialog::stop_pulse() { pulse_timer_.Stop(); }

int ServerProgressDialog::ShowModal() {
    // Taken before the base class starts its own loop, so that modal_loop_running can tell the two
    // apart.
    outer_loop_ = wxEventLoopBase::GetActive();
    in_show_modal_ = true;
    int result = wxDialog::ShowModal();
    in_show_modal_ = false;
    return result;
}

bool ServerProgressDialog::modal_loop_running() const {
    wxEventLoopBase* active = wxEventLoopBase::GetActive();
    return in_show_modal_ && IsModal() && active && active != outer_loop_ && active->IsRunning();
}

void ServerProgressDialog::post(const std::weak_ptr<int>& alive, std::function<void()> f) {
    wxApp* app = wxTheApp;
    if (!app || alive.expired()) return;
    app->CallAfter([alive, f = std::move(f)] {
        // Checked again here, since the dialog may go between the queueing and the call.
        if (alive.lock()) f();
    });
}

void ServerProgressDialog::when_modal(std::function<void()> f, std::chrono::milliseconds retry) {
    if (modal_loop_running()) {
        f();
        return;
    }
    // A one-shot timer that deletes itself and does nothing once the dialog is gone.
    auto* timer = new wxTimer();
    std::weak_ptr<int> alive = alive_;
    timer->Bind(wxEVT_TIMER, [this, timer, alive, f = std::move(f), retry](wxTimerEvent&) mutable {
        timer->Stop();
        // The deletion is put off because the timer's own handler, which holds these captures, is
        // still running.
        wxTheApp->CallAfter([timer] { delete timer; });
        if (alive.lock()) when_modal(std::move(f), retry);
    });
    timer->StartOnce(static_cast<int>(retry.count()));
}

void ServerProgressDialog::end_modal_if_running(int code) {
    if (IsModal()) EndModal(code);
}

}  // namespace lumorel::ui
