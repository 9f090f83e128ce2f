// The toolkit's application object: routes failures that escape UI-thread handlers.
#pragma once

#include <functional>
#include <string>

#include <wx/app.h>

#include "ui/guarded.hpp"

namespace lumorel {

class LumorelApp : public wxApp {
public:
    bool OnInit() override { return true; }
    // Called with the failure report; the program goes on afterwards.
    void set_exception_handler(std::function<void(const std::string&)> handler) {
        set_failure_handler(std::move(handler));
    }
    bool OnExceptionInMainLoop() override;
    void OnUnhandledException() override;
};

// The crash path of a failed start: log, crash.log beside the executable, system box. Returns 1.
int report_startup_failure(const std::string& report);

// Writes crash.log in the executable's folder; returns its path also when writing failed.
std::string write_crash_log(const std::string& report);

}  // namespace lumorel
