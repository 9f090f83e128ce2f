#include "core/workers.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/log.hpp"

namespace fs = std::filesystem;
using namespace lumorel;

namespace {

struct OddFailure {};

}  // namespace

TEST(Workers, EveryFailureIsLoggedWithItsTextAndEndsOnlyItsTask) {
    fs::path log = fs::temp_directory_path() / ("lumorel-workers-" + std::to_string(::getpid()) + ".log");
    fs::remove(log);
    ASSERT_TRUE(logging::open_log_file(log));
    std::atomic<int> finished{0};
    {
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
    for (const char* part : {"std::runtime_error: the server went away", "] failed: int", "OddFailure", "char const*"})
        EXPECT_NE(text.str().find(part), std::string::npos) << part << "\n" << text.str();
}
