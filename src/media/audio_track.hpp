// One loaded message's sound for the conversation player: a decode-only file stream inside a
// tempo stream, or a plain file stream when the tempo stream cannot be made. Positions and
// lengths are in the streams' bytes (media/audio/stream.hpp). UI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "media/audio/audio_output.hpp"
#include "media/audio/stream.hpp"

namespace lumorel {

// What the player drives; tests give a stand-in.
class AudioTrack {
public:
    virtual ~AudioTrack() = default;
    // Throws audio::AudioError.
    virtual void play() = 0;
    // These may throw; the player ignores their failures.
    virtual void pause() = 0;
    virtual std::uint64_t position() const = 0;
    virtual std::uint64_t length() const = 0;
    virtual void set_position(std::uint64_t bytes) = 0;
    // The file stream's length and position (the tempo stream reads from it).
    virtual std::uint64_t source_length() const = 0;
    virtual void set_source_position(std::uint64_t bytes) = 0;
    // Change of speed in percent; nothing without a tempo stream.
    virtual void set_tempo(double percent) = 0;
    virtual bool has_tempo() const = 0;
    // Never throws.
    virtual void stop() noexcept = 0;
};

class StreamTrack final : public AudioTrack {
public:
    // Throws audio::AudioError when not even a plain file stream opens.
    StreamTrack(const audio::AudioOutput& output, const std::filesystem::path& file, double tempo_percent);
    ~StreamTrack() override;

    void play() override;
    void pause() override;
    std::uint64_t position() const override;
    std::uint64_t length() const override;
    void set_position(std::uint64_t bytes) override;
    std::uint64_t source_length() const override;
    void set_source_position(std::uint64_t bytes) override;
    void set_tempo(double percent) override;
    bool has_tempo() const override { return tempo_ != nullptr; }
    void stop() noexcept override;

private:
    audio::Stream& playing() const;

    std::unique_ptr<audio::FileStream> file_;
    std::unique_ptr<audio::TempoStream> tempo_;
};

}  // namespace lumorel
