/*
 * Runs ModuleInstaller against small npm projects in scratch folders, so node and npm must be
 * available on the machine. Each project's package.json carries scripts that leave evidence
 * behind: a file, text on standard error or a process id. The installer is driven either through
 * start(), with a SetupRecorder collecting the ending, or through run(), which returns the outcome
 * directly. Success and failure are outcomes, while a cancelled installation reports no ending at
 * all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <type_traits>

#include "server/module_installer.hpp"
#include "server_fixtures.hpp"

using namespace lumorel;
using lumorel::test::process_alive;
using lumorel::test::read_text;
using lumorel::test::ScratchDir;
using lumorel::test::write_text;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ModuleInstaller, InstallsThePackagesAndRunsDbGenerateWhenDefined) {
    // The ending always has a listener: without one, the dialog would wait for good.
    static_assert(!std::is_constructible_v<ModuleInstaller, ServerLayout>);
    for (bool with_script : {false, true}) {
        SCOPED_TRACE(with_script ? "with db:generate" : "without db:generate");
        ScratchDir install("lumorel-modules");
        fs::path api = install / "api";
        // The dependency is a local folder, so the installation does not depend on downloading a
        // package.
        write_text(api / "local" / "m" / "package.json", R"({"name":"m","version":"1.0.0"})");
        // The script writes the provider variable into gen.txt, so the file's presence shows that
        // the script ran and its content shows which environment it was given.
        std::string scripts = with_script
                                  ? R"(,"scripts":{"db:generate":"node -e \"require('fs').writeFileSync('gen.txt', process.env.DATABASE_PROVIDER)\""})"
                                  : "";
        write_text(api / "package.json",
                   R"({"name":"s","version":"1.0.0","dependencies":{"m":"file:local/m"})" + scripts + "}");
        EXPECT_EQ(ModuleInstaller::defines_db_generate(api / "package.json"), with_script);
        // Declared before the installer so that it is destroyed after it and can still receive an
        // ending until then.
        test::SetupRecorder ending;
        ModuleInstaller installer(ServerLayout(install.path()), ending);
        installer.start();
        auto outcome = ending.wait_ending(60s);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, WorkerOutcome::Kind::Success);
        EXPECT_EQ(ending.endings(), 1u);
        EXPECT_TRUE(fs::exists(api / "node_modules" / "m" / "package.json"));
        EXPECT_EQ(fs::exists(api / "gen.txt"), with_script);
        if (with_script) {
            EXPECT_EQ(read_text(api / "gen.txt"), "postgresql");
        }
    }
    // A missing file counts as having no script instead of raising an error.
    EXPECT_FALSE(ModuleInstaller::defines_db_generate("/no/such/package.json"));
}

// A preinstall script that exits with 1 makes npm fail. The details are its standard error with
// the outer blanks trimmed, "  disk full  " becoming "disk full", and stay empty when it wrote
// nothing.
TEST(ModuleInstaller, FailuresGiveTheStandardErrorOrNothing) {
    struct Case {
        std::string scripts;
        std::string details;
    };
    const std::vector<Case> cases = {
        {R"({"preinstall":"node -e \"console.error('  disk full  '); process.exit(1)\""})", "disk full"},
        {R"({"preinstall":"node -e \"process.exit(1)\""})", ""},
    };
    for (const auto& c : cases) {
        ScratchDir install("lumorel-modules");
        // --silent keeps npm's own report out of standard error.
        write_text(install / "api" / ".npmrc", "loglevel=silent\n");
        write_text(install / "api" / "package.json", R"({"name":"s","version":"1.0.0","scripts":)" + c.scripts + "}");
        test::SetupRecorder ending;
        ModuleInstaller installer(ServerLayout(install.path()), ending);
        WorkerOutcome outcome = installer.run();
        EXPECT_EQ(outcome.kind, WorkerOutcome::Kind::Failure);
        EXPECT_EQ(outcome.details, c.details);
    }
}

TEST(ModuleInstaller, CancelRemovesThePackagesOnlyAfterNpmHasEnded) {
    ScratchDir install("lumorel-modules");
    fs::path api = install / "api";
    // The lifecycle script keeps writing into node_modules until it is ended.
    write_text(api / "writer.js",
               "const fs=require('fs');fs.mkdirSync('node_modules/partial',{recursive:true});"
               "fs.writeFileSync('writer.pid',process.pid+'\\n');let i=0;"
               "setInterval(()=>fs.writeFileSync('node_modules/partial/f'+(i++),'x'),5);");
    // The interval in writer.js never ends by itself, so npm stays in preinstall until it is
    // cancelled.
    write_text(api / "package.json", R"({"name":"s","version":"1.0.0","scripts":{"preinstall":"node writer.js"}})");
    test::SetupRecorder ending;
    ModuleInstaller installer(ServerLayout(install.path()), ending);
    installer.start();
    // The script writes its id after creating node_modules/partial, so from here on there is
    // something to remove.
    int writer = test::wait_for_pid_file(api / "writer.pid");
    ASSERT_GT(writer, 0);
    std::this_thread::sleep_for(100ms);
    installer.cancel_and_clean();
    // Checked with no wait in between: the script's process must already be gone when
    // cancel_and_clean() returns.
    EXPECT_FALSE(process_alive(writer));
    EXPECT_TRUE(installer.cancelled());
    // Gives a surviving process about twenty of its 5 ms ticks to show itself before the folder is
    // checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(api / "node_modules")) << "nothing wrote into it after the removal";
    EXPECT_EQ(ending.endings(), 0u);
}
