/*
 * Looks after the local Node.js server as a child process: judges and repairs its installation,
 * starts it with its output going to a log file, watches it and stops it. A start prepares the
 * built config and the data folders before the child is spawned, then enters the supervisor in a
 * registry whose exit handler stops what still runs. A mutex guards the child, the log path and
 * the log reader; stopping the child and reading the log happen after it is released. Installation
 * checks look at the files anew at each call, so nothing has to be refreshed after a setup.
 */
#include "server/supervisor.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "core/config.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "platform/subprocess.hpp"
#include "server/close_session.hpp"
#include "server/fs_util.hpp"
#include "server/npm_runner.hpp"
#include "server/port_probe.hpp"

namespace lumorel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The default log path is taken from layout_, not from the parameter, because the layout replaces
// an empty install folder by the real one. layout_ must therefore be initialised before log_file_.
ServerSupervisor::ServerSupervisor(const SessionTokenSource& tokens, fs::path install_dir, fs::path log_file)
    : layout_(std::move(install_dir)),
      log_file_(log_file.empty() ? layout_.install_dir / "logs" / "wppconnect.log" : std::move(log_file)),
      tokens_(tokens) {}

// Leaves the registry first, so the exit handler does not find a destroyed object. Unlike
// stop_wpp_server, this neither asks the server to close its session nor waits for the process.
ServerSupervisor::~ServerSupervisor() {
    unregister_server_stop_at_exit(this);
    std::shared_ptr<Subprocess> proc;
    {
        std::lock_guard lock(mutex_);
        proc = std::move(process_);
    }
    if (proc && proc->running()) proc->terminate_tree();
}

// Used by later probes, starts and stops. A server already running keeps the port and key it was
// started with.
void ServerSupervisor::set_connection(ServerConnection connection) { connection_ = std::move(connection); }

bool ServerSupervisor::runtime_present() const { return node_tools().runtime_found; }

// A node_modules without the @wppconnect-team folder is taken to belong to something else and
// removed whole. A failure is only logged.
void ServerSupervisor::remove_foreign_node_modules() {
    fs::path modules = layout_.node_modules();
    if (!is_directory_noexcept(modules) || is_directory_noexcept(modules / "@wppconnect-team")) return;
    try {
        remove_tree_ignoring_errors(modules);
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("[ensure_api_modules_installed] Failed to remove legacy node_modules: ") + e.what());
    }
}

// The first lack found decides. Without dist/server.js the state is NotBuilt, whether packages are
// there or not; a built server without node_modules is PackagesMissing; with both, a required
// package that is absent asks for a repair.
InstallState ServerSupervisor::install_state() const {
    if (!runtime_present()) return InstallState::MissingRuntime;
    bool built = is_regular_file_noexcept(layout_.dist_server_js());
    fs::path modules = layout_.node_modules();
    bool packages = is_directory_noexcept(modules);
    if (built && packages) return missing_required_packages().empty() ? InstallState::Complete : InstallState::RepairPackages;
    return built ? InstallState::PackagesMissing : InstallState::NotBuilt;
}

// Looks only for each package's folder, not into it. The result keeps the order of
// kRequiredPackages, which lets repair_packages compare it with a recorded list.
std::vector<std::string> ServerSupervisor::missing_required_packages() const {
    std::vector<std::string> missing;
    for (const auto& name : kRequiredPackages)
        if (!is_directory_noexcept(layout_.node_modules() / name)) missing.push_back(name);
    return missing;
}

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// Which server the record is about: a digest of its package.json.
std::string package_digest(const fs::path& package_json) {
    std::string text;
    if (!read_whole_file(package_json, text)) return {};
    return std::to_string(std::hash<std::string>{}(text));
}

// Tells an npm that could not be run at all from one that ran and failed.
void log_npm_failure(const NpmResult& result) {
    if (!result.started)
        LOG_ERROR("[ensure_api_modules_installed] npm install error: " + result.text);
    else
        LOG_ERROR("[ensure_api_modules_installed] npm install failed: " + result.text);
}

}  // namespace

void ServerSupervisor::repair_packages() {
    const fs::path record_file = layout_.repair_record();
    const std::string digest = package_digest(layout_.package_json());
    std::vector<std::string> missing = missing_required_packages();
    std::string text;
    if (read_whole_file(record_file, text)) {
        // Parsed without exceptions: a torn record gives a value that is no object, and the repair
        // goes ahead.
        auto record = nlohmann::json::parse(text, nullptr, false);
        if (record.is_object() && record.value("package_json", "") == digest &&
            record.value("missing", nlohmann::json()) == nlohmann::json(missing)) {
            LOG_WARNING("[ensure_api_modules_installed] Still missing since an earlier repair: " + joined(missing) +
                        "; npm is not run again until the server is reinstalled.");
            return;
        }
    }

    LOG_WARNING("[ensure_api_modules_installed] Required packages missing: " + joined(missing) +
                "; running npm install.");
    NpmRunner npm(layout_);
    NpmResult result = npm.run(kNpmInstallArgs);
    if (!result.ok) log_npm_failure(result);
    // The folders decide, not npm's result: a run that ended in failure may still have brought the
    // packages.
    missing = missing_required_packages();
    // An npm that could not be started is not tried a second time.
    if (!missing.empty() && result.started) {
        // The server does not depend on them: they are installed by name, once.
        LOG_WARNING("[ensure_api_modules_installed] Still missing after npm install: " + joined(missing) +
                    "; installing them by name.");
        std::vector<std::string> args = kNpmInstallArgs;
        // The names follow the usual options, so these packages are installed under the same
        // settings as the rest.
        args.insert(args.end(), missing.begin(), missing.end());
        NpmResult named = npm.run(args);
        if (!named.ok) log_npm_failure(named);
        missing = missing_required_packages();
    }
    std::error_code ec;
    if (missing.empty()) {
        // With the record gone, packages lost later are repaired again. A record that does not
        // exist is no error here.
        fs::remove(record_file, ec);
        LOG_WARNING("[ensure_api_modules_installed] The required packages are installed.");
        return;
    }
    LOG_ERROR("[ensure_api_modules_installed] Could not install " + joined(missing) +
              "; later starts will not run npm for them again.");
    // A torn record only means one more repair at the next start.
    std::ofstream out(record_file, std::ios::binary | std::ios::trunc);
    // The same two values that the check at the top compares.
    out << nlohmann::json({{"package_json", digest}, {"missing", missing}}).dump();
    if (!out.flush()) LOG_WARNING("[ensure_api_modules_installed] Could not write " + record_file.string());
}

std::string ServerSupervisor::read_env_value(std::string_view key, std::string_view fallback) const {
    // The namespace has to be written out: the bare name would find this method.
    return lumorel::read_env_value(layout_.env_file(), key, fallback);
}

// Empty whenever the version cannot be told: no file, broken JSON, or a version that is absent or
// not a string.
std::string ServerSupervisor::installed_version() const {
    std::string text;
    if (!read_whole_file(layout_.package_json(), text)) return {};
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    auto it = doc.find("version");
    if (it == doc.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool ServerSupervisor::version_is_below(std::string_view installed, std::string_view minimum) {
    return lumorel::version_is_below(installed, minimum);
}

// Gives the minimum only when the installed version is known to be below it: 2.7.5 with a minimum
// of 2.8.0 returns 2.8.0. No build, no minimum in .env or an unreadable version all count as not
// outdated.
std::optional<std::string> ServerSupervisor::outdated_minimum() const {
    if (!is_regular_file_noexcept(layout_.dist_main_js())) return std::nullopt;
    std::string minimum = read_env_value("WPP_MINIMUM_VERSION");
    if (minimum.empty()) return std::nullopt;
    std::string installed = installed_version();
    if (installed.empty() || !version_is_below(installed, minimum)) return std::nullopt;
    return minimum;
}

// Says that something accepts connections on the port of this machine, not that it is the child
// started here.
bool ServerSupervisor::is_wpp_running() const { return port_accepts("127.0.0.1", connection_.port, 1000ms); }

// Does not look at node_modules; install_state covers the packages.
bool ServerSupervisor::can_start() const {
    return runtime_present() && is_regular_file_noexcept(layout_.start_js()) &&
           is_regular_file_noexcept(layout_.dist_server_js());
}

// The browser cache must be the folder the setup's browser download filled, or the server would
// look for its browser elsewhere.
std::vector<std::string> ServerSupervisor::server_environment() const {
    // Only the server child gets these; the program's own environment stays as it was.
    return environment_with({{"AUTHENTICATION_API_KEY", connection_.api_key},
                             {"WPP_LID_MODE", "false"},
                             {"PORT", std::to_string(connection_.port)},
                             {"PUPPETEER_CACHE_DIR", layout_.puppeteer_cache().string()}});
}

// Puts useChrome: false at the front of createOptions in the built config. A failure to read or
// write is logged and the start goes on; without the marker the text is written back unchanged.
void ServerSupervisor::patch_built_config() const {
    fs::path config = layout_.dist_config_js();
    if (!fs::exists(config)) return;
    try {
        std::string text;
        if (!read_whole_file(config, text)) throw std::runtime_error("cannot read " + config.string());
        // Makes the change happen once: at the next start the word is found and the file is left
        // alone. A config that mentions useChrome by itself is not altered either.
        if (text.find("useChrome") != std::string::npos) return;
        static constexpr std::string_view marker = "createOptions: {";
        auto at = text.find(marker);
        if (at != std::string::npos) text.replace(at, marker.size(), "createOptions: { useChrome: false,");
        std::ofstream out(config, std::ios::binary | std::ios::trunc);
        out << text;
        // Closed before the check, because buffered text may fail to reach the disk only now.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + config.string());
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("[startup] Could not patch dist/config.js: ") + e.what());
    }
}

// True means that the child runs or was just launched, not that it answers yet; wait_until_running
// tells that. Errors after the first checks end in false, not in an exception.
bool ServerSupervisor::start_wpp_background() {
    NodeTools tools = node_tools();
    if (!tools.runtime_found || !is_regular_file_noexcept(layout_.start_js())) return false;
    {
        std::lock_guard lock(mutex_);
        // A running child is kept, and leaving here also spares its log from being emptied below.
        // One that has ended is replaced.
        if (process_ && process_->running()) return true;
    }
    int log_fd = -1;
    try {
        // Each start empties the log. The mode given here applies only when the file is created.
        log_fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log_fd < 0) return false;
        // A log left by an earlier version may be readable by others.
        ::fchmod(log_fd, 0600);
        {
            std::lock_guard lock(mutex_);
            wpp_log_path_ = log_file_;
            // A fresh reader, so failures counted for the previous server do not carry over. A
            // thread still using the old one keeps it alive through its own pointer.
            output_ = std::make_shared<BrowserStartLog>(log_file_);
            process_.reset();
        }
        // Both come before the spawn: the config has to be changed before the server loads it, and
        // the second call deletes files in uploads, which a running server might still need.
        patch_built_config();
        make_server_data_private();

        SubprocessOptions options;
        options.argv = {tools.runtime.string(), layout_.start_js().string()};
        options.cwd = layout_.api_dir;
        options.env = server_environment();
        options.stdout_mode = SubprocessOptions::Output::Fd;
        options.stdout_fd = log_fd;
        options.stderr_mode = SubprocessOptions::Output::Fd;
        // The same descriptor as stdout, so both streams share one position in the file and do not
        // overwrite each other.
        options.stderr_fd = log_fd;
        // A crash or kill -9 of the program takes the server with it.
        options.end_with_program = true;
        // Session tokens, browser profiles and uploads are the user's alone.
        options.umask = 077;
        auto proc = Subprocess::spawn(options);
        ::close(log_fd);
        // The child has its own copy. The -1 keeps the handler below from closing the number
        // again, which could by then belong to another file.
        log_fd = -1;
        {
            std::lock_guard lock(mutex_);
            process_ = std::move(proc);
        }
        // Done at each start; the registry ignores a supervisor it already holds.
        register_server_stop_at_exit(this);
        return true;
    } catch (...) {
        if (log_fd >= 0) ::close(log_fd);
        return false;
    }
}

namespace {

// Where the server writes: its token store, the browsers' profiles, uploads on their way to a
// send, its own log and the media it saves.
constexpr const char* kServerDataFolders[] = {"tokens", "userDataDir", "uploads", "log", "WhatsAppImages"};

// Replaces the permission bits as a whole, so rights of group and others are dropped, not just
// left unextended.
bool make_private(const fs::path& path, fs::perms mode) {
    std::error_code ec;
    fs::permissions(path, mode, fs::perm_options::replace, ec);
    return !ec;
}

}  // namespace

// Handles each folder and its direct entries. Deeper levels need no visit: the folders above them
// admit only the owner. Links inside are passed over, and a failed entry is counted while the rest
// goes on.
void ServerSupervisor::make_server_data_private() const {
    int failed = 0;
    for (const char* name : kServerDataFolders) {
        const fs::path folder = layout_.api_dir / name;
        std::error_code ec;
        // A link is left alone: what it points to is not the server's.
        if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
        if (!make_private(folder, fs::perms::owner_all)) ++failed;
        // Files lying directly in uploads are leftovers at this point, since no server is running
        // yet; they are deleted, while those in the other folders are kept and restricted.
        const bool uploads = std::string_view(name) == "uploads";
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::file_status st = it->symlink_status(ec);
            if (ec) break;
            if (uploads && fs::is_regular_file(st)) {
                std::error_code removed;
                if (!fs::remove(it->path(), removed)) ++failed;
            } else if (fs::is_regular_file(st)) {
                if (!make_private(it->path(), fs::perms::owner_read | fs::perms::owner_write)) ++failed;
            } else if (fs::is_directory(st)) {
                if (!make_private(it->path(), fs::perms::owner_all)) ++failed;
            }
        }
    }
    if (failed > 0)
        LOG_WARNING("[startup] " + std::to_string(failed) + " entries of the server's data could not be made private.");
}

// Copies the pointer under the lock and reads the file without it, so a long log does not hold up
// other callers. Before the first start the answer is 0.
int ServerSupervisor::failed_browser_starts(const std::string& session) const {
    std::shared_ptr<BrowserStartLog> output;
    {
        std::lock_guard lock(mutex_);
        output = output_;
    }
    return output ? output->failed_browser_starts(session) : 0;
}

// Probes at least once, even with a time-out of zero, and shortens the last sleep to what is left.
// With 1000 ms, an interval of 300 and probes refused at once, it looks at about 0, 300, 600, 900
// and 1000. A slow probe can make the wait overrun.
bool ServerSupervisor::wait_until_running(std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds interval) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (is_wpp_running()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(std::min(interval, left));
    }
}

// Asks the server to close its session while it still lives, then ends the process tree. Whatever
// goes wrong in the first part, the second still runs; exceptions stay inside because the exit
// handler calls this too.
void ServerSupervisor::stop_wpp_server() {
    try {
        std::string token = tokens_.session_token();
        // The pause gives the server time to act on the request, so it is skipped when there is no
        // token or the request did not succeed.
        if (!token.empty() && post_close_session(connection_.server, connection_.port, token, 5000ms))
            std::this_thread::sleep_for(close_pause_);
    } catch (...) {
    }
    std::shared_ptr<Subprocess> proc;
    {
        std::lock_guard lock(mutex_);
        // Taking the child out makes a second stop find nothing, and the wait below does not block
        // threads that need the mutex.
        proc = std::move(process_);
    }
    try {
        if (proc && proc->running()) {
            proc->terminate_tree();
            proc->wait();
        }
    } catch (...) {
    }
}

// Stays true for a child that ended by itself, until a stop or a new start takes it away.
bool ServerSupervisor::started() const {
    std::lock_guard lock(mutex_);
    return process_ != nullptr;
}

int ServerSupervisor::server_pid() const {
    std::lock_guard lock(mutex_);
    return process_ ? process_->pid() : -1;
}

// From here log_tail returns nothing until the next start sets the path again. The file itself is
// not touched.
void ServerSupervisor::clear_wpp_log_path() {
    std::lock_guard lock(mutex_);
    wpp_log_path_.reset();
}

std::optional<fs::path> ServerSupervisor::wpp_log_path() const {
    std::lock_guard lock(mutex_);
    return wpp_log_path_;
}

// Walks the log once and keeps only the newest lines. Asked for 2 lines of a, b, c, it drops a
// when c comes in and returns b and c. Asked for 0, it drops each line at once and the result is
// empty.
std::string ServerSupervisor::log_tail(std::size_t lines) const {
    auto path = wpp_log_path();
    if (!path || !is_regular_file_noexcept(*path)) return {};
    std::string raw;
    if (!read_whole_file(*path, raw)) return {};
    // The tail holds views into this string, so it must stay unchanged until they are joined.
    std::string text = sanitize_utf8(raw);
    std::deque<std::string_view> tail;
    std::string_view rest(text);
    while (!rest.empty()) {
        auto end = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, end);
        tail.push_back(line);
        if (tail.size() > lines) tail.pop_front();
        if (end == std::string_view::npos) break;
        // A carriage return followed by a line feed is one line end, not two; otherwise an empty
        // line would take a place in the tail after each such line.
        std::size_t skip = (rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') ? 2 : 1;
        rest.remove_prefix(end + skip);
    }
    std::string joined;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (i) joined.push_back('\n');
        joined.append(tail[i]);
    }
    return trim_text(joined);
}

namespace {

// The pointers are not owned; the supervisor's destructor takes its own out.
struct StopRegistry {
    std::mutex mutex;
    std::vector<ServerSupervisor*> supervisors;
};

void stop_all_at_exit();

// The initialiser of a function static runs once even with several threads, so the exit handler is
// installed once, at the first use.
StopRegistry& registry() {
    static StopRegistry* instance = [] {
        // Never destroyed: the exit handler may run after static destructors began.
        auto* r = new StopRegistry();
        std::atexit(stop_all_at_exit);
        return r;
    }();
    return *instance;
}

// The list is taken out under the lock and worked through without it, because stopping a server
// can take seconds.
void stop_all_at_exit() {
    std::vector<ServerSupervisor*> list;
    {
        std::lock_guard lock(registry().mutex);
        list.swap(registry().supervisors);
    }
    for (auto* s : list) s->stop_wpp_server();
}

}  // namespace

void register_server_stop_at_exit(ServerSupervisor* supervisor) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (std::find(r.supervisors.begin(), r.supervisors.end(), supervisor) == r.supervisors.end())
        r.supervisors.push_back(supervisor);
}

// Removing one that was never entered changes nothing, so the destructor can call this for a
// supervisor that was not started.
void unregister_server_stop_at_exit(ServerSupervisor* supervisor) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.supervisors.erase(std::remove(r.supervisors.begin(), r.supervisors.end(), supervisor), r.supervisors.end());
}

}  // namespace lumorel
