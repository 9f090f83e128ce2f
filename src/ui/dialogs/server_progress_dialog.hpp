// Base of the local server's modal progress dialogs: a pulsing bar, a cancel button, calls
// handed from worker threads to the UI thread that are dropped once the dialog is gone,
// and endings that wait until the modal loop really runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <wx/dialog.h>
#include <wx/timer.h>

class wxBoxSizer;
class wxButton;
class wxEventLoopBase;
class wxGauge;

namespace lumorel::ui {

// Translation lookup of the server dialogs.
using Translator = std::function<std::string(std::string_view)>;

class ServerProgressDialog : public wxDialog {
public:
    int ShowModal() override;

    // True while this dialog's own modal loop runs (not merely between ShowModal and it).
    bool modal_loop_running() const;

protected:
    ServerProgressDialog(wxWindow* parent, const wxString& title);
    ~ServerProgressDialog() override;

    // Builds the bar and the cancel button below whatever `top` holds; min width, centred.
    void finish_layout(wxBoxSizer* sizer, const wxString& cancel_label, int min_width,
                       std::chrono::milliseconds pulse);
    void stop_pulse();

    // Runs `f` on the UI thread unless the token has expired by then (the dialog is gone).
    // Any thread; a worker that may outlive the dialog keeps a copy of the token.
    static void post(const std::weak_ptr<int>& alive, std::function<void()> f);
    void post(std::function<void()> f) { post(alive_, std::move(f)); }
    std::weak_ptr<int> alive_token() const { return alive_; }
    // Runs `f` once the modal loop runs, checking again every `retry`.
    void when_modal(std::function<void()> f, std::chrono::milliseconds retry = std::chrono::milliseconds(50));
    // Ends the modal loop with `code` when it runs.
    void end_modal_if_running(int code);

    virtual void on_cancel() = 0;

    wxGauge* gauge_ = nullptr;
    wxButton* cancel_button_ = nullptr;

private:
    wxTimer pulse_timer_;
    std::shared_ptr<int> alive_;
    wxEventLoopBase* outer_loop_ = nullptr;
    bool in_show_modal_ = false;
};

// Builds a wxString from UTF-8.
inline wxString utf8(const std::string& s) { return wxString::FromUTF8(s.data(), s.size()); }

}  // namespace lumorel::ui
