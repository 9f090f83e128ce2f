// Installs the local server into api/: download of its source archive, clearing of the
// folder, extraction, npm install, the browser download and the build. The work runs on a
// worker thread; status texts and the ending reach the caller through a small interface,
// called on that thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "server/npm_runner.hpp"
#include "server/server_layout.hpp"

namespace lumorel {

inline constexpr std::string_view kDefaultArchiveHost = "https://github.com";

struct WorkerOutcome {
    enum class Kind { Success, Failure, Cancelled };
    Kind kind = Kind::Success;
    std::string details;  // failure details, empty unless there are any
};

// Where the worker of a setup or a package install reports its ending; called on that thread.
class SetupEnding {
public:
    virtual ~SetupEnding() = default;
    // Every ending of the worker that start() runs, except a cancel.
    virtual void setup_finished(const WorkerOutcome& outcome) = 0;
};

// ... and, for the setup, the status text of each step as it begins.
class SetupProgress : public SetupEnding {
public:
    virtual void setup_status(const std::string& text) = 0;
};

struct ServerSetupOptions {
    std::string archive_host{kDefaultArchiveHost};  // scheme and host serving the archive paths
    std::optional<std::string> forced_tag;          // a value (even empty) means .env is not read
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds read_timeout{300'000};
};

class ServerSetup {
public:
    // Top-level names of api/ that the clearing keeps.
    static bool is_preserved(std::string_view name);     // .env, start.js, config.json
    static bool is_kept_runtime(std::string_view name);  // userDataDir, tokens, wppconnect.log

    // `progress` outlives the setup.
    ServerSetup(ServerLayout layout, ServerSetupOptions options, SetupProgress& progress);
    // Cancels and waits for the worker.
    ~ServerSetup();
    ServerSetup(const ServerSetup&) = delete;
    ServerSetup& operator=(const ServerSetup&) = delete;

    // Runs run() on a worker thread, which reports its ending except a cancel.
    void start();
    // Sets the cancel flag and ends a running npm with everything it started.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }
    void join();

    // The whole setup, on the calling thread.
    WorkerOutcome run();

    // The steps.
    std::string choose_tag() const;  // empty: the main branch
    std::string archive_url() const;
    // Streams `url` into `target`, which it creates; false with `details` set on failure
    // (empty details after a cancel).
    bool download_zip(const std::string& url, const std::filesystem::path& target, std::string& details);
    void clear_api_folder();
    // Extracts below `api_dir`; entries that would land outside it, links and the
    // preserved top-level names are passed over.
    bool extract_zip(const std::filesystem::path& archive, const std::filesystem::path& api_dir,
                     std::string& details);

private:
    void set_status(const std::string& text);

    ServerLayout layout_;
    ServerSetupOptions options_;
    SetupProgress& progress_;
    std::atomic<bool> cancelled_{false};
    NpmRunner npm_;
    std::thread worker_;
};

// "Baixando WPPConnect Server... 1.5 MB / 3.0 MB", without the total when it is 0.
std::string download_status_text(std::uint64_t done, std::uint64_t total);

}  // namespace lumorel
