// The open chat's one player, apart from its widgets: voice notes and the sound of videos,
// toggled from their rows, with the remembered positions, the 200 ms progress tick, the
// chain to the next voice note, the three speeds and the download of a file not cached yet.
// UI thread; only the download runs on a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ui_thread.hpp"
#include "media/audio_track.hpp"
#include "store/store_types.hpp"

namespace lumorel {

class Feedback;
class OneShotTimers;
class RowListView;
class SettingsStore;
class Texts;
struct ConversationState;

// The player's widgets: the speed button, the progress label and the slider.
class PlaybackControls {
public:
    virtual ~PlaybackControls() = default;
    // Shows or hides the three together.
    virtual void show_audio_controls(bool show) = 0;
    virtual void set_speed_label(const std::string& text) = 0;
    // 0 .. 1000; the slider's accessible name follows.
    virtual void set_slider(int value) = 0;
    // Whether the slider has the keyboard focus.
    virtual bool slider_focused() const = 0;
};

// The user's moves of the slider with the keys.
enum class SliderMove { Back, Forward, PageBack, PageForward, Start, End };

// The cached files of the messages and what plays them.
class PlaybackMedia {
public:
    virtual ~PlaybackMedia() = default;
    // The voice file of a voice note (`voice`), else the media cache file; nothing when the
    // record names none.
    virtual std::optional<std::filesystem::path> file_of(const Json& record, bool voice) const = 0;
    // Worker thread: fetches that file from the server; throws when that fails.
    virtual void download(const Json& record, bool voice) = 0;
    // The decrypted bytes in a new private file ending in `extension`; throws.
    virtual std::filesystem::path decrypted_copy(const std::filesystem::path& file, std::string_view extension) = 0;
    // Throws audio::AudioError when nothing plays the file.
    virtual std::unique_ptr<AudioTrack> open_track(const std::filesystem::path& file, double tempo_percent) = 0;
};

struct PlaybackParties {
    ConversationState& state;
    RowListView& list;
    PlaybackControls& controls;
    // The progress tick (re-armed at each tick).
    OneShotTimers& timers;
    SettingsStore& settings;
    Feedback& feedback;
    const Texts& texts;
    // Shared with the downloads, which may end after the player.
    std::shared_ptr<PlaybackMedia> media;
    std::shared_ptr<UiThread> ui;
    std::function<void(std::function<void()>)> run_worker;
};

class MessagePlayback {
public:
    static constexpr std::chrono::milliseconds kTick{200};
    // A downloaded file this size or smaller holds no sound.
    static constexpr std::uintmax_t kSmallestFile = 16;

    explicit MessagePlayback(PlaybackParties parties);
    ~MessagePlayback();
    MessagePlayback(const MessagePlayback&) = delete;
    MessagePlayback& operator=(const MessagePlayback&) = delete;

    // A voice note (its voice file, ".ogg") or a video that is not a GIF (its media file,
    // ".mp4") plays, pauses or resumes; other rows do nothing.
    void toggle_row(int row);
    void toggle_playback(const std::string& id, std::int64_t seconds, const Json& record, bool voice,
                         const std::string& extension);
    void stop_audio();
    void on_audio_timer();
    void auto_chain_next_audio(const std::string& ended_id);
    void on_audio_slider(int value);
    // Seconds an arrow and a page key move the loaded note.
    static constexpr double kSliderStep = 5;
    static constexpr double kSliderPage = 30;
    // The loaded note moved from where it is (within its ends); the slider's value for the new
    // place, or nothing without a note of known length.
    std::optional<int> move_slider(SliderMove move);
    // Another chat opens: the loaded message's place is remembered, playback goes on.
    void on_conversation_switch();

    // Speed button, Alt+, and Alt+. (these two say the speed, also when it stays at its end).
    void on_audio_speed_btn();
    void on_audio_speed_decrease();
    void on_audio_speed_increase();
    // The speed read from the settings (1.0 when missing or not one of the three).
    void apply_speed_default();
    // The stored speed taken again: the button's text and a playing note follow it.
    void follow_speed_setting();
    std::string format_speed() const;
    double speed() const { return kSpeeds[speed_index_]; }

    bool audio_loaded() const { return track_ != nullptr; }
    bool is_playing() const { return playing_; }
    std::int64_t duration() const { return duration_; }
    // Of the file stream, in its units; nothing without a track or when reading fails.
    std::optional<std::pair<double, double>> source_position_and_length() const;
    const std::optional<std::filesystem::path>& temp_file() const { return temp_file_; }
    bool downloading(const std::string& id) const;

    static constexpr double kSpeeds[] = {1.0, 1.5, 2.0};
    // Change of tempo in percent of each speed.
    static double tempo_of(double speed);

private:
    struct Downloads {
        mutable std::mutex lock;
        std::set<std::string> ids;
    };

    void play_audio(const std::string& id, std::int64_t seconds, const std::filesystem::path& file,
                    const std::string& extension);
    void remember_loaded_position();
    void download_then_play(const std::string& id, std::int64_t seconds, const Json& record, bool voice,
                            const std::string& extension);
    void apply_audio_speed();
    void say_speed();
    // The loaded track played and the timer started; false (the audio stopped) when it will not play.
    bool resume_track();
    void start_timer();
    void stop_timer();
    std::string focused_id() const;
    // The row of the voice note that follows `ended_id` in the open chat, with what it plays.
    std::optional<std::pair<int, Json>> next_audio(const std::string& ended_id) const;
    std::unique_lock<std::recursive_mutex> store_lock() const;

    PlaybackParties p_;
    std::unique_ptr<AudioTrack> track_;
    bool playing_ = false;
    std::int64_t duration_ = 0;
    std::optional<std::filesystem::path> temp_file_;
    std::string conv_jid_;
    std::size_t speed_index_ = 0;
    std::optional<std::uint64_t> timer_;
    std::shared_ptr<Downloads> downloads_ = std::make_shared<Downloads>();
    Lifetime alive_;
};

}  // namespace lumorel
