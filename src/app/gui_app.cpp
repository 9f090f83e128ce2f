/*
 * Deals with failures nothing else caught. While the main loop runs, an exit request ends the
 * process and other exceptions are reported, after which the loop goes on. A failed start goes
 * through report_startup_failure, where each step tolerates the failure of the one before: log,
 * crash.log, then the box.
 */
#include "app/gui_app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/app_paths.hpp"
#include "core/exit_request.hpp"
#include "core/failure_report.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "ui/message_box.hpp"

namespace lumorel {

bool LumorelApp::OnExceptionInMainLoop() {
    try {
        // The toolkit calls this while the exception is being handled, so a bare throw brings it
        // back to be sorted by type.
        throw;
    } catch (const ExitRequest& exit) {
        // A step inside a nested loop asked to end the process.
        std::exit(exit.code);
    } catch (...) {
        report_current_exception();
    }
    return true;
}

void LumorelApp::OnUnhandledException() {
    std::string report = failure_report();
    LOG_ERROR("Unhandled global exception:\n" + report);
}

std::string write_crash_log(const std::string& report) {
    auto path = resource_path("crash.log");
    try {
        // The report carries names and chat identifiers: the user's alone, as the logs are.
        std::string text = sanitize_utf8(report);
        // The mode counts only for a new file, hence the fchmod for an existing one. A symbolic
        // link at this path makes the open fail.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            std::size_t done = 0;
            while (done < text.size()) {
                // A write may take only part of the text, so done marks where the next one starts.
                ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }
    } catch (...) {
    }
    return path.string();
}

int report_startup_failure(const std::string& report) {
    try {
        LOG_ERROR("Critical initialization error:\n" + report);
    } catch (...) {
    }
    std::string path = write_crash_log(report);
    wxString text = wxString::FromUTF8(
        "O Lumorel encontrou um erro crítico ao iniciar e não pôde continuar.\n\nDetalhes foram salvos em:\n");
    // The box shows at most 800 characters of the report.
    text += wxString::FromUTF8(path) + "\n\n" + wxString::FromUTF8(sanitize_utf8(report)).Left(800);
    try {
        ui::system_error_box(wxString::FromUTF8("Lumorel — Erro de inicialização"), text);
    } catch (...) {
    }
    return 1;
}

}  // namespace lumorel
