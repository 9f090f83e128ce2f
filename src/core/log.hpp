// The program log: logs/log.log, rotating, WARNING and above.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace lumorel::logging {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

// Opens the rotating log in the logs folder, writes the run's first line and
// captures standard error. Never fails outward: on failure it says so on stderr.
void setup_logging();

// Opens a log file at an explicit place (tests, tools). Returns false on failure.
bool open_log_file(const std::filesystem::path& file, std::uintmax_t max_bytes = 10'485'760,
                   int backups = 3);
void close_log();

// One log record; lines below the threshold are dropped. `library` records
// (HTTP, Socket.IO, imaging) pass only at ERROR.
void write(Level level, const char* file, int line, std::string_view message, bool library = false);

// The line layout: "2026-12-14 09:16:02,123 [WARNING] (file.cpp:12) - message".
std::string format_line(Level level, const char* file, int line, std::string_view message);

// Routes text written to standard error into the log at ERROR, until restored.
void capture_stderr();
// Ends the capture: standard error is the old stream again, and what was written before is in
// the log. The capture also ends when the process ends.
void end_stderr_capture();
// Sends standard output and standard error to files of their own (the data folder's log folder).
void redirect_std_streams(const std::filesystem::path& stdout_file, const std::filesystem::path& stderr_file);

}  // namespace lumorel::logging

#define LOG_INFO(msg) ::lumorel::logging::write(::lumorel::logging::Level::Info, __FILE__, __LINE__, (msg))
#define LOG_WARNING(msg) ::lumorel::logging::write(::lumorel::logging::Level::Warning, __FILE__, __LINE__, (msg))
#define LOG_ERROR(msg) ::lumorel::logging::write(::lumorel::logging::Level::Error, __FILE__, __LINE__, (msg))
#define LOG_LIBRARY(level, msg) \
    ::lumorel::logging::write(::lumorel::logging::Level::level, __FILE__, __LINE__, (msg), true)
