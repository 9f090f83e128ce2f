// The toolkit's application object: routes failures that escape UI-thread handlers.
#pragma once

#include <functional>
#include <string>

#include <wx/app.h>

namespace lumorel {

class LumorelApp : public wxApp {
public:
    bool OnInit() override { return true; }
    // Called with the failure report; the program goes on afterwards.
    void set_exception_handler(std::function<void(const std::string&)> handler) { handler_ = std::move(handler); }
    bool OnExceptionInMainLoop() override;
    // Hands the exception being handled to the handler (or the log).
    void report_current_exception();
    void OnUnhandledException() override;

private:
    std::function<void(const std::string&)> handler_;
};

// Runs `fn` now; a failure escaping it goes to the application's handler (timers, GTK signals).
void run_guarded(const std::function<void()>& fn);

// Posts `fn` to the UI thread; a failure escaping it goes to the application's handler.
void call_after_guarded(wxEvtHandler* target, std::function<void()> fn);

// The crash path of a failed start: log, crash.log beside the executable, system box. Returns 1.
int report_startup_failure(const std::string& report);

// Writes crash.log in the executable's folder; returns its path also when writing failed.
std::string write_crash_log(const std::string& report);

}  // namespace lumorel
