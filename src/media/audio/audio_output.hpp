// Audio output: the device (or a stand-in) and the mixer that feeds it.
//
// Every stream decodes to the output's format: interleaved 32-bit float frames
// at the output's sample rate and channel count. Positions and lengths of
// streams are counted in bytes of that decoded format (frames times
// AudioFormat::bytes_per_frame()); AudioFormat::seconds() and ::bytes() convert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace lumorel::audio {

class AudioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct AudioFormat {
    int sample_rate = 48000;
    int channels = 2;

    std::size_t bytes_per_frame() const { return sizeof(float) * static_cast<std::size_t>(channels); }
    double seconds(std::uint64_t bytes) const;
    // Byte position of a time, on a whole frame; negative times give 0.
    std::uint64_t bytes(double seconds) const;
};

// Where the mixed frames go. The sink pulls: once started it calls the render
// function from a thread of its own whenever it wants more frames.
class AudioSink {
public:
    // Fills `out` with `frames` interleaved frames; returns false when no stream
    // was playing (the frames are then silence).
    using Render = std::function<bool(float* out, std::size_t frames)>;

    virtual ~AudioSink() = default;
    virtual AudioFormat format() const = 0;
    virtual void start(Render render) = 0;
    // A stream has started to play (a sink that idles may resume pulling).
    virtual void wake() {}
    // After return the render function is not called any more.
    virtual void stop() = 0;
};

namespace detail {
class Mixer;
}

class AudioOutput {
public:
    // The default output device, opened on the first call and kept for the life
    // of the process; later calls return the same output. Throws AudioError
    // when no device can be opened.
    static std::shared_ptr<AudioOutput> open_default();
    // No device: playback advances in real time and nothing is heard.
    static std::shared_ptr<AudioOutput> open_null(AudioFormat format = {});
    // Mixed frames go to `sink`, which is started here and stopped with the output.
    static std::shared_ptr<AudioOutput> open(std::shared_ptr<AudioSink> sink);

    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    const AudioFormat& format() const { return format_; }

private:
    explicit AudioOutput(std::shared_ptr<AudioSink> sink);

    friend class FileStream;
    AudioFormat format_;
    std::shared_ptr<AudioSink> sink_;
    std::shared_ptr<detail::Mixer> mixer_;
};

}  // namespace lumorel::audio
