// The whole program as a child process under the test display.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.hpp"

namespace fs = std::filesystem;
using lumorel::test::ChildProcess;
using lumorel::test::run_capture;
using namespace std::chrono_literals;

namespace {

// A file that is missing or cannot be opened reads as an empty string, so a search for expected
// text in it fails the test instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A private install: the built program beside copies of its run-time folders.
struct Install {
    fs::path dir;
    Install() {
        // Process id plus counter keep installs apart: process 4711 gets lumorel-install-4711-0,
        // then lumorel-install-4711-1. The removal below clears what an earlier process with the
        // same id may have left.
        dir = fs::temp_directory_path() / ("lumorel-install-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(counter()++));
        fs::remove_all(dir);
        fs::create_directories(dir / "data");
        fs::path build = LUMOREL_BINARY_DIR;
        fs::create_symlink(build / "lumorel", dir / "lumorel");
        // Real copies, not links: one test deletes a sound file, and through a link that would
        // delete it from the build folder.
        fs::copy(build / "languages", dir / "languages", fs::copy_options::recursive);
        fs::copy(build / "sounds", dir / "sounds", fs::copy_options::recursive);
        fs::copy(build / "data" / "settings_default.json", dir / "data" / "settings_default.json");
    }
    ~Install() { fs::remove_all(dir); }
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::map<std::string, std::string> env() const {
        // The instance name comes from the folder name, so two starts from one Install share it
        // while two Installs never do. Home and configuration lie inside the folder and vanish
        // with it.
        return {{"LUMOREL_TEST_BOX_LOG", (dir / "boxes.log").string()},
                {"LUMOREL_INSTANCE_NAME", "lumorel-test-" + dir.filename().string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"HOME", dir.string()}};
    }
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {}) const {
        std::vector<std::string> argv = {(dir / "lumorel").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, env(), (dir / "output.log").string());
    }
    std::string boxes() const { return read_file(dir / "boxes.log"); }
};

// The X window id of a top-level window whose name starts with "Lumorel" and belongs to `pid`.
std::string wait_for_window(pid_t pid, std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // An empty result is also used as proof of absence: with a 1s timeout the search repeats about
    // every 100 ms, and only visible windows count, so a hidden one is not found.
    while (std::chrono::steady_clock::now() < deadline) {
        std::string ids = run_capture("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                      " --name '^Lumorel' 2>/dev/null");
        // One id per line is printed; "123\n456\n" gives "123".
        if (!ids.empty()) return ids.substr(0, ids.find('\n'));
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

}  // namespace

TEST(Program, ShowsItsWindowAndExitsFromTheMenu) {
    Install install;
    auto app = install.start();
    std::string window = wait_for_window(app->pid(), 30s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log");
    // The keys go to the focused window, so the focus has to arrive first; --sync waits for it.
    run_capture("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+alt+shift+q");
    auto code = app->wait(15s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(fs::exists(install.dir / "crash.log"));
    EXPECT_NE(read_file(install.dir / "logs" / "log.log").find("[WARNING] (log.cpp:"), std::string::npos);
}

TEST(Program, SecondStartRaisesTheFirstAndExits) {
    Install install;
    auto first = install.start();
    std::string window = wait_for_window(first->pid(), 30s);
    ASSERT_FALSE(window.empty());
    // Hides the window while its process keeps running. The check below confirms that, or the
    // later ones could not tell a raised window from one never hidden.
    run_capture("xdotool windowunmap --sync " + window);
    ASSERT_TRUE(wait_for_window(first->pid(), 1s).empty());

    // The background start comes before the plain one, which brings the window back.
    auto quiet = install.start({"--background"});
    // A timeout fails here too, since an empty optional does not equal 0.
    EXPECT_EQ(quiet->wait(15s), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(wait_for_window(first->pid(), 1s).empty()) << "a background start must not raise the window";

    auto second = install.start();
    EXPECT_EQ(second->wait(15s), 0);
    EXPECT_FALSE(wait_for_window(first->pid(), 10s).empty()) << "the hidden window came back";
    first->kill_group(SIGTERM);
}

TEST(Program, UnreadableSettingsEndWithABoxAndCodeZero) {
    Install install;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // program starts.
    std::ofstream(install.dir / "data" / "settings.json") << "{ not json";
    auto app = install.start();
    EXPECT_EQ(app->wait(30s), 0);
    EXPECT_NE(install.boxes().find("Erro ao carregar"), std::string::npos) << install.boxes();
    // The broken file must survive unchanged, not be replaced by defaults.
    EXPECT_EQ(read_file(install.dir / "data" / "settings.json"), "{ not json");
    EXPECT_FALSE(fs::exists(install.dir / "crash.log"));
}

TEST(Program, MissingSoundFileIsACrashWithReport) {
    Install install;
    fs::remove(install.dir / "sounds" / "error.ogg");
    auto app = install.start();
    EXPECT_EQ(app->wait(30s), 1);
    ASSERT_TRUE(fs::exists(install.dir / "crash.log"));
    std::string report = read_file(install.dir / "crash.log");
    EXPECT_NE(report.find("error.ogg"), std::string::npos) << report;
    std::string boxes = install.boxes();
    EXPECT_NE(boxes.find("Lumorel — Erro de inicialização"), std::string::npos) << boxes;
    // The box has to give the full path of the report.
    EXPECT_NE(boxes.find((install.dir / "crash.log").string()), std::string::npos);
    EXPECT_NE(read_file(install.dir / "logs" / "log.log").find("Critical initialization error:"), std::string::npos);
}
