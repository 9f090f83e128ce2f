// The selected message in process: the controls of its type, its links, its option buttons, its
// text copied and its data window, in the real panel against a fake window, from the keyboard.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtk/gtk.h>

#include <wx/base64.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/hyperlink.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/statbmp.h>
#include <wx/timer.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "chat/chat_actions.hpp"
#include "chat/chat_identity.hpp"
#include "chat/name_resolution.hpp"
#include "core/feedback.hpp"
#include "core/settings.hpp"
#include "fake_store_owner.hpp"
#include "fake_server_api.hpp"
#include "present/message_kinds.hpp"
#include "present/message_list.hpp"
#include "media/media_cache.hpp"
#include "media/sound_system.hpp"
#include "present/message_rows.hpp"
#include "store/chat_store.hpp"
#include "store_fixture.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/message_selection.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_ui_thread.hpp"
#include "wx_environment.hpp"

using namespace std::chrono_literals;
using namespace lumorel;
namespace fs = std::filesystem;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("message_selection_test"));

const std::string kMe = "5511900000001@s.whatsapp.net";
const std::string kAna = "5511911110001@s.whatsapp.net";
const std::string kBia = "5511911110002@s.whatsapp.net";

// 2023-11-14 12:30 UTC. Every message lies in the half hour before, which is one day in any zone.
constexpr std::int64_t kNow = 1699965000;
constexpr std::int64_t kNoon = kNow - 1800;

Json text_msg(const std::string& chat, const std::string& id, std::int64_t t, const std::string& text) {
    return Json{{"key", {{"remoteJid", chat}, {"fromMe", false}, {"id", id}}},
                {"messageType", "conversation"},
                {"message", {{"conversation", text}}},
                {"messageTimestamp", t}};
}

// The hour of a row's time as the rows write it (local time).
std::string hhmm(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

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

Json media_msg(const std::string& id, std::int64_t t, const std::string& type, Json part) {
    Json message = Json::object();
    message[type] = std::move(part);
    return Json{{"key", {{"remoteJid", kAna}, {"fromMe", false}, {"id", id}}},
                {"messageType", type},
                {"message", message},
                {"messageTimestamp", t}};
}

// A JPEG of `w` x `h` pixels as base64.
std::string jpeg_base64(int w, int h) {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_JPEG)) wxImage::AddHandler(new wxJPEGHandler);
    wxImage image(w, h);
    image.SetRGB(wxRect(0, 0, w, h), 200, 40, 40);
    wxMemoryOutputStream out;
    image.SaveFile(out, wxBITMAP_TYPE_JPEG);
    wxMemoryBuffer bytes(out.GetSize());
    out.CopyTo(bytes.GetWriteBuf(out.GetSize()), out.GetSize());
    bytes.UngetWriteBuf(out.GetSize());
    return wxBase64Encode(bytes).utf8_string();
}

const std::string kVcard = "BEGIN:VCARD\nFN:Caio\nTEL;type=CELL;waid=5511933330003:+55 11 93333-0003\nEND:VCARD";

// Rows: 0 text with links, 1 document not cached, 2 document cached, 3 image, 4 sticker, 5 GIF,
// 6 video, 7 buttons, 8 list, 9 contact card, 10 voice note.
std::vector<Json> ana_messages() {
    const std::string thumb = jpeg_base64(300, 150);
    return {text_msg(kAna, "T1", kNoon + 1, "veja (https://exemplo.com/a). e www.site.org, https://exemplo.com/a"),
            media_msg("D1", kNoon + 2, "documentMessage", {{"fileName", "a.pdf"}, {"mimetype", "application/pdf"}}),
            media_msg("D2", kNoon + 3, "documentMessage", {{"fileName", "b.pdf"}, {"mimetype", "application/pdf"}}),
            media_msg("I1", kNoon + 4, "imageMessage", {{"mimetype", "image/jpeg"}, {"jpegThumbnail", thumb}}),
            media_msg("S1", kNoon + 5, "stickerMessage", {{"jpegThumbnail", jpeg_base64(64, 64)}}),
            media_msg("G1", kNoon + 6, "videoMessage", {{"gifPlayback", true}, {"jpegThumbnail", thumb}}),
            media_msg("V1", kNoon + 7, "videoMessage", {{"seconds", 4}, {"jpegThumbnail", "não é base64"}}),
            media_msg("K1", kNoon + 8, "buttonsMessage",
                      {{"contentText", "Confirma?"},
                       {"buttons", Json::array({{{"buttonText", {{"displayText", " Sim "}}}},
                                                {{"buttonText", {{"displayText", "Não"}}}}})}}),
            media_msg("L1", kNoon + 9, "listMessage",
                      {{"title", "Menu"}, {"sections", Json::array({{{"rows", Json::array({{{"title", "Pizza"}}})}}})}}),
            media_msg("C1", kNoon + 10, "contactMessage", {{"displayName", "Caio"}, {"vcard", kVcard}}),
            media_msg("A1", kNoon + 11, "audioMessage", {{"seconds", 3}, {"ptt", true}})};
}

// The window around the panel and the services behind it: work runs at once, results come back
// through the toolkit's queue, and the server has no older messages.
class FakeWindow final : public ConversationsHost,
                         public Feedback,
                         public WorkerRunner,
                         public Stamps,
                         public ConversationWindow,
                         public ChatServices {
public:
    FakeWindow(ChatStore& store, ChatIdentity& identity, NameResolver& names, wxWindow* frame)
        : store_(store), identity_(identity), names_(names), ui_(frame) {}

    ConversationsPanel* panel = nullptr;
    std::vector<ChatRow> chats;
    std::vector<std::string> opened, fetched_before;
    std::vector<PendingMessage> queued;
    int list_rebuilds = 0;
    std::vector<std::string> spoken, error_boxes;
    std::vector<SoundCue> sounds;

    // The chat list shows the chats' names.
    void show_chats() {
        std::vector<std::string> texts;
        for (const auto& c : chats) texts.push_back(c.name);
        panel->chat_list_view().set_items(texts);
    }

    // ConversationsHost
    std::string t(std::string_view key) const override {
        static const std::map<std::string, std::string, std::less<>> texts = {{"sender_you", "You"},
                                                                              {"status_pending", "pending"}};
        auto it = texts.find(key);
        return it != texts.end() ? it->second : std::string(key);
    }
    MessageRowsEnv message_row_env() override { return {store_, identity_, names_, *this, "Lumorel", *this}; }
    MessageListParties message_list_parties(ConversationView& view, OneShotTimers& timers,
                                            const RowTexts& texts) override {
        return {ui_, *this, timers, *this, texts, view, *this, *this};
    }
    const std::vector<ChatRow>& shown_chats() override { return chats; }
    void add_chats_to_ui() override { show_chats(); }
    void start_conversation_background_work(const ChatPtr& chat) override {
        auto lock = store_.lock();
        opened.push_back(chat->remote_jid());
    }
    void run_worker(std::string, std::function<void()> work) override { work(); }
    void show_error_box(const std::string& text) override { error_boxes.push_back(text); }
    bool send_reaction(const std::string&, const Json&, const std::string&) override { return false; }

    // Feedback
    void speak(const std::string& text, bool) override { spoken.push_back(text); }
    void play(SoundCue cue) override { sounds.push_back(cue); }

    // WorkerRunner, Stamps
    void run(std::function<void()> work) override { work(); }
    std::int64_t now() const override { return kNow; }
    std::string new_local_id() override { return "local-" + std::to_string(++ids_); }

    // ConversationWindow
    bool allow_focus_changes() const override { return true; }
    void set_chats() override { ++list_rebuilds; }
    void edit_refused(const std::string&) override {}
    void play_sent_sound() override {}

    // ChatServices
    int page_size() const override { return 20; }
    // The server has nothing older.
    std::vector<RecordPtr> fetch_older_messages(const std::string&, const Json& oldest) override {
        fetched_before.push_back(message_id(oldest));
        return {};
    }
    void mark_conversation_as_read(const std::string&) override {}
    void enqueue(PendingMessage message) override { queued.push_back(std::move(message)); }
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

class MessageSelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::start_store(store);
        identity.set_my_jid(kMe);
        store.contacts.set(kAna, make_record(Json{{"name", "Ana"}}));
        store.contacts.set(kBia, make_record(Json{{"name", "Bia"}}));
        const std::vector<Json> ana = ana_messages();
        const std::vector<Json> bia = {text_msg(kBia, "B1", kNoon, "oi")};

        frame = new wxFrame(nullptr, wxID_ANY, "Conversations panel test", wxPoint(0, 0), wxSize(700, 700));
        window = std::make_unique<FakeWindow>(store, identity, names, frame);
        for (const auto& [jid, name, records] : {std::tuple{kAna, "Ana", ana}, std::tuple{kBia, "Bia", bia}}) {
            ChatPtr chat = test::chat_with(jid, records);
            store.chats.set(jid, chat);
            window->chats.push_back(ChatRow{chat, jid, name, "", 0, false, ""});
        }
        sound_system.start(audio::AudioOutput::open_null());
        panel = new ConversationsPanel(
            *window, {store, settings, identity, names, actions, media, sound_system, *window}, frame);
        window->panel = panel;
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(panel, 1, wxEXPAND);
        frame->SetSizer(sizer);
        // The keys reach the view as the program's window hands them on: all its commands go to it.
        frame->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
            if (!panel->on_window_key(event, wxWindow::FindFocus(), [this](Command c) { panel->run_command(c); }))
                event.Skip();
        });
        frame->Show();
        window->show_chats();
        pump();
        frame->Raise();
        gdk_window_focus(gtk_widget_get_window(frame->m_widget), GDK_CURRENT_TIME);
    }
    void TearDown() override {
        frame->Destroy();
        pump();
    }

    void press(int key, int modifiers = wxMOD_NONE) {
        wxUIActionSimulator sim;
        sim.KeyDown(key, modifiers);
        sim.KeyUp(key, modifiers);
    }
    bool focus_is(const wxWindow* w) {
        return pump_until([&] { return wxWindow::FindFocus() == w; });
    }

    test::StoreDir dir;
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

namespace {

// The fixture with Ana's chat open and the cursor on the message list.
class SelectedMessageTest : public MessageSelectionTest {
protected:
    void SetUp() override {
        MessageSelectionTest::SetUp();
        ui::RowList& chats = *panel->conversations_list;
        chats.set_keyboard_focus();
        chats.set_focused_row(0);
        ASSERT_TRUE(focus_is(&chats));
        press(WXK_RETURN);
        ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() == 11; })) << panel->messages_list->count();
        press('2', wxMOD_ALT);
        ASSERT_TRUE(focus_is(panel->messages_list));
    }
    // The cursor moved to `row` with the arrow keys.
    void go_to(int row) {
        ui::RowList& list = *panel->messages_list;
        for (int i = 0; i < 20 && list.focused_row() != row; ++i) {
            press(list.focused_row() < row ? WXK_DOWN : WXK_UP);
            pump_until([&, before = list.focused_row()] { return list.focused_row() != before; });
        }
        ASSERT_EQ(list.focused_row(), row);
        pump();
    }
    // The shown option buttons' labels.
    std::vector<std::string> option_buttons() {
        std::vector<std::string> labels;
        if (!panel->_buttons_container->IsShown()) return labels;
        for (wxWindow* child : panel->_buttons_container->GetChildren())
            if (auto* b = dynamic_cast<wxButton*>(child)) labels.push_back(b->GetLabel().utf8_string());
        return labels;
    }
    std::vector<std::string> link_controls() {
        std::vector<std::string> urls;
        if (!panel->_links_panel->IsShown()) return urls;
        for (wxWindow* child : panel->_links_panel->GetChildren())
            if (auto* link = dynamic_cast<wxHyperlinkCtrl*>(child)) urls.push_back(link->GetURL().utf8_string());
        return urls;
    }
    void cache_media(const std::string& id) {
        Json record = media_msg(id, 0, "documentMessage", Json::object());
        const auto file = media.media_file(record);
        ASSERT_TRUE(file);
        fs::create_directories(file->parent_path());
        std::ofstream(*file) << "cifrado";
    }
};

// A stand-in xdg-open first on PATH that writes each argument on a line of its own.
class StandInOpener {
public:
    StandInOpener() {
        root_ = fs::temp_directory_path() / ("lumorel-select-open-" + std::to_string(::getpid()));
        fs::create_directories(root_ / "bin");
        log_ = root_ / "opened.txt";
        std::ofstream(root_ / "bin" / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" << log_.string()
                                                  << "'; done\n";
        fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        ::setenv("PATH", ((root_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    }
    ~StandInOpener() {
        ::setenv("PATH", saved_path_.c_str(), 1);
        fs::remove_all(root_);
    }
    // What was opened once `lines` lines are there (or after two seconds), the toolkit's events
    // handled meanwhile.
    std::string opened(std::size_t lines) const {
        std::string s;
        for (int i = 0; i < 100; ++i) {
            std::ifstream in(log_);
            std::stringstream text;
            text << in.rdbuf();
            s = text.str();
            if (static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= lines) break;
            pump();
            std::this_thread::sleep_for(20ms);
        }
        return s;
    }

private:
    fs::path root_, log_;
    std::string saved_path_;
};

}  // namespace

TEST_F(SelectedMessageTest, EachTypeShowsItsControls) {
    cache_media("D2");
    cache_media("V1");
    struct Shown {
        int row;
        bool thumbnail;
        std::string open;  // the Open button's label, empty: hidden
        bool save_as, download;
        std::vector<std::string> options;
        bool converse;
    };
    const std::vector<Shown> table = {
        {10, false, "", false, false, {}, false},                 // voice note
        {9, false, "", false, false, {}, true},                   // contact card
        {8, false, "", false, false, {"Pizza"}, false},           // list
        {7, false, "", false, false, {"Sim", "Não"}, false},      // buttons
        {6, false, "open", true, false, {}, false},               // video, cached, thumbnail not decodable
        {5, true, "", false, false, {}, false},                   // GIF
        {4, true, "", false, false, {}, false},                   // sticker
        {3, true, "open_image", true, false, {}, false},          // image, not cached
        {2, false, "open", true, false, {}, false},               // document, cached
        {1, false, "", false, true, {}, false},                   // document, not cached
        {0, false, "", false, false, {}, false},                  // text
    };
    for (const Shown& s : table) {
        go_to(s.row);
        const std::string row = panel->messages_list->item(static_cast<std::size_t>(s.row));
        EXPECT_EQ(panel->_media_bitmap->IsShown(), s.thumbnail) << row;
        EXPECT_EQ(panel->_action_open_btn->IsShown(), !s.open.empty()) << row;
        if (!s.open.empty()) {
            EXPECT_EQ(panel->_action_open_btn->GetLabel().utf8_string(), s.open) << row;
        }
        EXPECT_EQ(panel->_action_save_as_btn->IsShown(), s.save_as) << row;
        EXPECT_EQ(panel->_action_download_btn->IsShown(), s.download) << row;
        EXPECT_EQ(option_buttons(), s.options) << row;
        EXPECT_EQ(panel->_contact_converse_btn->IsShown(), s.converse) << row;
        EXPECT_FALSE(panel->_mentions_panel->IsShown()) << row;
        const std::optional<std::string> person =
            s.row == 9 ? std::optional<std::string>("5511933330003@s.whatsapp.net") : std::nullopt;
        EXPECT_EQ(panel->selection()._contact_msg_jid(), person) << row;
        // The image's 300 x 150 thumbnail is scaled to fit 200 pixels.
        if (s.row == 3) {
            pump();
            std::system(("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                         std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/selected_image.png")
                            .c_str());
            EXPECT_EQ(panel->_media_bitmap->GetBitmap().GetWidth(), 200);
            EXPECT_EQ(panel->_media_bitmap->GetBitmap().GetHeight(), 100);
        }
        if (s.row == 4) {
            EXPECT_EQ(panel->_media_bitmap->GetBitmap().GetWidth(), 64);
        }
    }
}

TEST_F(SelectedMessageTest, LinksAreReachedWithTabAndOpenedWithEnterOrSpace) {
    const StandInOpener opener;
    go_to(0);
    EXPECT_EQ(link_controls(), (std::vector<std::string>{"https://exemplo.com/a", "www.site.org"}));
    EXPECT_EQ(panel->selection()._current_links(), (std::vector<std::string>{"https://exemplo.com/a", "www.site.org"}));

    press(WXK_TAB);
    ASSERT_TRUE(pump_until([] { return dynamic_cast<wxHyperlinkCtrl*>(wxWindow::FindFocus()) != nullptr; }));
    EXPECT_EQ(static_cast<wxHyperlinkCtrl*>(wxWindow::FindFocus())->GetURL(), "https://exemplo.com/a");
    press(WXK_RETURN);
    EXPECT_EQ(opener.opened(1), "https://exemplo.com/a\n");
    press(WXK_TAB);
    ASSERT_TRUE(pump_until([] {
        auto* link = dynamic_cast<wxHyperlinkCtrl*>(wxWindow::FindFocus());
        return link && link->GetURL() == "www.site.org";
    }));
    press(WXK_SPACE);
    // A link without scheme opens as http.
    EXPECT_EQ(opener.opened(2), "https://exemplo.com/a\nhttp://www.site.org\n");

    // Enter on the text row opens its first link; a row without links hides the panel.
    panel->messages_list->set_keyboard_focus();
    ASSERT_TRUE(focus_is(panel->messages_list));
    press(WXK_RETURN);
    EXPECT_EQ(opener.opened(3), "https://exemplo.com/a\nhttp://www.site.org\nhttps://exemplo.com/a\n");
    go_to(1);
    EXPECT_FALSE(panel->_links_panel->IsShown());
    EXPECT_TRUE(panel->selection()._current_links().empty());
}

TEST_F(SelectedMessageTest, AnOptionButtonSendsItsLabelAsATypedMessage) {
    go_to(7);
    ASSERT_EQ(option_buttons(), (std::vector<std::string>{"Sim", "Não"}));
    // Tab from the list reaches the first option.
    press(WXK_TAB);
    ASSERT_TRUE(focus_is(panel->_buttons_container->GetChildren()[0]));
    press(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() == 12; })) << panel->messages_list->count();
    EXPECT_EQ(panel->messages_list->item(11), "You: Sim , " + hhmm(kNow) + ", pending");
    ASSERT_EQ(window->queued.size(), 1u);
    EXPECT_EQ(window->queued[0].jid, kAna);
    EXPECT_EQ(window->queued[0].text, "Sim");
    EXPECT_FALSE(window->queued[0].local_id.empty());
    EXPECT_EQ(window->list_rebuilds, 1);
}

TEST_F(SelectedMessageTest, CtrlCCopiesTheTextOrSaysItCannot) {
    go_to(0);
    press('C', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return !window->spoken.empty(); }));
    EXPECT_EQ(window->spoken, (std::vector<std::string>{"msg_copied"}));
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTextDataObject data;
    EXPECT_TRUE(wxTheClipboard->GetData(data));
    wxTheClipboard->Close();
    EXPECT_EQ(data.GetText().utf8_string(), "veja (https://exemplo.com/a). e www.site.org, https://exemplo.com/a");

    // A voice note has no text to copy.
    go_to(10);
    press('C', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return window->spoken.size() == 2; }));
    EXPECT_EQ(window->spoken[1], "msg_copy_error");
}

TEST_F(SelectedMessageTest, AltShiftDShowsTheMessageData) {
    go_to(1);
    std::string title, text;
    bool text_focused = false;
    wxSize size;
    wxTimer probe;
    probe.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        for (wxWindow* top : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<wxDialog*>(top);
            if (!dialog || !dialog->IsModal()) continue;
            title = dialog->GetTitle().utf8_string();
            size = dialog->GetSize();
            for (wxWindow* child : dialog->GetChildren())
                if (auto* field = dynamic_cast<wxTextCtrl*>(child)) {
                    text = field->GetValue().utf8_string();
                    text_focused = wxWindow::FindFocus() == field;
                }
            if (!text_focused) return;  // the focus comes a moment later
            probe.Stop();
            dialog->EndModal(wxID_CANCEL);
        }
    });
    probe.Start(50);
    press('D', wxMOD_ALT | wxMOD_SHIFT);
    ASSERT_TRUE(pump_until([&] { return !probe.IsRunning(); }));
    EXPECT_EQ(title, "message_data");
    EXPECT_EQ(text, "Ana: document, a.pdf\n" + hhmm(kNoon + 2));
    EXPECT_TRUE(text_focused);
    EXPECT_GE(size.GetWidth(), 420);
}

TEST_F(MessageSelectionTest, TheContextMenuOpensForAMessageNotForTheSeparator) {
    // Two unread messages: the separator row comes before them.
    {
        auto lock = store.lock();
        (*store.chats.find(kAna))->fields["unreadCount"] = 2;
    }
    ui::RowList& chats = *panel->conversations_list;
    chats.set_keyboard_focus();
    chats.set_focused_row(0);
    ASSERT_TRUE(focus_is(&chats));
    press(WXK_RETURN);
    ui::RowList& messages = *panel->messages_list;
    ASSERT_TRUE(pump_until([&] { return messages.count() == 12; })) << messages.count();
    ASSERT_EQ(panel->state.unread_sep_idx, 9);

    // A menu that opens is noted and closed again with Escape.
    int opened = 0;
    panel->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& event) {
        if (!event.IsPopup()) return;
        ++opened;
        panel->CallAfter([this] { press(WXK_ESCAPE); });
    });
    auto menu_on = [&](int row) {
        messages.set_keyboard_focus();
        messages.set_focused_row(row);
        messages.select_row(row);
        pump();
        const int before = opened;
        panel->selection().on_messages_context_menu();
        pump();
        return opened > before;
    };
    EXPECT_FALSE(menu_on(9));
    EXPECT_TRUE(menu_on(10));
    EXPECT_TRUE(menu_on(0));
}
