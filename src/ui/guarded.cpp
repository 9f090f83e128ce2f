/*
 * Runs UI work inside a catch-all, so that an escaping exception becomes a report for one
 * replaceable handler, or for the log.
 */
#include "ui/guarded.hpp"

#include <cstdlib>

#include <wx/event.h>

#include "core/exit_request.hpp"
#include "core/failure_report.hpp"
#include "core/log.hpp"

namespace lumorel {

namespace {

std::function<void(const std::string&)>& failure_handler() {
    static std::function<void(const std::string&)> handler;
    return handler;
}

}  // namespace

void set_failure_handler(std::function<void(const std::string& report)> handler) {
    failure_handler() = std::move(handler);
}

void report_current_exception() {
    std::string report = failure_report();
    if (auto& handler = failure_handler()) {
        // An exception from the handler itself is dropped, since letting it out would defeat the
        // guard.
        try {
            handler(report);
        } catch (...) {
        }
    } else {
        LOG_ERROR("Unhandled global exception:\n" + report);
    }
}

void run_guarded(const std::function<void()>& fn) {
    try {
        // ExitRequest is caught first, because the catch-all would otherwise report it as a
        // failure.
        fn();
    } catch (const ExitRequest& exit) {
        std::exit(exit.code);
    } catch (...) {
        report_current_exception();
    }
}

void call_after_guarded(wxEvtHandler* target, std::function<void()> fn) {
    target->CallAfter([fn = std::move(fn)] { run_guarded(fn); });
}

}  // namespace lumorel
