/*
 * Keeps a size-limited log file and feeds standard error into it. setup_logging opens the file,
 * writes a first line and then starts the capture. capture_stderr puts a pipe in place of
 * descriptor 2, and a reader thread copies each chunk to the old stream and passes it to write.
 * The file and the capture have a mutex each. The reader takes only the file's, so the capture's
 * can be held while joining it.
 */
#include "core/log.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_paths.hpp"

namespace lumorel::logging {

namespace {

struct LogFile {
    std::mutex mutex;
    std::filesystem::path path;
    std::ofstream out;
    // Counted up by write, so that checking the limit needs no file system call for each record.
    std::uintmax_t size = 0;
    std::uintmax_t max_bytes = 10'485'760;
    int backups = 3;
    bool open = false;
};

LogFile& log_file() {
    static LogFile* f = new LogFile();  // outlives every thread that may still log at exit
    return *f;
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
    }
    return "ERROR";
}

// Log lines carry names and chat identifiers: the folder and its files are the user's alone.
void make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Replaces the rights of a folder that already exists, too.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
}

// Creates `file` when missing; an existing one is made private as well.
void make_private_file(const std::filesystem::path& file) {
    // The mode given to open counts only when the file is created; fchmod sets it on an existing
    // one. Nothing is truncated.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    ::close(fd);
}

// Caller holds the mutex.
void rotate(LogFile& f) {
    f.out.close();
    std::error_code ec;
    auto numbered = [&](int n) { return std::filesystem::path(f.path.string() + "." + std::to_string(n)); };
    std::filesystem::remove(numbered(f.backups), ec);
    // Runs from the highest number down so that no rename lands on a file still needed. With 3
    // backups, .3 is removed, .2 becomes .3, .1 becomes .2 and the current file becomes .1.
    for (int n = f.backups - 1; n >= 1; --n) {
        if (std::filesystem::exists(numbered(n), ec)) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
    }
    if (f.backups > 0) std::filesystem::rename(f.path, numbered(1), ec);
    else std::filesystem::remove(f.path, ec);
    // Created before the stream opens it, as the stream would create it with the default rights.
    make_private_file(f.path);
    f.out.open(f.path, std::ios::binary | std::ios::app);
    f.size = 0;
    f.open = f.out.is_open();
}

// Standard error captured through a pipe: each chunk goes to the old stream and into the log.
struct StderrCapture {
    std::mutex mutex;
    // Stays open after a capture ends and is closed when the next one starts.
    int original_fd = -1;
    int stop_fds[2] = {-1, -1};  // a byte written here ends the reader
    std::thread reader;
    bool active = false;
};

StderrCapture& capture() {
    // Not destroyed, so capture_at_exit can still use it while static objects are torn down.
    static StderrCapture* c = new StderrCapture();
    return *c;
}

// Stops the reader once it has read what the pipe holds (a child process may keep the pipe
// open), and joins it. Caller holds the mutex.
void stop_reader_locked(StderrCapture& c) {
    if (!c.reader.joinable()) return;
    // The global ::write is the system call; a plain write in this namespace means the log
    // function.
    ssize_t ignored = ::write(c.stop_fds[1], "x", 1);
    (void)ignored;
    c.reader.join();
    // Closed only after the join, because the reader polls this pipe until it ends.
    close(c.stop_fds[0]);
    close(c.stop_fds[1]);
    c.stop_fds[0] = c.stop_fds[1] = -1;
}

// The capture ends with the process, so that its reader is joined.
struct CaptureAtExit {
    ~CaptureAtExit() { end_stderr_capture(); }
} capture_at_exit;

}  // namespace

std::string format_line(Level level, const char* file, int line, std::string_view message) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t secs = system_clock::to_time_t(now);
    int millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    const char* base = file ? std::strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "?");
    char head[96];
    // A very long file name is cut to fit the buffer; the message is appended separately and keeps
    // its full length.
    std::snprintf(head, sizeof head, "%s,%03d [%s] (%s:%d) - ", stamp, millis, level_name(level), base, line);
    std::string out(head);
    out.append(message);
    out.push_back('\n');
    return out;
}

bool open_log_file(const std::filesystem::path& file, std::uintmax_t max_bytes, int backups) {
    auto& f = log_file();
    std::lock_guard lock(f.mutex);
    if (f.out.is_open()) f.out.close();
    f.path = file;
    f.max_bytes = max_bytes;
    f.backups = backups;
    std::error_code ec;
    // The log needs a folder of its own, since the parent folder's rights become owner-only.
    if (file.has_parent_path()) make_private_dir(file.parent_path());
    for (int n = 1; n <= backups; ++n) {
        std::filesystem::path older(file.string() + "." + std::to_string(n));
        if (std::filesystem::exists(older, ec)) make_private_file(older);
    }
    make_private_file(file);
    f.out.open(file, std::ios::binary | std::ios::app);
    f.open = f.out.is_open();
    // Appending to an earlier run's file, the count starts at its present size, so the limit
    // covers old records as well.
    f.size = f.open ? std::filesystem::file_size(file, ec) : 0;
    // On an error file_size returns the largest value, which would upset the limit check.
    if (ec) f.size = 0;
    return f.open;
}

void close_log() {
    auto& f = log_file();
    std::lock_guard lock(f.mutex);
    if (f.out.is_open()) f.out.close();
    f.open = false;
}

void write(Level level, const char* file, int line, std::string_view message, bool library) {
    // LOG_INFO records and library warnings stop here, before any formatting or locking.
    Level threshold = library ? Level::Error : Level::Warning;
    if (level < threshold) return;
    auto& f = log_file();
    std::string text = format_line(level, file, line, message);
    std::lock_guard lock(f.mutex);
    if (!f.open) return;
    // With a limit of 100, a size of 90 and a record of 20, the file rotates first and the record
    // starts the new one. An empty file is not rotated, so a record above the limit is still
    // written whole.
    if (f.size > 0 && f.size + text.size() > f.max_bytes) rotate(f);
    // rotate may fail to reopen the file; records are then dropped until open_log_file succeeds.
    if (!f.open) return;
    f.out.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.out.flush();
    f.size += text.size();
}

void capture_stderr() {
    auto& c = capture();
    std::lock_guard lock(c.mutex);
    if (c.active) return;
    stop_reader_locked(c);
    int fds[2];
    if (pipe(fds) != 0) return;
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (c.original_fd >= 0) close(c.original_fd);
    c.original_fd = dup(STDERR_FILENO);
    if (c.original_fd < 0 || dup2(fds[1], STDERR_FILENO) < 0) {
        for (int fd : {fds[0], fds[1], stop[0], stop[1]}) close(fd);
        return;
    }
    // Descriptor 2 is now this process's write end, so replacing it later lets the reader see the
    // end of the pipe.
    close(fds[1]);
    c.stop_fds[0] = stop[0];
    c.stop_fds[1] = stop[1];
    c.active = true;
    int read_fd = fds[0];
    // The reader gets copies of the descriptors and does not touch the shared capture state, which
    // a joining caller has locked.
    int original = c.original_fd;
    c.reader = std::thread([read_fd, stop_fd = stop[0], original] {
        char chunk[4096];
        pollfd wait[2] = {{read_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        for (;;) {
            if (poll(wait, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // What the pipe holds is read before a stop counts.
            if (!(wait[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                if (wait[1].revents) break;
                continue;
            }
            // A chunk is whatever has arrived, up to 4096 bytes; it may hold several lines or part
            // of one, and becomes one record.
            ssize_t n = read(read_fd, chunk, sizeof chunk);
            // Zero means that no process holds the write end any more.
            if (n <= 0) break;
            if (original >= 0) {
                ssize_t ignored = ::write(original, chunk, static_cast<size_t>(n));
                (void)ignored;
            }
            std::string text(chunk, static_cast<size_t>(n));
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
            if (!text.empty()) write(Level::Error, "stderr", 0, text);
        }
        close(read_fd);
    });
}

void end_stderr_capture() {
    auto& c = capture();
    std::lock_guard lock(c.mutex);
    if (c.active) {
        // Flushed while descriptor 2 still leads to the pipe, so that buffered text reaches the
        // log.
        std::fflush(stderr);
        // Restoring the stream before stopping the reader keeps new output out of the pipe while
        // it is drained.
        dup2(c.original_fd, STDERR_FILENO);
        c.active = false;
    }
    stop_reader_locked(c);
}

void redirect_std_streams(const std::filesystem::path& stdout_file, const std::filesystem::path& stderr_file) {
    // Sends buffered text to the old destinations before the descriptors change.
    std::fflush(stdout);
    std::fflush(stderr);
    int out = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) ::fchmod(out, 0600);
    if (err >= 0) ::fchmod(err, 0600);
    // The two streams are handled apart: one whose file cannot be opened stays where it was.
    if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        close(out);
    }
    if (err >= 0) {
        // Replacing fd 2 ends the capture: its reader reads what the pipe holds and stops.
        dup2(err, STDERR_FILENO);
        close(err);
        auto& c = capture();
        std::lock_guard lock(c.mutex);
        c.active = false;
        stop_reader_locked(c);
    }
}

void setup_logging() {
    try {
        auto file = log_path("log.log");
        std::error_code ec;
        // open_log_file ignores folder errors, so the folder is made here first to have the reason
        // for the message below.
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) throw std::system_error(ec);
        if (!open_log_file(file)) throw std::runtime_error("cannot open " + file.string());
        write(Level::Warning, __FILE__, __LINE__, "Lumorel client starting up...");
        // Started after the log is open, since write drops what arrives while it is closed.
        capture_stderr();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to setup logging: %s\n", e.what());
    }
}

}  // namespace lumorel::logging
