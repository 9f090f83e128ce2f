// Short sounds that mark the program's events, played unless the user switched them off.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "media/audio/audio_output.hpp"
#include "media/audio/stream.hpp"

namespace lumorel {

// Whether the user has the sounds on; asked at every play, from any thread.
class SoundSwitch {
public:
    virtual ~SoundSwitch() = default;
    virtual bool sounds_enabled() const = 0;
};

class SoundSystem {
public:
    // `sounds` outlives the sound system; a switch that throws counts as off.
    SoundSystem(std::filesystem::path sound_dir, const SoundSwitch& sounds);

    // Opens the default output device. Without one, logs a warning and goes on
    // with an output that plays nothing. Later calls change nothing.
    void start();
    // Uses the given output instead of the device.
    void start(std::shared_ptr<audio::AudioOutput> output);

    const std::filesystem::path& sound_dir() const { return sound_dir_; }
    // None before start().
    const std::shared_ptr<audio::AudioOutput>& output() const { return output_; }
    bool sounds_enabled() const;

private:
    std::filesystem::path sound_dir_;
    const SoundSwitch& sounds_;
    std::shared_ptr<audio::AudioOutput> output_;
};

// One sound file as a stream of the sound system's output, decoded once: its frames are kept
// and every later play comes from them.
class Sound : public audio::FileStream {
public:
    // `file` is looked up in the sound folder first, else opened as given.
    // Throws audio::AudioError when the file is missing or cannot be decoded,
    // or when the sound system was not started.
    Sound(SoundSystem& sound_system, const std::string& file);

    // Stops the sound, then starts it from the beginning when sounds are on.
    void play() override;

    SoundSystem& sound_system() const { return sound_system_; }
    const std::filesystem::path& file() const { return file_; }

private:
    SoundSystem& sound_system_;
    std::filesystem::path file_;
};

}  // namespace lumorel
