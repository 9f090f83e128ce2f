// A message's file opened, saved, downloaded and copied from the conversations view: the real
// panel in a real frame, against a fake window and a fake server, the desktop's opener replaced
// by a script that writes down what it was given.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include "chat/chat_actions.hpp"
#include "chat/chat_identity.hpp"
#include "chat/name_resolution.hpp"
#include "core/app_paths.hpp"
#include "core/crypto.hpp"
#include "core/feedback.hpp"
#include "core/settings.hpp"
#include "fake_server_api.hpp"
#include "fake_store_owner.hpp"
#include "media/media_cache.hpp"
#include "media/sound_system.hpp"
#include "present/message_list.hpp"
#include "present/message_rows.hpp"
#include "store/cache_files.hpp"
#include "store/chat_store.hpp"
#include "store_fixture.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/media_actions.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_ui_thread.hpp"
#include "wx_environment.hpp"

using namespace std::chrono_literals;
using namespace lumorel;
namespace fs = std::filesystem;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("media_actions_test"));

const std::string kMe = "5511900000001@s.whatsapp.net";
const std::string kAna = "5511911110001@s.whatsapp.net";
constexpr std::int64_t kNow = 1699965000;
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

void pump() {
    wxTheApp->ProcessPendingEvents();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pump();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The window around the panel: work runs at once, results come back through the toolkit's
// queue; texts are their keys.
class FakeWindow final : public ConversationsHost,
                         public Feedback,
                         public WorkerRunner,
                         public Stamps,
                         public ConversationWindow,
                         public ChatServices {
public:
    FakeWindow(ChatStore& store, ChatIdentity& identity, NameResolver& names, wxWindow* frame)
        : store_(store), identity_(identity), names_(names), ui_(frame) {}

    std::vector<ChatRow> chats;
    std::vector<std::string> spoken, error_boxes;

    std::string t(std::string_view key) const override { return std::string(key); }
    MessageRowsEnv message_row_env() override { return {store_, identity_, names_, *this, "Lumorel", *this}; }
    MessageListParties message_list_parties(ConversationView& view, OneShotTimers& timers,
                                            const RowTexts& texts) override {
        return {ui_, *this, timers, *this, texts, view, *this, *this};
    }
    const std::vector<ChatRow>& shown_chats() override { return chats; }
    void add_chats_to_ui() override {}
    void start_conversation_background_work(const ChatPtr&) override {}
    void run_worker(std::string, std::function<void()> work) override { work(); }
    void show_error_box(const std::string& text) override { error_boxes.push_back(text); }
    bool send_reaction(const std::string&, const Json&, const std::string&) override { return false; }

    void speak(const std::string& text, bool) override { spoken.push_back(text); }
    void play(SoundCue) override {}

    void run(std::function<void()> work) override { work(); }
    std::int64_t now() const override { return kNow; }
    std::string new_local_id() override { return "local-" + std::to_string(++ids_); }

    bool allow_focus_changes() const override { return true; }
    void set_chats() override {}
    void edit_refused(const std::string&) override {}
    void play_sent_sound() override {}

    int page_size() const override { return 20; }
    std::vector<RecordPtr> fetch_older_messages(const std::string&, const Json&) override { return {}; }
    void mark_conversation_as_read(const std::string&) override {}
    void enqueue(PendingMessage) override {}
    SendResult edit_message(const std::string&, const std::string&, const std::string&) override { return true; }
    std::vector<std::string> canonical_mention_jids(const std::vector<std::string>& jids) override { return jids; }
    void sync_if_media(const Json&) override {}

private:
    ChatStore& store_;
    ChatIdentity& identity_;
    NameResolver& names_;
    WxUiThread ui_;
    int ids_ = 0;
};

class MediaActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_private_files_dir_override(dir.path / "private");
        // The desktop's opener: a script first on PATH writing its arguments, one a line.
        fs::create_directories(dir.path / "bin");
        opened_log = dir.path / "opened.txt";
        std::ofstream(dir.path / "bin" / "xdg-open")
            << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" << opened_log.string() << "'; done\n";
        fs::permissions(dir.path / "bin" / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        saved_path = path ? path : "";
        ::setenv("PATH", ((dir.path / "bin").string() + ":" + saved_path).c_str(), 1);

        test::start_store(store);
        identity.set_my_jid(kMe);
        store.contacts.set(kAna, make_record(Json{{"name", "Ana"}}));
        ChatPtr chat = test::chat_with(kAna, ana_messages());
        store.chats.set(kAna, chat);

        frame = new wxFrame(nullptr, wxID_ANY, "Media actions test", wxPoint(0, 0), wxSize(700, 700));
        window = std::make_unique<FakeWindow>(store, identity, names, frame);
        window->chats.push_back(ChatRow{chat, kAna, "Ana", "", 0, false, ""});
        sound_system.start(audio::AudioOutput::open_null());
        panel = new ConversationsPanel(
            *window, {store, settings, identity, names, actions, media, sound_system, *window}, frame);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(panel, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
            if (!panel->on_window_key(event, wxWindow::FindFocus(), [this](Command c) { panel->run_command(c); }))
                event.Skip();
        });
        frame->Show();
        pump();
        frame->Raise();
        gdk_window_focus(gtk_widget_get_window(frame->m_widget), GDK_CURRENT_TIME);
        panel->navigate_to_conversation(chat);
        ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() == 3; })) << panel->messages_list->count();
    }
    void TearDown() override {
        frame->Destroy();
        pump();
        ::setenv("PATH", saved_path.c_str(), 1);
        set_private_files_dir_override({});
    }

    // The message list's cursor and selection on `row`, the list focused.
    void select(int row) {
        panel->messages_list->set_keyboard_focus();
        panel->messages_list->set_focused_row(row);
        panel->messages_list->select_row(row);
        ASSERT_TRUE(pump_until([&] { return panel->selected_message_row() == row; }));
    }
    void press(int key, int modifiers = wxMOD_NONE) {
        wxUIActionSimulator sim;
        sim.KeyDown(key, modifiers);
        sim.KeyUp(key, modifiers);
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
        for (int i = 0; i < 100; ++i) {
            std::ifstream in(opened_log);
            std::stringstream text;
            text << in.rdbuf();
            const std::string s = text.str();
            if (static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= lines) return s;
            pump();
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }
    bool spoken(const std::vector<std::string>& words) {
        return pump_until([&] { return window->spoken == words; });
    }

    test::StoreDir dir;
    fs::path opened_log;
    std::string saved_path;
    ChatStore store{no_store_owner(), dir.path};
    SettingsStore settings{logged_failures()};
    ChatIdentity identity{store, nullptr, nullptr};
    NameResolver names{store, identity};
    test::FakeServerApi api;
    ChatActions actions{store, identity, api, settings};
    test::FakeRowUpdates row_updates;
    MediaCache media{store, api, row_updates};
    struct SoundsOff final : SoundSwitch {
        bool sounds_enabled() const override { return false; }
    } sounds_off;
    SoundSystem sound_system{dir.path / "sounds", sounds_off};
    std::unique_ptr<FakeWindow> window;
    wxFrame* frame = nullptr;
    ConversationsPanel* panel = nullptr;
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

TEST_F(MediaActionsTest, ARefusedDownloadIsSpokenAndNothingOpens) {
    api.reply(media_op("I1"), test::json_answer(500, {{"status", "error"}, {"message", "Error on get media"}}));
    api.reply(media_op("D1"), test::json_answer(403, {{"status", "error"}}));
    select(1);

    // Open of an image not cached: downloads first, and says so when that fails.
    panel->media_actions()._on_action_open(1);
    EXPECT_TRUE(spoken({"downloading", "download_failed"}));

    // The Download button: enabled again and still there.
    select(0);
    panel->_action_download_btn->Show();
    panel->conversation_panel->Layout();
    panel->_action_download_btn->SetFocus();
    ASSERT_TRUE(pump_until([&] { return wxWindow::FindFocus() == panel->_action_download_btn; }));
    panel->media_actions()._on_action_download();
    EXPECT_FALSE(panel->_action_download_btn->IsEnabled());
    EXPECT_TRUE(spoken({"downloading", "download_failed", "downloading", "download_failed"}));
    EXPECT_TRUE(panel->_action_download_btn->IsEnabled());
    EXPECT_TRUE(panel->_action_download_btn->IsShown());
    EXPECT_FALSE(panel->_action_open_btn->IsShown());
    EXPECT_TRUE(pump_until([&] { return wxWindow::FindFocus() == panel->_action_download_btn; }));

    // Save as of it: the name asked, the download refused, nothing written.
    const fs::path chosen = dir.path / "nada.pdf";
    panel->media_actions().choose_save_path = [&](const std::string&) { return chosen.string(); };
    panel->media_actions()._on_action_save_as();
    EXPECT_TRUE(spoken({"downloading", "download_failed", "downloading", "download_failed", "downloading",
                        "download_failed"}));
    EXPECT_FALSE(fs::exists(chosen));
    EXPECT_TRUE(window->error_boxes.empty());
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(fs::is_empty(private_files_dir()));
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
