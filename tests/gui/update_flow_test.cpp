// The program's own update as a user meets it: the whole program under the test display, a
// release host of the tests' own on the loopback address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "program_install.hpp"
#include "server_fixtures.hpp"
#include "test_peer.hpp"

namespace fs = std::filesystem;
using lumorel::test::run_capture;
using lumorel::test::TestPeer;
using lumorel::test::write_zip;
using lumorel::test::ZipEntry;
using namespace std::chrono_literals;
using namespace lumorel::test::program;

namespace {

// Runs the installed program against a local release host and drives it with key presses through
// xdotool. The first test follows an update from the offer to the restart: the host serves a
// release description and an archive, the program exits, and a script from the archive leaves a
// file that proves the new copy ran. The second asks for a check from the menu while nothing
// listens at the host's address. Both write the settings before the program starts.
constexpr const char* kRepository = "lumorel-test/lumorel";

// An install that the update may overwrite: the program is a copy, not a link to the build.
void own_copy_of_the_program(const Install& install) {
    // Removed first, because copy_file() fails on an existing target, and writing through the link
    // would change the build itself.
    fs::remove(install.dir / "lumorel");
    fs::copy_file(fs::path(LUMOREL_BINARY_DIR) / "lumorel", install.dir / "lumorel");
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    // Asks once more, so a condition met during the last sleep counts.
    return done();
}

TEST(UpdateFlow, ANewerReleaseTakenReplacesTheFilesAndStartsTheNewCopy) {
    Install install;
    install.pair();
    own_copy_of_the_program(install);
    lumorel::test::ScratchDir served("lumorel-release-host");
    TestPeer host("archive_host.js", {"--dir", served.path().string()});
    // The new version: a program that notes how it was started and ends at once.
    write_zip(served / "download" / "lumorel.zip",
              {{"Lumorel-9.0.0.0/", {}, ZipEntry::Kind::Directory},
               {"Lumorel-9.0.0.0/Lumorel/lumorel",
                "#!/bin/sh\necho \"new copy started [$*]\" > \"$(dirname \"$0\")/started.txt\"\n",
                ZipEntry::Kind::Executable},
               {"Lumorel-9.0.0.0/Lumorel/NEWS.txt", "9.0.0.0"}});
    nlohmann::json release = {
        {"tag_name", "v9.0.0.0"},
        {"body", "Everything is new."},
        {"assets", {{{"name", "Lumorel.zip"}, {"browser_download_url", host.base_url() + "/download/lumorel.zip"}}}}};
    // The file's path mirrors the request path, so the host answers
    // /repos/lumorel-test/lumorel/releases/latest with it. The slash in the repository name makes
    // two folders.
    lumorel::test::write_text(served / "repos" / kRepository / "releases" / "latest", release.dump());
    install.settings["general"]["updates_enabled"] = true;
    install.settings["general"]["updates_api_host"] = host.base_url();
    install.write_settings();

    auto app = install.start({}, {{"LUMOREL_GITHUB_REPO", kRepository}});
    std::string offer = wait_for_window(app->pid(), 40s, "Update available");
    ASSERT_FALSE(offer.empty()) << read_file(install.dir / "output.log") << install.boxes();
    EXPECT_FALSE(wait_for_window(app->pid(), 1s, "Lumorel").empty()) << "the offer comes once the window is built";
    // Yes is the default button.
    run_capture("xdotool windowfocus --sync " + offer + " key Return");
    // The installer waits for the old program to end, so its exit is awaited first and started.txt
    // after it.
    auto code = app->wait(40s);
    ASSERT_TRUE(code.has_value()) << read_file(install.dir / "logs" / "log.log");
    EXPECT_EQ(*code, 0);

    ASSERT_TRUE(wait_for([&] { return fs::exists(install.dir / "started.txt"); }, 20s))
        << read_file(install.dir / "logs" / "log.log");
    // The script prints its arguments between the brackets; empty brackets mean it was given none.
    EXPECT_EQ(read_file(install.dir / "started.txt"), "new copy started []\n") << "a normal start";
    EXPECT_EQ(read_file(install.dir / "NEWS.txt"), "9.0.0.0");
    EXPECT_TRUE(fs::exists(install.dir / "languages")) << "files the release does not hold stay";
    EXPECT_EQ(install.server_status(), "404") << "the installer ends no process";
    // The exact list, in order: one query, one download and nothing else. Asking for the list must
    // not add to it.
    nlohmann::json asked = nlohmann::json::parse(run_capture("curl -s " + host.base_url() + "/__requests"));
    EXPECT_EQ(asked, nlohmann::json({std::string("/repos/") + kRepository + "/releases/latest",
                                     "/download/lumorel.zip"}));
    nlohmann::json agents = nlohmann::json::parse(run_capture("curl -s " + host.base_url() + "/__agents"));
    // Stops here on a wrong count, since the next line indexes the array.
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0], std::string("Lumorel/") + LUMOREL_VERSION) << "the release query names the program";
}

TEST(UpdateFlow, ACheckAskedForWithTheHostDownSaysItFailed) {
    Install install;
    install.pair();
    // A port just found free has no listener, so the connection is refused and the check fails
    // without leaving the machine.
    install.settings["general"]["updates_api_host"] =
        "http://127.0.0.1:" + std::to_string(lumorel::test::free_loopback_port());
    install.write_settings();
    auto app = install.start({}, {{"LUMOREL_GITHUB_REPO", kRepository}});
    std::string window = wait_for_window(app->pid(), 30s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    // Help, then its check for updates.
    run_capture("xdotool windowfocus --sync " + window + " key --clearmodifiers alt+h");
    // Gives the menu time to open. The next key names no window, so it goes to the menu, which
    // then has the keyboard.
    std::this_thread::sleep_for(500ms);
    run_capture("xdotool key u");
    EXPECT_TRUE(wait_for([&] { return install.boxes().find("[Update check failed]") != std::string::npos; }, 20s))
        << install.boxes();
    EXPECT_EQ(install.boxes().find("No update available"), std::string::npos);
    run_capture("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+alt+shift+q");
    EXPECT_EQ(app->wait(20s), 0);
    // Read after the program has ended, when nothing more is added to the log.
    EXPECT_NE(read_file(install.dir / "logs" / "log.log").find("Auto-updater: Exception checking for updates"),
              std::string::npos);
}

}  // namespace
