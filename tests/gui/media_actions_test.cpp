// A message's file opened, saved, downloaded and copied from the conversations view: the real
// panel in a real frame, against a fake window and a fake server, the desktop's opener replaced
// by a script that writes down what it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>

#include "core/app_paths.hpp"
#include "core/crypto.hpp"
#include "panel_fixture.hpp"
#include "stand_in_opener.hpp"
#include "store/cache_files.hpp"
#include "ui/panels/media_actions.hpp"
#include "ui/widgets/row_list.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::test;
namespace fs = std::filesystem;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("media_actions_test"));

const std::string kPdf = "%PDF-1.4 relatorio";
const std::string kPng = "\x89PNG\r\n\x1a\n imagem";

Json media_msg(const std::string& id, const std::string& type, Json content, std::int64_t t) {
    return Json{{"key", {{"remoteJid", kAna}, {"fromMe", false}, {"id", id}}},
                {"messageType", type},
                {"message", {{type, std::move(content)}}},
                {"messageTimestamp", t}};
}

// Rows: 0 a document, 1 an image, 2 a text.
std::vector<Json> ana_messages() {
    return {media_msg("D1", "documentMessage", {{"fileName", "../x/a.pdf"}, {"mimetype", "application/pdf"}}, kNow - 300),
            media_msg("I1", "imageMessage", {{"mimetype", "image/png"}}, kNow - 200),
            Json{{"key", {{"remoteJid", kAna}, {"fromMe", false}, {"id", "T1"}}},
                 {"messageType", "conversation"},
                 {"message", {{"conversation", "oi"}}},
                 {"messageTimestamp", kNow - 100}}};
}

std::string media_op(const std::string& id) { return "get-media-by-message/false_5511911110001@c.us_" + id; }

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Ana's chat open in the panel, twenty messages a page, the files' copies in a private folder of
// the test's and the desktop's opener a stand-in.
class MediaActionsTest : public PanelFixture {
protected:
    MediaActionsTest() : PanelFixture({"Media actions test", 20}) {}
    std::vector<PanelChat> chats() override { return {{kAna, "Ana", ana_messages()}}; }
    void SetUp() override {
        set_private_files_dir_override(dir.path / "private");
        PanelFixture::SetUp();
        panel->navigate_to_conversation(window->chats[0].chat);
        ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() == 3; })) << panel->messages_list->count();
    }
    void TearDown() override {
        PanelFixture::TearDown();
        set_private_files_dir_override({});
    }

    // The message list's cursor and selection on `row`, the list focused.
    void select(int row) {
        panel->messages_list->set_keyboard_focus();
        panel->messages_list->set_focused_row(row);
        panel->messages_list->select_row(row);
        ASSERT_TRUE(pump_until([&] { return panel->selected_message_row() == row; }));
    }
    // The server holds the file of message `id`.
    void serve(const std::string& id, const std::string& bytes, const std::string& mimetype) {
        api.reply(media_op(id), test::json_answer(200, {{"base64", base64_encode(bytes)}, {"mimetype", mimetype}}));
    }
    // Where the media cache keeps the file of message `id`.
    fs::path cache_path(const std::string& id) {
        const fs::path file = *media.media_file(Json{{"key", {{"id", id}}}});
        fs::create_directories(file.parent_path());
        return file;
    }
    // What the opener was given, once it has run (detached); "" when it has not.
    std::string opened(std::size_t lines = 1) {
        const std::string s = opener.opened(lines);
        return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= lines ? s : std::string();
    }
    bool spoken(const std::vector<std::string>& words) {
        return pump_until([&] { return window->spoken == words; });
    }

    StandInOpener opener{pump};
};

}  // namespace

TEST_F(MediaActionsTest, ADocumentDownloadedOffersOpenAndSaveAsAndOpensAPrivateCopy) {
    serve("D1", kPdf, "application/pdf");
    select(0);
    panel->_action_download_btn->Show();
    panel->conversation_panel->Layout();
    panel->_action_download_btn->SetFocus();
    ASSERT_TRUE(pump_until([&] { return wxWindow::FindFocus() == panel->_action_download_btn; }));

    // The button pressed: once downloaded it gives way to Open, which takes the focus.
    panel->media_actions()._on_action_download();
    EXPECT_EQ(window->spoken, (std::vector<std::string>{"downloading"}));
    ASSERT_TRUE(pump_until([&] { return panel->_action_open_btn->IsShown(); }));
    EXPECT_FALSE(panel->_action_download_btn->IsShown());
    EXPECT_TRUE(panel->_action_download_btn->IsEnabled());
    EXPECT_TRUE(panel->_action_save_as_btn->IsShown());
    EXPECT_EQ(panel->_action_open_btn->GetLabel(), "open");
    EXPECT_TRUE(pump_until([&] { return wxWindow::FindFocus() == panel->_action_open_btn; }));
    EXPECT_EQ(api.count_prefix("get-media-by-message"), 1u);

    // Open, now cached: no second download; the copy in the private folder, readable only here.
    panel->media_actions()._on_action_open();
    const std::string line = opened();
    ASSERT_FALSE(line.empty());
    const fs::path copy = line.substr(0, line.size() - 1);
    EXPECT_EQ(copy.parent_path(), private_files_dir());
    EXPECT_EQ(copy.extension(), ".pdf");
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_EQ(read_file_bytes(copy), kPdf);
    EXPECT_EQ(mode_of(private_files_dir()), 0700u);
    EXPECT_EQ(api.count_prefix("get-media-by-message"), 1u);
    EXPECT_EQ(window->spoken, (std::vector<std::string>{"downloading"}));
    EXPECT_TRUE(window->error_boxes.empty());

    // Activating an image not cached: downloaded first, then opened as a copy named by its type.
    serve("I1", kPng, "image/png");
    panel->media_actions()._on_action_open(1);
    const std::string lines = opened(2);
    ASSERT_FALSE(lines.empty());
    const fs::path image = lines.substr(line.size(), lines.size() - line.size() - 1);
    EXPECT_EQ(image.parent_path(), private_files_dir());
    EXPECT_EQ(image.extension(), ".png");
    EXPECT_EQ(read_file_bytes(image), kPng);
    EXPECT_EQ(window->spoken, (std::vector<std::string>{"downloading", "downloading"}));

    // Ctrl+Shift+S: Save as offers the file's own name, without the sender's folders, and writes
    // the decrypted bytes where the user chose.
    std::vector<std::string> offered;
    const fs::path chosen = dir.path / "salvo.pdf";
    panel->media_actions().choose_save_path = [&](const std::string& name) {
        offered.push_back(name);
        return chosen.string();
    };
    press('S', wxMOD_CONTROL | wxMOD_SHIFT);
    ASSERT_TRUE(pump_until([&] { return fs::exists(chosen); }));
    EXPECT_EQ(offered, (std::vector<std::string>{"a.pdf"}));
    EXPECT_EQ(read_file_bytes(chosen), kPdf);
    EXPECT_TRUE(window->error_boxes.empty());
}

TEST_F(MediaActionsTest, ARefusedDownloadIsSpokenWithItsReasonAndNothingOpens) {
    window->texts["download_failed_reason"] = "download_failed: {reason}";
    const std::string no_session = "download_failed: HTTP 500: The session is not active";
    const std::string no_media = "download_failed: HTTP 400: Message does not contain media";
    // The server's answers: a download it cannot make (an expired link too), a message without media.
    api.reply(media_op("I1"), test::json_answer(500, {{"status", "error"},
                                                      {"message", "The session is not active"},
                                                      {"error", nlohmann::json::object()}}));
    api.reply(media_op("D1"), test::json_answer(400, {{"status", "error"}, {"message", "Message does not contain media"}}));
    select(1);

    // Open of an image not cached: downloads first, and says so when that fails.
    panel->media_actions()._on_action_open(1);
    EXPECT_TRUE(spoken({"downloading", no_session})) << testing::PrintToString(window->spoken);

    // The Download button: enabled again and still there.
    select(0);
    panel->_action_download_btn->Show();
    panel->conversation_panel->Layout();
    panel->_action_download_btn->SetFocus();
    ASSERT_TRUE(pump_until([&] { return wxWindow::FindFocus() == panel->_action_download_btn; }));
    panel->media_actions()._on_action_download();
    EXPECT_FALSE(panel->_action_download_btn->IsEnabled());
    EXPECT_TRUE(spoken({"downloading", no_session, "downloading", no_media}));
    EXPECT_TRUE(panel->_action_download_btn->IsEnabled());
    EXPECT_TRUE(panel->_action_download_btn->IsShown());
    EXPECT_FALSE(panel->_action_open_btn->IsShown());
    EXPECT_TRUE(pump_until([&] { return wxWindow::FindFocus() == panel->_action_download_btn; }));

    // Save as of it: the name asked, the download refused, nothing written.
    const fs::path chosen = dir.path / "nada.pdf";
    panel->media_actions().choose_save_path = [&](const std::string&) { return chosen.string(); };
    panel->media_actions()._on_action_save_as();
    EXPECT_TRUE(spoken({"downloading", no_session, "downloading", no_media, "downloading", no_media}));
    EXPECT_FALSE(fs::exists(chosen));
    EXPECT_TRUE(window->error_boxes.empty());
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(fs::is_empty(private_files_dir()));

    // Ctrl+C on the image: its reason too.
    panel->media_actions()._on_menu_copy_file(1);
    EXPECT_TRUE(spoken({"downloading", no_session, "downloading", no_media, "downloading", no_media, "downloading",
                        no_session}));
}

TEST_F(MediaActionsTest, AFileThatDoesNotDecryptGivesTheErrorBoxAndNoCopy) {
    write_file_atomic(cache_path("D1"), "not a token");
    select(0);
    panel->media_actions()._on_action_open();
    ASSERT_TRUE(pump_until([&] { return window->error_boxes.size() == 1; }));
    EXPECT_FALSE(window->error_boxes[0].empty());
    EXPECT_TRUE(fs::is_empty(private_files_dir()));

    // Save as: the same box; the chosen file not made.
    const fs::path chosen = dir.path / "x.pdf";
    panel->media_actions().choose_save_path = [&](const std::string&) { return chosen.string(); };
    panel->media_actions()._on_action_save_as();
    ASSERT_TRUE(pump_until([&] { return window->error_boxes.size() == 2; }));
    EXPECT_FALSE(fs::exists(chosen));
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(api.calls().empty());
    EXPECT_TRUE(window->spoken.empty());

    // Cancelled: nothing.
    panel->media_actions().choose_save_path = [&](const std::string&) { return std::string(); };
    panel->media_actions()._on_action_save_as();
    pump();
    EXPECT_EQ(window->error_boxes.size(), 2u);
}

TEST_F(MediaActionsTest, CopyFilePutsAPrivateCopyOnTheClipboard) {
    serve("I1", kPng, "image/png");
    panel->media_actions()._on_menu_copy_file(1);
    ASSERT_TRUE(spoken({"downloading", "msg_copied"}));
    wxArrayString files;
    ASSERT_TRUE(wxTheClipboard->Open());
    if (wxTheClipboard->IsSupported(wxDF_FILENAME)) {
        wxFileDataObject data;
        if (wxTheClipboard->GetData(data)) files = data.GetFilenames();
    }
    wxTheClipboard->Close();
    ASSERT_EQ(files.size(), 1u);
    const fs::path copy = files[0].utf8_string();
    EXPECT_EQ(copy.parent_path(), private_files_dir());
    EXPECT_EQ(copy.extension(), ".png");
    EXPECT_EQ(mode_of(copy), 0600u);
    EXPECT_EQ(read_file_bytes(copy), kPng);

    // A text row and the separator have no file; a file that does not decrypt is not copied.
    panel->media_actions()._on_menu_copy_file(2);
    write_file_atomic(cache_path("D1"), "not a token");
    panel->media_actions()._on_menu_copy_file(0);
    EXPECT_TRUE(spoken({"downloading", "msg_copied", "msg_copy_error"}));
    EXPECT_EQ(api.count_prefix("get-media-by-message"), 1u);
}
