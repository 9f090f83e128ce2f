// A document of a chat saved from the keyboard, against the test peer: Ctrl+Shift+S on its row,
// the save dialog offering the file's own name, a download the server refuses spoken, then one
// it serves written where the user chose, and saving over it asked first.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>

#include "a11y_bus.hpp"
#include "program_install.hpp"
#include "server_messages.hpp"

using namespace lumorel::test::program;
using lumorel::test::run_capture;
using pjson = nlohmann::json;

namespace {

const std::string kAna = "5511911110001@c.us";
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

std::vector<std::string> rows_of(const std::string& name) {
    const auto dump = lumorel::test::atspi_dump("Lumorel").value_or(pjson());
    if (dump.is_object())
        for (const auto& list : dump.value("lists", pjson::array()))
            if (list.value("name", "") == name) return list.value("rows", std::vector<std::string>{});
    return {};
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; !done();) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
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
                  // The server's answer when it cannot fetch the file.
                  {"media", {{media_id, {{"status", 400}, {"body", {{"status", "error"}, {"message", "Decrypt file error"}}}}}}}});

    auto env = bus.environment();
    const fs::path speech_log = install.dir / "speech.log";
    env["LUMOREL_SPEECH_LOG"] = speech_log.string();
    auto app = install.start({}, env);
    const std::string window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    ASSERT_TRUE(wait_for([] { return rows_of("Chats").size() == 1; }, 30s)) << read_file(install.dir / "output.log");

    // Alt+1, Enter: the chat opens; Alt+2: the cursor on the document.
    run_capture("xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool windowfocus --sync " + window);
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
        run_capture("xdotool windowfocus --sync " + dialog);
        std::this_thread::sleep_for(300ms);
        run_capture("xdotool key Home");
        run_capture("xdotool type --delay 20 '" + folder.string() + "/'");
        std::this_thread::sleep_for(500ms);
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

    // Now the server has it: the decrypted bytes in the chosen place, under the offered name.
    control.seed({{"media", {{media_id, {{"base64", base64(kPdf)}, {"mimetype", "application/pdf"}}}}}});
    ASSERT_TRUE(save_from_dialog(""));
    ASSERT_TRUE(wait_for([&] { return fs::exists(saved) && read_file(saved) == kPdf; }, 15s))
        << "saved: " << run_capture("ls -la '" + folder.string() + "'") << read_file(speech_log);
    EXPECT_EQ(install.boxes(), "");
    int downloads = 0;
    for (const auto& r : control.requests())
        if (r.value("path", "").find("get-media-by-message/" + media_id) != std::string::npos) ++downloads;
    EXPECT_GE(downloads, 2);

    // Saving over it again is asked first: the question in a window of its own; Escape twice
    // leaves the question and the dialog, and the file as it was.
    fs::permissions(saved, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(saved) << "mine";
    run_capture("xdotool key --window " + window + " ctrl+shift+s");
    const std::string dialog = wait_for_window(app->pid(), 15s, "Save as");
    ASSERT_FALSE(dialog.empty());
    std::this_thread::sleep_for(800ms);
    run_capture("xdotool windowfocus --sync " + dialog);
    run_capture("xdotool key Home");
    run_capture("xdotool type --delay 20 '" + folder.string() + "/'");
    std::this_thread::sleep_for(500ms);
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
