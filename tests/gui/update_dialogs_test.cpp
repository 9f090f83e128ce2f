// The update's dialogs under the test display: the offer and its notes, the download and
// installation behind the bar, and the install loop with its boxes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include "core/app_paths.hpp"
#include "platform/accessibility.hpp"
#include "platform/subprocess.hpp"
#include "present/message_rows.hpp"
#include "server_fixtures.hpp"
#include "test_peer.hpp"
#include "ui/dialogs/update_dialogs.hpp"
#include "wx_environment.hpp"
#include "poller.hpp"

using namespace lumorel;
using namespace lumorel::ui;
using lumorel::test::read_text;
using lumorel::test::ScratchDir;
using lumorel::test::TestPeer;
using lumorel::test::write_text;
using lumorel::test::write_zip;
using lumorel::test::ZipEntry;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Drives the update's dialogs for real: they run their modal loops under the test display,
// download from a small local host and, in one test, hand over to the installer. A modal call
// blocks its caller, so the tests make a Poller first and let it find the open dialog and press
// its buttons from inside the loop. The process-wide environment sends temporary files to a folder
// of its own and message boxes to a log file, and the tests read both. That log is shared, so a
// test removes it before relying on what it holds.
fs::path own_tmp() { return fs::path("/tmp") / ("lumorel-upd-tmp-" + std::to_string(::getpid())); }
// The path follows TMPDIR, which temp_directory_path() reads at each call. Called before SetUp
// changes the variable, it would name a different file from the one the tests read.
fs::path box_log() { return fs::temp_directory_path() / ("lumorel-upd-boxes-" + std::to_string(::getpid()) + ".log"); }
fs::path private_dir() { return fs::temp_directory_path() / ("lumorel-upd-private-" + std::to_string(::getpid())); }

// Registered below before main() runs. GoogleTest calls SetUp before the first test and TearDown
// after the last, and deletes the object.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        // A temporary folder of this process's own, so that what the update leaves is seen.
        fs::create_directories(own_tmp());
        // The folder has to exist by now: temp_directory_path() fails when TMPDIR names no
        // directory, and the two paths below are built from it.
        setenv("TMPDIR", own_tmp().c_str(), 1);
        setenv("LUMOREL_TEST_BOX_LOG", box_log().c_str(), 1);
        fs::create_directories(private_dir());
        fs::permissions(private_dir(), fs::perms::owner_all);
        set_private_files_dir_override(private_dir());
        lumorel::test::start_wx("update_dialogs_test");
    }
    void TearDown() override {
        // These paths still resolve because own_tmp() is removed last; with it gone,
        // temp_directory_path() would throw here.
        fs::remove(box_log());
        fs::remove_all(private_dir());
        wxEntryCleanup();
        fs::remove_all(own_tmp());
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Answers with the key itself in T(...), so a check shows which text was chosen, whatever the
// language. Three keys also carry a placeholder, to prove that it gets filled in: for 25 percent
// the expected text is "T(update_progress_percent) 25".
struct KeyTexts : Texts {
    std::string t(std::string_view key) const override {
        std::string text = "T(" + std::string(key) + ")";
        if (key == "update_available_msg") return text + " {new_version}";
        if (key == "update_progress_percent") return text + " {percent}";
        return key == "update_error_msg" ? text + " {error}" : text;
    }
};

// Runs `f` every 20 ms on the UI thread (inside modal loops too) until it returns true.
using lumorel::test::Poller;

// Finds an open dialog by its type, since the code under test creates some of them itself. One
// that is built but not yet in its modal loop does not count, so null means "try again at the next
// tick".
template <class T>
T* shown_modal() {
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* d = dynamic_cast<T*>(w); d && d->IsModal()) return d;
    return nullptr;
}

// The press is handled before this returns. If the button is missing, the assertion leaves this
// function but not the caller.
void click(wxWindow* dialog, int id) {
    auto* button = dynamic_cast<wxButton*>(dialog->FindWindow(id));
    ASSERT_NE(button, nullptr) << id;
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// Plays the running program whose end the installer waits for. The sleep is limited, so a failed
// test leaves no process behind for long.
std::shared_ptr<Subprocess> sleeper() {
    SubprocessOptions o;
    o.argv = {"sleep", "30"};
    o.env = environment_with({});
    return Subprocess::spawn(o);
}

// Bytes that do not compress: an archive holding them downloads in many steps.
std::string noise(std::size_t size) {
    std::string out(size, '\0');
    // A xorshift generator with a fixed start, so the bytes are the same in each run. The start
    // must not be zero, as shifts and xors of zero stay zero.
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// A release archive: one top folder holding the program's folder, as both descents need.
void write_release(const fs::path& zip, std::size_t payload = 0) {
    // The packed program is a script that writes "new" to started.txt beside itself. That file is
    // the sign that the installer put it in place and ran it.
    std::vector<ZipEntry> entries = {
        {"release-1.0/", {}, ZipEntry::Kind::Directory},
        {"release-1.0/Lumorel/lumorel", "#!/bin/sh\necho new > \"$(dirname \"$0\")/started.txt\"\n",
         ZipEntry::Kind::Executable},
        {"release-1.0/Lumorel/languages/en-US.json", "{}"}};
    if (payload) entries.push_back({"release-1.0/Lumorel/payload.bin", noise(payload)});
    write_zip(zip, entries);
}

bool wait_for_file(const fs::path& file, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(file) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    return fs::exists(file);
}

// What an update run leaves in the temporary folder.
std::vector<std::string> update_leftovers() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        const std::string name = entry.path().filename().string();
        // The underscores matter: this process's own log and private folder start with
        // "lumorel-upd-" and sit in the same place, but are not leftovers. Folder order is
        // unspecified, so a longer list would need sorting before a comparison.
        if (name.starts_with("lumorel_upd_") || name.starts_with("lumorel_ext_")) out.push_back(name);
    }
    return out;
}

TEST(UpdateDialogs, TheOfferAnswersYesOrNoAndShowsTheWholeNotesOverItself) {
    KeyTexts texts;
    {
        UpdateDialog dialog(nullptr, texts, "1.2.3.4", "");
        EXPECT_EQ(dialog.FindWindow(wxID_MORE), nullptr) << "no notes, no button";
        // The version and the question, read whole as the offer opens.
        EXPECT_EQ(dialog.message()->GetLabel().utf8_string(), "T(update_available_msg) 1.2.3.4");
        EXPECT_EQ(lumorel::platform::accessible_description(dialog.GetHandle()), "T(update_available_msg) 1.2.3.4");
        auto* yes = dynamic_cast<wxButton*>(dialog.FindWindow(wxID_YES));
        ASSERT_NE(yes, nullptr);
        EXPECT_EQ(yes->GetLabel().utf8_string(), "T(update_yes)");
        EXPECT_EQ(dialog.GetDefaultItem(), yes);
        // Made before ShowModal(), which does not return until something ends the dialog. Declared
        // after the dialog, it is destroyed first, so its callback cannot run on a dead dialog.
        Poller p([&] {
            if (!dialog.IsModal()) return false;
            click(&dialog, wxID_YES);
            return true;
        });
        EXPECT_EQ(dialog.ShowModal(), wxID_YES);
        EXPECT_GE(dialog.GetSize().x, 360);
    }
    // Escape, and the window's close, answer No.
    for (bool by_escape : {true, false}) {
        SCOPED_TRACE(by_escape ? "Escape" : "close");
        UpdateDialog dialog(nullptr, texts, "1.2.3.4", "notes");
        // Empty until the key or the close has been sent. Later ticks then act as a watchdog and
        // send nothing again.
        std::optional<std::chrono::steady_clock::time_point> sent;
        Poller p([&] {
            if (!dialog.IsModal()) return false;
            if (sent) {
                // Still open: ended here, so that the test fails instead of hanging.
                if (std::chrono::steady_clock::now() - *sent < 5s) return false;
                dialog.EndModal(wxID_ABORT);
                return true;
            }
            sent = std::chrono::steady_clock::now();
            if (by_escape) {
                wxKeyEvent key(wxEVT_CHAR_HOOK);
                key.m_keyCode = WXK_ESCAPE;
                key.SetEventObject(wxWindow::FindFocus());
                dialog.GetEventHandler()->ProcessEvent(key);
            } else {
                dialog.Close();
            }
            return false;
        });
        EXPECT_EQ(dialog.ShowModal(), wxID_NO);
    }
    {
        const std::string notes = "## 1.2.3.4\n- first line\n- a second, long line that is not wrapped at all";
        UpdateDialog dialog(nullptr, texts, "1.2.3.4", notes);
        std::string shown_notes;
        bool notes_closed = false, asked = false;
        Poller p([&] {
            if (!dialog.IsModal()) return false;
            if (auto* whats_new = shown_modal<WhatsNewDialog>()) {
                shown_notes = whats_new->text()->GetValue().utf8_string();
                EXPECT_EQ(whats_new->GetTitle().utf8_string(), "T(whats_new_title)");
                click(whats_new, wxID_CLOSE);
                notes_closed = true;
                return false;
            }
            if (!asked) {
                asked = true;
                // Posted, so that this tick returns before the notes open their own modal loop.
                // Pressed straight from here, the callback would still be running while it is
                // needed to close the notes.
                dialog.CallAfter([&] { click(&dialog, wxID_MORE); });
                return false;
            }
            // Waits until the notes have really left their loop; the offer must not be ended while
            // a dialog above it is still modal.
            if (!notes_closed || shown_modal<WhatsNewDialog>()) return false;
            click(&dialog, wxID_NO);
            return true;
        });
        EXPECT_EQ(dialog.ShowModal(), wxID_NO) << "the offer stays open under the notes";
        EXPECT_EQ(shown_notes, notes);
    }
}

TEST(UpdateDialogs, TheProgressDialogDownloadsExtractsAndStartsTheInstaller) {
    KeyTexts texts;
    ScratchDir dir("lumorel-upd-gui");
    // Two million bytes that do not compress make the download pass 25, 50 and 75 percent in
    // separate steps, which the spoken texts below rely on.
    write_release(dir / "served" / "lumorel.zip", 2'000'000);
    TestPeer host("archive_host.js", {"--dir", (dir / "served").string()});
    write_text(dir / "install" / "lumorel", "#!/bin/sh\n");
    fs::permissions(dir / "install" / "lumorel", fs::perms::owner_all, fs::perm_options::add);
    auto program = sleeper();
    std::vector<std::string> said;
    {
        UpdateProgressDialog dialog(nullptr, texts, "1.2.3.4", host.base_url() + "/lumorel.zip",
                                    {dir / "install", "lumorel", program->pid()},
                                    [&](const std::string& text) { said.push_back(text); });
        EXPECT_EQ(dialog.GetTitle().utf8_string(), "T(update_progress_title)");
        EXPECT_EQ(dialog.status_text(), "T(update_downloading)");
        EXPECT_EQ(dialog.bar_value(), 0);
        EXPECT_EQ(dialog.ShowModal(), wxID_OK) << dialog.error_text();
        EXPECT_EQ(dialog.status_text(), "T(update_installing)");
        EXPECT_EQ(dialog.bar_value(), 100);
    }
    // Each quarter of the download once, then the installation.
    EXPECT_EQ(said, (std::vector<std::string>{"T(update_progress_percent) 25", "T(update_progress_percent) 50",
                                              "T(update_progress_percent) 75", "T(update_installing)"}));
    // wxID_OK means handed over, not installed: the sleeper is still alive, so the new copy must
    // not have run.
    EXPECT_FALSE(fs::exists(dir / "install" / "started.txt")) << "the installer waits for the program";
    program->terminate_tree(500ms);
    // Reaps the child. An ended process keeps its pid until its parent waits for it, and the
    // installer could go on seeing it.
    program->wait();
    ASSERT_TRUE(wait_for_file(dir / "install" / "started.txt", 10s));
    EXPECT_EQ(read_text(dir / "install" / "started.txt"), "new\n");
    EXPECT_EQ(read_text(dir / "install" / "languages" / "en-US.json"), "{}");
    // No further wait: the clean-up has to be finished by the time the new copy has written its
    // file.
    EXPECT_EQ(update_leftovers(), std::vector<std::string>{}) << "the archive and the extracted files are gone";
}

TEST(UpdateDialogs, AFailureAbortsWithItsTextAndCancelEndsAtOnce) {
    KeyTexts texts;
    ScratchDir dir("lumorel-upd-gui");
    write_release(dir / "served" / "lumorel.zip");
    TestPeer host("archive_host.js", {"--dir", (dir / "served").string()});
    {
        // The target names process 1, which outlives the test: an installer started against
        // expectation would go on waiting for it.
        UpdateProgressDialog dialog(nullptr, texts, "1.2.3.4", host.base_url() + "/missing.zip",
                                    {dir / "install", "lumorel", 1});
        EXPECT_EQ(dialog.ShowModal(), wxID_ABORT);
        EXPECT_NE(dialog.error_text().find("404"), std::string::npos) << dialog.error_text();
    }
    if (find_program("pkexec").empty()) {
        // A folder this user cannot write, and nothing to ask for permission with.
        UpdateProgressDialog dialog(nullptr, texts, "1.2.3.4", host.base_url() + "/lumorel.zip",
                                    {dir / "missing" / "install", "lumorel", 1});
        EXPECT_EQ(dialog.ShowModal(), wxID_ABORT);
        EXPECT_EQ(dialog.error_text(), "T(update_no_permission)");
    }
    // An archive bigger than what the stalled host sends.
    std::string big(200000, '\0');
    // Noise again, for the size: 200,000 zeros would pack into very little, and the stalled host
    // could deliver the whole archive.
    std::uint32_t x = 2463534242u;
    for (auto& c : big) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    write_zip(dir / "served" / "big.zip", {{"big.bin", big}});
    TestPeer stalled("archive_host.js", {"--dir", (dir / "served").string(), "--stall"});
    {
        UpdateProgressDialog dialog(nullptr, texts, "1.2.3.4", stalled.base_url() + "/big.zip",
                                    {dir / "install", "lumorel", 1});
        auto begun = std::chrono::steady_clock::now();
        Poller p([&] {
            // Half a second lets the transfer begin, so the cancel meets a download in progress.
            if (!dialog.IsModal() || std::chrono::steady_clock::now() - begun < 500ms) return false;
            click(&dialog, wxID_CANCEL);
            return true;
        });
        EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL) << dialog.error_text();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    }
    EXPECT_FALSE(fs::exists(dir / "install" / "lumorel"));
    EXPECT_EQ(update_leftovers(), std::vector<std::string>{}) << "failed and cancelled runs leave nothing";
}

// A cancel while the archive is extracted ends the dialog and its worker at once; an archive
// that unpacks to more than the ceiling is refused.
TEST(UpdateDialogs, ExtractionIsToldStopsOnCancelAndIsBounded) {
    KeyTexts texts;
    ScratchDir dir("lumorel-upd-gui");
    // Zeros pack very small, so the download is short, while writing 3.9 GB takes long enough to
    // be interrupted. The size lies between the two ceilings used here: under 4 GB it is
    // extracted, over 1 GB it is refused.
    test::write_zeros_zip(dir / "served" / "big.zip", "Lumorel/zeros.bin", 3'900'000'000u);
    TestPeer host("archive_host.js", {"--dir", (dir / "served").string()});
    InstallTarget target{dir / "install", "lumorel", 1};
    target.size_ceiling = 4'000'000'000u;
    std::string status_while_extracting;
    std::chrono::steady_clock::time_point cancelled;
    {
        UpdateProgressDialog dialog(nullptr, texts, "1.2.3.4", host.base_url() + "/big.zip", target);
        Poller p([&] {
            std::error_code ec;
            bool extracting = false;
            // The extraction folder's name is not known here, so the whole temporary folder is
            // searched for the file. A size above zero shows that the worker has begun writing it.
            for (const auto& entry : fs::recursive_directory_iterator(fs::temp_directory_path(), ec))
                if (entry.path().filename() == "zeros.bin" && entry.file_size(ec) > 0) extracting = true;
            if (!dialog.IsModal() || !extracting) return false;
            // The worker's status reaches the window as a posted call, which a timer may overtake.
            status_while_extracting = dialog.status_text();
            if (status_while_extracting != "T(update_installing)") return false;
            // Taken before the press, and compared after the dialog's block has closed, so its
            // destructor, with any wait there for the worker, falls within the one second.
            cancelled = std::chrono::steady_clock::now();
            click(&dialog, wxID_CANCEL);
            return true;
        });
        EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL) << dialog.error_text();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 1s) << "the worker stopped with the dialog";
    EXPECT_EQ(status_while_extracting, "T(update_installing)");
    EXPECT_EQ(update_leftovers(), std::vector<std::string>{});

    target.size_ceiling = 1'000'000'000u;
    {
        UpdateProgressDialog dialog(nullptr, texts, "1.2.3.4", host.base_url() + "/big.zip", target);
        EXPECT_EQ(dialog.ShowModal(), wxID_ABORT);
        EXPECT_EQ(dialog.error_text(), "T(update_too_large)");
    }
}

TEST(UpdateDialogs, TheInstallLoopOffersARetryAndTellsTheCheckResults) {
    KeyTexts texts;
    ScratchDir dir("lumorel-upd-gui");
    write_release(dir / "served" / "lumorel.zip");
    TestPeer host("archive_host.js", {"--dir", (dir / "served").string()});
    int installed = 0, error_sounds = 0;
    UpdatePromptDialogs prompts(nullptr, texts, [&] { ++installed; }, [&] { ++error_sounds; },
                                {dir / "install", "lumorel", 1});
    fs::remove(box_log());
    prompts.show_no_update();
    prompts.show_check_failed();
    EXPECT_EQ(read_text(box_log()), "[T(update_not_available_title)]\nT(update_not_available)\n---\n"
                                    "[T(update_check_failed_title)]\nT(update_check_failed)\n---\n");
    EXPECT_EQ(error_sounds, 1);

    // Yes to the offer, a failed download, yes to the retry, then no: declined, nothing installed.
    fs::remove(box_log());
    // The answers count every box this process showed: the two above first.
    setenv("LUMOREL_TEST_BOX_ANSWER", "ok,ok,yes,no", 1);
    int offers = 0;
    Poller p([&] {
        if (auto* offer = shown_modal<UpdateDialog>()) {
            ++offers;
            click(offer, wxID_YES);
        }
        // Goes on polling for the whole call, so an offer shown a second time would be counted.
        // The retry must repeat the download without asking again.
        return false;
    });
    EXPECT_FALSE(prompts.offer_update({"1.2.3.4", "", host.base_url() + "/missing.zip"}));
    unsetenv("LUMOREL_TEST_BOX_ANSWER");
    EXPECT_EQ(offers, 1);
    EXPECT_EQ(installed, 0);
    const std::string boxes = read_text(box_log());
    std::size_t first = boxes.find("[T(update_error_title)]\nT(update_error_msg) ");
    EXPECT_NE(boxes.find("404", first), std::string::npos) << "the failure text is filled in: " << boxes;
    ASSERT_NE(first, std::string::npos) << boxes;
    // One past the first hit, or the search would find the same box again.
    EXPECT_NE(boxes.find("[T(update_error_title)]", first + 1), std::string::npos) << "a second try failed too";
    // One from the checks above, plus one for each of the two failed downloads.
    EXPECT_EQ(error_sounds, 3);
}

TEST(UpdateDialogs, ACancelledDownloadEndsTheLoopWithoutABox) {
    KeyTexts texts;
    ScratchDir dir("lumorel-upd-gui");
    std::string big(200000, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : big) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    write_zip(dir / "served" / "big.zip", {{"big.bin", big}});
    TestPeer stalled("archive_host.js", {"--dir", (dir / "served").string(), "--stall"});
    int installed = 0;
    UpdatePromptDialogs prompts(nullptr, texts, [&] { ++installed; }, {}, {dir / "install", "lumorel", 1});
    // The last check takes a missing log as proof that no box was shown, so one left by an earlier
    // test has to go.
    fs::remove(box_log());
    auto begun = std::chrono::steady_clock::now();
    Poller p([&] {
        // One poller serves both dialogs: it accepts the offer, and a later tick finds the
        // progress dialog that follows.
        if (auto* offer = shown_modal<UpdateDialog>()) click(offer, wxID_YES);
        auto* progress = shown_modal<UpdateProgressDialog>();
        if (!progress || std::chrono::steady_clock::now() - begun < 500ms) return false;
        click(progress, wxID_CANCEL);
        return true;
    });
    EXPECT_FALSE(prompts.offer_update({"1.2.3.4", "notes", stalled.base_url() + "/big.zip"}));
    EXPECT_EQ(installed, 0);
    EXPECT_FALSE(fs::exists(box_log())) << read_text(box_log());
}

}  // namespace
