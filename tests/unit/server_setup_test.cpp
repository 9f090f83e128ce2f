/*
 * Checks ServerSetup from the choice of the archive address, through download, clearing,
 * extraction and the npm steps, to a built server that ServerSupervisor starts. Some tests call
 * one step directly and read its result and details text; others run the whole setup, either with
 * run(), which returns the outcome, or with start(), where the outcome reaches the recorder and
 * cancel() and join() end the work. SetupBench holds the install folder, the folder that the local
 * archive host serves, and the recorder. Two tests change TMPDIR or PATH for the whole process and
 * set it again before they end, so these tests cannot share a process with others running at the
 * same time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include <curl/curl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/subprocess.hpp"
#include "server/server_setup.hpp"
#include "server/supervisor.hpp"
#include "server_fixtures.hpp"
#include "test_peer.hpp"

using namespace lumorel;
using lumorel::test::folder_entries;
using lumorel::test::noise;
using lumorel::test::process_alive;
using lumorel::test::read_text;
using lumorel::test::ScratchDir;
using lumorel::test::TestPeer;
using lumorel::test::write_text;
using lumorel::test::write_zip;
using lumorel::test::ZipEntry;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The single top folder of the package archive. Extraction drops it, so an entry
// "wppconnect-server-main/ok.txt" becomes api/ok.txt.
constexpr const char* kTop = "wppconnect-server-main/";
const std::string kMainPath = "/wppconnect-team/wppconnect-server/archive/refs/heads/main.zip";

// The tag goes in as given, so a test with special characters passes the escaped form it expects.
std::string tag_path(const std::string& tag) {
    return "/wppconnect-team/wppconnect-server/archive/refs/tags/" + tag + ".zip";
}

// Everything below `dir`, as relative paths.
std::set<std::string> tree(const fs::path& dir) {
    // The recursive iterator does not enter directory links by default, so a link shows up as one
    // name with nothing below it. The extraction test relies on this for userDataDir.
    std::set<std::string> out;
    // Without this, the iterator would throw on a folder that does not exist.
    if (!fs::exists(dir)) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        out.insert(it->path().lexically_relative(dir).generic_string());
    return out;
}

// An install folder, the archive host serving a folder of archives, and the statuses a
// setup reports.
struct SetupBench {
    ScratchDir install{"lumorel-setup"};
    // Kept apart from the install folder, so the served archives never show up when a test lists
    // the install tree.
    ScratchDir served{"lumorel-served"};
    // Each test that uses a bench declares it before the setup, so the recorder is still there
    // when the setup is destroyed.
    test::SetupRecorder progress;

    fs::path api() const { return install / "api"; }
    // Puts an archive where the host will find it under the same URL path. The path must begin
    // with a slash, which is cut off because joining an absolute path would replace the served
    // folder: "/a/b.zip" becomes a/b.zip below it.
    fs::path serve(const std::string& url_path, const std::vector<ZipEntry>& entries) {
        fs::path file = served.path() / url_path.substr(1);
        fs::create_directories(file.parent_path());
        write_zip(file, entries);
        return file;
    }
    std::vector<std::string> status_list() const { return progress.statuses(); }
    // The program's own files in api/ before a setup.
    void own_files() {
        write_text(api() / "start.js", "require('./dist/server.js');\n");
        write_text(api() / ".env", "OWN=1\n");
    }
};

// Reads the test package from its folder and applies the overrides, whose names are relative to
// the package root. A name that is already there gets the new text in place, so the archive does
// not hold it twice; a name that is not there is appended.
std::vector<ZipEntry> package_entries(const std::map<std::string, std::string>& overrides = {}) {
    auto entries = folder_entries(test::server_package_dir(), kTop);
    for (const auto& [name, text] : overrides) {
        bool replaced = false;
        for (auto& e : entries)
            if (e.name == kTop + name) {
                e.data = text;
                replaced = true;
            }
        if (!replaced) entries.push_back({kTop + name, text});
    }
    return entries;
}

// No tag and an empty tag differ: nullopt leaves the choice to the .env files, while an empty
// string forces the main branch even when a .env names a tag.
ServerSetupOptions options_for(const TestPeer& host, std::optional<std::string> tag = std::nullopt) {
    ServerSetupOptions o;
    o.archive_host = host.base_url();
    o.forced_tag = std::move(tag);
    return o;
}

}  // namespace

TEST(ServerSetup, TagAndArchiveAddress) {
    struct Case {
        std::optional<std::string> forced;
        std::string beside;  // .env beside the executable ("-": none)
        std::string above;   // .env in the folder above
        std::string path;
    };
    // The order of choice is the forced tag, then the .env beside the executable, then the one
    // above. A file without the key passes the search on, as "OTHER=1" does, but a key with an
    // empty value ends it and means main, even though the file above says v1. Spaces around name
    // and value are dropped, and a line starting with # does not count. The last case escapes "/"
    // and "?", so "v1/../x?y" stays one path segment.
    const std::vector<Case> cases = {
        {std::nullopt, "-", "-", kMainPath},
        {std::nullopt, "WPPCONNECT_TAG_VERSION=v2.8.6\n", "WPPCONNECT_TAG_VERSION=v1\n", tag_path("v2.8.6")},
        {std::nullopt, "OTHER=1\n", "WPPCONNECT_TAG_VERSION = v1.2 \n", tag_path("v1.2")},
        {std::nullopt, "WPPCONNECT_TAG_VERSION=\n", "WPPCONNECT_TAG_VERSION=v1\n", kMainPath},
        {std::nullopt, "-", "# WPPCONNECT_TAG_VERSION=v1\n", kMainPath},
        {std::string("2.8.6"), "WPPCONNECT_TAG_VERSION=v1\n", "-", tag_path("2.8.6")},
        {std::string(""), "WPPCONNECT_TAG_VERSION=v1\n", "-", kMainPath},
        {std::string("v1/../x?y"), "-", "-", tag_path("v1%2F..%2Fx%3Fy")},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // Each case gets new folders, so a .env written for one case cannot decide the next.
        ScratchDir outer("lumorel-tag");
        fs::path install = outer / "install";
        fs::create_directories(install);
        if (cases[i].beside != "-") write_text(install / ".env", cases[i].beside);
        if (cases[i].above != "-") write_text(outer / ".env", cases[i].above);
        ServerSetupOptions o;
        // The trailing slash is deliberate input: the address must still have just one slash
        // between host and path.
        o.archive_host = "https://code.example/";
        o.forced_tag = cases[i].forced;
        test::SetupRecorder progress;
        ServerSetup setup(ServerLayout(install), o, progress);
        EXPECT_EQ(setup.archive_url(), "https://code.example" + cases[i].path);
    }
    ServerSetupOptions defaults;
    EXPECT_EQ(defaults.archive_host, "https://github.com");
}

TEST(ServerSetup, DownloadStatusText) {
    // A megabyte here is 1048576 bytes, so 524288 gives 0.5 and 3145728 gives 3.0. A total of 0
    // means the size is unknown, and the part after the slash is left out.
    EXPECT_EQ(download_status_text(524288, 3145728), "Baixando WPPConnect Server... 0.5 MB / 3.0 MB");
    EXPECT_EQ(download_status_text(1572864, 0), "Baixando WPPConnect Server... 1.5 MB");
    EXPECT_EQ(download_status_text(1, 1), "Baixando WPPConnect Server... 0.0 MB / 0.0 MB");
}

TEST(ServerSetup, DownloadIsStreamedInChunksWithOrWithoutALength) {
    // The statuses and the ending always have a listener: none, and nothing would be told.
    static_assert(!std::is_constructible_v<ServerSetup, ServerLayout, ServerSetupOptions>);
    for (bool no_length : {false, true}) {
        SCOPED_TRACE(no_length ? "without content-length" : "with content-length");
        SetupBench bench;
        // The first status is expected at 0.5 MB and a second must follow, so the archive has to
        // be well above that size; 1300000 bytes are about 1.24 MB.
        bench.serve(kMainPath, {{"top/big.bin", noise(1300000)}});
        TestPeer host("archive_host.js", no_length ? std::vector<std::string>{"--dir", bench.served.path().string(),
                                                                            "--no-length"}
                                                   : std::vector<std::string>{"--dir", bench.served.path().string()});
        ServerSetup setup(ServerLayout(bench.install.path()), options_for(host), bench.progress);
        std::string details;
        fs::path target = bench.install / "a.zip";
        ASSERT_TRUE(setup.download_zip(setup.archive_url(), target, details)) << details;
        EXPECT_EQ(read_text(target), read_text(bench.served / kMainPath.substr(1)));
        auto statuses = bench.status_list();
        ASSERT_GE(statuses.size(), 2u);
        EXPECT_EQ(statuses[0].find("Baixando WPPConnect Server... 0.5 MB"), 0u) << statuses[0];
        // The separator before the total may appear only when the host sent a length, so its
        // presence is compared with the mode of this round.
        EXPECT_EQ(statuses[0].find(" / ") != std::string::npos, !no_length) << statuses[0];
    }
}

// The details open with one of two headings. A 404 or a refused connection counts as a download
// that never started, while a host that goes quiet after it began to answer gives the "during"
// heading.
TEST(ServerSetup, DownloadFailuresTellWhetherItStarted) {
    SetupBench bench;
    bench.serve(kMainPath, {{"top/a.txt", noise(200000)}});
    TestPeer host("archive_host.js", {"--dir", bench.served.path().string()});
    ServerSetup setup(ServerLayout(bench.install.path()), options_for(host), bench.progress);
    // Shared by all three calls: the checks want the heading at position 0, so each failure must
    // replace the earlier text rather than add to it.
    std::string details;

    EXPECT_FALSE(setup.download_zip(host.base_url() + "/missing.zip", bench.install / "a.zip", details));
    EXPECT_EQ(details.find("Falha ao iniciar o download:\n\n"), 0u) << details;
    EXPECT_NE(details.find("404"), std::string::npos) << details;

    EXPECT_FALSE(setup.download_zip("http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/x.zip",
                                    bench.install / "b.zip", details));
    EXPECT_EQ(details.find("Falha ao iniciar o download:\n\n"), 0u) << details;

    // The short read time-out makes the stalled host fail after about a second instead of after
    // the default wait.
    ServerSetupOptions slow = options_for(host);
    slow.read_timeout = 1000ms;
    TestPeer stalled("archive_host.js", {"--dir", bench.served.path().string(), "--stall"});
    ServerSetup stalled_setup(ServerLayout(bench.install.path()), slow, bench.progress);
    EXPECT_FALSE(stalled_setup.download_zip(stalled.base_url() + kMainPath, bench.install / "c.zip", details));
    EXPECT_EQ(details.find("Erro durante o download:\n\n"), 0u) << details;
}

TEST(ServerSetup, CancelStopsAStalledDownloadSilently) {
    SetupBench bench;
    // A temporary folder of this test's own, so other tests' archives do not count.
    fs::path tmp = bench.install.path() / "tmp";
    fs::create_directories(tmp);
    const char* old_tmp = std::getenv("TMPDIR");
    // Copied at once, because the pointer from getenv may no longer hold the old value after
    // setenv.
    std::string saved_tmp = old_tmp ? old_tmp : "";
    // Set before start(), so the background work sees this folder from its first step and the
    // environment does not change under a running thread.
    setenv("TMPDIR", tmp.c_str(), 1);
    bench.serve(kMainPath, {{"top/a.txt", noise(200000)}});
    TestPeer stalled("archive_host.js", {"--dir", bench.served.path().string(), "--stall"});
    ServerSetup setup(ServerLayout(bench.install.path()), options_for(stalled), bench.progress);
    setup.start();
    // Gives the background download time to reach the host and get stuck, so that the cancel meets
    // a waiting read.
    std::this_thread::sleep_for(300ms);
    auto start = std::chrono::steady_clock::now();
    setup.cancel();
    // Only after the join is the work over, so the count of endings and the content of the
    // temporary folder can no longer change.
    setup.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(bench.progress.endings(), 0u) << "a cancelled setup reports nothing";
    for (const auto& entry : fs::directory_iterator(tmp))
        EXPECT_NE(entry.path().filename().string().rfind("lumorel_api_", 0), 0u)
            << "the temporary archive is deleted: " << entry.path();
    // A variable that was not set before is removed again, since an empty TMPDIR is not the same
    // as none.
    if (old_tmp) setenv("TMPDIR", saved_tmp.c_str(), 1);
    else unsetenv("TMPDIR");
}

TEST(ServerSetup, ClearingKeepsTheProgramsFilesAndTheSessionData) {
    SetupBench bench;
    // A mix of both kinds. The settings, the log, userDataDir and tokens must survive; old.txt,
    // wppconnect_tokens, node_modules, .cache and dist belong to the old server and must go.
    for (const char* f : {".env", "start.js", "config.json", "wppconnect.log", "old.txt", "userDataDir/s/x",
                          "tokens/s.data.json", "wppconnect_tokens/wppconnect.json", "node_modules/p/index.js",
                          ".cache/puppeteer/c", "dist/server.js"})
        write_text(bench.api() / f, "x");
    fs::create_directories(bench.install / "outside");
    write_text(bench.install / "outside" / "keep.txt", "keep");
    fs::create_directory_symlink(bench.install / "outside", bench.api() / "link");
    ServerSetup setup(ServerLayout(bench.install.path()), {}, bench.progress);
    setup.clear_api_folder();
    // The whole tree is compared, so a file left behind fails the test just as a lost one does.
    EXPECT_EQ(tree(bench.api()),
              (std::set<std::string>{".env", "start.js", "config.json", "wppconnect.log", "userDataDir",
                                     "userDataDir/s", "userDataDir/s/x", "tokens", "tokens/s.data.json"}))
        << "the server's token store stays; the archive's unused wppconnect_tokens comes again with it";
    EXPECT_EQ(read_text(bench.install / "outside" / "keep.txt"), "keep") << "a link is removed, not followed";
}

TEST(ServerSetup, ExtractionWritesNothingOutsideTheServerFolder) {
    SetupBench bench;
    bench.own_files();
    fs::create_directories(bench.install / "elsewhere");
    // userDataDir is already a link to a folder outside api/, so an entry below that name would
    // land in "elsewhere" if extraction wrote through it.
    fs::create_directory_symlink(bench.install / "elsewhere", bench.api() / "userDataDir");
    fs::path abs_target = bench.install / "absolute.txt";
    fs::path archive = bench.install / "evil.zip";
    // With the top folder dropped, "../../escaped.txt" points from api/ to the parent of the
    // install folder; with it kept, to the install folder itself, which is why both places are
    // checked below. "sub/../../escaped2.txt" climbs one level less. The link entry is followed by
    // a file below the same name, which would leave api/ if the link had been made.
    write_zip(archive, {
                           {kTop, {}, ZipEntry::Kind::Directory},
                           {std::string(kTop) + "ok.txt", "fine"},
                           {std::string(kTop) + "../../escaped.txt", "evil"},
                           {std::string(kTop) + "sub/../../escaped2.txt", "evil"},
                           {"../outside.txt", "evil"},
                           {abs_target.string(), "evil"},
                           {std::string(kTop) + "link", (bench.install / "elsewhere").string(), ZipEntry::Kind::Symlink},
                           {std::string(kTop) + "link/through.txt", "inside"},
                           {std::string(kTop) + "userDataDir/evil.txt", "evil"},
                           {std::string(kTop) + "start.js", "archive start"},
                           {std::string(kTop) + ".env", "ARCHIVE=1"},
                           {std::string(kTop) + "config.json/", {}, ZipEntry::Kind::Directory},
                           {std::string(kTop) + "src/start.js", "nested start"},
                           {std::string(kTop) + "empty/", {}, ZipEntry::Kind::Directory},
                       });
    ServerSetup setup(ServerLayout(bench.install.path()), {}, bench.progress);
    std::string details;
    // Entries that may not be written are skipped and do not fail the extraction, so the result is
    // still true.
    ASSERT_TRUE(setup.extract_zip(archive, bench.api(), details)) << details;

    EXPECT_EQ(read_text(bench.api() / "ok.txt"), "fine");
    EXPECT_EQ(read_text(bench.api() / "start.js"), "require('./dist/server.js');\n") << "the program's own file stays";
    EXPECT_EQ(read_text(bench.api() / ".env"), "OWN=1\n");
    // The program's own names are reserved even when nothing has them yet: a folder called
    // config.json would stand in the way of the file.
    EXPECT_FALSE(fs::exists(bench.api() / "config.json"));
    // Only the top level is reserved, so a start.js in a subfolder is an ordinary file of the
    // server.
    EXPECT_EQ(read_text(bench.api() / "src" / "start.js"), "nested start");
    EXPECT_TRUE(fs::is_directory(bench.api() / "empty"));
    EXPECT_FALSE(fs::is_symlink(bench.api() / "link")) << "no link is made";
    EXPECT_EQ(read_text(bench.api() / "link" / "through.txt"), "inside");
    EXPECT_TRUE(fs::is_empty(bench.install / "elsewhere")) << "nothing written through a link";
    EXPECT_FALSE(fs::exists(abs_target));
    EXPECT_FALSE(fs::exists(bench.install / "escaped.txt"));
    EXPECT_FALSE(fs::exists(bench.install.path().parent_path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(bench.install / "escaped2.txt"));
    EXPECT_FALSE(fs::exists(bench.install / "outside.txt"));
    // The complete list catches strays that the single checks do not name, such as a "sub" folder
    // left from the climbing entry.
    EXPECT_EQ(tree(bench.install.path()),
              (std::set<std::string>{"api", "api/.env", "api/start.js", "api/ok.txt", "api/src", "api/src/start.js",
                                     "api/empty", "api/link", "api/link/through.txt", "api/userDataDir", "elsewhere",
                                     "evil.zip"}));
}

TEST(ServerSetup, ArchiveThatCannotBeReadFailsTheExtraction) {
    SetupBench bench;
    write_text(bench.install / "bad.zip", "this is not a zip file");
    ServerSetup setup(ServerLayout(bench.install.path()), {}, bench.progress);
    std::string details;
    EXPECT_FALSE(setup.extract_zip(bench.install / "bad.zip", bench.api(), details));
    EXPECT_EQ(details.find("Falha ao extrair o arquivo ZIP:\n\n"), 0u) << details;
}

// The whole road: download, clearing, extraction, npm install from the registry, the
// browser step, the build; then the supervisor starts the built server, a REST call
// reaches it, and the stop ends it.
TEST(ServerSetup, InstallsBuildsAndStartsTheServer) {
    SetupBench bench;
    bench.own_files();
    // One file that the clearing must keep and, on the next line, one that it must delete; both
    // are looked at after the setup.
    write_text(bench.api() / "tokens" / "session.data.json", "paired");
    write_text(bench.api() / "stale.txt", "old server");
    bench.serve(tag_path("v2.8.6"), package_entries());
    TestPeer host("archive_host.js", {"--dir", bench.served.path().string()});

    ServerSetup setup(ServerLayout(bench.install.path()), options_for(host, "v2.8.6"), bench.progress);
    setup.start();
    // Waits for the background setup to report, up to two minutes. The result may be empty, so it
    // is tested before it is read.
    auto ending = bench.progress.wait_ending(120s);
    ASSERT_TRUE(ending);
    WorkerOutcome outcome = *ending;
    ASSERT_EQ(outcome.kind, WorkerOutcome::Kind::Success) << outcome.details;

    // The host's own list of requests proves that the forced tag was fetched and not the main
    // branch.
    EXPECT_NE(test::http_get(host.base_url() + "/__requests").find(tag_path("v2.8.6")), std::string::npos);
    auto statuses = bench.status_list();
    // The number of download statuses depends on the archive's size, so they are filtered out and
    // the remaining ones can be compared exactly, in order.
    std::vector<std::string> fixed;
    for (const auto& s : statuses)
        if (s.rfind("Baixando WPPConnect Server...", 0) != 0) fixed.push_back(s);
    EXPECT_EQ(fixed, (std::vector<std::string>{
                         "Preparando pasta da API...", "Extraindo arquivos da API...",
                         "Instalando dependências (npm install)...", "Baixando executável do Chrome (puppeteer)...",
                         "Compilando o WPPConnect Server (npm run build) — isso pode levar alguns minutos..."}));
    EXPECT_EQ(statuses.front().find("Baixando WPPConnect Server... "), 0u);

    EXPECT_FALSE(fs::exists(bench.api() / "stale.txt"));
    EXPECT_EQ(read_text(bench.api() / "tokens" / "session.data.json"), "paired");
    EXPECT_EQ(read_text(bench.api() / ".env"), "OWN=1\n");
    // The record of the browser step shows the arguments it was run with and that its cache lies
    // inside api/, the folder that the next clearing removes.
    auto browser = nlohmann::json::parse(read_text(bench.api() / "browser-step.json"));
    EXPECT_EQ(browser["args"], nlohmann::json({"browsers", "install", "chrome"}));
    EXPECT_EQ(browser["cache"], (bench.api() / ".cache" / "puppeteer").string());

    test::FixedToken token("lumorel:hash");
    ServerSupervisor supervisor(token, bench.install.path());
    EXPECT_EQ(supervisor.install_state(), InstallState::Complete);
    EXPECT_EQ(supervisor.installed_version(), "2.8.6");
    // Written only after the setup is done. The installed 2.8.6 is below this 2.9.0, so the
    // supervisor answers with the minimum that is not met.
    write_text(bench.install / ".env", "WPP_MINIMUM_VERSION=2.9.0\n");
    EXPECT_EQ(supervisor.outdated_minimum(), "2.9.0");

    int port = test::free_loopback_port();
    // The same port and key are expected back from the running server's status page, which shows
    // that the connection settings reached it.
    supervisor.set_connection({"http://127.0.0.1", port, "key-1"});
    supervisor.set_close_pause(10ms);
    fs::create_directories(bench.install / "logs");
    ASSERT_TRUE(supervisor.can_start());
    ASSERT_TRUE(supervisor.start_wpp_background());
    ASSERT_TRUE(supervisor.wait_until_running(20s, 100ms)) << supervisor.log_tail();
    auto status = nlohmann::json::parse(test::http_get("http://127.0.0.1:" + std::to_string(port) + "/status"));
    EXPECT_EQ(status["apiKey"], "key-1");
    // Two hours in milliseconds: 2 * 60 * 60 * 1000 = 7200000.
    EXPECT_EQ(status["twoHours"], 7200000) << "the package from the registry is used";
    EXPECT_NE(read_text(bench.api() / "dist" / "config.js").find("createOptions: { useChrome: false,"),
              std::string::npos);
    // Taken while the server runs, so that the very same process can be watched after the stop.
    int pid = supervisor.server_pid();
    supervisor.stop_wpp_server();
    EXPECT_TRUE(fs::exists(bench.api() / "close-session.json"));
    EXPECT_TRUE(test::ends_soon(pid));
}

TEST(ServerSetup, NpmFailuresCarryItsStandardError) {
    struct Case {
        std::map<std::string, std::string> overrides;
        std::string prefix;
        std::string message;
    };
    // Each package.json replaces the whole original, so only the script under test exists. The
    // first fails in preinstall and so within npm install; the second has nothing to fail there
    // and gets as far as the build.
    const std::vector<Case> cases = {
        {{{"package.json",
           R"({"name":"s","version":"1.0.0","scripts":{"preinstall":"node -e \"console.error('install exploded: disk full'); process.exit(1)\""}})"}},
         "Falha em npm install:\n\n",
         "install exploded: disk full"},
        {{{"package.json",
           R"({"name":"s","version":"1.0.0","scripts":{"build":"node -e \"console.error('build exploded: tsc missing'); process.exit(2)\""}})"}},
         "Falha em npm run build:\n\n",
         "build exploded: tsc missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        SetupBench bench;
        bench.own_files();
        bench.serve(kMainPath, package_entries(c.overrides));
        TestPeer host("archive_host.js", {"--dir", bench.served.path().string()});
        ServerSetup setup(ServerLayout(bench.install.path()), options_for(host), bench.progress);
        // Called directly rather than through start(), so the outcome is the return value and
        // there is no ending to wait for.
        WorkerOutcome outcome = setup.run();
        ASSERT_EQ(outcome.kind, WorkerOutcome::Kind::Failure);
        EXPECT_EQ(outcome.details.find(c.prefix), 0u) << outcome.details;
        EXPECT_NE(outcome.details.find(c.message), std::string::npos) << outcome.details;
        EXPECT_FALSE(fs::exists(bench.api() / "dist" / "server.js"));
    }
}

TEST(ServerSetup, MissingNpmFailsTheInstallStep) {
    SetupBench bench;
    bench.own_files();
    bench.serve(kMainPath, package_entries());
    TestPeer host("archive_host.js", {"--dir", bench.served.path().string()});
    // A runtime beside the executable, but no npm anywhere.
    fs::create_directories(bench.install / "node");
    // The search for node needs the real PATH, so the link is made before PATH is changed.
    fs::create_symlink(find_program("node"), bench.install / "node" / "node");
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    // This folder is never created, so no program can be found through PATH. Node is still there
    // through the link, which leaves npm as the one thing lacking.
    setenv("PATH", (bench.install / "empty").c_str(), 1);
    ServerSetup setup(ServerLayout(bench.install.path()), options_for(host), bench.progress);
    WorkerOutcome outcome = setup.run();
    // Set back before the first ASSERT, which would leave the function on failure and keep the
    // changed PATH for later tests.
    setenv("PATH", saved.c_str(), 1);
    ASSERT_EQ(outcome.kind, WorkerOutcome::Kind::Failure);
    EXPECT_EQ(outcome.details.find("Falha em npm install:\n\n"), 0u) << outcome.details;
    EXPECT_NE(outcome.details.find("npm"), std::string::npos) << outcome.details;
}

TEST(ServerSetup, CancelDuringNpmEndsItsWholeGroupAndReportsNothing) {
    SetupBench bench;
    bench.own_files();
    // A lifecycle script that starts a long-lived helper and never ends by itself.
    std::string script =
        "const {spawn}=require('child_process');"
        "const h=spawn(process.execPath,['-e','setInterval(()=>{},1000)'],{stdio:'ignore'});"
        "require('fs').writeFileSync('helper.pid',h.pid+'\\n');setInterval(()=>{},1000);";
    write_text(bench.install / "hang.js", script);
    // The preinstall script runs hang.js from the archive, so npm install hangs with a child that
    // has a child of its own.
    bench.serve(kMainPath, package_entries({{"package.json", R"({"name":"s","version":"1.0.0","scripts":{"preinstall":"node hang.js"}})"},
                                            {"hang.js", script}}));
    TestPeer host("archive_host.js", {"--dir", bench.served.path().string()});
    ServerSetup setup(ServerLayout(bench.install.path()), options_for(host), bench.progress);
    setup.start();
    // The pid file appears only after the helper was started, so from here on the cancel is sure
    // to hit the npm step and not the download or the extraction.
    int helper = test::wait_for_pid_file(bench.api() / "helper.pid");
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(process_alive(helper));
    // Measures cancel() alone. The helper is also checked before join(), so the processes must end
    // because of the cancel and not because the setup was waited for.
    auto start = std::chrono::steady_clock::now();
    setup.cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(test::ends_soon(helper)) << "npm's descendants end with it";
    setup.join();
    // Read after the join, when no late report can still arrive.
    EXPECT_EQ(bench.progress.endings(), 0u);
}
