/*
 * Gives the test display a notification area and finds the windows and menus that belong to it.
 * Questions about the display go to outside tools, and their exit status or printed text is the
 * answer. TrayHost starts trayer and polls tray_area_present() until the area is taken, and stop()
 * waits for the area to go again, so that one host can follow another. The free functions take a
 * pid, a window id or an application name and need no TrayHost object.
 */
#include "tray_host.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace lumorel::test {

namespace {

const std::string kTool = std::string(LUMOREL_TOOLS_DIR) + "/x11_window";

}  // namespace

// Only exit status zero counts as yes, so a tool that cannot be run reads as no area. Each call
// starts a process, which is why the loops that poll it sleep between calls.
bool tray_area_present() { return std::system((kTool + " tray-owner").c_str()) == 0; }

TrayHost::TrayHost() {
    if (tray_area_present()) throw std::runtime_error("the display already has a notification area");
    // A loaded display server now and then refuses a new connection ("cannot open display"): the
    // host then ends at once and is started again.
    std::string why = "trayer did not take the notification area";
    // Only a host that ended by itself is tried again; one that still runs without the area after
    // ten seconds makes the constructor throw at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Gone with the test even when that crashes, so that no area outlives it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            int fd = open("/dev/null", O_WRONLY);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
                close(fd);
            }
            execlp("trayer", "trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "120",
                   "--height", "24", static_cast<char*>(nullptr));
            // Reached only when trayer cannot be run. The message above then shows the raw wait
            // status, 32512 for exit code 127 (127 * 256).
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + 10s;
        bool ended = false;
        while (!tray_area_present()) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended = true;
                why = "trayer ended with status " + std::to_string(status) + " before it took the area";
                // waitpid has already reaped it, so the pid is dropped: the system may give the
                // number to another process, which a later stop() would signal.
                pid_ = -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                // The destructor does not run for an object whose constructor throws, so the child
                // has to be ended here.
                stop();
                throw std::runtime_error("trayer did not take the notification area");
            }
            std::this_thread::sleep_for(20ms);
        }
        if (!ended) return;
        std::this_thread::sleep_for(200ms);
    }
    throw std::runtime_error(why);
}

TrayHost::~TrayHost() { stop(); }

void TrayHost::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    // Zero means the child still runs; its pid or an error ends the loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
    // The area is gone once its owner is.
    deadline = std::chrono::steady_clock::now() + 3s;
    while (tray_area_present() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
}

std::string DockedWindow::pointer_on() const {
    // A window at x 10 with width 24 gives 22; odd sizes round down.
    return "mousemove " + std::to_string(x + width / 2) + " " + std::to_string(y + height / 2);
}

std::vector<DockedWindow> docked_windows(pid_t pid) {
    std::vector<DockedWindow> out;
    // Five fields per window, split at white space. Reading stops at the first window whose fields
    // do not all parse, and the ones before it are kept.
    std::istringstream lines(run_capture(kTool + " docked " + std::to_string(pid)));
    DockedWindow w;
    while (lines >> w.id >> w.x >> w.y >> w.width >> w.height) out.push_back(w);
    return out;
}

void close_window(const std::string& id) { run_capture(kTool + " close " + id); }

void destroy_window(const std::string& id) { run_capture(kTool + " destroy " + id); }

std::optional<nlohmann::json> atspi_menu(const std::string& app_name, const std::function<void()>& pump,
                                         std::chrono::seconds timeout, std::string* menu_name) {
    std::string tmpl = (fs::temp_directory_path() / "lumorel-atspi-menu-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return std::nullopt;
    const fs::path dir = tmpl, out = dir / "menu.json";
    const std::string script = std::string(LUMOREL_SOURCE_DIR) + "/tests/tools/atspi_menu.py";
    const fs::path name_out = dir / "name.txt";
    ChildProcess child({"/usr/bin/python3", script, app_name, "--timeout", std::to_string(timeout.count()),
                        "--output", out.string(), "--name-output", name_out.string()},
                       {}, (dir / "log.txt").string());
    // Ten seconds more than the script's own timeout, so that it normally gives up by itself and
    // this limit only catches one that hangs.
    auto deadline = std::chrono::steady_clock::now() + timeout + 10s;
    while (child.running() && std::chrono::steady_clock::now() < deadline) {
        if (pump) pump();
        std::this_thread::sleep_for(5ms);
    }
    std::optional<nlohmann::json> result;
    // Output that is not valid JSON leaves the result empty, yet menu_name is still filled; when
    // wait() gives anything but zero, menu_name keeps what the caller had in it.
    if (child.wait(0ms) == 0) {
        std::ifstream in(out);
        try {
            result = nlohmann::json::parse(in);
        } catch (const nlohmann::json::exception&) {
        }
        if (menu_name) {
            std::ifstream name_in(name_out);
            menu_name->assign(std::istreambuf_iterator<char>(name_in), std::istreambuf_iterator<char>());
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return result;
}

std::string main_window_of(pid_t pid) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(150))) {
        const auto docked = docked_windows(pid);
        // Without a docked icon there is no id to rule out, and the icon could be taken for the
        // main window. The loop's sleep still runs after continue.
        if (docked.empty()) continue;
        std::istringstream ids(run_capture("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                           " --name '^Lumorel' 2>/dev/null"));
        for (std::string id; std::getline(ids, id);) {
            // Ids are compared as text, so both tools must print them in the same form.
            const bool is_icon = std::any_of(docked.begin(), docked.end(), [&](const auto& d) { return d.id == id; });
            if (!id.empty() && !is_icon) return id;
        }
    }
    return {};
}

}  // namespace lumorel::test
