// A chat's media handled from the keyboard, against the test peer: a document saved with
// Ctrl+Shift+S (the dialog offering the file's own name, a refused download spoken, saving over a
// file asked first); a document downloaded, then opened; a photo opened with Enter; a text and a
// photo copied; the private copies handed out, and emptied when the program starts again.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

#include "a11y_bus.hpp"
#include "flow_helpers.hpp"
#include "program_flow.hpp"
#include "program_install.hpp"
#include "server_messages.hpp"

using namespace lumorel::test::program;
using lumorel::test::clipboard_text;
using lumorel::test::count_of;
using lumorel::test::has;
using lumorel::test::kAna;
using lumorel::test::run_capture;
using lumorel::test::wait_for;
using pjson = nlohmann::json;

namespace {

const std::string kPdf = "%PDF-1.4 relatorio de junho";

// A document as the server hands it out, named by its sender.
pjson server_document(const std::string& id, std::int64_t t, const std::string& file_name) {
    pjson m = lumorel::test::server_text_message(kAna, id, t, file_name, false, {"Ana", 0, ""});
    m["type"] = "document";
    m["filename"] = file_name;
    m["caption"] = file_name;
    m["mimetype"] = "application/pdf";
    m["size"] = kPdf.size();
    m["isDoc"] = true;
    m["mediaData"] = {{"type", "document"}, {"mediaStage", "RESOLVED"}, {"size", kPdf.size()}};
    return m;
}

std::string base64(const std::string& bytes) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(digits[(v >> s) & 63]);
    }
    if (i < bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
        out.push_back(digits[(v >> 18) & 63]);
        out.push_back(digits[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "praia ao meio-dia";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0\0\x10", 6) + "bolo de aniversario";
const std::string kCopyText = "o texto para copiar";

// A photo as the server hands it out: its thumbnail in the body.
pjson server_image(const std::string& id, std::int64_t t, const std::string& mimetype, std::size_t size) {
    pjson m = lumorel::test::server_text_message(kAna, id, t, lumorel::test::kServerThumbnail, false, {"Ana", 0, ""});
    m["type"] = "image";
    m["mimetype"] = mimetype;
    m["size"] = size;
    m["mediaData"] = {{"type", "image"}, {"mediaStage", "RESOLVED"}, {"size", size}};
    return m;
}

// The names of the buttons the screen reader finds on the screen.
std::vector<std::string> button_names() {
    const auto dump = lumorel::test::atspi_dump("Lumorel").value_or(pjson());
    return dump.is_object() ? dump.value("shown_buttons", std::vector<std::string>{}) : std::vector<std::string>{};
}

// The height of the message list on the screen, in pixels.
int messages_height() {
    const auto dump = lumorel::test::atspi_dump("Lumorel").value_or(pjson());
    if (dump.is_object())
        for (const auto& list : dump.value("lists", pjson::array()))
            if (list.value("name", "") == "Messages") return list.value("height", -1);
    return -1;
}

// The name of the last push button that got the focus among `events`.
std::string focused_button(const pjson& events) {
    std::string name;
    for (const auto& e : events)
        if (e.value("type", "") == "object:state-changed:focused" && e.value("role", "") == "push button")
            name = e.value("name", "");
    return name;
}

// The paths of the clipboard's file list, as another program reads it.
std::vector<std::string> clipboard_files() {
    std::istringstream lines(run_capture(
        "timeout 10 /usr/bin/python3 -c \"import gi; gi.require_version('Gtk', '3.0'); "
        "from gi.repository import Gtk, Gdk, GLib; import sys; "
        "[print(GLib.filename_from_uri(u)[0]) for u in "
        "(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_uris() or [])]\""));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

unsigned mode_of(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Ana's chat of a text, a document and two photos, all three files held by the server and none
// downloaded yet: sent three weeks ago, older than what the start downloads. The program runs
// with the speech log and a stand-in opener that notes each call's arguments, one line a call.
class MediaChatFlow : public ::testing::Test {
protected:
    void SetUp() override {
        install.pair();
        control = std::make_unique<lumorel::test::PeerControl>(*install.peer);
        const std::int64_t base = std::time(nullptr) - 21 * 24 * 3600;
        pjson document = server_document("D1", base + 120, "relatorio de junho.pdf");
        control->seed(
            {{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"t", base + 240}}})},
             {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}}})},
             {"messages", {{kAna, pjson::array({lumorel::test::server_text_message(kAna, "T1", base + 60, kCopyText,
                                                                                    false, {"Ana", 0, ""}),
                                                 document, server_image("I1", base + 180, "image/png", kPng.size()),
                                                 server_image("I2", base + 240, "image/jpeg", kJpeg.size())})}}},
             {"media", {{"false_" + kAna + "_D1", {{"base64", base64(kPdf)}, {"mimetype", "application/pdf"}}},
                        {"false_" + kAna + "_I1", {{"base64", base64(kPng)}, {"mimetype", "image/png"}}},
                        {"false_" + kAna + "_I2", {{"base64", base64(kJpeg)}, {"mimetype", "image/jpeg"}}}}}});

        const fs::path bin = install.dir / "bin";
        fs::create_directories(bin);
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$# $*\" >> '" << opened.string() << "'\n";
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        // The runtime folder decides where the private folder is, the instance's name its name.
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        env = bus.environment();
        env["LANG"] = "en_US.UTF-8";
        env["PATH"] = bin.string() + ":" + std::getenv("PATH");
        env["XDG_RUNTIME_DIR"] = runtime.string();
        env["LUMOREL_SPEECH_LOG"] = speech_log.string();
    }
    void TearDown() override {
        if (app) {
            app->kill_group(SIGTERM);
            app->wait(10s);
        }
    }

    // Starts the program and opens Ana's chat, the cursor on its last message.
    void start_in_chat() {
        app = install.start({}, env);
        window = wait_for_window(app->pid(), 60s);
        ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
        ASSERT_TRUE(wait_for([] { return rows_of("Chats").size() == 1; }, 30s)) << read_file(install.dir / "output.log");
        give_keyboard_to(window);
        key("alt+1", 500ms);
        key("Return");
        ASSERT_TRUE(wait_for([] { return rows_of("Messages").size() == 4; }, 15s)) << rows_of("Messages").size();
        key("alt+2");
    }
    void key(const std::string& keys, std::chrono::milliseconds settle = 400ms) const {
        run_capture("xdotool key --window " + window + " " + keys);
        std::this_thread::sleep_for(settle);
    }
    std::string speech() const { return read_file(speech_log); }
    // The opener's calls so far, one line each: the count of arguments, then the arguments.
    std::vector<std::string> opener_calls() const {
        std::istringstream lines(read_file(opened));
        std::vector<std::string> out;
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }
    std::vector<fs::path> private_files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(private_dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
        return out;
    }
    // Checks that `path` is a private copy holding `bytes` and ending in `extension`.
    static void expect_private_copy(const fs::path& path, const fs::path& folder, const std::string& extension,
                                    const std::string& bytes) {
        EXPECT_EQ(path.parent_path(), folder) << path;
        EXPECT_EQ(path.extension(), extension) << path;
        EXPECT_EQ(mode_of(path), 0600u) << path;
        EXPECT_EQ(read_file(path), bytes) << path;
    }

    lumorel::test::A11yBus bus;
    Install install;
    std::unique_ptr<lumorel::test::PeerControl> control;
    const fs::path speech_log = install.dir / "speech.log", opened = install.dir / "opened.txt";
    const fs::path runtime = install.dir / "run";
    const fs::path private_dir = runtime / ("lumorel-" + install.env().at("LUMOREL_INSTANCE_NAME"));
    std::map<std::string, std::string> env;
    std::unique_ptr<lumorel::test::ChildProcess> app;
    std::string window;
};

}  // namespace

TEST(MediaFlow, SaveAsOffersTheFilesOwnNameAndAFailedDownloadIsSpoken) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::string media_id = "false_" + kAna + "_D1";
    const std::int64_t base = std::time(nullptr) - 3600;
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"t", base + 60}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}}})},
                  {"messages", {{kAna, pjson::array({server_document("D1", base + 60, "../x/a.pdf")})}}},
                  // The server's answer when it cannot fetch the file (an expired link too).
                  {"media", {{media_id, {{"status", 500},
                                         {"body", {{"status", "error"},
                                                   {"message", "The session is not active"},
                                                   {"error", pjson::object()}}}}}}}});

    auto env = bus.environment();
    const fs::path speech_log = install.dir / "speech.log";
    env["LUMOREL_SPEECH_LOG"] = speech_log.string();
    auto app = install.start({}, env);
    const std::string window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    ASSERT_TRUE(wait_for([] { return rows_of("Chats").size() == 1; }, 30s)) << read_file(install.dir / "output.log");

    // Alt+1, Enter: the chat opens; Alt+2: the cursor on the document.
    give_keyboard_to(window);
    run_capture("xdotool key --window " + window + " alt+1");
    std::this_thread::sleep_for(500ms);
    run_capture("xdotool key --window " + window + " Return");
    ASSERT_TRUE(wait_for([] { return rows_of("Messages").size() == 1; }, 15s));
    run_capture("xdotool key --window " + window + " alt+2");
    std::this_thread::sleep_for(500ms);

    // Ctrl+Shift+S: the save dialog, its name field holding "a.pdf" (the sender's folders left out):
    // the folder typed before the name, Enter saves there.
    const fs::path folder = install.dir / "saved";
    fs::create_directories(folder);
    const fs::path saved = folder / "a.pdf";
    auto save_from_dialog = [&](const std::string& shot) {
        run_capture("xdotool key --window " + window + " ctrl+shift+s");
        const std::string dialog = wait_for_window(app->pid(), 15s, "Save as");
        if (dialog.empty()) return false;
        std::this_thread::sleep_for(800ms);
        if (!shot.empty())
            run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                        std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/" + shot);
        // No window manager: the dialog is given the focus, as one would.
        if (!type_into_picker(dialog, "Save as", folder.string() + "/", true)) return false;
        if (!shot.empty())
            run_capture("import -window root " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/typed_" + shot);
        run_capture("xdotool key Return");
        const bool closed = wait_for([&] { return wait_for_window(app->pid(), 1s, "Save as").empty(); }, 10s);
        run_capture("xdotool windowfocus --sync " + window);
        return closed;
    };

    // The server refuses the download: both words spoken, nothing written, no box.
    ASSERT_TRUE(save_from_dialog("save_as_dialog.png")) << read_file(install.dir / "output.log");
    ASSERT_TRUE(wait_for([&] { return read_file(speech_log).find("Download failed") != std::string::npos; }, 15s))
        << read_file(speech_log) << control.requests().dump() << read_file(install.dir / "data" / "log" / "stdout.log");
    const std::string speech = read_file(speech_log);
    EXPECT_LT(speech.find("Downloading..."), speech.find("Download failed")) << speech;
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_EQ(install.boxes(), "");

    // The server gives less than the document's size: a failed download too, said so; nothing
    // written.
    auto failures_said = [&] {
        const std::string said = read_file(speech_log);
        std::size_t n = 0;
        for (auto at = said.find("Download failed"); at != std::string::npos; at = said.find("Download failed", at + 1)) ++n;
        return n;
    };
    control.seed({{"media", {{media_id, {{"base64", base64(kPdf.substr(0, 12))}, {"mimetype", "application/pdf"}}}}}});
    ASSERT_TRUE(save_from_dialog(""));
    ASSERT_TRUE(wait_for([&] { return failures_said() == 2; }, 15s)) << read_file(speech_log);
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_EQ(install.boxes(), "");

    // Now the server has it: the decrypted bytes in the chosen place, under the offered name.
    control.seed({{"media", {{media_id, {{"base64", base64(kPdf)}, {"mimetype", "application/pdf"}}}}}});
    ASSERT_TRUE(save_from_dialog(""));
    ASSERT_TRUE(wait_for([&] { return fs::exists(saved) && read_file(saved) == kPdf; }, 15s))
        << "saved: " << run_capture("ls -la '" + folder.string() + "'") << read_file(speech_log);
    EXPECT_EQ(install.boxes(), "");
    int downloads = 0;
    for (const auto& r : control.requests())
        if (r.value("path", "").find("get-media-by-message/" + media_id) != std::string::npos) ++downloads;
    EXPECT_GE(downloads, 3);

    // Saving over it again is asked first: the question in a window of its own; Escape twice
    // leaves the question and the dialog, and the file as it was.
    fs::permissions(saved, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(saved) << "mine";
    run_capture("xdotool key --window " + window + " ctrl+shift+s");
    const std::string dialog = wait_for_window(app->pid(), 15s, "Save as");
    ASSERT_FALSE(dialog.empty());
    std::this_thread::sleep_for(800ms);
    ASSERT_TRUE(type_into_picker(dialog, "Save as", folder.string() + "/", true));
    auto shown_windows = [&] {
        std::istringstream ids(run_capture("xdotool search --onlyvisible --pid " + std::to_string(app->pid()) +
                                           " --name '' 2>/dev/null"));
        std::vector<std::string> out;
        for (std::string id; std::getline(ids, id);) out.push_back(id);
        return out;
    };
    const auto before = shown_windows();
    run_capture("xdotool key Return");
    std::string question;
    EXPECT_TRUE(wait_for([&] {
        for (const auto& id : shown_windows())
            if (std::find(before.begin(), before.end(), id) == before.end()) question = id;
        return !question.empty();
    }, 10s)) << "no question before overwriting";
    if (!question.empty()) {
        std::this_thread::sleep_for(500ms);
        run_capture("xdotool windowraise " + question + "; xdotool windowfocus --sync " + question);
        std::this_thread::sleep_for(300ms);
        run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                    std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/save_as_overwrite.png");
        run_capture("xdotool key Escape");
        std::this_thread::sleep_for(500ms);
    }
    run_capture("xdotool windowfocus --sync " + dialog + " 2>/dev/null; xdotool key Escape");
    EXPECT_TRUE(wait_for([&] { return wait_for_window(app->pid(), 1s, "Save as").empty(); }, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(read_file(saved), "mine");

    app->kill_group(SIGTERM);
    app->wait(10s);
}

// The fixture's tests, file-local like it.
namespace {

// A document whose file is not here offers Download only; once downloaded, Open hands the
// opener a private copy. Enter on a photo not downloaded opens it after the download.
TEST_F(MediaChatFlow, DownloadThenOpenAndEnterOnAPhotoHandTheOpenerPrivateCopies) {
    ASSERT_NO_FATAL_FAILURE(start_in_chat());
    // Up twice: the document.
    key("Up");
    key("Up", 800ms);
    std::vector<std::string> buttons = button_names();
    EXPECT_TRUE(has(buttons, "Download")) << pjson(buttons).dump();
    EXPECT_FALSE(has(buttons, "Open")) << pjson(buttons).dump();
    EXPECT_FALSE(has(buttons, "Save as")) << pjson(buttons).dump();

    // Tab: the reader lands on Download; Space presses it.
    {
        lumorel::test::AtspiEventLog log("Lumorel");
        ASSERT_TRUE(log.ready());
        key("Tab", 800ms);
        const pjson events = log.events();
        ASSERT_EQ(focused_button(events), "Download") << events.dump(1);
    }
    lumorel::test::AtspiEventLog after_download("Lumorel");
    ASSERT_TRUE(after_download.ready());
    key("space");
    EXPECT_TRUE(wait_for([&] {
        buttons = button_names();
        return has(buttons, "Open") && has(buttons, "Save as") && !has(buttons, "Download");
    }, 15s)) << pjson(buttons).dump() << speech();
    EXPECT_NE(speech().find("Downloading..."), std::string::npos) << speech();
    EXPECT_EQ(speech().find("Download failed"), std::string::npos) << speech();
    // The focus moved from the button that went to Open.
    const pjson events = after_download.events();
    EXPECT_EQ(focused_button(events), "Open") << events.dump(1);
    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window " + window + " " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/media_open_save_buttons.png");

    // The buttons leave the messages at least two rows on the screen.
    EXPECT_GE(messages_height(), 2 * 20) << "at the default size of the window";
    // Space on Open: one call of the opener, one argument, the private copy of the PDF.
    key("space");
    std::vector<std::string> calls;
    ASSERT_TRUE(wait_for([&] { return !(calls = opener_calls()).empty(); }, 15s)) << install.boxes() << speech();
    ASSERT_EQ(calls.size(), 1u) << pjson(calls).dump();
    ASSERT_EQ(calls[0].rfind("1 ", 0), 0u) << calls[0];
    expect_private_copy(calls[0].substr(2), private_dir, ".pdf", kPdf);
    EXPECT_EQ(install.boxes(), "");
    // Downloaded once: Open used the file already here.
    int downloads = 0;
    for (const auto& r : control->requests())
        if (r.value("path", "").find("get-media-by-message/false_" + kAna + "_D1") != std::string::npos) ++downloads;
    EXPECT_EQ(downloads, 1);

    // Enter on the first photo, not downloaded: downloaded, then opened as a PNG.
    key("alt+2");
    key("Up");
    key("Return");
    ASSERT_TRUE(wait_for([&] { return (calls = opener_calls()).size() == 2; }, 15s)) << install.boxes() << speech();
    ASSERT_EQ(calls[1].rfind("1 ", 0), 0u) << calls[1];
    expect_private_copy(calls[1].substr(2), private_dir, ".png", kPng);
    EXPECT_EQ(count_of(speech(), "Downloading..."), 2u) << speech();
    EXPECT_EQ(install.boxes(), "");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(opener_calls().size(), 2u);
}

// Ctrl+C copies a text, then a photo as a file; the copies stay while the program runs and are
// gone when it starts again.
TEST_F(MediaChatFlow, CtrlCCopiesATextThenAPhotoFileAndTheNextStartEmptiesThePrivateFolder) {
    ASSERT_NO_FATAL_FAILURE(start_in_chat());
    key("Up");
    key("Up");
    key("Up");
    key("ctrl+c", 800ms);
    std::string text;
    EXPECT_TRUE(wait_for([&] { return (text = clipboard_text()) == kCopyText; }, 10s)) << text;
    EXPECT_TRUE(wait_for([&] { return count_of(speech(), "Copied") == 1; }, 10s)) << speech();

    // The last photo, not downloaded: a file list of one private copy of the JPEG.
    key("alt+2");
    key("ctrl+c", 800ms);
    std::vector<std::string> files;
    EXPECT_TRUE(wait_for([&] { return count_of(speech(), "Copied") == 2; }, 15s)) << speech();
    ASSERT_TRUE(wait_for([&] { return !(files = clipboard_files()).empty(); }, 10s)) << clipboard_text();
    ASSERT_EQ(files.size(), 1u) << pjson(files).dump();
    // The copy's extension is the subtype of the sender's mimetype.
    expect_private_copy(files[0], private_dir, ".jpeg", kJpeg);
    EXPECT_EQ(count_of(speech(), "Downloading..."), 1u) << speech();
    EXPECT_EQ(speech().find("Could not"), std::string::npos) << speech();

    // The copy outlives the run; the next start empties the folder.
    app->kill_group(SIGTERM);
    ASSERT_TRUE(app->wait(10s).has_value());
    app.reset();
    EXPECT_FALSE(private_files().empty());
    std::ofstream(private_dir / "file-leftover.pdf") << "left by an earlier run";
    app = install.start({}, env);
    window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    EXPECT_TRUE(fs::is_directory(private_dir));
    EXPECT_EQ(mode_of(private_dir), 0700u);
    std::vector<fs::path> left;
    EXPECT_TRUE(wait_for([&] { return (left = private_files()).empty(); }, 10s)) << pjson(std::vector<std::string>(left.begin(), left.end())).dump();
}

}  // namespace
