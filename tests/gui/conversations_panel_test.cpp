// The conversations view in process: the real panel in a real frame, against a fake window and
// fake services (no server), driven by key presses through the X server.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include <gtk/gtk.h>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "audio_support.hpp"
#include "chat/chat_actions.hpp"
#include "chat/chat_identity.hpp"
#include "chat/name_resolution.hpp"
#include "core/app_paths.hpp"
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
#include "present/message_playback.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/message_player.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_ui_thread.hpp"
#include "wx_environment.hpp"

using namespace std::chrono_literals;
using namespace lumorel;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("conversations_panel_test"));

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

std::vector<std::string> rows_of(const RowListView& list) {
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < list.count(); ++i) rows.push_back(list.item(i));
    return rows;
}

// The window around the panel and the services behind it: work runs at once, results come back
// through the toolkit's queue, and the server's older page is two messages.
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
    int page_size() const override { return 5; }
    std::vector<RecordPtr> fetch_older_messages(const std::string& jid, const Json& oldest) override {
        fetched_before.push_back(message_id(oldest));
        std::vector<RecordPtr> page;
        for (int i = 1; i <= 2; ++i)
            page.push_back(
                make_record(text_msg(jid, "S" + std::to_string(i), kNoon + i, "antiga " + std::to_string(i))));
        auto lock = store_.lock();
        if (ChatPtr* chat = store_.chats.find(jid)) {
            auto& records = (*chat)->ensure_page().records;
            records.insert(records.begin(), page.begin(), page.end());
        }
        return page;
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

class ConversationsPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::start_store(store);
        identity.set_my_jid(kMe);
        store.contacts.set(kAna, make_record(Json{{"name", "Ana"}}));
        store.contacts.set(kBia, make_record(Json{{"name", "Bia"}}));
        std::vector<Json> ana;
        for (int i = 1; i <= 8; ++i)
            ana.push_back(text_msg(kAna, "A" + std::to_string(i), kNoon + 60 * i, "mensagem " + std::to_string(i)));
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

TEST_F(ConversationsPanelTest, OpenPageWriteSendAndCloseFromTheKeyboard) {
    ui::RowList& chats = *panel->conversations_list;
    ui::RowList& messages = *panel->messages_list;
    auto row = [](const std::string& who, const std::string& text, std::int64_t t) {
        return who + ": " + text + " , " + hhmm(t);
    };
    auto ana = [&](int i) { return row("Ana", "mensagem " + std::to_string(i), kNoon + 60 * i); };
    EXPECT_EQ(rows_of(chats), (std::vector<std::string>{"Ana", "Bia"}));

    // Enter on the first chat opens it: its newest five messages, the composer focused.
    chats.set_keyboard_focus();
    chats.set_focused_row(0);
    ASSERT_TRUE(focus_is(&chats));
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return messages.count() == 5; })) << messages.count();
    EXPECT_EQ(window->opened, (std::vector<std::string>{kAna}));
    EXPECT_TRUE(panel->conversation_panel->IsShown());
    EXPECT_EQ(rows_of(messages), (std::vector<std::string>{ana(4), ana(5), ana(6), ana(7), ana(8)}));
    ASSERT_TRUE(focus_is(panel->message_field));

    // Alt+2 goes to the last message.
    press('2', wxMOD_ALT);
    ASSERT_TRUE(focus_is(&messages));
    EXPECT_EQ(messages.focused_row(), 4);

    // Home: the stored page before the shown one comes in, the cursor stays on its message.
    press(WXK_HOME);
    ASSERT_TRUE(pump_until([&] { return messages.count() == 8; })) << messages.count();
    EXPECT_EQ(messages.item(0), ana(1));
    EXPECT_EQ(messages.focused_row(), 3);
    EXPECT_TRUE(window->fetched_before.empty());

    // Home again, at the first stored message: the server's older page.
    press(WXK_HOME);
    ASSERT_TRUE(pump_until([&] { return messages.count() == 10; })) << messages.count();
    EXPECT_EQ(window->fetched_before, (std::vector<std::string>{"A1"}));
    EXPECT_EQ(messages.item(0), row("Ana", "antiga 1", kNoon + 1));
    EXPECT_EQ(messages.item(1), row("Ana", "antiga 2", kNoon + 2));
    EXPECT_EQ(messages.item(2), ana(1));
    EXPECT_EQ(messages.focused_row(), 2);
    ASSERT_TRUE(focus_is(&messages));

    // Letters typed on the message list go to the composer; Enter sends.
    wxUIActionSimulator().Text("ola");
    ASSERT_TRUE(pump_until([&] { return panel->message_field->GetValue() == "ola"; }))
        << panel->message_field->GetValue();
    EXPECT_EQ(wxWindow::FindFocus(), panel->message_field);
    press(WXK_RETURN);
    ASSERT_TRUE(pump_until([&] { return messages.count() == 11; })) << messages.count();
    EXPECT_EQ(messages.item(10), "You: ola , " + hhmm(kNow) + ", pending");
    ASSERT_EQ(window->queued.size(), 1u);
    EXPECT_EQ(window->queued[0].jid, kAna);
    EXPECT_EQ(window->queued[0].text, "ola");
    EXPECT_EQ(window->queued[0].local_id, "local-1");
    EXPECT_EQ(window->list_rebuilds, 1);
    EXPECT_TRUE(panel->message_field->IsEmpty());
    EXPECT_EQ(wxWindow::FindFocus(), panel->message_field);

    // Escape closes the chat and puts the cursor back on its row.
    press(WXK_ESCAPE);
    ASSERT_TRUE(focus_is(&chats));
    EXPECT_FALSE(panel->conversation_panel->IsShown());
    EXPECT_EQ(panel->state.conversation, nullptr);
    EXPECT_EQ(chats.focused_row(), 0);
    EXPECT_EQ(rows_of(chats), (std::vector<std::string>{"Ana", "Bia"}));
}

// A voice note played from its row: its controls show on its row only, the slider carries the
// speech name, the private copy goes with the note, and a note the server will not give is said.
TEST_F(ConversationsPanelTest, VoiceNoteControlsFollowItsRowAndItsCopyIsPrivate) {
    namespace fs = std::filesystem;
    const fs::path private_dir = dir.path / "private";
    set_private_files_dir_override(private_dir);
    auto voice = [](const std::string& id, std::int64_t t) {
        return Json{{"key", {{"remoteJid", kBia}, {"fromMe", false}, {"id", id}}},
                    {"messageType", "audioMessage"},
                    {"message", {{"audioMessage", {{"seconds", 2}}}}},
                    {"messageTimestamp", t}};
    };
    {
        auto lock = store.lock();
        auto& records = (*store.chats.find(kBia))->ensure_page().records;
        records.push_back(make_record(voice("V1", kNoon + 10)));
        records.push_back(make_record(voice("V2", kNoon + 20)));
    }
    std::ifstream note(test::audio_fixture({test::Signal::Tone, 440, 2.0, test::Container::OggOpus}), std::ios::binary);
    media.save_audio_locally(voice("V1", kNoon + 10), std::string(std::istreambuf_iterator<char>(note), {}));
    panel->on_conversation_selected_by_index(1);
    pump();
    ui::RowList& list = *panel->messages_list;
    ASSERT_EQ(list.count(), 3u);

    list.set_focused_row(1);
    pump();
    panel->player().toggle_row(1);
    pump();
    ASSERT_TRUE(panel->player().audio_loaded());
    EXPECT_TRUE(panel->audio_speed_btn->IsShown());
    EXPECT_TRUE(panel->audio_slider->IsShown());
    EXPECT_EQ(panel->audio_speed_btn->GetLabel().utf8_string(), panel->player()._format_speed());
    const auto copy = panel->player().playback().temp_file();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->parent_path(), private_dir);
    EXPECT_EQ(copy->extension(), ".ogg");
    EXPECT_EQ(fs::status(*copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Another row hides the controls; the note's row shows them again.
    list.set_focused_row(2);
    pump();
    EXPECT_FALSE(panel->audio_speed_btn->IsShown());
    EXPECT_TRUE(panel->player().audio_loaded());
    list.set_focused_row(1);
    pump();
    EXPECT_TRUE(panel->audio_speed_btn->IsShown());

    // V2 is not cached and the server has none: said, and V1 is gone with its copy.
    list.set_focused_row(2);
    panel->player().toggle_row(2);
    pump_until([&] { return window->spoken.size() >= 2; });
    EXPECT_EQ(window->spoken, (std::vector<std::string>{"downloading", "download_failed"}));
    EXPECT_FALSE(panel->player().audio_loaded());
    EXPECT_FALSE(fs::exists(*copy));
    set_private_files_dir_override({});
}
