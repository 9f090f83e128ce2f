// Test helpers for the local server's setup: ZIP archives made at test time, scratch
// folders and small file helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/server_setup.hpp"
#include "server/supervisor.hpp"

namespace lumorel::test {

// The session token a supervisor's stop closes; none while empty.
struct FixedToken : SessionTokenSource {
    explicit FixedToken(std::string token = {}) : value(std::move(token)) {}
    std::string value;
    std::string session_token() const override { return value; }
};

struct ZipEntry {
    std::string name;
    std::string data;  // file content, or the link target of a symbolic link
    enum class Kind { File, Directory, Symlink, Executable } kind = Kind::File;
};

// Writes the entries, in order, into a new ZIP file.
void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);

// A ZIP file holding one file `name` of about `size` zero bytes (rounded down to 1 plus a
// multiple of 258, at most 4 GiB), deflated by hand in a moment; its entry declares
// `declared` bytes when that is not 0. The size it holds.
std::uint64_t write_zeros_zip(const std::filesystem::path& file, const std::string& name, std::uint64_t size,
                              std::uint64_t declared = 0);

// The files and folders below `dir` as entries under `top` (for instance
// "wppconnect-server-main/"), the top folder itself first, parents before children.
std::vector<ZipEntry> folder_entries(const std::filesystem::path& dir, const std::string& top);

// The stand-in server package of tests/fixtures/server_package.
std::filesystem::path server_package_dir();

// What the worker of a setup or a package install reports; any thread.
class SetupRecorder : public SetupProgress {
public:
    void setup_status(const std::string& text) override {
        std::lock_guard lock(mutex_);
        statuses_.push_back(text);
    }
    void setup_finished(const WorkerOutcome& outcome) override {
        {
            std::lock_guard lock(mutex_);
            endings_.push_back(outcome);
        }
        cv_.notify_all();
    }
    std::vector<std::string> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::size_t endings() const {
        std::lock_guard lock(mutex_);
        return endings_.size();
    }
    // The first ending, once it has come within `limit`.
    std::optional<WorkerOutcome> wait_ending(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [this] { return !endings_.empty(); })) return std::nullopt;
        return endings_.front();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> statuses_;
    std::vector<WorkerOutcome> endings_;
};

// A new empty folder in the temporary folder, deleted with everything in it at the end.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "lumorel-test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, const std::string& text);
// `n` bytes that do not compress: an archive holding them is as big as they are.
std::string noise(std::size_t n);

// Whether a process with this id exists (and is not a zombie).
bool process_alive(int pid);
// Waits up to 2 seconds for the process to end; true when it has.
bool ends_soon(int pid);
// The number in `file` once it holds a whole line, or -1 after `timeout_ms`.
int wait_for_pid_file(const std::filesystem::path& file, int timeout_ms = 30000);

// A loopback port that nothing listens on (bound once, then released).
int free_loopback_port();
// The body of a GET, empty on failure.
std::string http_get(const std::string& url);

}  // namespace lumorel::test
