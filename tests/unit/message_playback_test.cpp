/*
 * Tests the voice-note and video player of the conversation view against fakes for the sound
 * track, cache, controls, speech and timers. The fixture's start() builds a player over given rows
 * and a settings file; a test then toggles rows, presses speed or slider commands, and reads the
 * outcome from the fakes and the shared conversation state. Nothing moves by itself: a test sets a
 * track's position and fires the timers, runs the queued download work, then drains the UI queue,
 * in that order. Stream positions run from 0 to 1000, which makes them equal to the slider values.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>

#include <stdlib.h>

#include "core/app_paths.hpp"
#include "core/feedback.hpp"
#include "core/settings.hpp"
#include "failure_log.hpp"
#include "fake_row_list.hpp"
#include "fake_timers.hpp"
#include "post_queue.hpp"
#include "present/conversation_state.hpp"
#include "present/message_kinds.hpp"
#include "present/message_playback.hpp"
#include "present/message_rows.hpp"

namespace lumorel {
namespace {

namespace fs = std::filesystem;

const std::string kPlaybackChat = "5511911110001@c.us";

// What a fake track was told and what it reports. It is shared between the track and the test, so
// a test can still read it after the player has stopped and destroyed the track.
struct TrackLog {
    bool playing = false;
    bool stopped = false;
    bool tempo = true;
    double tempo_percent = -1;
    std::uint64_t position = 0;
    std::uint64_t length = 1000;
    // Kept apart from source_seeks because the two paths differ: resuming a remembered place seeks
    // here, while the slider and its keys seek the file stream.
    std::vector<std::uint64_t> seeks;         // on the playing stream
    std::vector<std::uint64_t> source_seeks;  // on the file stream
    fs::path file;
};

// Seeks are recorded but do not change the reported position, which stays where the test put it. A
// test that needs the note elsewhere has to set log->position itself.
class FakeTrack final : public AudioTrack {
public:
    explicit FakeTrack(std::shared_ptr<TrackLog> log) : log_(std::move(log)) {}
    void play() override { log_->playing = true; }
    void pause() override { log_->playing = false; }
    std::uint64_t position() const override { return log_->position; }
    std::uint64_t length() const override { return log_->length; }
    void set_position(std::uint64_t bytes) override { log_->seeks.push_back(bytes); }
    std::uint64_t source_length() const override { return log_->length; }
    void set_source_position(std::uint64_t bytes) override { log_->source_seeks.push_back(bytes); }
    void set_tempo(double percent) override { log_->tempo_percent = percent; }
    bool has_tempo() const override { return log_->tempo; }
    void stop() noexcept override {
        log_->playing = false;
        log_->stopped = true;
    }

private:
    std::shared_ptr<TrackLog> log_;
};

// Cache files in a folder of the test: "<id>.voice" and "<id>.media"; a download writes
// `download_bytes` bytes or throws when it is negative.
class FakeMedia final : public PlaybackMedia {
public:
    explicit FakeMedia(fs::path dir) : dir_(std::move(dir)) {}

    // Gives a path whether or not the file exists, so a note counts as cached by what is on disk
    // at that path.
    std::optional<fs::path> file_of(const Json& record, bool voice) const override {
        return dir_ / (message_id(record) + (voice ? ".voice" : ".media"));
    }
    // The count goes up before the throw, so a refused download is counted too. With
    // download_bytes at 0 an empty file is still created.
    void download(const Json& record, bool voice) override {
        ++downloads;
        if (download_bytes < 0) throw std::runtime_error("refused");
        std::ofstream(*file_of(record, voice)) << std::string(static_cast<std::size_t>(download_bytes), 'x');
    }
    fs::path decrypted_copy(const fs::path& file, std::string_view extension) override {
        // The running number gives every copy its own name, which matters because copy_file fails
        // when the target exists. It also lets a test check that one particular copy was deleted.
        const fs::path copy = dir_ / ("copy" + std::to_string(++copies) + std::string(extension));
        fs::copy_file(file, copy);
        return copy;
    }
    std::unique_ptr<AudioTrack> open_track(const fs::path& file, double tempo_percent) override {
        auto log = std::make_shared<TrackLog>();
        log->file = file;
        log->tempo_percent = tempo_percent;
        // Logs are appended in opening order, so tracks.back() is the track opened last and the
        // size tells how many were opened.
        tracks.push_back(log);
        return std::make_unique<FakeTrack>(log);
    }
    // The text is 18 bytes long. The length matters: a downloaded file of 16 bytes is refused
    // further down, while this one has to play.
    void cache(const std::string& id, bool voice) { std::ofstream(dir_ / (id + (voice ? ".voice" : ".media"))) << "cached sound bytes"; }

    std::vector<std::shared_ptr<TrackLog>> tracks;
    int downloads = 0;
    int download_bytes = 100;
    int copies = 0;

private:
    fs::path dir_;
};

struct FakeControls final : PlaybackControls {
    bool shown = false;
    std::string speed_label;
    // -1 lies outside the slider's range, so a test can tell that no value was set yet.
    int slider = -1;
    void show_audio_controls(bool show) override { shown = show; }
    void set_speed_label(const std::string& text) override { speed_label = text; }
    void set_slider(int value) override { slider = value; }
    bool slider_focused() const override { return on_slider; }
    // Set by a test to pretend that the keyboard focus is on the slider, which changes what
    // happens when a note ends.
    bool on_slider = false;
};

struct FakeFeedback final : Feedback {
    std::vector<std::string> spoken;
    void speak(const std::string& text, bool) override { spoken.push_back(text); }
    void play(SoundCue) override {}
};

// Returns the key itself as the text, so expectations name keys instead of translations. The comma
// as decimal separator shows that speeds are formatted through the texts: 1.5 becomes "1,5".
struct FakeTexts final : Texts {
    std::string t(std::string_view key) const override {
        if (key == "decimal_separator") return ",";
        // The spoken speeds keep their placeholder, to show what fills it.
        if (key.starts_with("audio_speed_")) return std::string(key) + " {speed}";
        return std::string(key);
    }
};

RecordPtr typed_message(const std::string& id, const std::string& type, Json part = Json::object()) {
    Json r = {{"key", {{"id", id}, {"remoteJid", kPlaybackChat}, {"fromMe", false}}}, {"messageType", type}};
    // The part sits under a key equal to the message type, so an audioMessage has its seconds at
    // message.audioMessage.seconds.
    r["message"][type] = std::move(part);
    return make_record(std::move(r));
}
RecordPtr voice(const std::string& id, int seconds = 7) {
    return typed_message(id, "audioMessage", {{"seconds", seconds}});
}

// The player works on references to these members, so it must go before them. It is declared last,
// and TearDown also drops it explicitly before the settings.
class MessagePlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/lumorel_playback_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // Has to come before start(), where the settings store is expected to load the file
        // written under this folder.
        set_install_dir_override(dir_);
        fs::create_directories(dir_ / "cache");
        media_ = std::make_shared<FakeMedia>(dir_ / "cache");
        state_.store_mutex = &store_mutex_;
        state_.conversation = std::make_shared<ChatRecord>();
        // The same chat id as in typed_message, so the rows belong to the open conversation. The
        // chaining test later swaps it to show that the chain then stops.
        state_.conversation->fields["remoteJid"] = kPlaybackChat;
    }
    void TearDown() override {
        player_.reset();
        settings_.reset();
        set_install_dir_override({});
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        fs::remove_all(dir_, ec);
    }

    // The player over `rows`, with the settings file holding `settings`.
    MessagePlayback& start(std::vector<RecordPtr> rows, const std::string& settings = "{}") {
        fs::create_directories(dir_ / "data");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before load_settings reads it.
        std::ofstream(dir_ / "data" / "settings.json") << settings;
        settings_ = std::make_unique<SettingsStore>(failures_);
        EXPECT_TRUE(settings_->load_settings());
        state_.sorted_messages = std::move(rows);
        // One list row per message keeps list indexes equal to message indexes. Rows are appended,
        // so a test calling start() again must clear the list first.
        for (std::size_t i = 0; i < state_.sorted_messages.size(); ++i) list_.rows.push_back("row");
        // The last party takes background work. Here it only queues it, so a test decides when,
        // and on which thread, a download runs.
        player_ = std::make_unique<MessagePlayback>(PlaybackParties{
            state_, list_, controls_, timers_, *settings_, feedback_, texts_, media_, ui_,
            [this](std::function<void()> work) { workers_.push_back(std::move(work)); }});
        return *player_;
    }
    std::string settings_file() const {
        std::ifstream in(dir_ / "data" / "settings.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void focus(int row) { list_.focused = row; }

    fs::path dir_;
    test::FailureLog failures_;
    std::unique_ptr<SettingsStore> settings_;
    std::recursive_mutex store_mutex_;
    ConversationState state_;
    test::FakeRowList list_;
    FakeControls controls_;
    test::FakeTimers timers_;
    FakeFeedback feedback_;
    FakeTexts texts_;
    std::shared_ptr<FakeMedia> media_;
    // Work posted for the UI thread waits here until drain(), which lets a test look at the state
    // between the end of a download and its effect.
    std::shared_ptr<test::PostQueue> ui_ = std::make_shared<test::PostQueue>();
    std::vector<std::function<void()>> workers_;
    std::unique_ptr<MessagePlayback> player_;
};

TEST_F(MessagePlaybackTest, TogglePlaysPausesResumesAndRemembersAPlaceOnce) {
    media_->cache("A", true);
    media_->cache("B", true);
    media_->cache("V", false);
    media_->cache("G", false);
    auto& player =
        start({voice("A"), voice("B"), typed_message("V", "videoMessage", {{"seconds", 3}}),
               typed_message("G", "videoMessage", {{"gifPlayback", true}}), typed_message("T", "conversation")},
              R"({"audio_playback": {"audio_default_speed": 1.5}})");
    focus(0);

    // Enter on A: a private copy ending in .ogg plays at the saved speed, the tick is armed,
    // the controls show on A's row.
    player.toggle_row(0);
    ASSERT_EQ(media_->tracks.size(), 1u);
    auto a = media_->tracks[0];
    EXPECT_TRUE(a->playing);
    // The tempo is a change in percent, not a factor: speed 1.5 gives (1.5 - 1) * 100 = 50, and
    // normal speed gives 0.
    EXPECT_EQ(a->tempo_percent, 50);
    EXPECT_EQ(a->file.extension(), ".ogg");
    EXPECT_TRUE(fs::exists(a->file));
    EXPECT_EQ(state_.current_audio_id, "A");
    EXPECT_EQ(player.duration(), 7);
    EXPECT_EQ(timers_.active.size(), 1u);
    EXPECT_EQ(timers_.last_delay, MessagePlayback::kTick);
    EXPECT_TRUE(controls_.shown);
    EXPECT_EQ(controls_.speed_label, "1,5\u00d7");

    // Enter again pauses (no tick), which is said, and again resumes, which the sound says.
    EXPECT_TRUE(feedback_.spoken.empty());
    player.toggle_row(0);
    EXPECT_FALSE(a->playing);
    EXPECT_FALSE(player.is_playing());
    EXPECT_TRUE(timers_.active.empty());
    EXPECT_EQ(feedback_.spoken, std::vector<std::string>{"audio_paused"});
    player.toggle_row(0);
    EXPECT_TRUE(a->playing);
    EXPECT_EQ(timers_.active.size(), 1u);
    EXPECT_EQ(feedback_.spoken.size(), 1u);
    // Still one track: pause and resume work on the loaded one instead of opening the file again.
    EXPECT_EQ(media_->tracks.size(), 1u);

    // B while A is half-way: A's place is kept, its copy deleted.
    a->position = 400;
    player.toggle_row(1);
    EXPECT_TRUE(a->stopped);
    EXPECT_FALSE(fs::exists(a->file));
    EXPECT_EQ(state_.audio_positions.at("A"), 400);
    EXPECT_EQ(state_.current_audio_id, "B");
    // Back to A: it resumes there, once.
    player.toggle_row(0);
    EXPECT_EQ(media_->tracks.back()->seeks, std::vector<std::uint64_t>{400});
    // The place is taken out of the map when it is used, which is what makes the resume happen
    // once.
    EXPECT_FALSE(state_.audio_positions.count("A"));
    player.toggle_row(1);
    player.toggle_row(0);
    // The resumed track still reports position 0, because the fake does not move on a seek.
    // Leaving A again therefore keeps no place to return to, and the new track gets no seek.
    EXPECT_TRUE(media_->tracks.back()->seeks.empty());

    // A video plays its media file as .mp4; a GIF and a text row do nothing.
    player.toggle_row(2);
    EXPECT_EQ(media_->tracks.back()->file.extension(), ".mp4");
    EXPECT_EQ(state_.current_audio_id, "V");
    const auto tracks = media_->tracks.size();
    player.toggle_row(3);
    player.toggle_row(4);
    EXPECT_EQ(media_->tracks.size(), tracks);
    EXPECT_EQ(state_.current_audio_id, "V");

    // Opening another chat keeps the place without stopping.
    media_->tracks.back()->position = 250;
    player.on_conversation_switch();
    EXPECT_EQ(state_.audio_positions.at("V"), 250);
    EXPECT_TRUE(media_->tracks.back()->playing);

    player.stop_audio();
    EXPECT_FALSE(player.audio_loaded());
    EXPECT_FALSE(state_.current_audio_id);
    // Covers every track opened in this test, so copies dropped by switching rows are checked
    // along with the one stopped last.
    for (const auto& t : media_->tracks) EXPECT_FALSE(fs::exists(t->file)) << t->file;
}

TEST_F(MessagePlaybackTest, TickMovesTheSliderAndTheEndChainsThroughVoiceNotesOnly) {
    for (const char* id : {"A", "B", "C", "D"}) media_->cache(id, true);
    // The rows are 0 A, 1 separator, 2 B, 3 text, 4 C, 5 D. The separator is skipped when looking
    // for the next note, while the text row ends the chain.
    auto& player = start({voice("A"), make_separator(2), voice("B"), typed_message("T", "conversation"), voice("C"),
                          voice("D")});
    focus(0);
    player.toggle_row(0);
    auto a = media_->tracks.back();

    a->position = 500;
    // The tick is what reads the position, so neither the slider nor the end of a note is noticed
    // until the timers fire.
    timers_.fire_all();
    EXPECT_EQ(controls_.slider, 500);
    EXPECT_EQ(timers_.active.size(), 1u) << "the tick goes on while playing";

    // The slider moves the file stream.
    player.on_audio_slider(250);
    EXPECT_EQ(a->source_seeks, std::vector<std::uint64_t>{250});

    // A ends: the controls hide and B (past the separator) plays with the focus on it.
    a->position = a->length;
    timers_.fire_all();
    EXPECT_TRUE(a->stopped);
    EXPECT_EQ(state_.current_audio_id, "B");
    EXPECT_EQ(list_.focused, 2);
    EXPECT_TRUE(list_.is_selected(2));
    EXPECT_EQ(controls_.slider, 0) << "a new note starts the slider from the left";
    // A note that played to its end leaves no place behind, unlike one interrupted half-way.
    EXPECT_FALSE(state_.audio_positions.count("A"));

    // B ends: a text row follows, the chain ends there.
    media_->tracks.back()->position = 1000;
    timers_.fire_all();
    EXPECT_FALSE(player.audio_loaded());
    EXPECT_FALSE(controls_.shown);
    EXPECT_TRUE(timers_.active.empty());

    // C ends with the reader two rows below D: D plays, the focus stays.
    player.toggle_row(4);
    // The text row broke the chain, so C has to be started by hand. The focus is then put below
    // the notes.
    list_.focused = 5;
    list_.rows.push_back("below");
    // The extra list row makes index 6 exist; the messages still end at D in row 5. Earlier the
    // focus was on the finished note and moved along from row 0 to row 2, but here it is on
    // neither C nor D and must not be pulled away.
    list_.focused = 6;
    media_->tracks.back()->position = 1000;
    timers_.fire_all();
    EXPECT_EQ(state_.current_audio_id, "D");
    EXPECT_EQ(list_.focused, 6);

    // C ends after another chat was opened: nothing chains, and the place kept at the switch is
    // forgotten, so C starts from the beginning next time.
    player.toggle_row(4);
    ASSERT_EQ(state_.current_audio_id, "C");
    media_->tracks.back()->position = 300;
    player.on_conversation_switch();
    ASSERT_EQ(state_.audio_positions.at("C"), 300);
    // Only the conversation is replaced; the sorted messages stay, with D still right after C.
    // What stops the chain is thus the changed chat id and not a lack of a next note.
    state_.conversation = std::make_shared<ChatRecord>();
    state_.conversation->fields["remoteJid"] = "other@c.us";
    media_->tracks.back()->position = 1000;
    timers_.fire_all();
    EXPECT_FALSE(player.audio_loaded());
    EXPECT_FALSE(state_.audio_positions.count("C"));
    // Row 4 is still C because the rows were left alone, so a place that had survived would show
    // up as a seek on this track.
    player.toggle_row(4);
    EXPECT_TRUE(media_->tracks.back()->seeks.empty());
}

// A 100-second note (1000 units of stream): each key moves it from where it plays, by the seconds
// the user hears, and stops at its ends.
TEST_F(MessagePlaybackTest, SliderKeysMoveByFiveAndThirtySecondsWithinTheNote) {
    // 1000 units over 100 seconds make 10 units a second, so the short step of 5 seconds is 50
    // units and the page step of 30 seconds is 300.
    media_->cache("A", true);
    auto& player = start({voice("A", 100)});
    focus(0);
    EXPECT_FALSE(player.move_slider(SliderMove::Forward)) << "nothing loaded";
    player.toggle_row(0);
    auto a = media_->tracks.back();
    // The slider's own tick lags behind; the note is at 12.3 s.
    a->position = 123;
    struct Case {
        SliderMove move;
        std::uint64_t from, to;
    };
    // Forward from 123 gives 123 + 50 = 173. Back from 30 would give -20 and stops at 0, which
    // matters as positions are unsigned; a page forward from 900 would give 1200 and stops at the
    // length, 1000.
    for (const Case& c : {Case{SliderMove::Forward, 123, 173}, Case{SliderMove::Back, 173, 123},
                          Case{SliderMove::Back, 30, 0}, Case{SliderMove::PageForward, 100, 400},
                          Case{SliderMove::PageBack, 400, 100}, Case{SliderMove::PageForward, 900, 1000},
                          Case{SliderMove::Start, 640, 0}, Case{SliderMove::End, 20, 1000}}) {
        // Set anew for every case, since the seek of the case before did not move the fake.
        a->position = c.from;
        a->source_seeks.clear();
        const auto value = player.move_slider(c.move);
        EXPECT_EQ(a->source_seeks, std::vector<std::uint64_t>{c.to}) << static_cast<int>(c.move) << " from " << c.from;
        // The returned value is the new slider position. It equals the seek target here because
        // the track is 1000 units long.
        EXPECT_EQ(value, static_cast<int>(c.to)) << static_cast<int>(c.move) << " from " << c.from;
    }
}

// A note that ends while the slider has the focus stays loaded at its end with the controls shown
// (the focus stays there); a note after it still follows.
TEST_F(MessagePlaybackTest, ANoteEndingOnTheFocusedSliderKeepsTheControls) {
    for (const char* id : {"A", "B", "C"}) media_->cache(id, true);
    // The text row after A leaves it without a successor, while B is directly followed by C. The
    // two halves of the test need these two situations.
    auto& player = start({voice("A"), typed_message("T", "conversation"), voice("B"), voice("C")});
    focus(0);
    player.toggle_row(0);
    auto a = media_->tracks.back();
    controls_.on_slider = true;
    a->position = a->length;
    timers_.fire_all();
    EXPECT_TRUE(player.audio_loaded());
    EXPECT_FALSE(a->stopped);
    // Not playing and not stopped: the note is held at its end with its track still open, which is
    // why toggling its row can play it without opening a new one.
    EXPECT_FALSE(a->playing);
    EXPECT_FALSE(player.is_playing());
    EXPECT_TRUE(controls_.shown);
    EXPECT_EQ(controls_.slider, 1000);
    // The tick is disarmed as for a pause; left armed, it would find the note at its end again and
    // again.
    EXPECT_TRUE(timers_.active.empty());
    // Enter on its row plays it again.
    player.toggle_row(0);
    EXPECT_TRUE(a->playing);

    // B ends on the focused slider: C follows, the controls never hidden.
    focus(2);
    player.toggle_row(2);
    auto b = media_->tracks.back();
    b->position = b->length;
    timers_.fire_all();
    // With a successor the finished track is released even though the slider has the focus, as C
    // now gives the controls something to act on.
    EXPECT_TRUE(b->stopped);
    EXPECT_EQ(state_.current_audio_id, "C");
    EXPECT_TRUE(controls_.shown);
}

TEST_F(MessagePlaybackTest, SpeedsStepWithinTheThreeAndAreSavedAtOnce) {
    media_->cache("A", true);
    auto& player = start({voice("A")}, R"({"general": {"language": "pt-BR"}})");
    EXPECT_EQ(player.format_speed(), "1,0\u00d7");
    player.on_audio_speed_decrease();  // nothing below 1.0
    // A step that changes nothing does not touch the settings file, though the speed is still
    // spoken.
    EXPECT_EQ(settings_->write_count(), 0u);
    // With no note loaded the key says the default speed; with one, the note's.
    EXPECT_EQ(feedback_.spoken, std::vector<std::string>{"audio_speed_default 1,0\u00d7"});
    player.on_audio_speed_increase();
    EXPECT_EQ(feedback_.spoken.back(), "audio_speed_default 1,5\u00d7");
    EXPECT_EQ(settings_->write_count(), 1u);
    // Returns to 1.0 so that the note below starts at tempo 0. This is the second write, hence the
    // first step of the table expects 3.
    player.on_audio_speed_decrease();
    feedback_.spoken.clear();

    player.toggle_row(0);
    auto a = media_->tracks.back();
    EXPECT_EQ(a->tempo_percent, 0);
    struct Step {
        void (MessagePlayback::*command)();
        const char* label;
        double tempo;
        // The running total since the store was made, not the writes of this step.
        std::uint64_t writes;
        const char* spoken;  // "" when the command says nothing (the button's name tells)
    };
    // The keys stop at the ends, so the third step stays at 2,0 with the total still 4, while the
    // button goes round from 2,0 to 1,0. The steps depend on each other and have to run in this
    // order.
    const Step steps[] = {
        {&MessagePlayback::on_audio_speed_increase, "1,5\u00d7", 50, 3, "audio_speed_now 1,5\u00d7"},
        {&MessagePlayback::on_audio_speed_increase, "2,0\u00d7", 100, 4, "audio_speed_now 2,0\u00d7"},
        {&MessagePlayback::on_audio_speed_increase, "2,0\u00d7", 100, 4, "audio_speed_now 2,0\u00d7"},  // nothing above 2.0
        {&MessagePlayback::on_audio_speed_btn, "1,0\u00d7", 0, 5, ""},  // wraps
        {&MessagePlayback::on_audio_speed_btn, "1,5\u00d7", 50, 6, ""},
        {&MessagePlayback::on_audio_speed_decrease, "1,0\u00d7", 0, 7, "audio_speed_now 1,0\u00d7"},
    };
    for (const auto& s : steps) {
        feedback_.spoken.clear();
        (player.*s.command)();
        EXPECT_EQ(controls_.speed_label, s.label);
        EXPECT_EQ(a->tempo_percent, s.tempo);
        EXPECT_EQ(settings_->write_count(), s.writes);
        EXPECT_EQ(player.format_speed(), s.label);
        // Testing the first character tells "" from a text; an empty one expects no speech at all
        // instead of one empty utterance.
        EXPECT_EQ(feedback_.spoken, *s.spoken ? std::vector<std::string>{s.spoken} : std::vector<std::string>{});
    }
    // Read from the file and not from the store, to show that the last step reached the disk and
    // that the unrelated language setting survived the writes.
    EXPECT_NE(settings_file().find("\"audio_default_speed\": 1.0"), std::string::npos) << settings_file();
    EXPECT_NE(settings_file().find("\"language\": \"pt-BR\""), std::string::npos) << settings_file();

    // The setting is what the next player starts with.
    player.on_audio_speed_increase();
    player.stop_audio();
    player_.reset();
    settings_.reset();
    // A fresh store has nothing in memory, so the 1.5 it reports can only come from the file.
    SettingsStore reread{failures_};
    ASSERT_TRUE(reread.load_settings());
    EXPECT_EQ(reread.section("audio_playback")["audio_default_speed"], 1.5);
}

TEST_F(MessagePlaybackTest, APlayingNoteFollowsTheStoredSpeedAtOnce) {
    media_->cache("A", true);
    auto& player = start({voice("A")}, R"({"general": {"language": "pt-BR"}})");
    player.toggle_row(0);
    auto a = media_->tracks.back();
    EXPECT_EQ(a->tempo_percent, 0);
    // Stored elsewhere (the settings dialog): the button's text and the playing note follow.
    const std::pair<double, double> cases[] = {{1.5, 50}, {2.0, 100}, {1.0, 0}, {1.25, 0}};
    // 1.25 is none of the three speeds and counts as 1.0: tempo 0 and the label 1,0. It comes last
    // so that the checks after the loop see that fallback.
    for (const auto& [stored, tempo] : cases) {
        // Changing the setting alone does not reach the player here; follow_speed_setting() is
        // called after it to apply the stored value to the track and the label.
        settings_->set("audio_playback", "audio_default_speed", stored);
        player.follow_speed_setting();
        EXPECT_EQ(a->tempo_percent, tempo) << stored;
        EXPECT_EQ(controls_.speed_label, player.format_speed()) << stored;
    }
    EXPECT_EQ(controls_.speed_label, "1,0\u00d7");
    EXPECT_TRUE(player.is_playing());
}

TEST_F(MessagePlaybackTest, NoteNotCachedIsDownloadedOnceThenPlays) {
    auto& player = start({voice("A"), voice("B")});
    focus(0);
    player.toggle_row(0);
    EXPECT_EQ(feedback_.spoken, std::vector<std::string>{"downloading"});
    EXPECT_TRUE(player.downloading("A"));
    ASSERT_EQ(workers_.size(), 1u);
    // Enter again while it downloads: said again, no second download.
    player.toggle_row(0);
    EXPECT_EQ(feedback_.spoken, (std::vector<std::string>{"downloading", "downloading"}));
    // The first work has not run yet, so A still counts as downloading and the second Enter adds
    // nothing to the queue.
    EXPECT_EQ(workers_.size(), 1u);

    // Meanwhile B (cached) started; the download's end gives A the player.
    media_->cache("B", true);
    player.toggle_row(1);
    auto b = media_->tracks.back();
    b->position = 300;
    // Run on a real second thread, as a download would be. The join comes before the checks so
    // that they do not race with it.
    std::thread worker(workers_[0]);
    worker.join();
    // The mark is cleared by the work itself, before the UI queue is drained; the start of the
    // note is what waits.
    EXPECT_FALSE(player.downloading("A"));
    EXPECT_EQ(media_->downloads, 1);
    EXPECT_EQ(state_.current_audio_id, "B") << "the start waits for the UI thread";
    ui_->drain();
    EXPECT_EQ(state_.current_audio_id, "A");
    EXPECT_TRUE(media_->tracks.back()->playing);
    EXPECT_TRUE(b->stopped);
    // Being displaced by a finished download keeps B's place just as a switch by the user does.
    EXPECT_EQ(state_.audio_positions.at("B"), 300);
}

TEST_F(MessagePlaybackTest, FailedOrEmptyDownloadIsSpokenAndPlaysNothing) {
    // -1 makes the download throw, 0 leaves an empty file, and 16 bytes leave one that is too
    // short to count as sound. All three must end in the same spoken message.
    for (const int bytes : {-1, 0, 16}) {
        SCOPED_TRACE(bytes);
        // Left in place, the file of the round before would be there when the next round looks for
        // the note.
        fs::remove(dir_ / "cache" / "A.voice");
        workers_.clear();
        feedback_.spoken.clear();
        media_->download_bytes = bytes;
        auto& player = start({voice("A")});
        player.toggle_row(0);
        ASSERT_EQ(workers_.size(), 1u);
        // Called directly, so an exception leaving the work would fail the test; the refusal has
        // to be handled inside it.
        workers_[0]();
        EXPECT_FALSE(player.downloading("A"));
        ui_->drain();
        EXPECT_EQ(feedback_.spoken, (std::vector<std::string>{"downloading", "download_failed"}));
        EXPECT_FALSE(player.audio_loaded());
        EXPECT_TRUE(media_->tracks.empty());
        // start() appends rows, so without this the next round would have more list rows than
        // messages.
        list_.rows.clear();
    }
}

TEST_F(MessagePlaybackTest, DownloadEndingAfterThePlayerIsDropped) {
    auto& player = start({voice("A")});
    player.toggle_row(0);
    ASSERT_EQ(workers_.size(), 1u);
    // The player goes while its download is still queued. The work, and whatever it posts to the
    // UI queue, then run without it and must not open a track.
    player_.reset();
    workers_[0]();
    ui_->drain();
    EXPECT_TRUE(media_->tracks.empty());
}

}  // namespace
}  // namespace lumorel
