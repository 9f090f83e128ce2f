/*
 * Opens the output that the program's short sounds share and plays each sound on it. A SoundSystem
 * must be started before a Sound is made, because the sound's stream is bound to the output in its
 * constructor. The user's switch is asked anew at each play, so a change takes effect without
 * rebuilding sounds.
 */
#include "media/sound_system.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "core/log.hpp"

namespace lumorel {

namespace {

// A name not found in the sound folder is returned unchanged, so a full path works too.
std::filesystem::path find_sound(const SoundSystem& system, const std::string& file) {
    std::error_code ec;
    std::filesystem::path in_dir = system.sound_dir() / file;
    if (std::filesystem::exists(in_dir, ec)) return in_dir;
    return file;
}

const audio::AudioOutput& started_output(const SoundSystem& system) {
    if (!system.output()) throw audio::AudioError("The sound system is not started");
    return *system.output();
}

}  // namespace

SoundSystem::SoundSystem(std::filesystem::path sound_dir, const SoundSwitch& sounds)
    : sound_dir_(std::move(sound_dir)), sounds_(sounds) {}

void SoundSystem::start() {
    if (output_) return;
    try {
        output_ = audio::AudioOutput::open_default();
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("No audio output, sounds are silent: ") + e.what());
        output_ = audio::AudioOutput::open_null();
    }
}

void SoundSystem::start(std::shared_ptr<audio::AudioOutput> output) {
    if (!output_) output_ = std::move(output);
}

bool SoundSystem::sounds_enabled() const {
    try {
        return sounds_.sounds_enabled();
    } catch (const std::exception&) {
        return false;
    }
}

Sound::Sound(SoundSystem& sound_system, const std::string& file)
    : audio::FileStream(started_output(sound_system), find_sound(sound_system, file), false, audio::Decoding::once),
      sound_system_(sound_system), file_(find_sound(sound_system, file)) {}

void Sound::play() {
    try {
        // Stopping comes before the switch is asked, so a sound still running falls silent even
        // when sounds are now off.
        stop();
        // The qualified name reaches the base class; a bare play() would call this method again.
        if (sound_system_.sounds_enabled()) FileStream::play();
    } catch (const std::exception&) {
        // A sound that cannot be played is not worth more than silence.
    }
}

}  // namespace lumorel
