// The local messaging server beside the executable: install checks, version, start, the
// wait for its port, and its stop when the program ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/server_layout.hpp"
#include "server/server_output.hpp"

namespace lumorel {

class Subprocess;

struct ServerConnection {
    std::string server = "http://127.0.0.1";  // scheme and host of the REST address
    int port = 6300;
    std::string api_key;
};

// What the install check found (after the removal of a foreign node_modules).
enum class InstallState {
    MissingRuntime,   // no Node.js runtime
    Complete,         // built, packages present, the required ones too
    RepairPackages,   // built, packages present, a required package missing
    NotBuilt,         // api/dist/server.js missing: the setup is needed
    PackagesMissing,  // built, api/node_modules missing: the package install is needed
};

// Gives the session token whose session the server's stop closes (empty: none); any thread.
class SessionTokenSource {
public:
    virtual ~SessionTokenSource() = default;
    virtual std::string session_token() const = 0;
};

class ServerSupervisor final : public BrowserStartReports {
public:
    // `tokens` outlives the supervisor. `install_dir` empty: the install folder; `log_file`
    // empty: logs/wppconnect.log.
    explicit ServerSupervisor(const SessionTokenSource& tokens, std::filesystem::path install_dir = {},
                              std::filesystem::path log_file = {});
    // Ends a server child that is still running (without the session request).
    ~ServerSupervisor();
    ServerSupervisor(const ServerSupervisor&) = delete;
    ServerSupervisor& operator=(const ServerSupervisor&) = delete;

    void set_connection(ServerConnection connection);
    const ServerConnection& connection() const { return connection_; }
    // The pause after a close-session request that got an answer (2 seconds).
    void set_close_pause(std::chrono::milliseconds pause) { close_pause_ = pause; }

    const ServerLayout& layout() const { return layout_; }
    NodeTools node_tools() const { return NodeTools::locate(layout_); }
    bool runtime_present() const;

    // Deletes api/node_modules when it lacks @wppconnect-team (packages of another server).
    void remove_foreign_node_modules();
    InstallState install_state() const;
    // The required packages missing from api/node_modules.
    std::vector<std::string> missing_required_packages() const;
    // The hidden package install for a missing required package: npm install, then the
    // packages still missing by name. What is still missing after that is recorded, and no
    // npm runs again for it until the server's package.json changes. Everything is logged.
    void repair_packages();

    // One value of .env beside the executable, or `fallback`.
    std::string read_env_value(std::string_view key, std::string_view fallback = {}) const;
    // The `version` of api/package.json, or empty.
    std::string installed_version() const;
    static bool version_is_below(std::string_view installed, std::string_view minimum);
    // The minimum version when the installed server is older than it (and api/dist/main.js
    // exists); nullopt when no update is needed or it cannot be told.
    std::optional<std::string> outdated_minimum() const;

    // Whether 127.0.0.1:port accepts a connection within 1 second.
    bool is_wpp_running() const;
    // Runtime, api/start.js and api/dist/server.js all present.
    bool can_start() const;

    // Starts the server child (its own process group, output to the log file, mode 0600; it
    // ends when the program ends, however it ends), with a umask that keeps what it writes to
    // the user, after make_server_data_private. Returns false when nothing was started.
    bool start_wpp_background();
    // The folders the server writes its data into (its token store, the browsers' profiles,
    // uploads, its own log, saved media) and what is directly in them are made the user's
    // alone; uploads left there (the server removes one only after a send that worked) are
    // removed.
    void make_server_data_private() const;
    // What the output of the server this supervisor started says (0 for a server it did not start).
    int failed_browser_starts(const std::string& session) const override;
    // Probes every `interval` until the port opens (true) or `timeout` has passed (false).
    bool wait_until_running(std::chrono::milliseconds timeout, std::chrono::milliseconds interval) const;
    // Closes the session when a token exists, then ends the server child and everything
    // it started, when this supervisor started it. Never fails outward.
    void stop_wpp_server();

    bool started() const;
    int server_pid() const;  // -1 without a child
    void clear_wpp_log_path();
    std::optional<std::filesystem::path> wpp_log_path() const;
    // The last `lines` lines of the server log joined and trimmed; empty without a log.
    std::string log_tail(std::size_t lines = 40) const;

    // Switches off the server's own browser choice in dist/config.js, once per build.
    void patch_built_config() const;

    // The environment the server child gets.
    std::vector<std::string> server_environment() const;

private:
    ServerLayout layout_;
    std::filesystem::path log_file_;
    ServerConnection connection_;
    const SessionTokenSource& tokens_;
    std::chrono::milliseconds close_pause_{2000};
    mutable std::mutex mutex_;
    std::shared_ptr<Subprocess> process_;
    std::optional<std::filesystem::path> wpp_log_path_;
    std::shared_ptr<BrowserStartLog> output_;
};

// Runs stop_wpp_server of every live supervisor that started a server when the process
// ends by an ordinary exit. Registered by start_wpp_background.
void register_server_stop_at_exit(ServerSupervisor* supervisor);
void unregister_server_stop_at_exit(ServerSupervisor* supervisor);

}  // namespace lumorel
