// Work on the UI thread whose failures go to one handler instead of ending the program.
#pragma once

#include <functional>
#include <string>

class wxEvtHandler;

namespace lumorel {

// The handler of failures escaping UI-thread work, called with the failure report; the program
// goes on afterwards. Without one, the report goes to the log.
void set_failure_handler(std::function<void(const std::string& report)> handler);

// Hands the exception being handled to the handler (or the log).
void report_current_exception();

// Runs `fn` now; a failure escaping it goes to the handler (timers, GTK signals). An exit
// request ends the process with its code.
void run_guarded(const std::function<void()>& fn);

// Posts `fn` to the UI thread; a failure escaping it goes to the handler.
void call_after_guarded(wxEvtHandler* target, std::function<void()> fn);

}  // namespace lumorel
