/*
 * Drives the code that installs, repairs, starts and stops a Node server kept in the api folder of
 * an install folder. Most tests lay out a scratch install folder, point a ServerSupervisor at it
 * and compare its answers with what is then on disk, in the environment, on a loopback port or in
 * the process table. Tests that start a server set the connection first, start, wait for the port
 * or for a pid file, and stop at the end. Several tests run real processes, so node and npm have
 * to be on the search path.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <type_traits>

#include <curl/curl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/subprocess.hpp"
#include "server/close_session.hpp"
#include "server/port_probe.hpp"
#include "server/server_layout.hpp"
#include "server/supervisor.hpp"
#include "server_fixtures.hpp"
#include "test_peer.hpp"

using namespace lumorel;
using lumorel::test::process_alive;
using lumorel::test::read_text;
using lumorel::test::ScratchDir;
using lumorel::test::write_text;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Kept at namespace scope because a supervisor reads its token source as late as the stop, so the
// source has to outlive the supervisors local to the tests.
const test::FixedToken no_token;

// An install folder with a built stand-in server (no npm needed: its one package is stubbed).
struct Install {
    ScratchDir dir{"lumorel-supervisor"};
    fs::path api() const { return dir / "api"; }
    void built_server() {
        // The start script is a separate file because the supervisor decides from its presence
        // whether it can start; it does no more than load the built server.
        write_text(api() / "start.js", "require('./dist/server.js');\n");
        write_text(api() / "dist" / "server.js",
                   read_text(test::server_package_dir() / "src" / "server.js"));
        // Stands in for the package's time parser with a fixed answer: 2 * 60 * 60 * 1000 =
        // 7200000 milliseconds, which the server's status later reports as twoHours.
        write_text(api() / "node_modules" / "ms" / "index.js", "module.exports = () => 7200000;\n");
        fs::create_directories(dir / "logs");
    }
};

// Keeps a variable of the program's environment for the length of a test.
struct EnvGuard {
    std::string name;
    // Empty when the variable was not set at all, which differs from set to an empty text: the
    // destructor unsets it in the first case and writes the empty text back in the second.
    std::optional<std::string> old;
    // Has to be built before the test changes the variable. The value is copied here, since the
    // pointer from getenv may no longer hold after a later setenv.
    explicit EnvGuard(std::string n) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
    }
    ~EnvGuard() {
        if (old)
            setenv(name.c_str(), old->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

}  // namespace

TEST(ServerLayout, NodeRuntimeAndNpmBesideTheExecutableComeFirst) {
    struct Case {
        std::vector<std::string> files;
        std::string runtime;  // relative to the install folder, or "PATH"
        std::string npm;      // likewise: "PATH" for the npm on the search path
    };
    // The npm script is looked for in the place that goes with each runtime layout: node/node has
    // it under node/node_modules, node/bin/node under node/lib/node_modules. A runtime without its
    // own npm is paired with the npm on the search path.
    const std::vector<Case> cases = {
        {{}, "PATH", "PATH"},
        {{"node/node"}, "node/node", "PATH"},
        {{"node/bin/node"}, "node/bin/node", "PATH"},
        {{"node/node", "node/node_modules/npm/bin/npm-cli.js"}, "node/node", "node/node_modules/npm/bin/npm-cli.js"},
        {{"node/bin/node", "node/lib/node_modules/npm/bin/npm-cli.js"},
         "node/bin/node",
         "node/lib/node_modules/npm/bin/npm-cli.js"},
    };
    for (const auto& c : cases) {
        ScratchDir dir("lumorel-layout");
        // Empty files are enough, because the lookup goes by what exists and runs nothing.
        for (const auto& f : c.files) write_text(dir / f, "");
        ServerLayout layout(dir.path());
        NodeTools tools = NodeTools::locate(layout);
        SCOPED_TRACE(c.runtime + " / " + c.npm);
        EXPECT_TRUE(tools.runtime_found);
        if (c.runtime == "PATH")
            EXPECT_EQ(tools.runtime, find_program("node"));
        else
            EXPECT_EQ(tools.runtime, dir / c.runtime);
        if (c.npm == "PATH") {
            EXPECT_EQ(tools.npm, std::vector<std::string>{find_program("npm").string()});
        } else {
            // A bundled npm is a script and not a program, so its command has two parts, the
            // runtime and then the script. The npm from the search path is a command of one part.
            EXPECT_EQ(tools.npm, (std::vector<std::string>{tools.runtime.string(), (dir / c.npm).string()}));
        }
    }
}

TEST(ServerLayout, NoRuntimeAnywhere) {
    ScratchDir dir("lumorel-layout");
    EnvGuard path("PATH");
    // The folder is not created, so a search through PATH finds nothing. The guard above puts the
    // real PATH back for the tests that follow.
    setenv("PATH", (dir / "empty").c_str(), 1);
    NodeTools tools = NodeTools::locate(ServerLayout(dir.path()));
    EXPECT_FALSE(tools.runtime_found);
    // With nothing found the bare names remain as the commands, so runtime_found is what tells a
    // caller that the runtime is missing.
    EXPECT_EQ(tools.runtime, "node");
    EXPECT_EQ(tools.npm, std::vector<std::string>{"npm"});
    ServerSupervisor supervisor(no_token, dir.path());
    // This folder has no built server either, yet the answer is not NotBuilt: the runtime is
    // judged before the build.
    EXPECT_EQ(supervisor.install_state(), InstallState::MissingRuntime);
}

TEST(ServerLayout, NpmEnvironmentPutsTheRuntimeFolderFirst) {
    ScratchDir dir("lumorel-layout");
    write_text(dir / "node" / "node", "");
    ServerLayout layout(dir.path());
    auto env = npm_environment(NodeTools::locate(layout), layout, {{"DATABASE_PROVIDER", "postgresql"}});
    std::string path = environment_value(env, "PATH").value_or("");
    // rfind with position 0 can match only at the start, so this is a prefix test. The colon makes
    // the whole first entry count, not just a folder whose name begins with node.
    EXPECT_EQ(path.rfind((dir / "node").string() + ":", 0), 0u) << path;
    EXPECT_EQ(environment_value(env, "PUPPETEER_CACHE_DIR"), (dir / "api" / ".cache" / "puppeteer").string());
    EXPECT_EQ(environment_value(env, "DATABASE_PROVIDER"), "postgresql");
}

TEST(ServerSupervisor, InstallStateFollowsTheFilesOfTheServerFolder) {
    struct Case {
        std::vector<std::string> dirs;
        bool built;
        InstallState expected;
    };
    // The checks have an order. Without dist/server.js the answer is NotBuilt even when packages
    // are there; then the @wppconnect-team folder separates PackagesMissing from the rest; then
    // both @ffmpeg-installer/ffmpeg and @babel/runtime are needed for Complete, one of them alone
    // still giving RepairPackages.
    const std::vector<Case> cases = {
        {{}, false, InstallState::NotBuilt},
        {{"node_modules/@wppconnect-team"}, false, InstallState::NotBuilt},
        {{}, true, InstallState::PackagesMissing},
        {{"node_modules/@wppconnect-team"}, true, InstallState::RepairPackages},
        {{"node_modules/@wppconnect-team", "node_modules/@babel/runtime"}, true, InstallState::RepairPackages},
        {{"node_modules/@wppconnect-team", "node_modules/@ffmpeg-installer/ffmpeg"}, true,
         InstallState::RepairPackages},
        {{"node_modules/@wppconnect-team", "node_modules/@ffmpeg-installer/ffmpeg", "node_modules/@babel/runtime"},
         true, InstallState::Complete},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        ScratchDir dir("lumorel-install");
        for (const auto& d : cases[i].dirs) fs::create_directories(dir / "api" / d);
        if (cases[i].built) write_text(dir / "api" / "dist" / "server.js", "");
        ServerSupervisor supervisor(no_token, dir.path());
        EXPECT_EQ(supervisor.install_state(), cases[i].expected);
    }
}

TEST(ServerSupervisor, PackagesOfAnotherServerAreDeleted) {
    ScratchDir dir("lumorel-install");
    write_text(dir / "api" / "node_modules" / "old" / "index.js", "");
    write_text(dir / "api" / "dist" / "server.js", "");
    ServerSupervisor supervisor(no_token, dir.path());
    // What marks node_modules as belonging to this server is the @wppconnect-team folder inside
    // it. Here it holds only old, so the whole folder goes and the state falls back to
    // PackagesMissing.
    supervisor.remove_foreign_node_modules();
    EXPECT_FALSE(fs::exists(dir / "api" / "node_modules"));
    EXPECT_EQ(supervisor.install_state(), InstallState::PackagesMissing);

    // With the marker folder present nothing is deleted, although the required packages are still
    // absent: completing such a folder is the work of the repair.
    write_text(dir / "api" / "node_modules" / "@wppconnect-team" / "x" / "index.js", "");
    supervisor.remove_foreign_node_modules();
    EXPECT_TRUE(fs::exists(dir / "api" / "node_modules" / "@wppconnect-team" / "x" / "index.js"));
}

TEST(ServerSupervisor, RepairInstallsMissingRequiredPackages) {
    ScratchDir dir("lumorel-install");
    fs::path api = dir / "api";
    write_text(api / "dist" / "server.js", "");
    // The dependencies are local folders named with file: paths, so a real npm can install them
    // without fetching them from a registry.
    write_text(api / "local" / "ffmpeg" / "package.json", R"({"name":"@ffmpeg-installer/ffmpeg","version":"1.0.0"})");
    write_text(api / "local" / "babel" / "package.json", R"({"name":"@babel/runtime","version":"7.0.0"})");
    // A dependency in the @wppconnect-team scope makes npm's own result contain that folder, so
    // the state can reach Complete whatever npm does with the empty one made by hand below.
    write_text(api / "local" / "marker" / "package.json", R"({"name":"@wppconnect-team/marker","version":"1.0.0"})");
    write_text(api / "package.json", R"({"name":"s","version":"1.0.0","dependencies":{
        "@ffmpeg-installer/ffmpeg":"file:local/ffmpeg","@babel/runtime":"file:local/babel",
        "@wppconnect-team/marker":"file:local/marker"}})");
    // Without this folder the state would be PackagesMissing, and the repair would not be the step
    // under test.
    fs::create_directories(api / "node_modules" / "@wppconnect-team");
    ServerSupervisor supervisor(no_token, dir.path());
    ASSERT_EQ(supervisor.install_state(), InstallState::RepairPackages);
    supervisor.repair_packages();
    EXPECT_EQ(supervisor.install_state(), InstallState::Complete);
}

// An npm beside the program that logs its arguments, installs by name what it is asked for,
// and whose full install brings only what api/fake_npm.json lists.
void install_fake_npm(const fs::path& dir, const std::string& config) {
    write_text(dir / "api" / "fake_npm.json", config);
    // The script uses relative paths, so it works only when npm is run with api as the working
    // directory. Arguments other than install and the -- options count as package names: "install
    // --no-audit @babel/runtime" yields one name. With namedFails a run by name stops before
    // creating anything, while fails lets the folders be made and then reports an error.
    write_text(dir / "node" / "node_modules" / "npm" / "bin" / "npm-cli.js", R"(
const fs = require('fs');
const args = process.argv.slice(2);
fs.appendFileSync('npm_calls.log', args.join(' ') + '\n');
const config = JSON.parse(fs.readFileSync('fake_npm.json', 'utf8'));
const names = args.filter((a) => a !== 'install' && !a.startsWith('--'));
if (names.length && config.namedFails) { process.stderr.write('404 Not Found'); process.exit(1); }
for (const n of names.length ? names : config.install) fs.mkdirSync('node_modules/' + n, { recursive: true });
process.exit(config.fails ? 1 : 0);
)");
}

TEST(ServerSupervisor, RepairConvergesAndNeverRepeatsABlockingNpmRun) {
    // Compared word for word with the logged arguments, so adding, dropping or reordering an
    // option in the supervisor has to be matched here.
    const std::string full = "install --no-audit --no-fund --include=optional --legacy-peer-deps";
    struct Case {
        const char* what;
        const char* config;
        std::vector<std::string> calls;  // of the first start
        InstallState after;
    };
    // The full install comes first, and only what it left out is then asked for by name, in a
    // single further run. In the second case it brings @babel/runtime, so the second run names
    // just the ffmpeg package; in the third it brings nothing, so both are named together and the
    // state stays RepairPackages.
    const Case cases[] = {
        {"the server depends on both", R"({"install": ["@ffmpeg-installer/ffmpeg", "@babel/runtime"]})", {full},
         InstallState::Complete},
        {"a package the server does not depend on", R"({"install": ["@babel/runtime"]})",
         {full, full + " @ffmpeg-installer/ffmpeg"}, InstallState::Complete},
        {"npm fails", R"({"install": [], "fails": true, "namedFails": true})",
         {full, full + " @ffmpeg-installer/ffmpeg @babel/runtime"}, InstallState::RepairPackages},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir("lumorel-install");
        write_text(dir / "api" / "dist" / "server.js", "");
        write_text(dir / "api" / "package.json", R"({"name":"s","version":"2.10.4"})");
        fs::create_directories(dir / "api" / "node_modules" / "@wppconnect-team");
        install_fake_npm(dir.path(), c.config);
        const fs::path calls = dir / "api" / "npm_calls.log";
        // Reads the log afresh at each call, so the same helper shows the runs so far at each
        // point of the test.
        auto lines = [&] {
            std::vector<std::string> out;
            std::istringstream in(read_text(calls));
            for (std::string l; std::getline(in, l);) out.push_back(l);
            return out;
        };
        {
            // The inner scope ends this supervisor before the next one is made, as a restart of
            // the program would. What it knows about the attempt must therefore survive outside
            // the object.
            ServerSupervisor first(no_token, dir.path());
            ASSERT_EQ(first.install_state(), InstallState::RepairPackages);
            first.repair_packages();
            EXPECT_EQ(first.install_state(), c.after);
            EXPECT_EQ(lines(), c.calls);
        }
        // The next start: no npm, whatever the outcome.
        ServerSupervisor next(no_token, dir.path());
        // In the failing case the state still asks for a repair and repair_packages is called
        // again, but it must return without running npm, or each start would wait for the same
        // failure.
        if (next.install_state() == InstallState::RepairPackages) next.repair_packages();
        EXPECT_EQ(lines(), c.calls);
        // A complete install has nothing left to repair, so the changed package.json below matters
        // only to the failing case.
        if (c.after == InstallState::Complete) continue;
        // A new server (its package.json changed) is repaired again.
        write_text(dir / "api" / "package.json", R"({"name":"s","version":"2.10.5"})");
        next.repair_packages();
        // The same supervisor notices the change, so package.json is compared at the call and not
        // at construction. The failing case logged two runs before, and two more make four.
        EXPECT_EQ(lines().size(), c.calls.size() * 2);
    }
}

TEST(ServerSupervisor, VersionCheckNeedsMainJsTheMinimumAndTwoValidVersions) {
    struct Case {
        bool main_js;
        std::string env;      // .env text
        std::string package;  // api/package.json text
        std::optional<std::string> expected;
    };
    // The answer is the minimum as written in .env, given only when the installed version is
    // lower: 2.3.7 is below 2.4.0-rc2, while 2.8.6 against 2.8.6 and 3.0.0 against 2.8.6 give
    // nothing. Spaces around the name and the value are dropped. A missing, empty or unparsable
    // version on either side means no complaint, not an error.
    const std::vector<Case> cases = {
        {true, "WPP_MINIMUM_VERSION=2.4.0-rc2\n", R"({"version":"2.3.7"})", "2.4.0-rc2"},
        {true, "# c\n  WPP_MINIMUM_VERSION = 2.8.6 \n", R"({"version":"2.8.5"})", "2.8.6"},
        {true, "WPP_MINIMUM_VERSION=2.8.6\n", R"({"version":"2.8.6"})", std::nullopt},
        {true, "WPP_MINIMUM_VERSION=2.8.6\n", R"({"version":"3.0.0"})", std::nullopt},
        {false, "WPP_MINIMUM_VERSION=2.8.6\n", R"({"version":"1.0.0"})", std::nullopt},
        {true, "", R"({"version":"1.0.0"})", std::nullopt},
        {true, "WPP_MINIMUM_VERSION=\n", R"({"version":"1.0.0"})", std::nullopt},
        {true, "WPP_MINIMUM_VERSION=2.8.6\n", R"({"name":"x"})", std::nullopt},
        {true, "WPP_MINIMUM_VERSION=2.8.6\n", "not json", std::nullopt},
        {true, "WPP_MINIMUM_VERSION=2.8.6\n", R"({"version":"banana"})", std::nullopt},
        {true, "WPP_MINIMUM_VERSION=latest\n", R"({"version":"1.0.0"})", std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        ScratchDir dir("lumorel-version");
        if (cases[i].main_js) write_text(dir / "api" / "dist" / "main.js", "");
        // An empty text stands for having no .env file at all; the file that exists with an empty
        // value is a case of its own.
        if (!cases[i].env.empty()) write_text(dir / ".env", cases[i].env);
        write_text(dir / "api" / "package.json", cases[i].package);
        ServerSupervisor supervisor(no_token, dir.path());
        EXPECT_EQ(supervisor.outdated_minimum(), cases[i].expected);
    }
}

TEST(ServerSupervisor, MinimumVersionInTheEnvironmentAloneIsIgnored) {
    ScratchDir dir("lumorel-version");
    write_text(dir / "api" / "dist" / "main.js", "");
    write_text(dir / "api" / "package.json", R"({"version":"1.0.0"})");
    EnvGuard guard("WPP_MINIMUM_VERSION");
    // 9.0.0 is above the installed 1.0.0, so reading the process environment would make
    // outdated_minimum return a value. With no .env file, read_env_value has to give back its
    // fallback.
    setenv("WPP_MINIMUM_VERSION", "9.0.0", 1);
    ServerSupervisor supervisor(no_token, dir.path());
    EXPECT_EQ(supervisor.read_env_value("WPP_MINIMUM_VERSION", "none"), "none");
    EXPECT_EQ(supervisor.installed_version(), "1.0.0");
    EXPECT_FALSE(supervisor.outdated_minimum());
}

TEST(ServerSupervisor, BuiltConfigIsPatchedOncePerBuild) {
    struct Case {
        std::string before;
        std::string after;
        bool written;
    };
    // The option goes into the first createOptions only; the one nested under x stays as it is.
    // The word useChrome anywhere, even in a comment, leaves the file untouched. A config without
    // createOptions keeps its text but is still written, which is why the last case expects a new
    // time.
    const std::vector<Case> cases = {
        {"module.exports = { createOptions: { headless: true }, x: { createOptions: {} } };",
         "module.exports = { createOptions: { useChrome: false, headless: true }, x: { createOptions: {} } };", true},
        {"module.exports = { createOptions: { useChrome: true } };",
         "module.exports = { createOptions: { useChrome: true } };", false},
        {"// useChrome\nmodule.exports = { createOptions: {} };", "// useChrome\nmodule.exports = { createOptions: {} };",
         false},
        {"module.exports = {};", "module.exports = {};", true},
    };
    for (const auto& c : cases) {
        ScratchDir dir("lumorel-config");
        fs::path config = dir / "api" / "dist" / "config.js";
        write_text(config, c.before);
        // Moves the file ten seconds into the past, so that a write is visible in its time even if
        // it follows at once or the file system keeps coarse times.
        auto old_time = fs::last_write_time(config) - 10s;
        fs::last_write_time(config, old_time);
        ServerSupervisor supervisor(no_token, dir.path());
        supervisor.patch_built_config();
        EXPECT_EQ(read_text(config), c.after);
        EXPECT_EQ(fs::last_write_time(config) != old_time, c.written) << c.before;
        // For the patched case the text now contains useChrome, which is what keeps a second
        // insertion out.
        supervisor.patch_built_config();
        EXPECT_EQ(read_text(config), c.after) << "a second start changes nothing";
    }
}

TEST(ServerSupervisor, PortProbe) {
    lumorel::test::TestPeer host("archive_host.js");
    EXPECT_TRUE(port_accepts("127.0.0.1", host.port(), 1000ms));
    EXPECT_FALSE(port_accepts("127.0.0.1", test::free_loopback_port(), 1000ms));
    // A host that is not an address has to give a plain false, as does port 0 below, and not an
    // exception.
    EXPECT_FALSE(port_accepts("not-an-address", host.port(), 1000ms));
    EXPECT_FALSE(port_accepts("127.0.0.1", 0, 1000ms));

    ServerSupervisor supervisor(no_token);
    supervisor.set_connection({"http://127.0.0.1", host.port(), "k"});
    // True although this supervisor started nothing: the answer tells whether something listens at
    // the connection, not whether a child of its own is alive.
    EXPECT_TRUE(supervisor.is_wpp_running());
}

TEST(ServerSupervisor, StartsTheServerWithItsOwnEnvironmentAndStopsItsWholeGroup) {
    Install install;
    install.built_server();
    write_text(install.dir / "logs" / "wppconnect.log", "output of an earlier start\n");
    EnvGuard key("AUTHENTICATION_API_KEY");
    // With the variable unset here, the key in the server's status can only have come from the
    // environment prepared for the child, and the getenv check further down means something.
    unsetenv("AUTHENTICATION_API_KEY");

    test::FixedToken token("lumorel:$2b$10$abc.def_ghi-jkl");
    ServerSupervisor supervisor(token, install.dir.path());
    int port = test::free_loopback_port();
    supervisor.set_connection({"http://127.0.0.1", port, "secret-key"});
    supervisor.set_close_pause(10ms);
    ASSERT_TRUE(supervisor.can_start());
    EXPECT_FALSE(supervisor.is_wpp_running());

    ASSERT_TRUE(supervisor.start_wpp_background());
    EXPECT_TRUE(supervisor.started());
    // start_wpp_background returns before the server listens, so requests have to wait for this.
    // On failure the message carries the server's own log.
    ASSERT_TRUE(supervisor.wait_until_running(20s, 100ms)) << read_text(install.dir / "logs" / "wppconnect.log");
    EXPECT_EQ(supervisor.wpp_log_path(), install.dir / "logs" / "wppconnect.log");

    auto status = nlohmann::json::parse(test::http_get("http://127.0.0.1:" + std::to_string(port) + "/status"));
    EXPECT_EQ(status["apiKey"], "secret-key");
    EXPECT_EQ(status["lidMode"], "false");
    EXPECT_EQ(status["port"], std::to_string(port));
    EXPECT_EQ(status["cache"], (install.api() / ".cache" / "puppeteer").string());
    // Both sides are made canonical because a process sees its working directory with links
    // resolved, while the scratch path may contain one.
    EXPECT_EQ(fs::canonical(status["cwd"].get<std::string>()), fs::canonical(install.api()));
    EXPECT_EQ(status["twoHours"], 7200000);
    EXPECT_EQ(std::getenv("AUTHENTICATION_API_KEY"), nullptr) << "the key stays out of the program's environment";

    std::string log = read_text(install.dir / "logs" / "wppconnect.log");
    EXPECT_EQ(log.find("earlier start"), std::string::npos) << "the log is truncated at each start";
    EXPECT_NE(log.find("server listening on " + std::to_string(port)), std::string::npos);

    // Both pids are taken while the server runs, since after the stop the supervisor no longer
    // counts it as started.
    int server = supervisor.server_pid();
    int helper = test::wait_for_pid_file(install.api() / "helper.pid");
    ASSERT_TRUE(process_alive(server));
    ASSERT_TRUE(process_alive(helper));

    supervisor.stop_wpp_server();
    // The server writes this file when it receives the close request, so its presence shows that
    // the session was closed while the server was still able to answer.
    auto closed = nlohmann::json::parse(read_text(install.api() / "close-session.json"));
    EXPECT_EQ(closed["token"], token.value);
    EXPECT_EQ(closed["auth"], "Bearer " + token.value);
    EXPECT_TRUE(test::ends_soon(server));
    EXPECT_TRUE(test::ends_soon(helper)) << "what the server started ends with it";
    EXPECT_FALSE(supervisor.started());
    EXPECT_FALSE(supervisor.is_wpp_running());
    supervisor.stop_wpp_server();  // a second stop changes nothing
}

TEST(ServerSupervisor, WhatTheServerWritesIsTheUsersAlone) {
    Install install;
    install.built_server();
    const fs::path session = install.api() / "userDataDir" / "0123456789abcdef0123456789abcdef";
    // What an earlier server, started with the default umask, left.
    for (const fs::path& file : {install.api() / "tokens" / "s.data.json", session / "Default" / "Cookies",
                                 install.api() / "uploads" / "wppConnect-1-photo.jpg", install.api() / "log" / "app.logg",
                                 install.api() / "WhatsAppImages" / "file1"}) {
        write_text(file, "x");
        // Modes are set explicitly because the umask of the test run would otherwise decide them,
        // and the later checks would prove nothing if files began as 0600.
        fs::permissions(file, fs::perms(0644));
        fs::permissions(file.parent_path(), fs::perms(0755));
    }
    // The loop opened up only the direct parent of Cookies, the Default folder; the session folder
    // above it needs its own call.
    fs::permissions(session, fs::perms(0755));
    fs::create_directories(install.dir / "elsewhere");
    fs::permissions(install.dir / "elsewhere", fs::perms(0755));
    // A link inside a folder that gets tightened, leading out of it. Changing the mode through the
    // link would alter a folder that is not the server's.
    fs::create_directory_symlink(install.dir / "elsewhere", install.api() / "uploads" / "link");
    // Keeps only the permission bits, so that the result can be compared with an octal number such
    // as 0700.
    const auto mode = [](const fs::path& p) { return static_cast<int>(fs::status(p).permissions() & fs::perms::all); };

    ServerSupervisor supervisor(no_token, install.dir.path());
    supervisor.set_connection({"http://127.0.0.1", test::free_loopback_port(), "k"});
    ASSERT_TRUE(supervisor.start_wpp_background());
    // Checked straight after the start with no wait, so the old files have to be tightened before
    // start_wpp_background returns.
    for (const char* folder : {"tokens", "userDataDir", "uploads", "log", "WhatsAppImages"})
        EXPECT_EQ(mode(install.api() / folder), 0700) << folder;
    EXPECT_EQ(mode(session), 0700);
    EXPECT_EQ(mode(install.api() / "tokens" / "s.data.json"), 0600);
    EXPECT_EQ(mode(install.api() / "log" / "app.logg"), 0600);
    EXPECT_FALSE(fs::exists(install.api() / "uploads" / "wppConnect-1-photo.jpg"))
        << "an upload left by a send that failed is removed";
    EXPECT_EQ(mode(install.dir / "elsewhere"), 0755) << "a link is not followed";
    // What the server writes now is made with a private umask.
    test::wait_for_pid_file(install.api() / "helper.pid");
    // Node creates files with mode 0666 by default; a umask of 077 leaves 0600, where the common
    // 022 would leave 0644.
    EXPECT_EQ(mode(install.api() / "helper.pid"), 0600);
    supervisor.stop_wpp_server();
}

TEST(BrowserStartLog, CountsTheFailedBrowserStartsOfEachSessionInTheServersOutput) {
    ScratchDir dir("lumorel-server-output");
    const fs::path log = dir / "wppconnect.log";
    const std::string a = "0123456789abcdef0123456789abcdef";
    const std::string b = "fedcba9876543210fedcba9876543210";
    // As the server prints them (the library's lines name the session; the server's own do not).
    const auto start = [](const std::string& s) {
        return "\x1b[32minfo\x1b[39m:     [" + s + ":browser] Using browser folder './userDataDir/" + s + "'\n" +
               "\x1b[32minfo\x1b[39m:     [" + s + ":browser] Initializing browser...\n";
    };
    // One failed start prints two error lines with the session's name, a continuation line and one
    // more error without the name. All of it has to count as a single failure.
    const auto failure = [](const std::string& s) {
        return "\x1b[31merror\x1b[39m:    [" + s + ":browser] Error no open browser\n" +
               "\x1b[31merror\x1b[39m:    [" + s + ":browser] Could not find Chrome (ver. 148.0.7778.97). This can occur if either\n"
               " 1. you did not perform an installation before running the script or\n"
               "\x1b[31merror\x1b[39m: 2026-12-17T12:59:27.884Z Could not find Chrome (ver. 148.0.7778.97). - Error: no open browser\n";
    };
    write_text(log, "\x1b[32minfo\x1b[39m: 2026-12-17T12:59:16.777Z Server is running on port: 21601\n" + start(a) +
                        failure(a) + start(b));
    BrowserStartLog output(log);
    EXPECT_EQ(output.failed_browser_starts(a), 1);
    EXPECT_EQ(output.failed_browser_starts(b), 0) << "still starting";
    // The first half of session a's name: a name has to match whole, or a shorter one would
    // collect another session's failures.
    EXPECT_EQ(output.failed_browser_starts("0123456789abcdef"), 0);

    // Read on from where it ended, a line written in two parts counted once it ends.
    const std::string more = failure(b) + start(a) + failure(a);
    // Twenty characters take in the coloured "error:" and the four spaces after it, so the cut
    // falls just before the session's name and the first part cannot be assigned to a session.
    const std::string first = more.substr(0, 20);
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next count reads it.
    std::ofstream(log, std::ios::app) << first;
    EXPECT_EQ(output.failed_browser_starts(b), 0);
    std::ofstream(log, std::ios::app) << more.substr(first.size());
    EXPECT_EQ(output.failed_browser_starts(b), 1);
    // One failure from the first text and one from the appended text; the reader keeps its earlier
    // count and does not start over.
    EXPECT_EQ(output.failed_browser_starts(a), 2);

    // A new start of the server truncates its output: counted again from its beginning.
    write_text(log, start(a) + failure(b));
    // The new text is shorter than what was already read. Session a drops from 2 to 0, and b's
    // failure counts although no start of b precedes it in this output.
    EXPECT_EQ(output.failed_browser_starts(a), 0);
    EXPECT_EQ(output.failed_browser_starts(b), 1);

    EXPECT_EQ(BrowserStartLog(dir / "none.log").failed_browser_starts(a), 0);
    ServerSupervisor supervisor(no_token, dir.path());
    EXPECT_EQ(supervisor.failed_browser_starts(a), 0) << "a server it did not start has no output to read";
}

TEST(ServerSupervisor, AServerItDidNotStartIsNeverEnded) {
    lumorel::test::TestPeer foreign("archive_host.js");
    const test::FixedToken token("s:t");
    ServerSupervisor supervisor(token);
    supervisor.set_connection({"http://127.0.0.1", foreign.port(), "k"});
    supervisor.set_close_pause(10ms);
    EXPECT_TRUE(supervisor.is_wpp_running());
    // Stopping still sends the close request for the session, but there is no child to end, so the
    // other server keeps its port.
    supervisor.stop_wpp_server();
    EXPECT_TRUE(port_accepts("127.0.0.1", foreign.port(), 1000ms));
    EXPECT_NE(test::http_get(foreign.base_url() + "/__requests").find("/api/s:t/close-session"), std::string::npos)
        << "only the session is closed";
}

TEST(ServerSupervisor, TheStopClosesTheSessionItsSourceGivesThen) {
    // No supervisor without a token source: a stop without one would close no session.
    static_assert(!std::is_default_constructible_v<ServerSupervisor>);
    // Pins the constructors that take only folders as well, so that one added later without a
    // token source fails to compile here.
    static_assert(!std::is_constructible_v<ServerSupervisor, fs::path>);
    static_assert(!std::is_constructible_v<ServerSupervisor, fs::path, fs::path>);
    lumorel::test::TestPeer foreign("archive_host.js");
    test::FixedToken token("old:t");
    ServerSupervisor supervisor(token);
    supervisor.set_connection({"http://127.0.0.1", foreign.port(), "k"});
    supervisor.set_close_pause(10ms);
    // Changed after construction and before the stop: the supervisor must hold on to the source
    // and ask it at the stop, not keep a copy of the first token.
    token.value = "paired:t";
    supervisor.stop_wpp_server();
    std::string requests = test::http_get(foreign.base_url() + "/__requests");
    EXPECT_NE(requests.find("/api/paired:t/close-session"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("old:t"), std::string::npos) << requests;
}

TEST(ServerSupervisor, AServerThatNeverOpensItsPortTimesOutWithTheLogTail) {
    Install install;
    install.built_server();
    // The interval keeps the process alive without opening a port, so the wait ends by its time
    // limit and not because the server exited.
    write_text(install.api() / "start.js",
               "for (let i = 1; i <= 50; i++) console.log('line ' + i);\n"
               "console.error('  cannot bind  ');\nsetInterval(() => {}, 1000);\n");
    ServerSupervisor supervisor(no_token, install.dir.path());
    supervisor.set_connection({"http://127.0.0.1", test::free_loopback_port(), "k"});
    EXPECT_EQ(supervisor.log_tail(), "") << "no start attempted yet";
    ASSERT_TRUE(supervisor.start_wpp_background());
    int pid = supervisor.server_pid();
    EXPECT_FALSE(supervisor.wait_until_running(700ms, 100ms));
    // The wait above may end before a slow machine has started node, so this allows up to 100 * 20
    // ms = 2 s more for the last line to reach the log.
    for (int i = 0; i < 100 && read_text(install.dir / "logs" / "wppconnect.log").find("cannot bind") ==
                                   std::string::npos;
         ++i)
        std::this_thread::sleep_for(20ms);

    std::string expected;
    for (int i = 12; i <= 50; ++i) expected += "line " + std::to_string(i) + "\n";
    expected += "  cannot bind";
    EXPECT_EQ(supervisor.log_tail(), expected);
    // Forgetting the path is enough to empty the tail; the server is still running and is ended by
    // the stop below.
    supervisor.clear_wpp_log_path();
    EXPECT_EQ(supervisor.log_tail(), "");
    supervisor.stop_wpp_server();
    EXPECT_TRUE(test::ends_soon(pid));
}

TEST(ServerSupervisor, NothingStartsWithoutStartJs) {
    Install install;
    install.built_server();
    fs::remove(install.api() / "start.js");
    ServerSupervisor supervisor(no_token, install.dir.path());
    EXPECT_FALSE(supervisor.can_start());
    EXPECT_FALSE(supervisor.start_wpp_background());
    EXPECT_FALSE(supervisor.started());
    // The log path is set only by an attempt that gets as far as starting, so a refused start
    // leaves no old log to be shown as its own.
    EXPECT_FALSE(supervisor.wpp_log_path());
}

TEST(ServerSupervisor, AnOrdinaryExitStopsTheServerItStarted) {
    Install install;
    install.built_server();
    int port = test::free_loopback_port();
    fs::path pid_file = install.dir / "server.pid";
    // An exit handler can be observed only from outside the process that exits, so a child plays
    // the program and hands the server's pid over in a file.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* supervisor = new ServerSupervisor(no_token, install.dir.path());  // left for the exit handler
        supervisor->set_connection({"http://127.0.0.1", port, "k"});
        // _Exit leaves without running exit handlers, and the code 3 shows up in the parent's
        // check. An ASSERT here would merely return into the child's copy of the test runner.
        if (!supervisor->start_wpp_background() || !supervisor->wait_until_running(20s, 100ms)) std::_Exit(3);
        write_text(pid_file, std::to_string(supervisor->server_pid()));
        // Runs the exit handlers but does not unwind the stack, so the child's copy of install is
        // not destroyed and the folder stays there for the parent to read.
        std::exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // atoi gives 0 for an empty or unreadable file, which the next check rejects before the number
    // is used as a pid.
    int server = std::atoi(read_text(pid_file).c_str());
    ASSERT_GT(server, 0);
    EXPECT_TRUE(test::ends_soon(server));
    EXPECT_TRUE(test::ends_soon(test::wait_for_pid_file(install.api() / "helper.pid")));
    EXPECT_FALSE(port_accepts("127.0.0.1", port, 1000ms));
}

TEST(CloseSession, PathSegmentEncoding) {
    // The colon and the dollar sign may stand in a path segment and are kept, so such a token
    // appears in the request path as written.
    EXPECT_EQ(encode_path_segment("lumorel:$2b$10$a.b_c-d~"), "lumorel:$2b$10$a.b_c-d~");
    // Characters that would end the segment or change its meaning become a percent sign and two
    // upper-case hex digits: "/" is 2F, a space is 20, and "%" itself is 25, so that the text can
    // be decoded without doubt.
    EXPECT_EQ(encode_path_segment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
}
