/*
 * Plays one sound file through a tempo stream when one can be built, and otherwise straight from
 * the file stream. Playback calls go to whichever stream playing() picks, while the source calls
 * go to the file stream in both cases.
 */
#include "media/audio_track.hpp"

#include <exception>

namespace lumorel {

StreamTrack::StreamTrack(const audio::AudioOutput& output, const std::filesystem::path& file, double tempo_percent) {
    try {
        file_ = std::make_unique<audio::FileStream>(output, file, true);
        tempo_ = std::make_unique<audio::TempoStream>(*file_);
        tempo_->set_tempo(tempo_percent);
    } catch (const std::exception&) {
        // The tempo stream reads from the file stream, so it is released first.
        tempo_.reset();
        file_.reset();
    }
    // Needed after any failure above, a rejected tempo included, since the catch drops both
    // streams.
    if (!file_) file_ = std::make_unique<audio::FileStream>(output, file);
}

StreamTrack::~StreamTrack() { stop(); }

audio::Stream& StreamTrack::playing() const {
    if (tempo_) return *tempo_;
    return *file_;
}

void StreamTrack::play() { playing().play(); }
void StreamTrack::pause() { playing().pause(); }
std::uint64_t StreamTrack::position() const { return playing().get_position(); }
std::uint64_t StreamTrack::length() const { return playing().get_length(); }
void StreamTrack::set_position(std::uint64_t bytes) { playing().set_position(bytes); }
std::uint64_t StreamTrack::source_length() const { return file_->get_length(); }
void StreamTrack::set_source_position(std::uint64_t bytes) { file_->set_position(bytes); }

void StreamTrack::set_tempo(double percent) {
    if (tempo_) tempo_->set_tempo(percent);
}

void StreamTrack::stop() noexcept {
    try {
        if (tempo_) tempo_->stop();
    } catch (const std::exception&) {
    }
    // Gone before its source is stopped; playing() then falls back to the file stream.
    tempo_.reset();
    try {
        if (file_) file_->stop();
    } catch (const std::exception&) {
    }
}

}  // namespace lumorel
