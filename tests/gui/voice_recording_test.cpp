// Recording voice notes in the conversations view: the real panel in a real frame against a
// fake window, with an input device that delivers what the test gives it, driven by key presses.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include <gtk/gtk.h>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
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
#include "media/voice_capture.hpp"
#include "present/message_kinds.hpp"
#include "present/message_list.hpp"
#include "present/message_rows.hpp"
#include "store/cache_files.hpp"
#include "store/chat_store.hpp"
#include "store_fixture.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/voice_recording.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_ui_thread.hpp"
#include "wx_environment.hpp"

using namespace std::chrono_literals;
using namespace lumorel;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("voice_recording_test"));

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

// The window around the panel and the services behind it: work runs at once, results come back
// through the toolkit's queue, sends are kept.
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
    void start_conversation_background_work(const ChatPtr&) override {}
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
    std::vector<RecordPtr> fetch_older_messages(const std::string&, const Json&) override { return {}; }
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

// An input device that opens only the formats it is given and delivers what the test feeds it.
struct FakeInput {
    std::vector<CaptureFormat> accepts{{44100, 1}};
    int instances = 0, opened = 0, open = 0;
    CaptureFormat format;
    CaptureSource::Deliver deliver;

    // `seconds` of the opened format.
    void feed(int seconds) {
        std::vector<std::int16_t> samples(kCaptureFramesPerBuffer * static_cast<std::size_t>(format.channels), 5);
        const std::size_t frames = static_cast<std::size_t>(seconds) * static_cast<std::size_t>(format.sample_rate);
        for (std::size_t done = 0; done < frames; done += kCaptureFramesPerBuffer)
            deliver(samples.data(), std::min<std::size_t>(kCaptureFramesPerBuffer, frames - done));
    }
};

class FakeSource final : public CaptureSource {
public:
    explicit FakeSource(FakeInput& input) : in_(input) { ++in_.instances; }
    bool open(CaptureFormat format, Deliver deliver) override {
        if (std::find(in_.accepts.begin(), in_.accepts.end(), format) == in_.accepts.end()) return false;
        in_.format = format;
        in_.deliver = std::move(deliver);
        ++in_.opened;
        ++in_.open;
        return true;
    }
    void close() noexcept override {
        if (in_.open > 0) --in_.open;
    }

private:
    FakeInput& in_;
};

class VoiceRecordingTest : public ::testing::Test {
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

        frame = new wxFrame(nullptr, wxID_ANY, "Voice recording test", wxPoint(0, 0), wxSize(700, 700));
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
        panel->recording().set_capture_factory([this] { return std::make_unique<FakeSource>(input); });
        std::filesystem::create_directories(dir.path / "private");
        std::filesystem::permissions(dir.path / "private", std::filesystem::perms::owner_all);
        set_private_files_dir_override(dir.path / "private");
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
        set_private_files_dir_override({});
    }

    // Enter on Ana's chat: her newest rows, the composer focused.
    void open_ana() {
        panel->conversations_list->set_keyboard_focus();
        panel->conversations_list->set_focused_row(0);
        ASSERT_TRUE(focus_is(panel->conversations_list));
        press(WXK_RETURN);
        ASSERT_TRUE(pump_until([&] { return panel->messages_list->count() == 5; }));
        ASSERT_TRUE(focus_is(panel->message_field));
    }
    bool shown(const wxWindow* w) { return w->IsShown(); }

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
    FakeInput input;
    std::unique_ptr<FakeWindow> window;
    wxFrame* frame = nullptr;
    ConversationsPanel* panel = nullptr;
};

}  // namespace

TEST_F(VoiceRecordingTest, RecordPauseResumeAndSendWithCtrlR) {
    // Without an open chat Ctrl+R opens nothing.
    panel->conversations_list->set_keyboard_focus();
    ASSERT_TRUE(focus_is(panel->conversations_list));
    press('R', wxMOD_CONTROL);
    pump();
    EXPECT_EQ(input.instances, 0);

    open_ana();
    // Answering a message: the quote goes with the note.
    panel->state.quoted_message = panel->record_at(4);
    const std::string quoted_id = message_id(*panel->state.quoted_message);
    ASSERT_TRUE(shown(panel->record_voice_message_btn));
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(focus_is(panel->_send_voice_btn)) << "the default voice_record_focus is the send button";
    EXPECT_TRUE(panel->recording().recording());
    EXPECT_TRUE(panel->_is_recording);
    EXPECT_EQ(panel->recording().capture_format(), (CaptureFormat{44100, 1})) << "the one format the device takes";
    EXPECT_TRUE(shown(panel->_voice_panel));
    EXPECT_FALSE(shown(panel->record_voice_message_btn));
    EXPECT_FALSE(shown(panel->send_message_btn));
    EXPECT_FALSE(shown(panel->_add_attachment_btn));
    EXPECT_EQ(panel->_pause_resume_btn->GetLabel(), "pause_recording");

    // 20 seconds kept, 10 paused in the middle, 10 more: a 30-second note.
    input.feed(20);
    press('P', wxMOD_CONTROL | wxMOD_SHIFT);
    ASSERT_TRUE(pump_until([&] { return panel->_recording_paused; }));
    EXPECT_EQ(panel->_pause_resume_btn->GetLabel(), "resume_recording");
    input.feed(10);
    press('P', wxMOD_CONTROL | wxMOD_SHIFT);
    ASSERT_TRUE(pump_until([&] { return !panel->_recording_paused; }));
    EXPECT_EQ(panel->_pause_resume_btn->GetLabel(), "pause_recording");
    input.feed(10);

    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return window->queued.size() == 1; }));
    EXPECT_EQ(input.open, 0) << "the device is closed";
    EXPECT_FALSE(panel->recording().recording());
    EXPECT_EQ(window->sounds, (std::vector<SoundCue>{SoundCue::voicemsg_startrecording, SoundCue::voicemsg_pauserecording,
                                                     SoundCue::voicemsg_pauserecording, SoundCue::voicemsg_send}));

    // The pending row, the queue's WAV in the private folder, the local copy, reply mode left.
    ASSERT_EQ(panel->messages_list->count(), 6u);
    EXPECT_EQ(panel->messages_list->item(5), "You, replying_to: message_type_audio, duration: 30 seconds , " + hhmm(kNow) +
                                                 ", pending , quoted_message_label: mensagem 8");
    const PendingMessage& sent = window->queued[0];
    EXPECT_EQ(sent.jid, kAna);
    EXPECT_EQ(sent.local_id, "local-1");
    ASSERT_TRUE(sent.quoted.has_value());
    EXPECT_EQ(message_id(*sent.quoted), quoted_id);
    ASSERT_TRUE(sent.audio_path.has_value());
    const std::filesystem::path wav = *sent.audio_path;
    EXPECT_EQ(wav.parent_path(), dir.path / "private");
    EXPECT_EQ(wav.extension(), ".wav");
    const std::string wav_bytes = read_file_bytes(wav);
    EXPECT_EQ(wav_bytes.size(), 44u + 30u * 44100u * 2u);
    const auto msv = dir.path / "voice_messages" / "local-1.msv";
    ASSERT_TRUE(std::filesystem::exists(msv));
    EXPECT_EQ(decrypt_bytes(read_file_bytes(msv), store.key), wav_bytes);
    {
        auto lock = store.lock();
        const RecordPtr row = panel->record_at(5);
        EXPECT_EQ((*row)["message"]["audioMessage"], (Json{{"seconds", 30}, {"ptt", true}}));
        EXPECT_EQ((*row)["message"]["audioMessage"].size(), 2u);
        ChatPtr* chat = store.chats.find(kAna);
        ASSERT_TRUE(chat);
        EXPECT_EQ((*chat)->ensure_page().records.back(), row) << "kept in the chat's store";
    }
    EXPECT_EQ(panel->state.quoted_message, nullptr);
    EXPECT_EQ(window->list_rebuilds, 1);
    EXPECT_FALSE(shown(panel->_voice_panel));
    EXPECT_TRUE(shown(panel->record_voice_message_btn));
    EXPECT_TRUE(shown(panel->_add_attachment_btn));
    EXPECT_TRUE(focus_is(panel->message_field));
}

TEST_F(VoiceRecordingTest, NothingCapturedNoDeviceDiscardAndClose) {
    open_ana();
    // Ctrl+R twice at once, nothing captured: the panel closes and nothing is sent.
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return panel->_is_recording; }));
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return !panel->_is_recording; }));
    EXPECT_TRUE(window->queued.empty());
    EXPECT_EQ(panel->messages_list->count(), 5u);
    EXPECT_FALSE(shown(panel->_voice_panel));
    EXPECT_TRUE(focus_is(panel->message_field));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path / "private"));

    // With the focus setting on discard, Ctrl+Shift+D drops what was recorded.
    settings.set("user_interface", "voice_record_focus", "discard");
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(focus_is(panel->_discard_voice_btn));
    input.feed(3);
    window->sounds.clear();
    press('D', wxMOD_CONTROL | wxMOD_SHIFT);
    ASSERT_TRUE(pump_until([&] { return !panel->_is_recording; }));
    EXPECT_EQ(window->sounds, (std::vector<SoundCue>{SoundCue::voicemsg_discard}));
    EXPECT_EQ(input.open, 0);
    EXPECT_TRUE(window->queued.empty());
    EXPECT_FALSE(shown(panel->_voice_panel));
    EXPECT_TRUE(focus_is(panel->message_field));

    // The buttons of the voice panel do the same as the keys.
    panel->record_voice_message_btn->SetFocus();
    ASSERT_TRUE(focus_is(panel->record_voice_message_btn));
    press(WXK_SPACE);
    ASSERT_TRUE(focus_is(panel->_discard_voice_btn));
    press(WXK_TAB);
    ASSERT_TRUE(focus_is(panel->_pause_resume_btn));
    press(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return panel->_recording_paused; }));
    press(WXK_TAB);
    ASSERT_TRUE(focus_is(panel->_send_voice_btn));
    input.feed(2);
    press(WXK_SPACE);
    ASSERT_TRUE(pump_until([&] { return !panel->_is_recording; }));
    EXPECT_TRUE(window->queued.empty()) << "everything recorded was paused";

    // Closing the chat while recording stops the device and drops the note.
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return panel->_is_recording; }));
    input.feed(2);
    press(WXK_ESCAPE);
    ASSERT_TRUE(pump_until([&] { return !panel->conversation_panel->IsShown(); }));
    EXPECT_FALSE(panel->_is_recording);
    EXPECT_EQ(input.open, 0);
    EXPECT_TRUE(window->queued.empty());

    // No device takes any format: nothing happens, no sound.
    open_ana();
    input.accepts.clear();
    window->sounds.clear();
    const int before = input.instances;
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return input.instances == before + 1; }));
    pump();
    EXPECT_FALSE(panel->_is_recording);
    EXPECT_TRUE(window->sounds.empty());
    EXPECT_FALSE(shown(panel->_voice_panel));
    EXPECT_TRUE(shown(panel->record_voice_message_btn));
    EXPECT_EQ(wxWindow::FindFocus(), panel->message_field);
}
