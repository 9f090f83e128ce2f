// The local server's dialogs and start-up checks, under the test display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <thread>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include "app/gui_server_checks.hpp"
#include "core/exit_request.hpp"
#include "server/supervisor.hpp"
#include "server_fixtures.hpp"
#include "test_peer.hpp"
#include "thread_count.hpp"
#include "ui/dialogs/api_setup.hpp"
#include "ui/dialogs/api_startup.hpp"
#include "ui/dialogs/api_version_check.hpp"
#include "ui/dialogs/module_install.hpp"
#include "wx_environment.hpp"
#include "poller.hpp"

using namespace lumorel;
using namespace lumorel::ui;
using lumorel::test::process_alive;
using lumorel::test::read_text;
using lumorel::test::ScratchDir;
using lumorel::test::TestPeer;
using lumorel::test::write_text;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The process id in the name keeps test programs that run at the same time from reading or
// deleting each other's log.
fs::path box_log() { return fs::temp_directory_path() / ("lumorel-boxes-" + std::to_string(::getpid()) + ".log"); }

// Brackets the whole run: the log path is put in the environment before wx starts, and wx is shut
// down after the last test. The tests build dialogs directly, so they rely on this having run
// first.
class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("LUMOREL_TEST_BOX_LOG", box_log().c_str(), 1);
        lumorel::test::start_wx("server_dialogs_test");
    }
    void TearDown() override {
        fs::remove(box_log());
        wxEntryCleanup();
    }
};
// Registered while globals are initialised, before the tests run. GoogleTest takes ownership of
// the object, so nothing here may delete it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// Translator for the tests: it wraps the key instead of looking up a text, so "api_startup_title"
// becomes "T(api_startup_title)". Expected strings then show which key was asked for and don't
// depend on a language.
std::string T(std::string_view key) { return "T(" + std::string(key) + ")"; }

// Returns everything logged since the last clear_boxes(). An entry reads "[title]", the message,
// then a "---" line, so a comparison with the full text also catches a second, unwanted box. Tests
// that expect no box compare with "", which relies on a missing log reading as empty.
std::string boxes() { return read_text(box_log()); }
// Removing a file that isn't there is no error for fs::remove, so a test can call this first
// whether or not an earlier one logged a box.
void clear_boxes() { fs::remove(box_log()); }

// Lets queued calls and timers run for a while outside any modal loop.
void pump(std::chrono::milliseconds how_long) {
    // The steady clock isn't moved by changes to the system time, so the span can't be cut short
    // or stretched by them.
    auto end = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < end) {
        wxTheApp->ProcessPendingEvents();
        // GetActive() is null when no loop is active; such a turn handles just the queued calls.
        if (auto* loop = wxEventLoopBase::GetActive()) loop->YieldFor(wxEVT_CATEGORY_ALL);
        std::this_thread::sleep_for(10ms);
    }
    // One more pass picks up calls that were queued during the last sleep.
    wxTheApp->ProcessPendingEvents();
}

// Runs `f` every 20 ms until it returns true; `f` runs on the UI thread (inside modal loops).
using lumorel::test::Poller;

// Ends a modal dialog with -2 when a test would otherwise hang.
Poller hang_guard(wxDialog& dialog, std::chrono::milliseconds limit = 60s) {
    // The limit counts from this call, not from ShowModal(). Callers keep the returned Poller in a
    // variable declared after the dialog, so it lives through the modal loop and is destroyed
    // before the dialog it refers to.
    auto start = std::chrono::steady_clock::now();
    return Poller([&dialog, start, limit] {
        if (std::chrono::steady_clock::now() - start < limit) return false;
        // EndModal() is valid only while the dialog is modal. Past the limit the poller stops
        // either way, and -2 differs from the results the dialogs give themselves, so a hang shows
        // up as a failed comparison.
        if (dialog.IsModal()) dialog.EndModal(-2);
        return true;
    });
}

// Counts how often a dialog is ended. EndModal() is virtual, so calls made from inside the
// dialog's own handlers come through here too, and a second ending is seen even when wx would hide
// it.
template <typename Dialog>
struct Counting : Dialog {
    using Dialog::Dialog;
    int ends = 0;
    void EndModal(int code) override {
        ++ends;
        Dialog::EndModal(code);
    }
};

// Sends the button's event straight to its handlers, which have finished by the time this returns.
// ASSERT_NE leaves just this function on a null button: the failure is recorded and the caller
// goes on.
void click(wxWindow* button) {
    ASSERT_NE(button, nullptr);
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

// Looks at direct children only and returns the first match; a button nested in a panel would not
// be found. The null for no match can go to click(), which reports it.
wxButton* button_labelled(wxWindow* parent, const std::string& label) {
    for (wxWindow* child : parent->GetChildren())
        if (auto* b = dynamic_cast<wxButton*>(child); b && b->GetLabel() == wxString::FromUTF8(label)) return b;
    return nullptr;
}

// Finds a dialog that the code under test made itself, which a test has no variable for. Requiring
// IsModal() passes over a dialog that exists but hasn't been shown modally yet.
template <typename Dialog>
Dialog* shown_modal() {
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* d = dynamic_cast<Dialog*>(w); d && d->IsModal()) return d;
    return nullptr;
}

// Turns the exception that asks for the program's end into a value: a code if `f` threw
// ExitRequest, nullopt if it returned normally. Other exceptions pass through and fail the test.
std::optional<int> exit_code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ExitRequest& e) {
        return e.code;
    }
    return std::nullopt;
}

// Polls every 50 ms so tests don't wait long for a port. The 60 s default keeps the timeout out of
// the way in tests that end the dialog by other means.
ApiStartupDialog::Timing quick(std::chrono::milliseconds timeout = 60s) {
    ApiStartupDialog::Timing t;
    t.timeout = timeout;
    t.poll_interval = 50ms;
    return t;
}

// Puts an environment variable back when the scope ends, even if an assertion returns early. It
// must be made before the variable is changed, since it records the value at construction.
struct EnvGuard {
    std::string name;
    std::optional<std::string> old;
    explicit EnvGuard(std::string n) : name(std::move(n)) {
        // Copied into a string because the pointer from getenv() may stop being valid once
        // setenv() changes the variable. An unset variable leaves `old` empty, which stays
        // distinct from one set to "".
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

// ---- start-up wait ----

TEST(ApiStartupDialog, PortOpenBeforeTheModalLoopEndsItWithOk) {
    TestPeer listening("archive_host.js");
    Counting<ApiStartupDialog> dialog(nullptr, T, listening.port(), quick());
    EXPECT_EQ(dialog.GetTitle(), "T(api_startup_title)");
    EXPECT_GE(dialog.GetSize().x, 380);
    // The success arrives and is handled before ShowModal: it must wait for the loop.
    pump(300ms);
    // Not done, although the port was open all along: ending a dialog before its modal loop runs
    // would have no loop to end. The success has to be remembered and used by ShowModal() below.
    EXPECT_FALSE(dialog.done());
    EXPECT_EQ(dialog.ends, 0);
    auto guard = hang_guard(dialog);
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(dialog.ends, 1);
    EXPECT_TRUE(dialog.done());
}

TEST(ApiStartupDialog, PortThatNeverOpensTimesOut) {
    // The wait counts from the dialog's making.
    auto start = std::chrono::steady_clock::now();
    Counting<ApiStartupDialog> dialog(nullptr, T, test::free_loopback_port(), quick(300ms));
    auto guard = hang_guard(dialog);
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    // The bound sits 50 ms below the 300 ms timeout to leave room for timer inaccuracy, while
    // still failing if the dialog gave up at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    // Gives a second ending, such as a probe result arriving late, time to show up in the count.
    pump(200ms);
    EXPECT_EQ(dialog.ends, 1);
}

// Runs several endings in a row against one dialog. The first must decide the result and the
// others must do nothing, whether they come before ShowModal() has returned or after it.
TEST(ApiStartupDialog, OnlyTheFirstEndingCounts) {
    enum Action { Cancel, Close, Success, Timeout };
    struct Case {
        std::vector<Action> actions;
        int result;
    };
    // The first action of a row fixes its result. {Timeout, Success, Cancel} expects wxID_CANCEL
    // because the timeout came first; {Success, Cancel, Timeout} expects wxID_OK although a cancel
    // follows.
    const std::vector<Case> cases = {
        {{Cancel, Success, Timeout}, wxID_CANCEL}, {{Success, Cancel, Timeout}, wxID_OK},
        {{Timeout, Success, Cancel}, wxID_CANCEL}, {{Close, Success}, wxID_CANCEL},
        {{Success, Success, Close}, wxID_OK},      {{Timeout, Timeout}, wxID_CANCEL},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        // Nothing listens on this port and the timeout is 60 s, so the listed actions are what
        // ends the dialog.
        Counting<ApiStartupDialog> dialog(nullptr, T, test::free_loopback_port(), quick());
        // Queued before ShowModal(), so it runs inside the modal loop. All actions happen in one
        // call: the later ones meet a dialog that has been ended but whose ShowModal() hasn't
        // returned yet.
        wxTheApp->CallAfter([&dialog, actions = cases[i].actions] {
            for (Action a : actions) {
                switch (a) {
                    case Cancel: click(wxWindow::FindWindowById(wxID_CANCEL, &dialog)); break;
                    case Close: dialog.Close(); break;
                    case Success: dialog.finish_success(); break;
                    case Timeout: dialog.finish_timeout(); break;
                }
            }
        });
        auto guard = hang_guard(dialog);
        EXPECT_EQ(dialog.ShowModal(), cases[i].result);
        pump(100ms);
        EXPECT_EQ(dialog.ends, 1);
        // Endings that come after the dialog has ended change nothing.
        dialog.finish_success();
        dialog.finish_timeout();
        pump(100ms);
        EXPECT_EQ(dialog.ends, 1);
    }
}

TEST(ApiStartupDialog, ALateProbeResultAfterDestructionIsDropped) {
    TestPeer listening("archive_host.js");
    pump(100ms);
    // The queue must start empty, or the wait below would take some other event for the probe's
    // report.
    ASSERT_FALSE(wxTheApp->HasPendingEvents());
    // A second dialog is built in the same storage once the first is gone: a late call that reached
    // its dialog would land on the second one (which the language counts as the same object) and
    // end it with OK.
    alignas(ApiStartupDialog) std::byte storage[sizeof(ApiStartupDialog)];
    // Placement new puts the dialog in `storage`, which doesn't own it. Each of the two dialogs
    // therefore needs its explicit destructor call, and the first must be destroyed before the
    // second is built.
    auto* first = new (storage) ApiStartupDialog(nullptr, T, listening.port(), quick());
    // No events are handled meanwhile: the probe's success waits in the queue.
    auto until = std::chrono::steady_clock::now() + 10s;
    // HasPendingEvents() looks at the queue without running it, and this thread only sleeps. The
    // report is therefore still unhandled when the first dialog is destroyed.
    while (!wxTheApp->HasPendingEvents() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(wxTheApp->HasPendingEvents()) << "the probe never reported the open port";
    EXPECT_FALSE(first->done());
    first->~ApiStartupDialog();

    // Has a port where nothing listens, so its own probe can't succeed. A result of wxID_OK could
    // come only from the first dialog's report.
    auto* second = new (storage) ApiStartupDialog(nullptr, T, test::free_loopback_port(), quick());
    {
        // Here the guard's -2 is the expected result: one second passes without anything else
        // ending the dialog. The inner scope destroys the guard before the dialog it refers to.
        auto guard = hang_guard(*second, 1s);
        EXPECT_EQ(second->ShowModal(), -2) << "the first dialog's late success ended the second";
    }
    EXPECT_FALSE(wxTheApp->HasPendingEvents());
    second->~ApiStartupDialog();
}

TEST(ApiStartupDialog, ItsProbeEndsWithIt) {
    auto slow = quick();
    // With 30 s between polls, the probe is almost certainly asleep when the dialog is destroyed.
    // The destructor must wake it, not wait for the next poll, to stay under the 3 s bound below.
    slow.poll_interval = 30s;
    { ApiStartupDialog warm_up(nullptr, T, test::free_loopback_port(), slow); }
    pump(100ms);
    // Counted after a first dialog has come and gone, so threads that its use leaves running for
    // the rest of the program aren't taken for a leak.
    const int before = test::thread_count();
    auto start = std::chrono::steady_clock::now();
    { ApiStartupDialog dialog(nullptr, T, test::free_loopback_port(), slow); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(test::threads_at_most(before)) << test::thread_count() << " threads, " << before << " before";
}

// ---- outdated version ----

TEST(ApiVersionOutdatedDialog, ButtonsAndCloseGiveTheirResults) {
    struct Case {
        std::string button;  // empty: the window's close command
        int result;
    };
    const std::vector<Case> cases = {{"T(api_update_now)", ApiVersionOutdatedDialog::RESULT_UPDATE},
                                     {"T(api_update_exit)", ApiVersionOutdatedDialog::RESULT_EXIT},
                                     {"T(api_update_continue)", ApiVersionOutdatedDialog::RESULT_CONTINUE},
                                     {"", ApiVersionOutdatedDialog::RESULT_EXIT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // Only the message key gets a real template, so the test can see both placeholders filled
        // in: "Installed 2.3.7, needed 2.4.0-rc2." Titles and buttons keep the plain T(key) form.
        Translator t = [](std::string_view key) {
            return key == "api_update_outdated_message" ? std::string("Installed {current}, needed {required}.")
                                                        : T(key);
        };
        ApiVersionOutdatedDialog dialog(nullptr, t, "2.3.7", "2.4.0-rc2");
        EXPECT_EQ(dialog.GetTitle(), "T(api_update_outdated_title)");
        EXPECT_GE(dialog.GetSize().x, 520);
        bool found = false;
        for (wxWindow* child : dialog.GetChildren())
            if (auto* s = dynamic_cast<wxStaticText*>(child))
                found |= s->GetLabel() == "Installed 2.3.7, needed 2.4.0-rc2.";
        EXPECT_TRUE(found);
        // Runs once the modal loop is going. The label is copied into the call, while the dialog
        // is held by reference and outlives it.
        wxTheApp->CallAfter([&dialog, button = c.button] {
            if (button.empty())
                dialog.Close();
            else
                click(button_labelled(&dialog, button));
        });
        auto guard = hang_guard(dialog);
        EXPECT_EQ(dialog.ShowModal(), c.result);
    }
}

// ---- setup ----

namespace {

// A server package whose steps need no registry: install, browser stand-in and build.
std::vector<test::ZipEntry> quick_package(const std::string& scripts) {
    const std::string top = "wppconnect-server-main/";
    auto entries = test::folder_entries(test::server_package_dir() / "local" / "puppeteer", top + "local/puppeteer/");
    // The folder's own entry goes in front of the files inside it.
    entries.insert(entries.begin(), {top, {}, test::ZipEntry::Kind::Directory});
    // `scripts` is pasted in unquoted, so it must be a complete JSON object such as
    // {"build":"..."}. The dependency points at a folder within the same archive, which is what
    // lets npm install it offline.
    entries.push_back({top + "package.json",
                       R"({"name":"s","version":"1.0.0","dependencies":{"puppeteer":"file:local/puppeteer"},"scripts":)" +
                           scripts + "}"});
    return entries;
}

// Keeps two folders apart: `install` is where the dialog puts the server, `served` holds the files
// the test's archive host hands out.
struct SetupBench {
    ScratchDir install{"lumorel-gui-setup"};
    ScratchDir served{"lumorel-gui-served"};
    fs::path api() const { return install / "api"; }
    void serve(const std::string& url_path, const std::vector<test::ZipEntry>& entries) {
        // The leading slash has to go: joining a path with an absolute one discards the left side,
        // so "/a/b.zip" would be written at the file system's root instead of under `served`.
        fs::path file = served.path() / url_path.substr(1);
        fs::create_directories(file.parent_path());
        test::write_zip(file, entries);
    }
};

const std::string kMainPath = "/wppconnect-team/wppconnect-server/archive/refs/heads/main.zip";

}  // namespace

TEST(ApiSetupDialog, BuildsTheServerAndSaysSo) {
    clear_boxes();
    SetupBench bench;
    // The build script makes dist/server.js, which is not in the archive. Finding it afterwards
    // proves that download, unpacking, install and build all ran.
    bench.serve(kMainPath,
                quick_package(R"({"build":"node -e \"require('fs').mkdirSync('dist');require('fs').writeFileSync('dist/server.js','')\""})"));
    TestPeer host("archive_host.js", {"--dir", bench.served.path().string()});
    ApiSetupDialog dialog(nullptr, std::string("Updating"), std::string(""),
                          {ServerLayout(bench.install.path()), host.base_url()});
    EXPECT_EQ(dialog.GetTitle(), "Updating");
    EXPECT_GE(dialog.GetSize().x, 520);
    auto guard = hang_guard(dialog);
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_TRUE(fs::exists(bench.api() / "dist" / "server.js"));
    EXPECT_EQ(boxes(), "[Configuração concluída]\nO WPPConnect Server foi configurado com sucesso!\n\nO Lumorel irá "
                       "agora iniciar a API.\n---\n");
}

TEST(ApiSetupDialog, AFailureIsShownWithItsDetails) {
    clear_boxes();
    SetupBench bench;
    // Nothing listens on this port, so the download is refused. The title is left out, which makes
    // the dialog use its default one, checked below.
    ApiSetupDialog dialog(nullptr, std::nullopt, std::nullopt,
                          {ServerLayout(bench.install.path()),
                           "http://127.0.0.1:" + std::to_string(test::free_loopback_port())});
    EXPECT_EQ(dialog.GetTitle(),
              wxString::FromUTF8("Lumorel | Instalando e configurando os módulos necessários para o funcionamento do "
                                 "programa"));
    auto guard = hang_guard(dialog);
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    std::string log = boxes();
    // rfind with position 0 tests for a prefix. Only the fixed beginning is compared, as what
    // follows is the detail of the network error.
    EXPECT_EQ(log.rfind("[Erro de configuração]\nOcorreu um erro durante a configuração do WPPConnect Server.\n\n"
                        "Falha ao iniciar o download:\n\n",
                        0),
              0u)
        << log;
}

TEST(ApiSetupDialog, CancelWhileNpmRunsEndsItsGroupWithoutABox) {
    clear_boxes();
    SetupBench bench;
    // The script starts a second Node process, writes that helper's pid, and then both run on
    // without end. Killing only npm or the script would leave the helper alive, so its death shows
    // that the whole group was ended.
    std::string hang =
        "const {spawn}=require('child_process');"
        "const h=spawn(process.execPath,['-e','setInterval(()=>{},1000)'],{stdio:'ignore'});"
        "require('fs').writeFileSync('helper.pid',h.pid+'\\n');setInterval(()=>{},1000);";
    // npm runs a preinstall script at the start of the install and in the package's folder, so
    // helper.pid appears under api() while npm is still busy.
    auto entries = quick_package(R"({"preinstall":"node hang.js"})");
    entries.push_back({"wppconnect-server-main/hang.js", hang});
    bench.serve(kMainPath, entries);
    TestPeer host("archive_host.js", {"--dir", bench.served.path().string()});
    int helper = -1;
    ApiSetupDialog dialog(nullptr, std::nullopt, std::nullopt, {ServerLayout(bench.install.path()), host.base_url()});
    Poller canceller([&] {
        std::string pid = read_text(bench.api() / "helper.pid");
        // The trailing newline marks a complete write. An empty file or "41" without a newline is
        // polled again; "4123\n" is taken, and atoi stops at the newline.
        if (pid.empty() || pid.back() != '\n') return false;
        helper = std::atoi(pid.c_str());
        click(wxWindow::FindWindowById(wxID_CANCEL, &dialog));
        return true;
    });
    auto guard = hang_guard(dialog);
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    EXPECT_TRUE(dialog.cancelled());
    // Stops here if no pid was ever read, since checking -1 would say nothing about the helper.
    ASSERT_GT(helper, 0);
    // Checked without waiting: by the time ShowModal() returns, the helper must already be gone.
    EXPECT_FALSE(process_alive(helper));
    // Gives a late worker result the chance to open a box before the log is checked.
    pump(200ms);
    EXPECT_EQ(boxes(), "");
}

TEST(ApiSetupDialog, AWorkerResultAfterDestructionIsDropped) {
    clear_boxes();
    SetupBench bench;
    {
        // Never shown: the worker starts with the dialog's construction, and no events are handled
        // before its destruction. Its result is therefore still queued when the dialog goes.
        ApiSetupDialog dialog(nullptr, std::nullopt, std::nullopt,
                              {ServerLayout(bench.install.path()),
                               "http://127.0.0.1:" + std::to_string(test::free_loopback_port())});
        std::this_thread::sleep_for(300ms);  // the refused download has failed and posted by now
    }
    // Runs the queued result after its dialog is gone. It must neither touch the dialog nor open
    // an error box.
    pump(300ms);
    EXPECT_EQ(boxes(), "");
}

// ---- package install ----

TEST(ModuleInstallDialog, EndingsAndTheirBoxes) {
    struct Case {
        std::string package;
        std::string npmrc;
        int result;
        std::string box;
    };
    // The packages have no dependencies, so the preinstall script alone decides the outcome.
    // loglevel=silent keeps npm's own error lines out: the second box has no details, and the
    // third shows just the script's "no space".
    const std::vector<Case> cases = {
        {R"({"name":"s","version":"1.0.0"})", "", wxID_OK, "[Lumorel]\nT(module_install_success)\n---\n"},
        {R"({"name":"s","version":"1.0.0","scripts":{"preinstall":"node -e \"process.exit(1)\""}})",
         "loglevel=silent\n", wxID_CANCEL, "[Lumorel]\nT(module_install_error)\n---\n"},
        {R"({"name":"s","version":"1.0.0","scripts":{"preinstall":"node -e \"console.error('no space'); process.exit(1)\""}})",
         "loglevel=silent\n", wxID_CANCEL, "[Lumorel]\nT(module_install_error)\n\nno space\n---\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box);
        clear_boxes();
        ScratchDir install("lumorel-gui-modules");
        write_text(install / "api" / "package.json", c.package);
        if (!c.npmrc.empty()) write_text(install / "api" / ".npmrc", c.npmrc);
        ModuleInstallDialog dialog(nullptr, T, "Lumorel", ServerLayout(install.path()));
        EXPECT_EQ(dialog.GetTitle(), "T(module_install_title)");
        EXPECT_GE(dialog.GetSize().x, 420);
        auto guard = hang_guard(dialog);
        EXPECT_EQ(dialog.ShowModal(), c.result);
        EXPECT_EQ(boxes(), c.box);
    }
}

TEST(ModuleInstallDialog, CancelLeavesNoPackageFolder) {
    clear_boxes();
    ScratchDir install("lumorel-gui-modules");
    fs::path api = install / "api";
    // Adds a new file about every 5 ms, so deleting node_modules while it runs could fail or see
    // the folder filled again. The pid is written after the folder is made, so the cancel comes
    // when there is something to remove.
    write_text(api / "writer.js",
               "const fs=require('fs');fs.mkdirSync('node_modules/partial',{recursive:true});"
               "fs.writeFileSync('writer.pid',process.pid+'\\n');let i=0;"
               "setInterval(()=>fs.writeFileSync('node_modules/partial/f'+(i++),'x'),5);");
    write_text(api / "package.json", R"({"name":"s","version":"1.0.0","scripts":{"preinstall":"node writer.js"}})");
    int writer = -1;
    ModuleInstallDialog dialog(nullptr, T, "Lumorel", ServerLayout(install.path()));
    Poller closer([&] {
        std::string pid = read_text(api / "writer.pid");
        if (pid.empty() || pid.back() != '\n') return false;
        writer = std::atoi(pid.c_str());
        dialog.Close();  // the close command acts as the cancel button
        return true;
    });
    auto guard = hang_guard(dialog);
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    ASSERT_GT(writer, 0);
    // Both checks follow ShowModal() at once: the writer must be dead and the folder removed
    // before the dialog returns.
    EXPECT_FALSE(process_alive(writer));
    EXPECT_FALSE(fs::exists(api / "node_modules"));
    pump(200ms);
    EXPECT_EQ(boxes(), "");
}

// ---- the start-up checks ----

namespace {

// Member order matters: the supervisor is built from `no_token` and the install path, so both must
// be declared, and thus constructed, before it.
struct ChecksBench {
    ScratchDir install{"lumorel-gui-checks"};
    const test::FixedToken no_token;
    ServerSupervisor supervisor{no_token, install.path()};
    fs::path api() const { return install / "api"; }
    // Short times keep the failing starts quick. Tests that need a real server start or a patient
    // wait raise start_timeout on the returned copy.
    ServerChecksConfig config(bool background) const {
        ServerChecksConfig c;
        c.t = T;
        c.background_mode = background;
        c.start_timeout = 500ms;
        c.background_poll = 50ms;
        c.startup_poll = 50ms;
        return c;
    }
    // Lays out what the checks take for a built server. The given script is what runs as the
    // server, while dist/server.js is left empty and merely has to exist.
    void built(const std::string& start_js) {
        write_text(api() / "start.js", start_js);
        write_text(api() / "dist" / "server.js", "");
        fs::create_directories(install / "logs");
    }
};

}  // namespace

TEST(ServerChecks, InstallCheckOutcomes) {
    struct Case {
        std::vector<std::string> dirs;
        bool built;
        bool background;
        std::optional<int> exit;
    };
    const std::vector<std::string> all = {"node_modules/@wppconnect-team", "node_modules/@ffmpeg-installer/ffmpeg",
                                          "node_modules/@babel/runtime"};
    // The first two rows have the modules and the build, and pass in both modes. The others lack
    // modules and in background mode end with code 0 and no box. The last shows that a
    // node_modules folder holding something else isn't enough.
    const std::vector<Case> cases = {
        {all, true, false, std::nullopt},
        {all, true, true, std::nullopt},
        {{}, false, true, 0},
        {{}, true, true, 0},
        {{"node_modules/other"}, true, true, 0},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        clear_boxes();
        ChecksBench bench;
        for (const auto& d : cases[i].dirs) fs::create_directories(bench.api() / d);
        if (cases[i].built) write_text(bench.api() / "dist" / "server.js", "");
        ServerChecks checks(bench.supervisor, bench.config(cases[i].background));
        EXPECT_EQ(exit_code_of([&] { checks.ensure_api_modules_installed(); }), cases[i].exit);
        EXPECT_EQ(boxes(), "");
    }
}

TEST(ServerChecks, MissingRuntimeIsShownEvenInBackgroundMode) {
    clear_boxes();
    ChecksBench bench;
    // Made before PATH is changed, so the later tests get the real one back and can find Node
    // again.
    EnvGuard path("PATH");
    // This folder is never created, so a search along PATH finds no node program.
    setenv("PATH", (bench.install / "empty").c_str(), 1);
    ServerChecks checks(bench.supervisor, bench.config(true));
    EXPECT_EQ(exit_code_of([&] { checks.ensure_api_modules_installed(); }), 1);
    EXPECT_EQ(boxes(), "[Node.js não encontrado]\nO Node.js não foi encontrado.\n\nEste arquivo é essencial para o "
                       "funcionamento do Lumorel. Por favor, instale o Node.js no sistema ou reinstale o programa.\n---\n");
}

TEST(ServerChecks, SetupDialogNotCompletedEndsWithCodeZero) {
    clear_boxes();
    ChecksBench bench;
    // With no modules and background mode off, the check opens the setup dialog. The refused
    // download makes that dialog end by itself, so no poller has to close it.
    auto config = bench.config(false);
    config.archive_host = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    ServerChecks checks(bench.supervisor, config);
    EXPECT_EQ(exit_code_of([&] { checks.ensure_api_modules_installed(); }), 0);
    // Shows that code 0 came from a setup that was tried and failed, not from a check that ended
    // before opening it.
    EXPECT_NE(boxes().find("[Erro de configuração]"), std::string::npos);
}

TEST(ServerChecks, OutdatedServerChoices) {
    struct Case {
        std::string button;  // empty: close
        std::optional<int> exit;
        bool setup_opened;
    };
    // Three rows end with code 0, so `setup_opened` is what tells an update from an exit. "Update
    // now" also gives 0 because the test cancels the setup it opens.
    const std::vector<Case> cases = {
        {"T(api_update_continue)", std::nullopt, false},
        {"T(api_update_exit)", 0, false},
        {"", 0, false},
        {"T(api_update_now)", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        clear_boxes();
        ChecksBench bench;
        write_text(bench.api() / "dist" / "main.js", "");
        write_text(bench.api() / "package.json", R"({"version":"2.3.7"})");
        // The installed 2.3.7 is older than this minimum, which brings up the outdated dialog. The
        // second setting holds a different value, so using it for the download would ask for
        // another archive than the one awaited below.
        write_text(bench.install / ".env", "WPP_MINIMUM_VERSION=2.4.0-rc2\nWPPCONNECT_TAG_VERSION=ignored\n");
        // The archive of the minimum version, sent so slowly that the setup can be looked at.
        ScratchDir served("lumorel-gui-served");
        test::write_zip(served / "wppconnect-team/wppconnect-server/archive/refs/tags/2.4.0-rc2.zip",
                        {{"top/a.txt", std::string(5000, 'a')}});
        TestPeer host("archive_host.js", {"--dir", served.path().string(), "--stall"});
        auto config = bench.config(false);
        config.archive_host = host.base_url();
        ServerChecks checks(bench.supervisor, config);
        bool setup_seen = false;
        // Asks the test host for the requests it has received and looks for the minimum version's
        // archive among them.
        auto fetched = [&] {
            return test::http_get(host.base_url() + "/__requests").find("/refs/tags/2.4.0-rc2.zip") != std::string::npos;
        };
        // Bounds the wait for the download. After 20 s the setup is cancelled anyway, and the
        // fetched() check at the end reports the missing request.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Answers up to two dialogs in turn. The setup dialog is looked for first, so once it is
        // open the poller deals with it and doesn't press a button in the outdated dialog again.
        Poller chooser([&] {
            if (auto* setup = shown_modal<ApiSetupDialog>()) {
                // Cancelled once its download has begun.
                if (!fetched() && std::chrono::steady_clock::now() < give_up) return false;
                setup_seen = setup->GetTitle() == "T(api_update_dialog_title)";
                click(wxWindow::FindWindowById(wxID_CANCEL, setup));
                return true;
            }
            if (auto* d = shown_modal<ApiVersionOutdatedDialog>()) {
                if (c.button.empty())
                    d->Close();
                else
                    click(button_labelled(d, c.button));
                // False after "update now" keeps the poller going until the setup dialog appears;
                // the other choices open nothing more, so it stops.
                return !c.setup_opened;
            }
            return false;
        });
        EXPECT_EQ(exit_code_of([&] { checks.ensure_wpp_version(); }), c.exit);
        EXPECT_EQ(setup_seen, c.setup_opened);
        if (c.setup_opened) {
            EXPECT_TRUE(fetched()) << "the update fetches the minimum version's archive";
        }
    }
}

// Version 1.0.0 is far below the minimum of 9.0.0, so only background mode can make the check
// return without asking. No poller answers a dialog here.
TEST(ServerChecks, VersionCheckIsSkippedInBackgroundMode) {
    ChecksBench bench;
    write_text(bench.api() / "dist" / "main.js", "");
    write_text(bench.api() / "package.json", R"({"version":"1.0.0"})");
    write_text(bench.install / ".env", "WPP_MINIMUM_VERSION=9.0.0\n");
    ServerChecks checks(bench.supervisor, bench.config(true));
    EXPECT_EQ(exit_code_of([&] { checks.ensure_wpp_version(); }), std::nullopt);
}

TEST(ServerChecks, RunningCheckOutcomes) {
    // Already listening: nothing is started.
    {
        TestPeer foreign("archive_host.js");
        ChecksBench bench;
        // A startable server is in place, so started() being false below shows that the open port
        // stopped the start, not a lack of files.
        bench.built("setInterval(() => {}, 1000);\n");
        bench.supervisor.set_connection({"http://127.0.0.1", foreign.port(), "k"});
        ServerChecks checks(bench.supervisor, bench.config(false));
        EXPECT_EQ(exit_code_of([&] { checks.ensure_wpp_running(); }), std::nullopt);
        EXPECT_FALSE(bench.supervisor.started());
    }
    // Not installed: nothing to start, start-up goes on.
    {
        // built() is not called, so there is no start script or build to run.
        ChecksBench bench;
        bench.supervisor.set_connection({"http://127.0.0.1", test::free_loopback_port(), "k"});
        ServerChecks checks(bench.supervisor, bench.config(false));
        EXPECT_EQ(exit_code_of([&] { checks.ensure_wpp_running(); }), std::nullopt);
        EXPECT_FALSE(bench.supervisor.started());
    }
    // A server that never opens its port.
    // The wait is long enough for Node to start and print on a busy machine where the box shows what
    // it printed.
    struct Case {
        bool background;
        std::string start_js;
        std::string box;
        std::chrono::milliseconds wait = 500ms;
    };
    // All rows end with code 1, but only the foreground ones show a box. What the server printed
    // to either stream is added to it; with no output, as in the last row, the warning stands
    // alone.
    const std::vector<Case> cases = {
        {true, "console.log('booting');setInterval(() => {}, 1000);\n", ""},
        {false, "console.log('booting');console.error('EADDRINUSE');setInterval(() => {}, 1000);\n",
         "[Lumorel]\nT(api_startup_warning)\n\nbooting\nEADDRINUSE\n---\n", 8s},
        {false, "setInterval(() => {}, 1000);\n", "[Lumorel]\nT(api_startup_warning)\n---\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.box);
        clear_boxes();
        ChecksBench bench;
        bench.built(c.start_js);
        bench.supervisor.set_connection({"http://127.0.0.1", test::free_loopback_port(), "k"});
        auto config = bench.config(c.background);
        config.start_timeout = c.wait;
        ServerChecks checks(bench.supervisor, config);
        EXPECT_EQ(exit_code_of([&] { checks.ensure_wpp_running(); }), 1);
        EXPECT_TRUE(bench.supervisor.started());
        EXPECT_EQ(boxes(), c.box);
        // Taken before the stop so the test still knows which process to watch afterwards.
        int pid = bench.supervisor.server_pid();
        bench.supervisor.stop_wpp_server();
        // Allows the process a short time to go, so the stop needn't have waited for its end.
        EXPECT_TRUE(test::ends_soon(pid));
    }
    // The user ends the wait of a start going on as it should: told as cancelled, not as failed.
    enum class Ending { Escape, CancelButton, CloseCommand };
    for (const Ending ending : {Ending::Escape, Ending::CancelButton, Ending::CloseCommand}) {
        SCOPED_TRACE(static_cast<int>(ending));
        clear_boxes();
        ChecksBench bench;
        bench.built("console.log('booting');setInterval(() => {}, 1000);\n");
        bench.supervisor.set_connection({"http://127.0.0.1", test::free_loopback_port(), "k"});
        auto config = bench.config(false);
        // Long enough that the timeout can't be what ends the wait; the box would then hold the
        // warning instead.
        config.start_timeout = 60s;
        ServerChecks checks(bench.supervisor, config);
        Poller user([&] {
            auto* d = shown_modal<ApiStartupDialog>();
            // A modal dialog may not have its loop running yet. Waiting for the loop makes sure
            // the ending goes through the same path as a real user's.
            if (!d || !d->modal_loop_running()) return false;
            if (ending == Ending::Escape) {
                // wx offers a key to the dialog as a char hook event before normal key handling,
                // and a dialog treats Escape there. The code is set through the public member, as
                // the event is built by hand.
                wxKeyEvent key(wxEVT_CHAR_HOOK);
                key.m_keyCode = WXK_ESCAPE;
                key.SetEventObject(d);
                d->GetEventHandler()->ProcessEvent(key);
            } else if (ending == Ending::CancelButton) {
                click(wxWindow::FindWindowById(wxID_CANCEL, d));
            } else {
                d->Close();
            }
            return true;
        });
        // The code is the same 1 as for a failed start, so the box text is what tells a cancelled
        // wait from a failure.
        EXPECT_EQ(exit_code_of([&] { checks.ensure_wpp_running(); }), 1);
        EXPECT_EQ(boxes(), "[Lumorel]\nT(api_startup_cancelled)\n---\n");
        const int pid = bench.supervisor.server_pid();
        bench.supervisor.stop_wpp_server();
        EXPECT_TRUE(test::ends_soon(pid));
    }
    // A server that opens its port: the wait dialog ends by itself.
    {
        clear_boxes();
        ChecksBench bench;
        int port = test::free_loopback_port();
        // The script takes its port from the PORT variable, so it opens the expected port only if
        // the supervisor passes the configured one on.
        bench.built("require('http').createServer((q, r) => r.end('ok')).listen(Number(process.env.PORT), "
                    "'127.0.0.1');\n");
        bench.supervisor.set_connection({"http://127.0.0.1", port, "k"});
        auto config = bench.config(false);
        config.start_timeout = 20s;
        ServerChecks checks(bench.supervisor, config);
        EXPECT_EQ(exit_code_of([&] { checks.ensure_wpp_running(); }), std::nullopt);
        // An answer over HTTP shows that the started server itself is on the port and still runs
        // after the wait dialog has closed.
        EXPECT_EQ(test::http_get("http://127.0.0.1:" + std::to_string(port) + "/"), "ok");
        EXPECT_EQ(boxes(), "");
        bench.supervisor.stop_wpp_server();
    }
}
