/*
 * Plays the voice notes and videos of the message rows, one at a time. Activating a row pauses or
 * resumes the loaded track, or else finds the file, downloading it on a worker if needed, and
 * opens a decrypted temporary copy. While it plays, a repeating tick moves the slider and, at the
 * end, goes on to a voice note that follows directly. The current id and the remembered positions
 * live in the shared state, keyed by message id. Since stopping clears the current id, a position
 * worth keeping must be saved before the stop.
 */
#include "present/message_playback.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

#include "chat/presence_tracker.hpp"
#include "core/feedback.hpp"
#include "core/i18n.hpp"
#include "core/settings.hpp"
#include "present/conversation_state.hpp"
#include "present/message_kinds.hpp"
#include "present/message_rows.hpp"
#include "present/row_list_view.hpp"

namespace lumorel {

namespace fs = std::filesystem;

namespace {

// What activating a row plays: the voice file of a voice note, the media file of a video.
struct Playable {
    std::string id;
    // Stays 0 when the message gives no length; move_slider then refuses to move.
    std::int64_t seconds = 0;
    bool voice = false;
    std::string extension;
    // A full copy, so it can be used after the store lock is released and be passed to the
    // download worker.
    Json record;
};

// Gives nothing for separators, for types other than audio and video, and for videos flagged as
// GIFs.
std::optional<Playable> playable(const Json& record) {
    if (is_separator(record)) return std::nullopt;
    const std::string type = json_str(record, "messageType");
    const Json& part = json_field(json_field(record, "message"), type);
    Playable out;
    out.id = message_id(record);
    out.seconds = json_integer(json_field(part, "seconds")).value_or(0);
    if (type == "audioMessage") {
        out.voice = true;
        out.extension = ".ogg";
    } else if (type == "videoMessage") {
        const Json& gif = json_field(part, "gifPlayback");
        // The flag may come as a boolean or a number: true or 1 rules the video out, while false,
        // 0 or a missing value lets it play.
        if (gif.is_boolean() ? gif.get<bool>() : !gif.is_null() && gif != 0) return std::nullopt;
        out.extension = ".mp4";
    } else {
        return std::nullopt;
    }
    out.record = record;
    return out;
}

// A download counts only if it left a regular file larger than kSmallestFile; a file of exactly
// that size is refused, and so is one whose size cannot be read.
bool has_sound(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    const auto size = fs::file_size(file, ec);
    return !ec && size > MessagePlayback::kSmallestFile;
}

}  // namespace

MessagePlayback::MessagePlayback(PlaybackParties parties) : p_(std::move(parties)) { apply_speed_default(); }

// Also stops the timer, whose callback uses this object, and removes the temporary copy.
MessagePlayback::~MessagePlayback() { stop_audio(); }

// Converts a speed factor to a change in percent: 1.5 gives 50 and 2.0 gives 100, while 1.0 and
// any other value give 0, the unchanged tempo.
double MessagePlayback::tempo_of(double speed) {
    if (std::fabs(speed - 1.5) < 1e-9) return 50;
    if (std::fabs(speed - 2.0) < 1e-9) return 100;
    return 0;
}

// Without a mutex in the state this returns a lock that holds nothing, so callers need no separate
// case. The mutex is recursive, so a thread that already holds it may come here again.
std::unique_lock<std::recursive_mutex> MessagePlayback::store_lock() const {
    if (!p_.state.store_mutex) return {};
    return std::unique_lock(*p_.state.store_mutex);
}

std::string MessagePlayback::focused_id() const {
    const int row = p_.list.focused_row();
    if (row < 0 || static_cast<std::size_t>(row) >= p_.state.sorted_messages.size()) return {};
    auto lock = store_lock();
    const RecordPtr& record = p_.state.sorted_messages[static_cast<std::size_t>(row)];
    return record && !is_separator(record) ? message_id(*record) : std::string();
}

void MessagePlayback::toggle_row(int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= p_.state.sorted_messages.size()) return;
    std::optional<Playable> item;
    {
        // The lock covers only the copying of the row's data; playing starts after it is released.
        auto lock = store_lock();
        const RecordPtr& record = p_.state.sorted_messages[static_cast<std::size_t>(row)];
        if (record) item = playable(*record);
    }
    if (!item || item->id.empty()) return;
    toggle_playback(item->id, item->seconds, item->record, item->voice, item->extension);
}

void MessagePlayback::toggle_playback(const std::string& id, std::int64_t seconds, const Json& record, bool voice,
                                      const std::string& extension) {
    // The same message while its track is loaded means pause or resume. Any other id replaces the
    // loaded track.
    if (track_ && p_.state.current_audio_id == id) {
        if (playing_) {
            try {
                track_->pause();
            } catch (const std::exception&) {
            }
            playing_ = false;
            stop_timer();
            p_.feedback.speak(p_.texts.t("audio_paused"), false);
        } else {
            resume_track();
        }
        return;
    }
    // The order matters: stop_audio drops the track and the current id, and the position could no
    // longer be read or filed.
    remember_loaded_position();
    stop_audio();
    const auto file = p_.media->file_of(record, voice);
    std::error_code ec;
    if (file && fs::exists(*file, ec)) {
        play_audio(id, seconds, *file, extension);
        return;
    }
    download_then_play(id, seconds, record, voice, extension);
}

void MessagePlayback::remember_loaded_position() {
    if (!track_ || !p_.state.current_audio_id) return;
    try {
        const std::uint64_t position = track_->position();
        const std::uint64_t length = track_->length();
        // A position at the very start or end is not worth resuming: of a length of 1000, 999 is
        // kept but 0 and 1000 are not.
        if (position > 0 && position < length)
            p_.state.audio_positions[*p_.state.current_audio_id] = static_cast<std::int64_t>(position);
    } catch (const std::exception&) {
    }
}

void MessagePlayback::download_then_play(const std::string& id, std::int64_t seconds, const Json& record, bool voice,
                                         const std::string& extension) {
    const std::string downloading = p_.texts.t("downloading");
    {
        std::lock_guard lk(downloads_->lock);
        // The set holds the ids being downloaded. A second activation meanwhile finds its id there
        // and only repeats the announcement, so no second worker starts.
        if (!downloads_->ids.insert(id).second) {
            p_.feedback.speak(downloading, false);
            return;
        }
    }
    p_.feedback.speak(downloading, false);
    // The worker goes through captured copies of the pointers, not through `this`, so it can
    // finish and clear its id even if this object has gone.
    p_.run_worker([media = p_.media, ui = p_.ui, downloads = downloads_, owner = alive_.token(), this, id, seconds,
                   record, voice, extension] {
        std::optional<fs::path> file;
        try {
            media->download(record, voice);
            file = media->file_of(record, voice);
            if (file && !has_sound(*file)) file.reset();
        } catch (...) {
            file.reset();
        }
        {
            std::lock_guard lk(downloads->lock);
            // Removed after success and failure alike, so a failed download can be tried again.
            downloads->ids.erase(id);
        }
        // `this` is used only while `owner` lives, on the UI thread.
        ui->post_for(owner, [this, id, seconds, file, extension] {
            if (!file) {
                p_.feedback.speak(p_.texts.t("download_failed"), false);
                return;
            }
            // One player at a time: whatever was started meanwhile gives way.
            remember_loaded_position();
            stop_audio();
            play_audio(id, seconds, *file, extension);
        });
    });
}

bool MessagePlayback::downloading(const std::string& id) const {
    std::lock_guard lk(downloads_->lock);
    return downloads_->ids.count(id) != 0;
}

// Expects that nothing is loaded; the callers stop the old track first. Each failure to prepare or
// start ends in stop_audio, which also removes a temporary copy already made.
void MessagePlayback::play_audio(const std::string& id, std::int64_t seconds, const fs::path& file,
                                 const std::string& extension) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    try {
        temp_file_ = p_.media->decrypted_copy(file, extension);
    } catch (const std::exception&) {
        stop_audio();
        return;
    }
    try {
        track_ = p_.media->open_track(*temp_file_, tempo_of(speed()));
    } catch (const std::exception&) {
        stop_audio();
        return;
    }
    duration_ = seconds;
    p_.controls.set_slider(0);
    p_.state.current_audio_id = id;
    // Remembers the chat in which playback began, so that the chain to the next note does not
    // continue in another one.
    conv_jid_ = p_.state.open_jid();
    if (auto at = p_.state.audio_positions.find(id); at != p_.state.audio_positions.end()) {
        const std::int64_t position = at->second;
        // A remembered position is used up by one start; it is saved again when this track gives
        // way to another.
        p_.state.audio_positions.erase(at);
        if (position > 0) {
            try {
                track_->set_position(static_cast<std::uint64_t>(position));
            } catch (const std::exception&) {
            }
        }
    }
    if (!resume_track()) return;
    // The controls belong to the focused row, so a note that starts while the focus is elsewhere
    // plays without showing them.
    if (focused_id() == id) {
        p_.controls.show_audio_controls(true);
        p_.controls.set_speed_label(format_speed());
    }
}

// A track that cannot start is unloaded completely, so a false result means there is no current
// track any more.
bool MessagePlayback::resume_track() {
    try {
        track_->play();
    } catch (const std::exception&) {
        stop_audio();
        return false;
    }
    playing_ = true;
    start_timer();
    return true;
}

// May be called with nothing loaded. The track is released before the temporary file is removed,
// since it was opened from that file. The position is not saved here.
void MessagePlayback::stop_audio() {
    stop_timer();
    if (track_) track_->stop();
    track_.reset();
    playing_ = false;
    p_.state.current_audio_id.reset();
    if (temp_file_) {
        std::error_code ec;
        fs::remove(*temp_file_, ec);
        temp_file_.reset();
    }
}

void MessagePlayback::start_timer() {
    stop_timer();
    timer_ = p_.timers.start(kTick, [this] {
        // Each timer is good for one tick. It must be cleared before the handler runs, because the
        // handler starts the next one only when `timer_` is empty.
        timer_.reset();
        on_audio_timer();
    });
}

void MessagePlayback::stop_timer() {
    if (timer_) p_.timers.stop(*timer_);
    timer_.reset();
}

void MessagePlayback::on_audio_timer() {
    if (!track_) return;
    try {
        const std::uint64_t position = track_->position();
        const std::uint64_t length = track_->length();
        if (length > 0) {
            if (position >= length) {
                // Copied now, as stop_audio resets the current id before the chain needs it.
                const std::string ended = p_.state.current_audio_id.value_or("");
                // Played to the end: the next time starts from the beginning.
                p_.state.audio_positions.erase(ended);
                const bool on_slider = p_.controls.slider_focused();
                // With the focus on the slider and no note to follow, the track stays loaded, so
                // the user can still move back in it. In the other cases it is unloaded.
                if (on_slider && !next_audio(ended)) {
                    // The slider keeps the focus and the note, paused at its end.
                    track_->pause();
                    playing_ = false;
                    stop_timer();
                    p_.controls.set_slider(1000);
                    return;
                }
                stop_audio();
                if (!on_slider) p_.controls.show_audio_controls(false);
                auto_chain_next_audio(ended);
                return;
            }
            // The slider runs from 0 to 1000: position 30 of length 120 gives 250.
            p_.controls.set_slider(static_cast<int>(static_cast<double>(position) / static_cast<double>(length) * 1000));
        }
    } catch (const std::exception&) {
    }
    // Also reached when reading the position failed, so one failed tick does not end the updates.
    if (playing_ && !timer_) start_timer();
}

// Finds the ended note by id, since rows may have been added or removed meanwhile. If it is gone,
// `at` is the row count and the second loop does not run.
std::optional<std::pair<int, Json>> MessagePlayback::next_audio(const std::string& ended_id) const {
    if (p_.state.open_jid() != conv_jid_) return std::nullopt;
    auto lock = store_lock();
    const auto& rows = p_.state.sorted_messages;
    std::size_t at = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i] && !is_separator(rows[i]) && message_id(*rows[i]) == ended_id) {
            at = i;
            break;
        }
    for (std::size_t i = at + 1; i < rows.size(); ++i) {
        if (!rows[i] || is_separator(rows[i])) continue;
        // Only separators and empty rows are skipped. The first real message decides: if it is a
        // text or a video, the chain ends there.
        if (json_str(*rows[i], "messageType") != "audioMessage") break;
        const auto next = playable(*rows[i]);
        if (!next || next->id.empty()) break;
        return std::pair<int, Json>(static_cast<int>(i), *rows[i]);
    }
    return std::nullopt;
}

void MessagePlayback::auto_chain_next_audio(const std::string& ended_id) {
    const auto found = next_audio(ended_id);
    if (!found) return;
    const int next_row = found->first;
    const std::optional<Playable> next = playable(found->second);
    if (!next) return;
    const int focused = p_.list.focused_row();
    // The focus moves forward only. With the next note in row 7, a focus in row 5 moves there, but
    // one in row 9 stays, so a user reading further down is not pulled back.
    if (focused < 0 || focused <= next_row) {
        p_.list.set_focused_row(next_row);
        p_.list.select_row(next_row);
        p_.list.ensure_visible(next_row);
    }
    toggle_playback(next->id, next->seconds, next->record, true, ".ogg");
}

void MessagePlayback::on_audio_slider(int value) {
    if (!track_) return;
    try {
        const double length = static_cast<double>(track_->source_length());
        // The slider value is a share of the source length: 500 of 1000 with a length of 80000
        // goes to 40000.
        track_->set_source_position(static_cast<std::uint64_t>(value / 1000.0 * length));
    } catch (const std::exception&) {
    }
}

// Reckons in seconds and converts twice. With a duration of 60, a length of 1200 and a position of
// 300, `now` is 15 seconds; a move that ends at 20 seconds sets position 400 and returns 333 for
// the slider. Nothing is returned when no move was possible.
std::optional<int> MessagePlayback::move_slider(SliderMove move) {
    if (!track_ || duration_ <= 0) return std::nullopt;
    try {
        const double length = static_cast<double>(track_->source_length());
        if (!(length > 0)) return std::nullopt;
        const double end = static_cast<double>(duration_);
        const double now = std::min(static_cast<double>(track_->position()) / length * end, end);
        double to = now;
        switch (move) {
            case SliderMove::Back: to = now - kSliderStep; break;
            case SliderMove::Forward: to = now + kSliderStep; break;
            case SliderMove::PageBack: to = now - kSliderPage; break;
            case SliderMove::PageForward: to = now + kSliderPage; break;
            case SliderMove::Start: to = 0; break;
            case SliderMove::End: to = end; break;
        }
        // A step past either end stops at that end.
        to = std::clamp(to, 0.0, end);
        track_->set_source_position(static_cast<std::uint64_t>(std::llround(to / end * length)));
        return static_cast<int>(std::lround(to / end * 1000));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Only saves the position; the note goes on playing in the background.
void MessagePlayback::on_conversation_switch() { remember_loaded_position(); }

std::optional<std::pair<double, double>> MessagePlayback::source_position_and_length() const {
    if (!track_) return std::nullopt;
    try {
        // The tempo stream reports its source's place.
        return std::pair<double, double>(static_cast<double>(track_->position()),
                                         static_cast<double>(track_->source_length()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void MessagePlayback::on_audio_speed_btn() {
    // The button wraps from the last speed to the first, whereas the decrease and increase
    // commands stop at the ends and then just speak the current speed.
    speed_index_ = (speed_index_ + 1) % std::size(kSpeeds);
    apply_audio_speed();
}

void MessagePlayback::on_audio_speed_decrease() {
    if (speed_index_ > 0) {
        --speed_index_;
        apply_audio_speed();
    }
    say_speed();
}

void MessagePlayback::on_audio_speed_increase() {
    if (speed_index_ + 1 < std::size(kSpeeds)) {
        ++speed_index_;
        apply_audio_speed();
    }
    say_speed();
}

void MessagePlayback::say_speed() {
    // A loaded note plays at the speed at once; without one only the saved speed changes.
    const std::string text = p_.texts.t(track_ ? "audio_speed_now" : "audio_speed_default");
    p_.feedback.speak(format(text, {{"speed", format_speed()}}), true);
}

// The choice is saved even when no track is loaded or the track refuses the tempo; it then applies
// to the next note.
void MessagePlayback::apply_audio_speed() {
    p_.controls.set_speed_label(format_speed());
    if (track_) {
        try {
            track_->set_tempo(tempo_of(speed()));
        } catch (const std::exception&) {
        }
    }
    p_.settings.set("audio_playback", "audio_default_speed", speed());
    p_.settings.save_settings();
}

// Reads the saved speed without writing anything. Numbers and numeric text such as "1.5" are
// accepted; a missing, unreadable or unlisted value selects the first entry of kSpeeds.
void MessagePlayback::apply_speed_default() {
    speed_index_ = 0;
    try {
        const auto section = p_.settings.section("audio_playback");
        if (!section.is_object() || !section.contains("audio_default_speed")) return;
        const auto& value = section["audio_default_speed"];
        double wanted = 1.0;
        if (value.is_number()) wanted = value.template get<double>();
        else if (value.is_string()) wanted = std::stod(value.template get<std::string>());
        for (std::size_t i = 0; i < std::size(kSpeeds); ++i)
            if (std::fabs(kSpeeds[i] - wanted) < 1e-9) speed_index_ = i;
    } catch (...) {
        speed_index_ = 0;
    }
}

// Takes over a changed setting, including for a track already playing. The chosen speed is also
// written back, so an unlisted value is replaced by the one in use.
void MessagePlayback::follow_speed_setting() {
    apply_speed_default();
    apply_audio_speed();
}

std::string MessagePlayback::format_speed() const {
    char number[16];
    std::snprintf(number, sizeof number, "%.1f", speed());
    std::string text = number;
    // With a comma as separator, 1.5 is shown as "1,5×". If the C locale already printed something
    // other than a dot, the number is left as it is.
    if (const auto dot = text.find('.'); dot != std::string::npos) text.replace(dot, 1, p_.texts.t("decimal_separator"));
    return text + "\u00d7";
}

}  // namespace lumorel
