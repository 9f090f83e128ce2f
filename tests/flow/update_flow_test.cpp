// The program's own update as a user meets it: the whole program under the test display, a
// release host of the tests' own on the loopback address.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "a11y_bus.hpp"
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

// Goes both into the program's environment and into the path of the served release file, so the
// query the program builds from it finds that file.
constexpr const char* kRepository = "lumorel-test/lumorel";

// An install that the update may overwrite: the program is a copy, not a link to the build.
void own_copy_of_the_program(const Install& install) {
    // copy_file fails on a target that exists, so the old entry goes first. Removing a link leaves
    // the file it points to alone.
    fs::remove(install.dir / "lumorel");
    fs::copy_file(fs::path(LUMOREL_BINARY_DIR) / "lumorel", install.dir / "lumorel");
}

// Whether `done` comes true within `limit`, asked every 100 ms and once more at the end.
bool done_within(const std::function<bool()>& done, std::chrono::seconds limit) {
    // The limit is looked at only between two calls of `done`, so a slow `done` can run past it.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
    // Asks again so that a condition met during the last sleep still counts. After a success
    // `done` is therefore called twice in a row and has to give the same answer both times.
    return done();
}

// Runs the update from the offer to the new copy: the release is laid out on the host, the program
// started, the offer accepted, and then the install folder and the host's request list are
// examined.
TEST(UpdateFlow, ANewerReleaseTakenReplacesTheFilesAndStartsTheNewCopy) {
    Install install;
    install.pair();
    own_copy_of_the_program(install);
    lumorel::test::ScratchDir served("lumorel-release-host");
    // Started before the release is described, because the download address in the release holds
    // the host's base URL.
    TestPeer host("archive_host.js", {"--dir", served.path().string()});
    // The new version: a program that notes how it was started and ends at once.
    write_zip(served / "download" / "lumorel.zip",
              {{"Lumorel-9.0.0.0/", {}, ZipEntry::Kind::Directory},
               {"Lumorel-9.0.0.0/Lumorel/lumorel",
                "#!/bin/sh\necho \"new copy started [$*]\" > \"$(dirname \"$0\")/started.txt\"\n",
                ZipEntry::Kind::Executable},
               {"Lumorel-9.0.0.0/Lumorel/NEWS.txt", "9.0.0.0"}});
    // The archive is fetched from the download address; the asset's name differs from the served
    // file in its capital letter.
    nlohmann::json release = {
        {"tag_name", "v9.0.0.0"},
        {"body", "Everything is new."},
        {"assets", {{{"name", "Lumorel.zip"}, {"browser_download_url", host.base_url() + "/download/lumorel.zip"}}}}};
    // The file has no extension because its path below the served folder is the path of the query
    // itself.
    lumorel::test::write_text(served / "repos" / kRepository / "releases" / "latest", release.dump());
    install.settings["general"]["updates_enabled"] = true;
    install.settings["general"]["updates_api_host"] = host.base_url();
    install.write_settings();

    auto app = install.start({}, {{"LUMOREL_GITHUB_REPO", kRepository}});
    std::string offer = wait_for_window(app->pid(), 40s, "Update available");
    ASSERT_FALSE(offer.empty()) << read_file(install.dir / "output.log") << install.boxes();
    EXPECT_FALSE(wait_for_window(app->pid(), 1s, "Lumorel").empty()) << "the offer comes once the window is built";
    // The offer opens on Yes; Enter there answers.
    run_capture("xdotool windowfocus --sync " + offer + " key Return");
    // The old program has to end before its files are judged; the 40 seconds cover the download
    // and the extraction as well.
    auto code = app->wait(40s);
    ASSERT_TRUE(code.has_value()) << read_file(install.dir / "logs" / "log.log");
    EXPECT_EQ(*code, 0);

    // The new copy is started after the old process has gone, so its exit does not yet mean that
    // this file exists.
    ASSERT_TRUE(done_within([&] { return fs::exists(install.dir / "started.txt"); }, 20s))
        << read_file(install.dir / "logs" / "log.log");
    // The script puts its arguments between the brackets, so an empty pair means it was given
    // none.
    EXPECT_EQ(read_file(install.dir / "started.txt"), "new copy started []\n") << "a normal start";
    EXPECT_EQ(read_file(install.dir / "NEWS.txt"), "9.0.0.0");
    EXPECT_TRUE(fs::exists(install.dir / "languages")) << "files the release does not hold stay";
    EXPECT_EQ(install.server_status(), "404") << "the installer ends no process";
    nlohmann::json asked = nlohmann::json::parse(run_capture("curl -s " + host.base_url() + "/__requests"));
    // The whole list is compared, so a repeated query or a second download fails as well as a
    // missing one.
    EXPECT_EQ(asked, nlohmann::json({std::string("/repos/") + kRepository + "/releases/latest",
                                     "/download/lumorel.zip"}));
    nlohmann::json agents = nlohmann::json::parse(run_capture("curl -s " + host.base_url() + "/__agents"));
    // Still two, although /__requests was asked for just before: the host leaves the test's own
    // questions out.
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0], std::string("Lumorel/") + LUMOREL_VERSION) << "the release query names the program";
}

// A release whose copy fails part way (its "sounds" is a file, a folder in the install): the
// installer leaves the previous version whole and starts nothing, and the next start says so.
TEST(UpdateFlow, ACopyThatFailsPartWayLeavesThePreviousVersionAndTheNextStartSaysSo) {
    Install install;
    install.pair();
    own_copy_of_the_program(install);
    // Kept from before the update, to be compared byte for byte with what the failed copy leaves.
    const std::string program = read_file(install.dir / "lumorel");
    lumorel::test::ScratchDir served("lumorel-release-host");
    TestPeer host("archive_host.js", {"--dir", served.path().string()});
    write_zip(served / "download" / "lumorel.zip",
              {{"Lumorel-9.0.0.0/", {}, ZipEntry::Kind::Directory},
               {"Lumorel-9.0.0.0/Lumorel/lumorel",
                "#!/bin/sh\necho \"new copy started\" > \"$(dirname \"$0\")/started.txt\"\n",
                ZipEntry::Kind::Executable},
               {"Lumorel-9.0.0.0/Lumorel/NEWS.txt", "9.0.0.0"},
               {"Lumorel-9.0.0.0/Lumorel/sounds", "not a folder"}});
    nlohmann::json release = {
        {"tag_name", "v9.0.0.0"},
        {"body", "Everything is new."},
        {"assets", {{{"name", "Lumorel.zip"}, {"browser_download_url", host.base_url() + "/download/lumorel.zip"}}}}};
    lumorel::test::write_text(served / "repos" / kRepository / "releases" / "latest", release.dump());
    install.settings["general"]["updates_enabled"] = true;
    install.settings["general"]["updates_api_host"] = host.base_url();
    install.write_settings();

    auto app = install.start({}, {{"LUMOREL_GITHUB_REPO", kRepository}});
    const std::string offer = wait_for_window(app->pid(), 40s, "Update available");
    ASSERT_FALSE(offer.empty()) << read_file(install.dir / "output.log") << install.boxes();
    run_capture("xdotool windowfocus --sync " + offer + " key Return");
    auto code = app->wait(40s);
    ASSERT_TRUE(code.has_value()) << read_file(install.dir / "logs" / "log.log");
    EXPECT_EQ(*code, 0);

    // The installer's last step is the note for the next start.
    const fs::path note = install.dir / "data" / "update_failed.txt";
    // Waiting for the last step first gives the checks below their meaning: before it, a missing
    // file could just mean that the installer had not got there yet.
    ASSERT_TRUE(done_within([&] { return fs::exists(note); }, 20s)) << read_file(install.dir / "logs" / "log.log");
    EXPECT_FALSE(fs::exists(install.dir / "started.txt")) << "nothing was started";
    // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both binaries on a failure.
    EXPECT_TRUE(read_file(install.dir / "lumorel") == program) << "the program is the previous one";
    EXPECT_FALSE(fs::exists(install.dir / "NEWS.txt")) << "no file of the new version stays";
    EXPECT_TRUE(fs::is_directory(install.dir / "sounds"));
    // Only the beginning of the name is compared, because a suffix follows it, as in
    // ".lumorel-previous.Ab12Cd".
    for (const auto& entry : fs::directory_iterator(install.dir))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".lumorel-previous")) << entry.path();

    // Started again by the user, it says that this is still the previous version.
    install.settings["general"]["updates_enabled"] = false;
    // The host is still up with the same release; with the updates off this start does not offer
    // it again.
    install.write_settings();
    app = install.start();
    EXPECT_TRUE(done_within([&] { return install.boxes().find("[Update not installed]") != std::string::npos; }, 40s))
        << read_file(install.dir / "output.log") << install.boxes();
    EXPECT_NE(install.boxes().find("This is still the previous version"), std::string::npos) << install.boxes();
    const std::string window = wait_for_window(app->pid(), 20s);
    ASSERT_FALSE(window.empty());
    run_capture("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+alt+shift+q");
    // A program still running after 20 seconds gives an empty optional, which is not equal to 0,
    // so this one check covers both a hang and a bad exit code.
    EXPECT_EQ(app->wait(20s), 0);
}

// Whether a window of `pid` whose title begins with `title` is shown now.
bool shown(pid_t pid, const std::string& title) {
    // Unlike wait_for_window this looks once and does not wait, which suits polling for a window
    // to go. When nothing is found the output is empty and the loop does not run.
    std::istringstream ids(
        run_capture("xdotool search --onlyvisible --pid " + std::to_string(pid) + " --name . 2>/dev/null"));
    // A window that closes between the search and this query has no name to print, so it does not
    // match.
    for (std::string id; std::getline(ids, id);)
        if (run_capture("xdotool getwindowname " + id + " 2>/dev/null").starts_with(title)) return true;
    return false;
}

// Measured on the steady clock, so a change of the system time does not disturb it. Parts of a
// millisecond are cut off: 1.9 ms gives 1.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Escape on the offer says no; a cancel while the release is being extracted is taken at once
// and the window answers.
TEST(UpdateFlow, EscapeDeclinesAndACancelDuringTheExtractionLeavesTheWindowAnswering) {
    // Two offers in one run of the program: the first, made at the start, is declined and must
    // cause no download; the second, asked for from the menu, is accepted and cancelled midway.
    // The same process has to live through both.
    lumorel::test::A11yBus a11y;
    Install install;
    install.pair();
    lumorel::test::ScratchDir served("lumorel-release-host");
    TestPeer host("archive_host.js", {"--dir", served.path().string()});
    // A release that unpacks to 2 GB of zeros: its extraction takes a while.
    lumorel::test::write_zeros_zip(served / "download" / "lumorel.zip", "Lumorel/zeros.bin", 2'000'000'000);
    nlohmann::json release = {
        {"tag_name", "v9.0.0.0"},
        {"body", ""},
        {"assets", {{{"name", "Lumorel.zip"}, {"browser_download_url", host.base_url() + "/download/lumorel.zip"}}}}};
    lumorel::test::write_text(served / "repos" / kRepository / "releases" / "latest", release.dump());
    install.settings["general"]["updates_enabled"] = true;
    install.settings["general"]["updates_api_host"] = host.base_url();
    install.write_settings();
    // A temporary folder of the test's own lets it watch the extraction and later count what is
    // left, without files of other programs in between.
    const fs::path tmp = install.dir / "tmp";
    fs::create_directories(tmp);
    auto env = a11y.environment();
    env["LUMOREL_GITHUB_REPO"] = kRepository;
    env["TMPDIR"] = tmp.string();
    auto app = install.start({}, env);

    std::string offer = wait_for_window(app->pid(), 40s, "Update available");
    ASSERT_FALSE(offer.empty()) << read_file(install.dir / "output.log") << install.boxes();
    run_capture("xdotool windowfocus --sync " + offer + " key Escape");
    EXPECT_TRUE(done_within([&] { return !shown(app->pid(), "Update available"); }, 10s)) << "Escape closes the offer";
    std::string window = wait_for_window(app->pid(), 10s);
    ASSERT_FALSE(window.empty());
    // The release query alone: the archive would be a second entry.
    EXPECT_EQ(nlohmann::json::parse(run_capture("curl -s " + host.base_url() + "/__requests")),
              nlohmann::json({std::string("/repos/") + kRepository + "/releases/latest"}))
        << "nothing is downloaded";
    ASSERT_TRUE(app->running());

    // Help's check offers it again; this time Yes, then Escape while it is extracted.
    run_capture("xdotool windowfocus --sync " + window + " key --clearmodifiers alt+h");
    // The menu needs a moment to open; the "u" that follows is sent to whatever has the focus,
    // which has to be the menu by then.
    std::this_thread::sleep_for(500ms);
    run_capture("xdotool key u");
    offer = wait_for_window(app->pid(), 20s, "Update available");
    ASSERT_FALSE(offer.empty()) << install.boxes();
    run_capture("xdotool windowfocus --sync " + offer + " key Return");
    const std::string progress = wait_for_window(app->pid(), 20s, "Updating Lumorel");
    ASSERT_FALSE(progress.empty());
    // A size above zero shows that data is being written, not just that the file was created.
    auto extracting = [&] {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(tmp, ec))
            if (entry.path().filename() == "zeros.bin" && entry.file_size(ec) > 0) return true;
        return false;
    };
    // Polled every 10 ms, not the 100 ms of done_within, so that the cancel comes soon after the
    // first bytes and well before the 2 GB are written.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!extracting() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    // Looked at once more right before the cancel; this also ends the test if the 20 seconds ran
    // out.
    ASSERT_TRUE(extracting()) << read_file(install.dir / "logs" / "log.log");
    // Taken before the key is sent, so the time xdotool needs counts too.
    const auto cancelled = std::chrono::steady_clock::now();
    run_capture("xdotool windowfocus --sync " + progress + " key Escape");
    EXPECT_TRUE(done_within([&] { return !shown(app->pid(), "Updating Lumorel"); }, 10s));
    // Includes up to 100 ms of done_within's own pause between two looks.
    const auto closed = since(cancelled);
    // The window answers: its rows are read.
    const auto asked = std::chrono::steady_clock::now();
    // The limit of 10 seconds lies well above the 2 allowed below, so a sluggish window shows up
    // as a measured time and not as a missing dump.
    auto dump = lumorel::test::atspi_dump("Lumorel", {}, 10s);
    const auto answered = since(asked);
    ASSERT_TRUE(dump.has_value());
    EXPECT_NE(dump->dump().find("Chats"), std::string::npos);
    // The two times share one allowance: 300 ms to close and 400 ms to answer pass, 1500 ms and
    // 600 ms do not.
    EXPECT_LT(closed + answered, 2s) << "closed after " << closed.count() << " ms, answered in " << answered.count()
                                     << " ms";
    ASSERT_TRUE(app->running());
    // A cancel by the user is not reported as a failure.
    EXPECT_TRUE(install.boxes().find("Update failed") == std::string::npos) << install.boxes();
    std::string left;
    // The names are collected, not just counted, so that a failure prints which ones stayed.
    for (const auto& entry : fs::directory_iterator(tmp)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("lumorel_upd_") || name.starts_with("lumorel_ext_")) left += name + " ";
    }
    EXPECT_EQ(left, "") << "the archive and the extracted part are gone";

    run_capture("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+alt+shift+q");
    EXPECT_EQ(app->wait(20s), 0);
}

// An installer whose copy failed left a note: the next start tells it, once, and where the
// previous version could not all be put back, that the folder holds parts of both and where
// the rest is.
TEST(UpdateFlow, AFailedInstallIsToldAtTheNextStart) {
    // The two rounds differ only in the note: its first line is the version, and a second line,
    // when there is one, is the folder with the rest of the previous version.
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "the previous version whole" : "not all put back");
        Install install;
        install.pair();
        // Only the path is made up, no such folder is created. The box has to repeat it exactly as
        // the note gives it.
        const std::string kept = (install.dir / ".lumorel-previous.Ab12Cd").string();
        lumorel::test::write_text(install.dir / "data" / "update_failed.txt",
                                  whole ? "9.0.0.0\n" : "9.0.0.0\n" + kept + "\n");
        auto app = install.start();
        EXPECT_TRUE(
            done_within([&] { return install.boxes().find("[Update not installed]") != std::string::npos; }, 40s))
            << read_file(install.dir / "output.log") << install.boxes();
        const std::string boxes = install.boxes();
        EXPECT_NE(boxes.find("version 9.0.0.0"), std::string::npos) << boxes;
        // Comparing "found" with `whole` checks both directions: the sentence has to be there in
        // the first round and absent in the second. The next check is its mirror image.
        EXPECT_EQ(boxes.find("This is still the previous version") != std::string::npos, whole) << boxes;
        EXPECT_EQ(boxes.find("parts of both versions; the rest of the previous one is in " + kept) != std::string::npos,
                  !whole)
            << boxes;
        // The note is deleted once told, which is what keeps the message from coming back at a
        // later start.
        EXPECT_FALSE(fs::exists(install.dir / "data" / "update_failed.txt"));
        std::string window = wait_for_window(app->pid(), 20s);
        ASSERT_FALSE(window.empty());
        run_capture("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+alt+shift+q");
        EXPECT_EQ(app->wait(20s), 0);
    }
}

// The check is started from the menu, by a user who waits for an answer, so the failure has to be
// shown in a box and not only logged.
TEST(UpdateFlow, ACheckAskedForWithTheHostDownSaysItFailed) {
    Install install;
    install.pair();
    // A loopback port on which nothing listens, so the connection is refused at once and no
    // timeout has to pass.
    install.settings["general"]["updates_api_host"] =
        "http://127.0.0.1:" + std::to_string(lumorel::test::free_loopback_port());
    install.write_settings();
    auto app = install.start({}, {{"LUMOREL_GITHUB_REPO", kRepository}});
    std::string window = wait_for_window(app->pid(), 30s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    // Help, then its check for updates.
    run_capture("xdotool windowfocus --sync " + window + " key --clearmodifiers alt+h");
    std::this_thread::sleep_for(500ms);
    run_capture("xdotool key u");
    EXPECT_TRUE(done_within([&] { return install.boxes().find("[Update check failed]") != std::string::npos; }, 20s))
        << install.boxes();
    // Not reaching the host must not be passed off as being up to date.
    EXPECT_EQ(install.boxes().find("No update available"), std::string::npos);
    run_capture("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+alt+shift+q");
    EXPECT_EQ(app->wait(20s), 0);
    // Read after the program has ended, when nothing more is written to the log.
    EXPECT_NE(read_file(install.dir / "logs" / "log.log").find("Auto-updater: Exception checking for updates"),
              std::string::npos);
}

}  // namespace
