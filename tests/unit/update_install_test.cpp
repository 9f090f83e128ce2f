/*
 * Covers the stages of an update: downloading a release archive, unpacking it, choosing the folder
 * to copy from, and running the shell script that copies it over an installation. The tests work
 * on real files in scratch folders and with real processes, so results are judged by what is left
 * on disk. Long calls take a shared atomic flag that a second thread raises while the call is
 * blocked. A failed copy reports through a note file, which take_failed_install_note reads once
 * and removes. Checks that rest on file permissions are left out when the tests run as root.
 */
#include "server/update_install.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/subprocess.hpp"
#include "server_fixtures.hpp"
#include "test_peer.hpp"

namespace lumorel {
namespace {

namespace fs = std::filesystem;
using test::noise;
using test::read_text;
using test::ScratchDir;
using test::TestPeer;
using test::write_text;
using test::write_zip;
using test::ZipEntry;
using namespace std::chrono_literals;

// Lists folders, files and links by path relative to `dir`. The iterator does not follow folder
// links by default, so a link would show up as one entry with nothing below it.
std::set<std::string> extracted_tree(const fs::path& dir) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        out.insert(it->path().lexically_relative(dir).generic_string());
    return out;
}

TEST(UpdateInstall, TheArchiveIsStreamedWithItsShareShownAndStopsWhenCancelled) {
    for (bool no_length : {false, true}) {
        SCOPED_TRACE(no_length ? "without content-length" : "with content-length");
        ScratchDir dir("lumorel-upd");
        write_zip(dir / "served" / "r.zip", {{"big.bin", noise(300000)}});
        std::vector<std::string> args = {"--dir", (dir / "served").string()};
        if (no_length) args.push_back("--no-length");
        TestPeer host("archive_host.js", args);
        // Declared inside the loop because the last step of each round leaves it true, which would
        // cancel the next round's first download.
        std::atomic<bool> cancelled{false};
        std::vector<int> shown;
        std::string error;
        // The callback stores percentages rather than byte counts, so the checks below cover the
        // download and download_percent together.
        ASSERT_TRUE(download_release_archive(
            host.base_url() + "/r.zip", dir / "got.zip", cancelled,
            [&](std::uint64_t done, std::uint64_t total) { shown.push_back(download_percent(done, total)); }, error))
            << error;
        EXPECT_EQ(read_text(dir / "got.zip"), read_text(dir / "served" / "r.zip"));
        // 300,000 bytes in pieces of 65,536 make about 4.6 pieces, hence at least four progress
        // calls.
        ASSERT_GE(shown.size(), 4u) << "pieces of 65,536 bytes";
        // Without a length the total is unknown and the share stays 0. With one it ends at 99,
        // because download_percent holds it there even when every byte has arrived.
        EXPECT_EQ(shown.back(), no_length ? 0 : 99);
        if (!no_length) {
            // One piece out of about 300,000 bytes is near 21 percent. A first value of 50 or more
            // would mean progress is reported late instead of piece by piece.
            EXPECT_LT(shown.front(), 50);
        }

        // The empty callback shows that progress reporting is optional. A status other than
        // success has to fail with the code in the error text.
        EXPECT_FALSE(download_release_archive(host.base_url() + "/missing.zip", dir / "m.zip", cancelled, {}, error));
        EXPECT_NE(error.find("404"), std::string::npos) << error;

        TestPeer stalled("archive_host.js", {"--dir", (dir / "served").string(), "--stall"});
        // Raises the flag while the download is blocked on a peer that sends nothing more, so the
        // call has to notice it without new data arriving.
        std::thread stopper([&] {
            std::this_thread::sleep_for(300ms);
            cancelled = true;
        });
        auto begun = std::chrono::steady_clock::now();
        EXPECT_FALSE(download_release_archive(stalled.base_url() + "/r.zip", dir / "s.zip", cancelled, {}, error));
        // Joined before the thread object goes out of scope, since destroying a joinable
        // std::thread ends the process.
        stopper.join();
        // The error still held the 404 text from the call before, so an empty string here means
        // that a cancelled download clears it. That is how a caller tells a cancel from a failure.
        EXPECT_TRUE(error.empty()) << error;
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    }
    {
        // Plain http to a host other than loopback is not asked.
        ScratchDir dir("lumorel-upd");
        std::atomic<bool> cancelled{false};
        std::string error;
        auto begun = std::chrono::steady_clock::now();
        EXPECT_FALSE(download_release_archive("http://192.0.2.1/r.zip", dir / "r.zip", cancelled, {}, error, 20s));
        EXPECT_NE(error.find("https"), std::string::npos) << error;
        // Well below the 20 seconds given as the time limit, so the refusal must come from looking
        // at the address and not from a connection that timed out.
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    }
    struct Case {
        std::uint64_t done, total;
        int percent;
    };
    // The share is cut down to a whole number and capped: 1 of 3 gives 33, 100 of 100 gives 99,
    // and 7 of 5 would be 140 but also gives 99. A total of 0 gives 0 instead of a division by
    // zero.
    for (const Case& c : {Case{0, 0, 0}, Case{500, 0, 0}, Case{1, 3, 33}, Case{99, 100, 99}, Case{100, 100, 99},
                          Case{7, 5, 99}})
        EXPECT_EQ(download_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(UpdateInstall, ExtractionStaysInsideItsFolderAndTheSourceDescendsAtMostTwice) {
    ScratchDir dir("lumorel-upd");
    fs::create_directories(dir / "elsewhere");
    // Two ordinary files are mixed with names that climb out of the target, an absolute name, and
    // a link that leads outside followed by an entry placed beneath that link.
    write_zip(dir / "evil.zip", {{"top/ok.txt", "fine"},
                                 {"top/run", "#!/bin/sh\n", ZipEntry::Kind::Executable},
                                 {"../outside.txt", "evil"},
                                 {"top/../../escaped.txt", "evil"},
                                 {(dir / "absolute.txt").string(), "evil"},
                                 {"top/link", (dir / "elsewhere").string(), ZipEntry::Kind::Symlink},
                                 {"top/link/through.txt", "inside"}});
    std::atomic<bool> cancelled{false};
    auto extracted = extract_release_archive(dir / "evil.zip", dir / "ext", cancelled);
    // Entries that would land outside are skipped and do not fail the archive, so the good files
    // beside them still arrive.
    ASSERT_TRUE(extracted.done()) << extracted.error;
    EXPECT_EQ(extracted_tree(dir / "ext"), (std::set<std::string>{"top", "top/ok.txt", "top/run", "top/link",
                                                        "top/link/through.txt"}));
    // The link entry must not become a real link. If it did, the entry below it would be written
    // through it into `elsewhere`.
    EXPECT_FALSE(fs::is_symlink(dir / "ext" / "top" / "link"));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_FALSE(fs::exists(dir / "outside.txt"));
    EXPECT_FALSE(fs::exists(dir / "absolute.txt"));
    // The execute bit recorded in the archive is carried over to the file, and a plain entry does
    // not gain one. Without this an unpacked program could not be started.
    EXPECT_NE(fs::status(dir / "ext" / "top" / "run").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(dir / "ext" / "top" / "ok.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
    write_text(dir / "bad.zip", "not a zip");
    extracted = extract_release_archive(dir / "bad.zip", dir / "ext2", cancelled);
    EXPECT_EQ(extracted.kind, ReleaseExtraction::Kind::Failed);
    EXPECT_FALSE(extracted.error.empty());

    struct Case {
        const char* name;
        std::vector<std::string> made;  // folders end in "/"
        // Relative to the extraction folder; empty means the extraction folder itself is the
        // source.
        std::string source;
    };
    // A single visible top folder is entered, and a folder named Lumorel is entered even with
    // others beside it. The last case shows the limit: `pkg/inner` is the only entry in `pkg`, yet
    // the result stays `pkg`.
    const Case cases[] = {
        {"one top folder", {"pkg/", "pkg/a"}, "pkg"},
        {"Lumorel inside one top folder: both levels", {"pkg/Lumorel/", "pkg/Lumorel/a", "pkg/b"}, "pkg/Lumorel"},
        {"Lumorel at the top beside others", {"Lumorel/", "other/"}, "Lumorel"},
        {"dot entries not counted", {".meta/", ".x", "pkg/", "pkg/a"}, "pkg"},
        {"two folders", {"a/", "b/"}, ""},
        {"one file", {"a"}, ""},
        {"one level only", {"pkg/", "pkg/inner/", "pkg/inner/a"}, "pkg"},
    };
    for (const Case& c : cases) {
        ScratchDir ext("lumorel-ext");
        for (const auto& m : c.made) {
            if (m.back() == '/')
                fs::create_directories(ext / m);
            else
                write_text(ext / m, "x");
        }
        EXPECT_EQ(release_source_folder(ext.path()), c.source.empty() ? ext.path() : ext / c.source) << c.name;
    }
}

TEST(UpdateInstall, ExtractionIsBoundedByWhatTheArchiveDeclaresAndStopsInsideAFile) {
    using Kind = ReleaseExtraction::Kind;
    ScratchDir dir("lumorel-upd");
    // The helper returns the unpacked size, which the checks compare with the declared size and
    // with the file on disk.
    const std::uint64_t size = test::write_zeros_zip(dir / "zeros.zip", "zeros.bin", 20'000'000);
    std::atomic<bool> cancelled{false};
    // The last argument is the room available. 20,000,000 declared bytes do not fit into
    // 10,000,000, and this is decided from the archive's own figures before any file is made.
    auto refused = extract_release_archive(dir / "zeros.zip", dir / "small", cancelled, 10'000'000);
    EXPECT_EQ(refused.kind, Kind::TooLarge);
    EXPECT_EQ(refused.declared, size);
    EXPECT_EQ(refused.room, 10'000'000u);
    EXPECT_FALSE(fs::exists(dir / "small" / "zeros.bin")) << "nothing is written";
    auto whole = extract_release_archive(dir / "zeros.zip", dir / "whole", cancelled);
    ASSERT_TRUE(whole.done()) << whole.error;
    EXPECT_EQ(fs::file_size(dir / "whole" / "zeros.bin"), size);

    // An entry that holds more than it declares.
    test::write_zeros_zip(dir / "liar.zip", "zeros.bin", 20'000'000, 1'000'000);
    // The entry declares 1,000,000 bytes but unpacks to 20,000,000. The declared size was what
    // passed the room check, so writing has to stop there and count as a failure.
    auto lied = extract_release_archive(dir / "liar.zip", dir / "liar", cancelled);
    EXPECT_EQ(lied.kind, Kind::Failed);
    EXPECT_FALSE(lied.error.empty());
    // This form of file_size throws when the file is missing, so the check also relies on the
    // partial file still being there after the failure.
    EXPECT_LE(fs::file_size(dir / "liar" / "zeros.bin"), 1'000'000u);

    // A cancel is taken inside one big file, not after it.
    const std::uint64_t big = test::write_zeros_zip(dir / "big.zip", "zeros.bin", 1'900'000'000);
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        // On a missing file file_size returns the largest value, which is above 0. The error code
        // is therefore tested after the call, or the cancel would be raised before the file
        // exists.
        std::error_code ec;
        while (!done && !(fs::file_size(dir / "big" / "zeros.bin", ec) > 0 && !ec)) std::this_thread::sleep_for(1ms);
        cancelled = true;
    });
    auto stopped = extract_release_archive(dir / "big.zip", dir / "big", cancelled);
    // Set before the join: if the extraction returned without writing a byte, the canceller would
    // otherwise poll forever.
    done = true;
    canceller.join();
    EXPECT_EQ(stopped.kind, Kind::Cancelled) << stopped.error;
    // Less than half of the 1,900,000,000 bytes on disk shows that the flag is read between writes
    // and not only between entries.
    EXPECT_LT(fs::file_size(dir / "big" / "zeros.bin"), big / 2);
}

TEST(UpdateInstall, TheScriptWaitsForTheProgramCopiesStartsItAndEndsNothing) {
    ScratchDir dir("lumorel-upd");
    // The apostrophe and the space check that paths are quoted properly in the generated shell
    // text.
    const fs::path install = dir / "it's installed";
    const fs::path source = dir / "new";
    // The two trees overlap on purpose: `old.txt` is in both, `keep.txt` only in the installation,
    // and the hidden file and the subfolder only in the new version.
    write_text(install / "old.txt", "old");
    write_text(install / "keep.txt", "kept");
    write_text(install / "lumorel", "#!/bin/sh\n");
    fs::permissions(install / "lumorel", fs::perms::owner_all, fs::perm_options::add);
    write_text(source / "old.txt", "new");
    write_text(source / ".hidden", "h");
    write_text(source / "sub" / "deep.txt", "d");
    // The new program records its arguments beside itself, so `started.txt` proves both that the
    // new version was started and how.
    write_text(source / "lumorel", "#!/bin/sh\necho started \"$@\" > \"$(dirname \"$0\")/started.txt\"\n");
    fs::permissions(source / "lumorel", fs::perms::owner_all, fs::perm_options::add);

    // Thirty seconds outlasts the steps that need these processes alive, so neither ends by itself
    // while it matters.
    auto spawn_sleep = [] {
        SubprocessOptions o;
        o.argv = {"sleep", "30"};
        o.env = environment_with({});
        return Subprocess::spawn(o);
    };
    auto program = spawn_sleep();    // the running program the script waits for
    auto bystander = spawn_sleep();  // any other process
    write_text(dir / "extracted" / "a.txt", "a");
    InstallScript script{source, install,           "lumorel",        program->pid(),
                         "",     dir / "extracted", dir / "note.txt", "9.0.0.0"};
    const std::string text = install_script_text(script);
    EXPECT_EQ(text.find("#!/bin/sh\n"), 0u);
    EXPECT_NE(text.find("while kill -0 " + std::to_string(program->pid()) + " "), std::string::npos) << text;
    const fs::path file = dir / "install.sh";
    // Returns while the script is still waiting in the background, so from here on the test has to
    // watch the disk for its progress.
    launch_install_script(script, file);

    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(read_text(install / "old.txt"), "old") << "nothing is copied while the program runs";
    program->terminate_tree(std::chrono::milliseconds(500));
    // Reaps the child. An ended process that nobody has waited for still answers `kill -0`, and
    // the script would go on waiting for it.
    program->wait();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(install / "started.txt") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(install / "started.txt"));
    EXPECT_EQ(read_text(install / "started.txt"), "started\n") << "a normal start, without arguments";
    EXPECT_EQ(read_text(install / "old.txt"), "new");
    // The copy lays the new files over the folder and does not replace it, so files the release
    // does not carry stay.
    EXPECT_EQ(read_text(install / "keep.txt"), "kept");
    EXPECT_EQ(read_text(install / ".hidden"), "h");
    EXPECT_EQ(read_text(install / "sub" / "deep.txt"), "d");
    EXPECT_TRUE(bystander->running()) << "the script ends no process";
    // A separate wait, because the script may still be cleaning up after the program it started
    // has written its file.
    deadline = std::chrono::steady_clock::now() + 5s;
    while (fs::exists(file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(file)) << "the script removes itself";
    EXPECT_FALSE(fs::exists(dir / "extracted")) << "and what the update left";
    EXPECT_FALSE(fs::exists(dir / "note.txt")) << "the copy was whole";
    EXPECT_FALSE(take_failed_install_note(dir / "note.txt"));

    // A copy that fails: the program is not started, and the next start is told.
    fs::remove(install / "started.txt");
    write_text(dir / "extracted" / "a.txt", "a");
    // A process already ended and reaped, so the script's wait is over at once and only the copy
    // is tested.
    auto ended = spawn_sleep();
    ended->terminate_tree(500ms);
    ended->wait();
    // The source folder does not exist, so the copy fails before it touches the installation.
    InstallScript failing{dir / "missing",   install,          "lumorel", ended->pid(), "",
                          dir / "extracted", dir / "note.txt", "9.0.0.0"};
    launch_install_script(failing, dir / "failing.sh");
    deadline = std::chrono::steady_clock::now() + 10s;
    // The script deleting itself serves as the sign that it has finished, since there is no
    // process handle to wait on.
    while (fs::exists(dir / "failing.sh") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(fs::exists(dir / "failing.sh"));
    EXPECT_FALSE(fs::exists(install / "started.txt")) << "no start after a failed copy";
    EXPECT_FALSE(fs::exists(dir / "extracted"));
    const auto failed_note = take_failed_install_note(dir / "note.txt");
    ASSERT_TRUE(failed_note.has_value());
    EXPECT_EQ(failed_note->version, "9.0.0.0");
    // `kept` names a folder of files that could not be put back; it stays empty when the
    // installation is as it was.
    EXPECT_TRUE(failed_note->kept.empty()) << "nothing was changed";
    EXPECT_FALSE(fs::exists(dir / "note.txt")) << "told once";

    // The copy through an elevating program when the folder asks for one: all of it, in one run.
    script.elevate = "pkexec";
    // Only the text is checked, nothing is run. The script calls itself with `--copy` through the
    // elevating program, so the whole copy happens under a single request for rights.
    EXPECT_NE(install_script_text(script).find("$('pkexec' /bin/sh \"$self\" --copy "), std::string::npos);
}

// Every entry below `dir`: a folder as "/", a file as its text.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    // Holding contents as well as names lets one comparison find changed, missing and left over
    // entries alike.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        out[it->path().lexically_relative(dir).generic_string()] = it->is_directory() ? "/" : read_text(it->path());
    return out;
}

TEST(UpdateInstall, ACopyThatFailsPartWayLeavesThePreviousVersionWholeOrSaysWhereTheRestIs) {
    struct Case {
        const char* name;
        // Lays out `zz` so that this one path cannot be copied. The name sorts after the others,
        // so a copy in name order has already replaced files by the time it gets there.
        std::function<void(const fs::path& install, const fs::path& source)> conflict;
        bool cannot_put_back = false;  // moving a file back out of the aside folder fails
        // Root ignores permission bits, so the conflict would not arise.
        bool needs_non_root = false;
    };
    const Case cases[] = {
        {"a file where the install has a folder",
         [](const fs::path& install, const fs::path& source) {
             write_text(install / "zz" / "x.txt", "x");
             write_text(source / "zz", "new");
         }},
        {"a folder where the install has a file",
         [](const fs::path& install, const fs::path& source) {
             write_text(install / "zz", "old");
             write_text(source / "zz" / "y.txt", "new");
         }},
        {"a file in a folder this user cannot write",
         [](const fs::path& install, const fs::path& source) {
             write_text(install / "zz" / "f.txt", "old");
             fs::permissions(install / "zz" / "f.txt", fs::perms::owner_read);
             // Read and execute remain so that tree_of can still walk the folder before and after;
             // only writing is taken away.
             fs::permissions(install / "zz", fs::perms::owner_read | fs::perms::owner_exec);
             write_text(source / "zz" / "f.txt", "new");
         },
         false, true},
        {"the files put aside cannot be moved back",
         [](const fs::path& install, const fs::path& source) {
             write_text(install / "zz" / "x.txt", "x");
             write_text(source / "zz", "new");
         },
         true},
    };
    ScratchDir dir("lumorel-upd");
    // An mv that refuses to move anything out of the folder the previous files are put aside in.
    write_text(dir / "bin" / "mv",
               "#!/bin/sh\ncase \"$3\" in *.lumorel-previous.*) exit 1 ;; esac\nexec /bin/mv \"$@\"\n");
    // The shell passes over files without the execute bit when it searches PATH, and the real `mv`
    // would be used instead.
    fs::permissions(dir / "bin" / "mv", fs::perms::owner_all);
    SubprocessOptions ended_options;
    ended_options.argv = {"true"};
    ended_options.env = environment_with({});
    auto ended = Subprocess::spawn(ended_options);
    // Once reaped, this process id is gone, so each script below gets past its wait straight away.
    ended->wait();

    struct Run {
        const Case* c;
        fs::path install;
        std::map<std::string, std::string> before;
        std::shared_ptr<Subprocess> script;
    };
    // The scripts are all started first and waited for afterwards, so they run side by side.
    std::vector<Run> runs;
    for (const auto& c : cases) {
        if (c.needs_non_root && ::geteuid() == 0) continue;
        // Numbered by runs and not by cases, so a skipped case leaves no gap and each run has a
        // folder of its own.
        const fs::path base = dir / std::to_string(runs.size());
        const fs::path install = base / "install", source = base / "new";
        write_text(install / "lumorel", "#!/bin/sh\ntouch \"$(dirname \"$0\")/started.txt\"\n");
        fs::permissions(install / "lumorel", fs::perms::owner_all);
        write_text(install / "old.txt", "old");
        write_text(install / "keep.txt", "kept");
        write_text(install / "sub" / "deep.txt", "old deep");
        // Both versions leave `started.txt` when run, so a start of either one is noticed. The
        // extra line makes the two files differ, so a program that was not put back shows up in
        // the comparison.
        write_text(source / "lumorel", "#!/bin/sh\ntouch \"$(dirname \"$0\")/started.txt\"\n# new\n");
        fs::permissions(source / "lumorel", fs::perms::owner_all);
        write_text(source / "old.txt", "new");
        write_text(source / ".hidden", "h");
        write_text(source / "sub" / "deep.txt", "new deep");
        // A new file in an existing folder and a new nested folder: undoing the copy has to delete
        // these, not just restore what was replaced.
        write_text(source / "sub" / "added.txt", "added");
        write_text(source / "fresh" / "inner" / "f.txt", "f");
        c.conflict(install, source);
        write_text(base / "extracted" / "a.txt", "a");
        InstallScript script{source, install, "lumorel", ended->pid(), "", base / "extracted", base / "note.txt", "9.0.0.0"};
        write_text(base / "install.sh", install_script_text(script));
        // Spawned directly and not through launch_install_script, because the test needs the exit
        // code and its own PATH.
        SubprocessOptions options;
        options.argv = {"/bin/sh", (base / "install.sh").string()};
        options.env = environment_with(
            {{"PATH", (c.cannot_put_back ? (dir / "bin").string() + ":" : std::string()) + "/usr/bin:/bin"}});
        // Braced initializers are evaluated from left to right, so the tree is recorded before the
        // script starts changing it.
        runs.push_back({&c, install, tree_of(install), Subprocess::spawn(options)});
    }
    for (auto& run : runs) {
        SCOPED_TRACE(run.c->name);
        // The exit code is 0 even though the copy failed; the failure is told only through the
        // note.
        EXPECT_EQ(run.script->wait(), 0);
        const fs::path base = run.install.parent_path();
        EXPECT_FALSE(fs::exists(base / "install.sh")) << "the script removes itself";
        EXPECT_FALSE(fs::exists(base / "extracted"));
        EXPECT_FALSE(fs::exists(run.install / "started.txt")) << "no start after a failed copy";
        const auto failed = take_failed_install_note(base / "note.txt");
        ASSERT_TRUE(failed.has_value()) << "the next start is told";
        EXPECT_EQ(failed->version, "9.0.0.0");
        if (!run.c->cannot_put_back) {
            // The folder for files put aside lies inside the installation, so equal trees also
            // mean that it was removed again.
            EXPECT_EQ(tree_of(run.install), run.before) << "the previous version, whole";
            EXPECT_TRUE(failed->kept.empty());
            continue;
        }
        // Told truly: the files added are gone, and those not put back wait in the folder named.
        ASSERT_FALSE(failed->kept.empty());
        EXPECT_EQ(failed->kept.parent_path(), run.install);
        // Files put aside keep their relative path below `old`, so a user can find each one and
        // move it back by hand.
        EXPECT_EQ(read_text(failed->kept / "old" / "old.txt"), "old");
        EXPECT_EQ(read_text(failed->kept / "old" / "sub" / "deep.txt"), "old deep");
        EXPECT_FALSE(fs::exists(run.install / "sub" / "added.txt"));
        EXPECT_FALSE(fs::exists(run.install / "fresh"));
        EXPECT_EQ(read_text(run.install / "keep.txt"), "kept");
    }
    // Gives write access back, since a folder without it cannot be emptied when the scratch folder
    // is cleared.
    for (const auto& run : runs)
        if (fs::exists(run.install / "zz")) fs::permissions(run.install / "zz", fs::perms::owner_all);
}

TEST(UpdateInstall, AFolderThatCannotBeWrittenNeedsAdministrator) {
    ScratchDir dir("lumorel-upd");
    EXPECT_FALSE(folder_needs_admin(dir.path()));
    // The probe for write access must leave no file behind in the folder it tested.
    EXPECT_FALSE(fs::exists(dir / ".lumorel_write_test"));
    // A folder that does not exist cannot be written either, and counts as needing an
    // administrator.
    EXPECT_TRUE(folder_needs_admin(dir / "missing"));
    if (::geteuid() != 0) {
        fs::create_directories(dir / "locked");
        fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_TRUE(folder_needs_admin(dir / "locked"));
        fs::permissions(dir / "locked", fs::perms::owner_all);
    }
}

}  // namespace
}  // namespace lumorel
