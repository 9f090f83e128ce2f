// Recording voice notes in the conversations view: the real panel in a real frame against a
// fake window, with an input device that delivers what the test gives it, driven by key presses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <wx/button.h>
#include <wx/textctrl.h>

#include "core/app_paths.hpp"
#include "core/crypto.hpp"
#include "media/audio/audio_output.hpp"
#include "media/voice_capture.hpp"
#include "outbox/send_operations.hpp"
#include "panel_fixture.hpp"
#include "present/message_kinds.hpp"
#include "store/cache_files.hpp"
#include "ui/panels/voice_recording.hpp"
#include "ui/widgets/row_list.hpp"
#include "wx_environment.hpp"

using namespace lumorel;
using namespace lumorel::test;

namespace {

[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new test::WxEnvironment("voice_recording_test"));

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

// The panel recording from the fake input device into a private folder of the test's.
class VoiceRecordingTest : public PanelFixture {
protected:
    VoiceRecordingTest() : PanelFixture({"Voice recording test", 5}) {}
    void panel_made() override {
        panel->recording().set_capture_factory([this] { return std::make_unique<FakeSource>(input); });
        std::filesystem::create_directories(dir.path / "private");
        std::filesystem::permissions(dir.path / "private", std::filesystem::perms::owner_all);
        set_private_files_dir_override(dir.path / "private");
    }
    void TearDown() override {
        PanelFixture::TearDown();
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

    FakeInput input;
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
    EXPECT_EQ(panel->messages_list->item(5), "You, replying_to: message_type_audio, duration: 30 seconds, " + hhmm(kNow) +
                                                 ", pending, quoted_message_label: mensagem 8");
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
        const ChatPtr* chat = store.chats().find(kAna);
        ASSERT_TRUE(chat);
        EXPECT_EQ((*chat)->ensure_page().records().back(), row) << "kept in the chat's store";
    }
    EXPECT_EQ(panel->state.quoted_message, nullptr);
    EXPECT_EQ(window->list_rebuilds, 1);
    EXPECT_FALSE(shown(panel->_voice_panel));
    EXPECT_TRUE(shown(panel->record_voice_message_btn));
    EXPECT_TRUE(shown(panel->_add_attachment_btn));
    EXPECT_TRUE(focus_is(panel->message_field));

    // Said as it goes, and sent once the server takes it.
    auto said = [&](const std::string& key) { return std::count(window->spoken.begin(), window->spoken.end(), key); };
    EXPECT_EQ(said("voice_message_sending"), 1);
    EXPECT_EQ(said("voice_message_sent"), 0);
    panel->_mark_message_sent("local-1", "SRV1");
    EXPECT_EQ(said("voice_message_sent"), 1);
}

// An input faster than real time: the recording holds no more than the server takes in one
// request, stops there and says so; the note then goes as it is.
TEST_F(VoiceRecordingTest, ARecordingStopsAtTheMostTheServerTakesAndSaysSo) {
    open_ana();
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return panel->_is_recording; }));
    input.feed(60);
    pump();
    EXPECT_EQ(std::count(window->spoken.begin(), window->spoken.end(), "voice_recording_full"), 0);
    input.feed(700);  // some 59 MB at 44,100 Hz mono
    ASSERT_TRUE(pump_until([&] { return input.open == 0; })) << "the device stops";
    EXPECT_EQ(std::count(window->spoken.begin(), window->spoken.end(), "voice_recording_full"), 1);
    EXPECT_TRUE(panel->recording().recording()) << "the note waits to be sent or discarded";
    input.feed(10);
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return window->queued.size() == 1; }));
    ASSERT_TRUE(window->queued[0].audio_path.has_value());
    EXPECT_EQ(std::filesystem::file_size(*window->queued[0].audio_path), 44u + SendOperations::kServerJsonLimit);
}

TEST_F(VoiceRecordingTest, ANoteGoesToTheChatItWasRecordedInWhicheverChatIsOpenWhenItStops) {
    open_ana();
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return panel->_is_recording; }));
    input.feed(4);
    // Bia's chat opened meanwhile, a reply to her message set up there.
    panel->navigate_to_conversation(window->chats[1].chat);
    ASSERT_TRUE(pump_until([&] { return panel->state.open_jid() == kBia && panel->messages_list->count() == 1; }));
    panel->state.quoted_message = panel->record_at(0);
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return window->queued.size() == 1; }));
    EXPECT_FALSE(panel->_is_recording);
    const PendingMessage& sent = window->queued[0];
    EXPECT_EQ(sent.jid, kAna);
    EXPECT_FALSE(sent.quoted.has_value()) << "Bia's quote is not Ana's";
    EXPECT_EQ(panel->messages_list->count(), 1u) << "no row in Bia's chat";
    EXPECT_NE(panel->state.quoted_message, nullptr) << "Bia's reply mode stays";
    {
        auto lock = store.lock();
        const RecordPtr kept = (*store.chats().find(kAna))->ensure_page().records().back();
        EXPECT_EQ(json_str(*kept, "_local_id"), sent.local_id) << "kept in Ana's store";
        EXPECT_EQ(json_str((*kept)["key"], "remoteJid"), kAna);
        EXPECT_FALSE(kept->contains("contextInfo"));
        EXPECT_EQ((*kept)["message"]["audioMessage"]["seconds"], 4);
        for (const RecordPtr& r : (*store.chats().find(kBia))->ensure_page().records())
            EXPECT_NE(json_str(*r, "_local_id"), sent.local_id);
    }
    EXPECT_FALSE(shown(panel->_voice_panel));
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

    EXPECT_TRUE(failures.failures().empty());
}

// A recording that cannot be made or kept is said so (the error sound and the message spoken):
// no input device, no audio system, a private folder that is not the user's own.
TEST_F(VoiceRecordingTest, ARecordingThatCannotBeMadeOrKeptIsTold) {
    open_ana();
    auto nothing_recorded = [&] {
        EXPECT_FALSE(panel->_is_recording);
        EXPECT_TRUE(window->sounds.empty());
        EXPECT_FALSE(shown(panel->_voice_panel));
        EXPECT_TRUE(shown(panel->record_voice_message_btn));
        EXPECT_EQ(wxWindow::FindFocus(), panel->message_field);
    };
    // No device takes any format.
    input.accepts.clear();
    const int before = input.instances;
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return failures.told() == 1; }));
    EXPECT_EQ(input.instances, before + 1);
    EXPECT_EQ(failures.failures(), (std::vector<Failure>{{"voice_record_no_input", ""}}));
    nothing_recorded();

    // The audio system itself cannot be set up.
    panel->recording().set_capture_factory([]() -> std::unique_ptr<CaptureSource> {
        throw audio::AudioError("Audio system unavailable");
    });
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return failures.told() == 2; }));
    EXPECT_EQ(failures.failures().back(), (Failure{"voice_record_no_input", ""}));
    nothing_recorded();

    // The private folder is a link: no recording starts, and why is said.
    panel->recording().set_capture_factory([this] { return std::make_unique<FakeSource>(input); });
    input.accepts = {{44100, 1}};
    const std::filesystem::path folder = dir.path / "private";
    std::filesystem::rename(folder, dir.path / "elsewhere");
    std::filesystem::create_directory_symlink(dir.path / "elsewhere", folder);
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return failures.told() == 3; }));
    EXPECT_EQ(failures.failures().back().key, "voice_record_failed");
    EXPECT_NE(failures.failures().back().detail.find(folder.string()), std::string::npos);
    EXPECT_EQ(input.opened, 0);
    nothing_recorded();

    // Refused while recording: the note cannot be written, and that is said.
    std::filesystem::remove(folder);
    std::filesystem::rename(dir.path / "elsewhere", folder);
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return panel->_is_recording; }));
    input.feed(2);
    std::filesystem::rename(folder, dir.path / "elsewhere");
    std::filesystem::create_directory_symlink(dir.path / "elsewhere", folder);
    window->sounds.clear();
    press('R', wxMOD_CONTROL);
    ASSERT_TRUE(pump_until([&] { return failures.told() == 4; }));
    EXPECT_EQ(failures.failures().back().key, "voice_record_not_kept");
    EXPECT_EQ(window->sounds, (std::vector<SoundCue>{SoundCue::voicemsg_send}));
    window->sounds.clear();
    EXPECT_TRUE(window->queued.empty());
    EXPECT_EQ(panel->messages_list->count(), 5u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path / "elsewhere"));
    nothing_recorded();
}
