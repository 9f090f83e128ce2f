/*
 * Checks the logging functions against real files: a test makes a temporary folder, opens the log
 * in it, writes through the macros and reads the files back. The open log belongs to the process
 * and not to a test, so it is closed before the folder goes. The tests that move descriptors 1 and
 * 2 save them first and put them back, since the test output uses them too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "thread_count.hpp"

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace lumorel::logging;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct LogDir {
    fs::path path;
    LogDir() {
        // The process id and the object's address keep folders apart between parallel runs and
        // between objects alive together. An address used again later finds its old folder already
        // removed by the destructor.
        path = fs::temp_directory_path() / ("lumorel-log-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(path);
    }
    ~LogDir() { fs::remove_all(path); }
};

unsigned permissions_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits of st_mode, so the result compares directly with values
    // such as 0600.
    return st.st_mode & 0777;
}

}  // namespace

TEST(Log, FolderAndFilesAreTheUsersAlone) {
    // The first round lets the log make its folder. The second starts with a folder at 0755 and
    // files at 0644, which must be narrowed.
    for (bool existing : {false, true}) {
        LogDir dir;
        fs::path logs = dir.path / "logs";
        if (existing) {
            fs::create_directories(logs);
            fs::permissions(logs, fs::perms(0755));
            for (const char* name : {"log.log", "log.log.1"}) {
                std::ofstream(logs / name) << "old line\n";
                fs::permissions(logs / name, fs::perms(0644));
            }
        }
        ASSERT_TRUE(open_log_file(logs / "log.log", 300, 2));
        // With its head a line passes 100 bytes, so at most two fit in 300: ten lines need at
        // least five files, and both numbered files exist at the end.
        for (int i = 0; i < 10; ++i) LOG_WARNING(std::string(100, 'x'));
        close_log();
        EXPECT_EQ(permissions_of(logs), 0700u) << existing;
        for (const char* name : {"log.log", "log.log.1", "log.log.2"}) {
            ASSERT_TRUE(fs::exists(logs / name)) << name;
            EXPECT_EQ(permissions_of(logs / name), 0600u) << name << " " << existing;
        }
        fs::path out = logs / "stdout.log";
        std::ofstream(out) << "";
        fs::permissions(out, fs::perms(0644));
        int saved_out = ::dup(1), saved_err = ::dup(2);
        // stdout.log exists with wide permissions and stderr.log does not exist, so narrowing and
        // creation are both covered.
        redirect_std_streams(out, logs / "stderr.log");
        ::dup2(saved_out, 1);
        ::dup2(saved_err, 2);
        ::close(saved_out);
        ::close(saved_err);
        EXPECT_EQ(permissions_of(out), 0600u);
        EXPECT_EQ(permissions_of(logs / "stderr.log"), 0600u);
    }
}

TEST(Log, CapturedStandardErrorIsInTheLogOnceTheCaptureEnds) {
    LogDir dir;
    ASSERT_TRUE(open_log_file(dir.path / "log.log"));
    // Taken with the log already open, so the difference counted below is the capture's own
    // thread.
    const int before = lumorel::test::thread_count();
    int saved_out = ::dup(1), saved_err = ::dup(2);
    // Ended by the redirection of the streams, then by its own end.
    struct Case {
        const char* line;
        bool redirect;
    };
    for (auto [line, redirect] :
         {Case{"captured before the redirection", true}, Case{"captured before the end", false}}) {
        capture_stderr();
        EXPECT_EQ(lumorel::test::thread_count(), before + 1) << "the reader";
        const std::string text = std::string(line) + "\n";
        // Writing to descriptor 2 directly leaves no stdio buffer that could hold the text back.
        ASSERT_EQ(::write(2, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        if (redirect)
            redirect_std_streams(dir.path / "stdout.log", dir.path / "stderr.log");
        else
            end_stderr_capture();
        // The log is still open here, so the line must have reached the file by the time the
        // ending call returned.
        EXPECT_NE(read_all(dir.path / "log.log").find(line), std::string::npos) << line;
        EXPECT_TRUE(lumorel::test::threads_at_most(before)) << line;
        ::dup2(saved_out, 1);
        ::dup2(saved_err, 2);
    }
    ::close(saved_out);
    ::close(saved_err);
    close_log();
}

TEST(Log, LineLayoutAndThreshold) {
    LogDir dir;
    ASSERT_TRUE(open_log_file(dir.path / "log.log"));
    LOG_INFO("not written");
    LOG_WARNING("first\nsecond line");
    LOG_ERROR("broken");
    LOG_LIBRARY(Warning, "library chatter");
    LOG_LIBRARY(Error, "library failure");
    close_log();
    std::string text = read_all(dir.path / "log.log");
    EXPECT_EQ(text.find("not written"), std::string::npos);
    EXPECT_EQ(text.find("library chatter"), std::string::npos);
    std::regex head(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[(WARNING|ERROR)\] \(log_test\.cpp:\d+\) - )");
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> heads;
    while (std::getline(lines, line)) {
        if (line == "second line") continue;  // a multi-line message goes on below its head
        EXPECT_TRUE(std::regex_search(line, head)) << line;
        heads.push_back(line);
    }
    // Five calls leave three heads: the info line and the library warning are dropped, while the
    // library error passes the higher bar set for libraries.
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_NE(heads[0].find("[WARNING] (log_test.cpp:"), std::string::npos);
    EXPECT_NE(heads[0].find("- first"), std::string::npos);
    EXPECT_NE(heads[2].find("library failure"), std::string::npos);
}

TEST(Log, RotatesKeepingThreeOlderFiles) {
    LogDir dir;
    auto file = dir.path / "log.log";
    ASSERT_TRUE(open_log_file(file, 1000, 3));
    std::string msg(200, 'x');
    // Sixty lines of over 200 bytes, at most four to a 1000-byte file, need at least fifteen
    // files, so older ones are dropped many times over.
    for (int i = 0; i < 60; ++i) LOG_WARNING(msg + std::to_string(i));
    close_log();
    EXPECT_TRUE(fs::exists(file));
    for (int n = 1; n <= 3; ++n) {
        auto older = fs::path(file.string() + "." + std::to_string(n));
        ASSERT_TRUE(fs::exists(older));
        EXPECT_LE(fs::file_size(older), 1000u);
    }
    EXPECT_FALSE(fs::exists(file.string() + ".4"));
    EXPECT_NE(read_all(file).find(msg + "59"), std::string::npos);
}

TEST(Log, LinesFromManyThreadsStayWhole) {
    LogDir dir;
    auto file = dir.path / "log.log";
    ASSERT_TRUE(open_log_file(file));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) LOG_ERROR("thread " + std::to_string(t) + " " + std::string(50, 'a' + t));
        });
    for (auto& th : threads) th.join();
    close_log();
    std::istringstream lines(read_all(file));
    std::string line;
    int count = 0;
    // One letter and 49 repeats of it make the 50 written; a piece of another thread's line in
    // between breaks the match.
    std::regex whole(R"(- thread (\d) ([a-h])\2{49}$)");
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(std::regex_search(line, whole)) << line;
    }
    // 8 threads times 200 lines: none lost, none joined.
    EXPECT_EQ(count, 1600);
}
