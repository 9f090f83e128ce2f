/*
 * Starts real `sh` children through Subprocess::spawn and judges them by what they report back:
 * the exit code from wait(), text on the stderr pipe, and process ids written to files in a
 * scratch folder. Several tests run their case with end_with_program off and on, expecting the
 * same result. The later ones cover lifetimes: a killed parent, a whole process group, and a
 * descendant that outlives its shell. Processes that are not direct children of the test cannot be
 * reaped with waitpid(), so their end is polled for with a time limit. The last test checks the
 * environment helpers and starts nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <thread>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/subprocess.hpp"
#include "server_fixtures.hpp"

using namespace lumorel;
using lumorel::test::process_alive;
using lumorel::test::ScratchDir;
using lumorel::test::wait_for_pid_file;
using namespace std::chrono_literals;

namespace {

// Scripts must write what a test wants to see to descriptor 2, since stderr is the stream piped
// here for wait(&err). Callers change the returned options before spawning.
SubprocessOptions shell(const std::string& script, const std::filesystem::path& cwd = {}) {
    SubprocessOptions o;
    o.argv = {"sh", "-c", script};
    o.cwd = cwd;
    o.env = environment_with({});
    o.stderr_mode = SubprocessOptions::Output::Pipe;
    return o;
}

}  // namespace

// Each of these holds for a child that ends with the program as for any other.
TEST(Subprocess, ExitCodeStderrWorkingFolderAndEnvironment) {
    for (bool bound : {false, true}) {
        ScratchDir dir("lumorel-subprocess");
        // `echo out` goes to stdout, so its absence from `err` shows that the two streams are kept
        // apart.
        auto o = shell("echo out; echo \"err $MY_VALUE\" >&2; pwd >&2; exit 7", dir.path());
        o.env = environment_with({{"MY_VALUE", "seen"}});
        o.end_with_program = bound;
        auto proc = Subprocess::spawn(o);
        std::string err;
        EXPECT_EQ(proc->wait(&err), 7) << bound;
        EXPECT_EQ(err, "err seen\n" + std::filesystem::canonical(dir.path()).string() + "\n") << bound;
        EXPECT_FALSE(proc->running());
    }
}

TEST(Subprocess, ChildGetsItsOwnGroupAndNoInheritedDescriptors) {
    for (bool bound : {false, true}) {
        // With empty input `read` fails, the `&&` list is skipped, and its status 1 becomes the
        // exit code. Any input would give 0 instead.
        auto o = shell("ps -o pgid= -p $$ >&2; ls /proc/self/fd >&2; read line && echo stdin-had-data >&2");
        o.end_with_program = bound;
        auto proc = Subprocess::spawn(o);
        std::string err;
        ASSERT_EQ(proc->wait(&err), 1) << "standard input is empty: " << err;
        // Extraction by `>>` skips the padding ps may put before the number. The first token is
        // the group id and the rest are descriptor names.
        std::istringstream lines(err);
        int pgid = 0;
        lines >> pgid;
        EXPECT_EQ(pgid, proc->pid()) << bound;
        std::string fd;
        std::vector<std::string> fds;
        while (lines >> fd) fds.push_back(fd);
        // 0, 1, 2 and the descriptor ls itself opens for /proc/self/fd.
        EXPECT_LE(fds.size(), 4u) << bound << err;
    }
}

TEST(Subprocess, AChildMayGetAUmaskOfItsOwn) {
    // A fixed mask makes the expected "0022" independent of the environment running the tests. The
    // old one is put back at the end, and that same call returns the mask then in force, which
    // shows whether a spawn changed it.
    const mode_t own = ::umask(022);
    for (bool bound : {false, true}) {
        for (std::optional<mode_t> mask : {std::optional<mode_t>(), std::optional<mode_t>(077)}) {
            auto o = shell("umask >&2");
            o.end_with_program = bound;
            o.umask = mask;
            std::string err;
            EXPECT_EQ(Subprocess::spawn(o)->wait(&err), 0);
            EXPECT_EQ(err, mask ? "0077\n" : "0022\n") << bound;
        }
    }
    EXPECT_EQ(::umask(own), 022) << "the program's own stays as it was";
}

TEST(Subprocess, MissingProgramIsReportedAsNotFound) {
    for (bool bound : {false, true}) {
        SubprocessOptions o;
        o.argv = {"lumorel-no-such-program"};
        o.env = environment_with({});
        o.end_with_program = bound;
        try {
            Subprocess::spawn(o);
            ADD_FAILURE() << "spawn should fail";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), ENOENT);
        }
    }
    // Found, but it cannot be run: told as well.
    ScratchDir dir("lumorel-subprocess");
    std::filesystem::create_directories(dir / "folder");
    // Here `sh` itself exists and the working folder is what fails: `folder` was created,
    // `missing` was not.
    SubprocessOptions o = shell("exit 0", dir / "folder" / "missing");
    o.end_with_program = true;
    EXPECT_THROW(Subprocess::spawn(o), std::system_error) << "a working folder that does not exist";
}

TEST(Subprocess, AChildThatEndsWithTheProgramOutlivesTheThreadThatStartedItAndEndsWithAKilledProgram) {
    ScratchDir dir("lumorel-subprocess");
    // The program: a forked copy of this test that starts the child from a worker thread, lets
    // that thread end, and is then killed.
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        std::shared_ptr<Subprocess> child;
        std::thread starter([&] {
            // `exec` replaces the shell without changing its process id, so the number written by
            // `$$` is that of the sleep.
            auto o = shell("echo $$ > " + (dir / "child.pid").string() + "; exec sleep 60");
            o.end_with_program = true;
            child = Subprocess::spawn(o);
            wait_for_pid_file(dir / "child.pid", 5000);
        });
        // On Linux a parent-death signal follows the thread that created the child, not the whole
        // process. Ending that thread while the program lives on would expose a child tied to it.
        starter.join();
        // The forked copy must stay in this block, or it would return and run the remaining tests
        // a second time.
        for (;;) ::pause();
    }
    // Kills and reaps the forked program even when an ASSERT returns early. Setting pid to -1
    // makes the destructor's second call do nothing.
    struct Killer {
        pid_t pid;
        void kill() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
        ~Killer() { kill(); }
    } killer{program};
    int child = wait_for_pid_file(dir / "child.pid", 5000);
    ASSERT_GT(child, 0);
    // The pid file can be seen before the starter thread has ended, so the check allows time for
    // that end to take effect.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(process_alive(child)) << "the end of the thread that started it does not end it";
    killer.kill();
    // Up to 250 waits of 20 ms, about 5 seconds.
    for (int i = 0; i < 250 && process_alive(child); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(process_alive(child)) << "the child ends with the killed program";
    if (process_alive(child)) ::kill(child, SIGKILL);
}

TEST(Subprocess, TerminateTreeEndsTheProcessAndWhatItStarted) {
    ScratchDir dir("lumorel-subprocess");
    // The grandchild ignores the polite request, so only the kill of the group ends it.
    auto proc = Subprocess::spawn(
        shell("sh -c 'trap \"\" TERM; echo $$ > grandchild.pid; while :; do sleep 0.1; done' & "
              "echo $! > started; wait",
              dir.path()));
    int grandchild = wait_for_pid_file(dir / "grandchild.pid", 5000);
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(process_alive(grandchild));

    // A second thread sits in wait() while terminate_tree() runs, so the test covers both being
    // used at once; the join returns only if wait() does.
    std::thread waiter([&] { proc->wait(); });
    proc->terminate_tree(300ms);
    waiter.join();
    EXPECT_FALSE(proc->running());
    for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(process_alive(grandchild));
}

TEST(Subprocess, StderrCaptureEndsWhenTheProcessEndsEvenIfADescendantKeepsThePipe) {
    // The background sleep inherits the write end of the stderr pipe, so end of file comes only
    // after 5 seconds. Returning within 3 shows that wait() does not hold out for it.
    auto proc = Subprocess::spawn(shell("(sleep 5 &) ; echo done >&2; exit 3"));
    auto start = std::chrono::steady_clock::now();
    std::string err;
    EXPECT_EQ(proc->wait(&err), 3);
    EXPECT_EQ(err, "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    proc->terminate_tree(100ms);
}

TEST(Subprocess, EnvironmentHelpers) {
    // "A" is a prefix of "AB" and "B" its last letter, so a lookup that did not match whole names
    // would fail here.
    std::vector<std::string> env = {"A=1", "PATH=/nowhere", "AB=2"};
    EXPECT_EQ(environment_value(env, "A"), "1");
    EXPECT_EQ(environment_value(env, "AB"), "2");
    EXPECT_FALSE(environment_value(env, "B"));
    EXPECT_TRUE(find_program("sh", env).empty()) << "PATH of the given environment";
    EXPECT_FALSE(find_program("sh").empty());
    // A name with a slash comes back unchanged, without a search of PATH.
    EXPECT_EQ(find_program("./x/y"), "./x/y");

    setenv("LUMOREL_SUBPROCESS_TEST", "old", 1);
    auto with = environment_with({{"LUMOREL_SUBPROCESS_TEST", "new"}});
    EXPECT_EQ(environment_value(with, "LUMOREL_SUBPROCESS_TEST"), "new");
    // The override must replace the inherited entry: with two entries of one name, which one a
    // child sees would depend on how it searches.
    EXPECT_EQ(std::count_if(with.begin(), with.end(),
                            [](const std::string& e) { return e.rfind("LUMOREL_SUBPROCESS_TEST=", 0) == 0; }),
              1);
    EXPECT_STREQ(std::getenv("LUMOREL_SUBPROCESS_TEST"), "old");
    unsetenv("LUMOREL_SUBPROCESS_TEST");
}
