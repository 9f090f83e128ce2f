// The commands on one message in process: deleting (the stored copies, the queued send, the
// server's refusal) and forwarding (text and captions only), in the real panel against a fake window.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <gtk/gtk.h>

#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "chat/chat_actions.hpp"
#include "chat/chat_identity.hpp"
#include "chat/name_resolution.hpp"
#include "core/feedback.hpp"
#include "core/settings.hpp"
#include "fake_server_api.hpp"
#include "fake_store_owner.hpp"
#include "media/media_cache.hpp"
#include "media/sound_system.hpp"
#include "present/message_kinds.hpp"
#include "present/message_list.hpp"
#include "present/message_rows.hpp"
#include "store/chat_store.hpp"
#include "store_fixture.hpp"
#include "ui/dialogs/delete_message_dialog.hpp"
#include "ui/dialogs/forward_dialog.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/message_commands.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_ui_thread.hpp"
#include "wx_environment.hpp"

using namespace std::chrono_literals;
using namespace lumorel;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("message_commands_test"));

const std::string kMe = "5511900000001@s.whatsapp.net";
const std::string kAna = "5511911110001@s.whatsapp.net";
const std::string kBia = "5511911110002@s.whatsapp.net";

constexpr std::int64_t kNow = 1699965000;
constexpr std::int64_t kNoon = kNow - 1800;

Json text_msg(const std::string& chat, const std::string& id, std::int64_t t, const std::string& text) {
    return Json{{"key", {{"remoteJid", chat}, {"fromMe", false}, {"id", id}}},
                {"messageType", "conversation"},
                {"message", {{"conversation", text}}},
                {"messageTimestamp", t}};
}

Json media_msg(const std::string& id, std::int64_t t, const std::string& type, Json part) {
    Json message = Json::object();
    message[type] = std::move(part);
    return Json{{"key", {{"remoteJid", kAna}, {"fromMe", false}, {"id", id}}},
                {"messageType", type},
                {"message", message},
                {"messageTimestamp", t}};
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

// Rows: 0 a text, 1 a photo with a caption, 2 a voice note, 3 an own text still waiting in the
// queue, 4 a text of which the store holds a second copy.
std::vector<Json> ana_messages() {
    Json pending = text_msg(kAna, "P1", kNoon + 4, "ainda na fila");
    pending["key"]["fromMe"] = true;
    pending["_local_id"] = "P1";
    pending["_local_pending"] = true;
    return {text_msg(kAna, "T1", kNoon + 1, "olá"),
            media_msg("I1", kNoon + 2, "imageMessage", {{"mimetype", "image/jpeg"}, {"caption", "a praia"}}),
            media_msg("A1", kNoon + 3, "audioMessage", {{"seconds", 3}, {"ptt", true}}),
            pending,
            text_msg(kAna, "T2", kNoon + 5, "duas vezes"),
            text_msg(kAna, "T2", kNoon + 5, "duas vezes")};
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
    std::vector<std::string> cancelled, deleted;
    SendResult deletion_answer = true;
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
    bool send_reaction(const std::string&, const Json&, const std::string&) override { return false; }
    const std::vector<ChatRow>& all_chats() override { return chats; }
    void cancel_queued_message(const std::string& local_id) override { cancelled.push_back(local_id); }
    SendResult delete_message_for_everyone(const std::string& chat, const std::string& id, bool from_me,
                                           const std::string& participant) override {
        deleted.push_back(chat + "|" + id + "|" + (from_me ? "me" : "other") + "|" + participant);
        return deletion_answer;
    }
    void add_chats_to_ui() override { show_chats(); }
    void start_conversation_background_work(const ChatPtr& chat) override {
        auto lock = store_.lock();
        opened.push_back(chat->remote_jid());
    }
    void run_worker(std::string, std::function<void()> work) override { work(); }
    void show_error_box(const std::string& text) override { error_boxes.push_back(text); }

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

class MessageCommandsTest : public ::testing::Test {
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

// Ana's chat open.
class OpenChatTest : public MessageCommandsTest {
protected:
    void SetUp() override {
        MessageCommandsTest::SetUp();
        panel->navigate_to_conversation(window->chats[0].chat);
        ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() >= 5; })) << panel->messages_list->count();
    }
    int row_of(const std::string& id) {
        auto lock = store.lock();
        for (std::size_t i = 0; i < panel->state.sorted_messages.size(); ++i)
            if (message_id(*panel->state.sorted_messages[i]) == id) return static_cast<int>(i);
        return -1;
    }
    std::size_t stored_with(const std::string& id) {
        auto lock = store.lock();
        std::size_t n = 0;
        for (const auto& r : (*store.chats.find(kAna))->records())
            if (message_id(*r) == id) ++n;
        return n;
    }
    // Runs `command` with the modal dialog it opens answered by `answer` (the dialog, then OK or
    // cancel); false when no dialog came.
    template <class Dialog>
    bool with_dialog(const std::function<void()>& command, const std::function<int(Dialog&)>& answer) {
        bool seen = false;
        wxTimer probe;
        probe.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            for (wxWindow* top : wxTopLevelWindows) {
                auto* dialog = dynamic_cast<Dialog*>(top);
                if (!dialog || !dialog->IsModal()) continue;
                probe.Stop();
                seen = true;
                dialog->EndModal(answer(*dialog));
                return;
            }
        });
        probe.Start(30);
        command();
        probe.Stop();
        pump();
        return seen;
    }
    bool delete_row(int row, bool for_everyone) {
        return with_dialog<ui::DeleteMessageDialog>([&] { panel->commands()._on_menu_delete_message(row); },
                                                    [&](ui::DeleteMessageDialog& d) {
                                                        EXPECT_TRUE(d.for_me_button()->GetValue());
                                                        if (for_everyone) d.for_everyone_button()->SetValue(true);
                                                        return wxID_OK;
                                                    });
    }
    bool forward(int row, const std::string& query) {
        return with_dialog<ui::ForwardDialog>(
            [&] { panel->commands()._on_menu_forward(panel->record_at(row)); }, [&](ui::ForwardDialog& d) {
                d.search()->SetValue(wxString::FromUTF8(query));
                return wxID_OK;
            });
    }
};

TEST_F(OpenChatTest, DeletingRemovesTheRowItsStoredCopiesAndItsQueuedSend) {
    const int shown = static_cast<int>(panel->messages_list->count());
    const auto saves = store.save_count();

    // Cancelled: nothing changes.
    ASSERT_TRUE(with_dialog<ui::DeleteMessageDialog>([&] { panel->commands()._on_menu_delete_message(row_of("T2")); },
                                                     [](ui::DeleteMessageDialog&) { return wxID_CANCEL; }));
    EXPECT_EQ(stored_with("T2"), 2u);

    // For the user: both stored copies go, the store is saved, the chat list rebuilt; no server call.
    const int rebuilds = window->list_rebuilds;
    ASSERT_TRUE(delete_row(row_of("T2"), false));
    EXPECT_EQ(row_of("T2"), -1);
    EXPECT_EQ(stored_with("T2"), 0u);
    EXPECT_EQ(static_cast<int>(panel->messages_list->count()), shown - 1);
    EXPECT_GT(window->list_rebuilds, rebuilds);
    EXPECT_TRUE(pump_until([&] { return store.save_count() > saves; }));
    EXPECT_TRUE(window->deleted.empty());

    // A message still in the queue, for everyone: its send is cancelled, the server is not asked.
    ASSERT_TRUE(delete_row(row_of("P1"), true));
    EXPECT_EQ(window->cancelled, std::vector<std::string>{"P1"});
    EXPECT_TRUE(window->deleted.empty());
    EXPECT_EQ(stored_with("P1"), 0u);

    // For everyone, refused: the row still goes and the refusal is said.
    window->deletion_answer = Json{{"ok", false}, {"error", "HTTP 500"}, {"retry", false}};
    ASSERT_TRUE(delete_row(row_of("T1"), true));
    EXPECT_EQ(window->deleted, std::vector<std::string>{kAna + "|T1|other|"});
    EXPECT_EQ(row_of("T1"), -1);
    EXPECT_TRUE(pump_until([&] {
        return std::find(window->spoken.begin(), window->spoken.end(), "delete_for_everyone_failed") !=
               window->spoken.end();
    }));
    // Taken: nothing is said.
    window->spoken.clear();
    window->deletion_answer = true;
    ASSERT_TRUE(delete_row(row_of("I1"), true));
    EXPECT_EQ(window->deleted.size(), 2u);
    pump();
    EXPECT_TRUE(window->spoken.empty());
}

TEST_F(OpenChatTest, AForwardSendsTheTextOrTheCaptionToTheChosenChat) {
    const struct {
        const char* id;
        const char* query;
        const char* sent;  // nullptr: nothing is sent
    } cases[] = {
        {"T1", "bi", "olá"},
        {"I1", " BI ", "a praia"},
        {"A1", "bi", nullptr},
        {"T1", "nobody", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + std::string(" ") + c.query);
        window->queued.clear();
        ASSERT_TRUE(forward(row_of(c.id), c.query));
        if (!c.sent) {
            EXPECT_TRUE(window->queued.empty());
            continue;
        }
        ASSERT_EQ(window->queued.size(), 1u);
        EXPECT_EQ(window->queued[0].jid, kBia);
        EXPECT_EQ(window->queued[0].text, std::optional<std::string>(c.sent));
        EXPECT_FALSE(window->queued[0].quoted.has_value());
    }
    // Bia's chat keeps the forwarded texts; Ana's shows none of them.
    auto lock = store.lock();
    EXPECT_EQ((*store.chats.find(kBia))->records().size(), 3u);
}

}  // namespace
