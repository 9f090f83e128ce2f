// Test helpers for the audio facility: a sink pulled by hand, generated media
// files and simple signal measurements.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "media/audio/audio_output.hpp"
#include "media/audio/stream.hpp"

namespace lumorel::test {

// Renders only when the test asks.
class CaptureSink : public audio::AudioSink {
public:
    explicit CaptureSink(audio::AudioFormat format = {});

    audio::AudioFormat format() const override { return format_; }
    void start(Render render) override;
    void stop() override;

    // Renders `frames` frames now.
    std::vector<float> pull(std::size_t frames);
    // Renders blocks while something plays and returns them, without the
    // silence after the last stream ended (at most `limit` frames).
    std::vector<float> pull_until_silent(std::size_t limit = 48000 * 30);

private:
    audio::AudioFormat format_;
    std::mutex mutex_;
    Render render_;
};

enum class Signal { Tone, Chirp };  // a sine; a sweep from 200 Hz to 2 kHz
enum class Container { OggOpus, M4aAac, Mp4VideoAac, Mp3, Wav, WavNamedOgg };

struct Fixture {
    Signal signal = Signal::Tone;
    double frequency = 440;
    double seconds = 1.0;
    Container container = Container::Wav;
    int sample_rate = 48000;
};

const char* container_name(Container c);

// Made with the ffmpeg program on first use, in a folder removed at exit.
std::filesystem::path audio_fixture(const Fixture& fixture);
// A file in the same folder with the given bytes.
std::filesystem::path raw_fixture(const std::string& name, const std::string& bytes);
std::filesystem::path fixture_dir();

// Everything a decode-only stream still has.
std::vector<float> read_all(audio::FileStream& stream);

// First channel of interleaved frames.
std::vector<float> channel0(const std::vector<float>& frames, int channels, std::size_t first = 0,
                            std::size_t count = static_cast<std::size_t>(-1));
// The frequency among lo, lo + step, ... hi with the most energy (Goertzel).
double dominant_frequency(const std::vector<float>& mono, int sample_rate, double lo, double hi, double step);
// Offset of `piece` inside `reference` around `expected` (within ±max_lag) with the best
// normalised correlation, minus `expected`.
long best_lag(const std::vector<float>& reference, const std::vector<float>& piece, long expected, long max_lag);
double peak(const std::vector<float>& samples);

}  // namespace lumorel::test
