/*
 * Checks that failing tasks are logged without stopping other work, and that stopping waits no
 * longer than its deadline.
 */
#include "core/workers.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/log.hpp"

namespace fs = std::filesystem;
using namespace lumorel;

namespace {

// Has no std::exception base and no text, so its type name is all the log can show.
struct OddFailure {};

}  // namespace

TEST(Workers, EveryFailureIsLoggedWithItsTextAndEndsOnlyItsTask) {
    // The process id keeps test processes running at once from sharing a file.
    fs::path log = fs::temp_directory_path() / ("lumorel-workers-" + std::to_string(::getpid()) + ".log");
    fs::remove(log);
    ASSERT_TRUE(logging::open_log_file(log));
    std::atomic<int> finished{0};
    {
        // The inner scope destroys the workers before the log is closed and read.
        Workers workers;
        workers.run([] { throw std::runtime_error("the server went away"); });
        workers.run([] { throw 42; });
        workers.run([] { throw OddFailure{}; });
        workers.run([] { throw "a bare text"; });
        workers.run([&] { ++finished; });
        workers.wait_idle();
    }
    logging::close_log();
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    fs::remove(log);
    EXPECT_EQ(finished.load(), 1);
    // The bracket keeps "int" from matching inside other words.
    for (const char* part : {"std::runtime_error: the server went away", "] failed: int", "OddFailure", "char const*"})
        EXPECT_NE(text.str().find(part), std::string::npos) << part << "\n" << text.str();
}

TEST(Workers, StopUntilWaitsOnlyUntilTheDeadline) {
    // Declared before the workers, so both outlive the tasks that refer to them.
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    Workers workers;
    workers.run([&] { ++finished; });
    workers.run([&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++finished;
    });
    auto start = std::chrono::steady_clock::now();
    // The second task still spins, so the wait must end at the deadline and return false.
    EXPECT_FALSE(workers.stop_until(start + std::chrono::milliseconds(50)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_TRUE(workers.stopping());
    // Stopped: new work is not started.
    workers.run([&] { finished += 10; });
    release = true;
    EXPECT_TRUE(workers.stop_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    // One from each started task; the refused one would have made it 12.
    EXPECT_EQ(finished.load(), 2);
}
