// The wait for the local server's port after its start: a pulsing bar that closes by itself
// once the port accepts connections, or after the time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "core/workers.hpp"
#include "ui/dialogs/server_progress_dialog.hpp"

namespace lumorel::ui {

class ApiStartupDialog : public ServerProgressDialog {
public:
    struct Timing {
        std::chrono::milliseconds pulse{80};           // between two pulses of the bar
        std::chrono::milliseconds poll_interval{500};  // after a failed probe
        std::chrono::milliseconds timeout{120'000};    // from the start of polling
        std::chrono::milliseconds retry{50};           // an ending that came before the modal loop
    };

    // Starts probing 127.0.0.1:port at once. Result of ShowModal: wxID_OK when the port
    // opened, wxID_CANCEL on time-out or cancel. The probe ends with the dialog.
    ApiStartupDialog(wxWindow* parent, const Translator& t, int port, Timing timing);
    ApiStartupDialog(wxWindow* parent, const Translator& t, int port) : ApiStartupDialog(parent, t, port, Timing{}) {}
    ~ApiStartupDialog() override;

    // The two endings the probe hands to the UI thread; only the first ending counts.
    void finish_success() { finish(wxID_OK); }
    void finish_timeout() { finish(wxID_CANCEL); }
    bool done() const { return state_->done.load(); }
    // The user ended the wait (the cancel button, Escape, the close command) before the port opened.
    bool cancelled() const { return cancelled_; }

protected:
    void on_cancel() override;

private:
    struct State {
        std::atomic<bool> done{false};
    };
    void finish(int result);

    std::shared_ptr<State> state_;
    Timing timing_;
    bool cancelled_ = false;
    Workers probe_;
};

}  // namespace lumorel::ui
