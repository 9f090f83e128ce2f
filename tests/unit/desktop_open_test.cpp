#include "platform/desktop_open.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace lumorel;

namespace {

// A stand-in xdg-open first on PATH that appends its arguments, one per line, to a file.
class StandInOpener : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("lumorel-open-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "bin");
        log_ = root_ / "opened.txt";
        std::ofstream(root_ / "bin" / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" << log_.string()
                                                  << "'; done\n";
        fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        ::setenv("PATH", ((root_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        fs::remove_all(root_);
    }
    // What the opener was given, once it has run (it runs detached).
    std::string opened(std::size_t lines) {
        for (int i = 0; i < 100; ++i) {
            std::ifstream in(log_);
            std::stringstream text;
            text << in.rdbuf();
            const std::string s = text.str();
            if (static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= lines) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "(not opened)";
    }

    fs::path root_, log_;
    std::string saved_path_;
};

}  // namespace

TEST_F(StandInOpener, FilesAndWebAddressesReachTheOpenerAsOneArgument) {
    EXPECT_TRUE(platform::open_file(root_ / "a copy; rm -rf x.pdf"));
    EXPECT_EQ(opened(1), (root_ / "a copy; rm -rf x.pdf").string() + "\n");
    EXPECT_TRUE(platform::open_url("https://example.org/a?b=c&d=$(e)"));
    EXPECT_EQ(opened(2), (root_ / "a copy; rm -rf x.pdf").string() + "\nhttps://example.org/a?b=c&d=$(e)\n");
}

TEST_F(StandInOpener, OnlyWebAddressesAndWholePathsAreOpened) {
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "www.example.org", "-help", "http://", "",
                            "http://a b", "https://a\nb"})
        EXPECT_FALSE(platform::open_url(url)) << url;
    EXPECT_FALSE(platform::open_file("relative.pdf"));
    EXPECT_TRUE(platform::open_url("HTTP://Example.org"));
    EXPECT_EQ(opened(1), "HTTP://Example.org\n");
}
