/*
 * Gives audio tests a sink they drive by hand, media files to decode and measurements to check the
 * samples with. The sink stores the render callback and runs it only inside a pull, on the
 * caller's thread. Generated and raw files share one folder per process, and a generated file is
 * reused for the rest of the run. Samples are interleaved floats; channel0 reduces them to the
 * mono input that the frequency search expects.
 */
#include "audio_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <unistd.h>

namespace lumorel::test {

namespace fs = std::filesystem;

CaptureSink::CaptureSink(audio::AudioFormat format) : format_(format) {}

void CaptureSink::start(Render render) {
    std::lock_guard lock(mutex_);
    render_ = std::move(render);
}

// Pulls hold the same mutex while they render, so once this returns the callback is no longer
// running. For the same reason the callback must not call start or stop on its own sink: the mutex
// isn't recursive.
void CaptureSink::stop() {
    std::lock_guard lock(mutex_);
    render_ = nullptr;
}

std::vector<float> CaptureSink::pull(std::size_t frames) {
    std::lock_guard lock(mutex_);
    // Zeros first, so a pull without a callback is silence of the full length: 480 stereo frames
    // give 960 samples.
    std::vector<float> out(frames * static_cast<std::size_t>(format_.channels), 0.0f);
    if (render_) render_(out.data(), frames);
    return out;
}

std::vector<float> CaptureSink::pull_until_silent(std::size_t limit) {
    constexpr std::size_t kBlock = 256;
    const auto ch = static_cast<std::size_t>(format_.channels);
    std::vector<float> out;
    std::vector<float> block(kBlock * ch);
    std::lock_guard lock(mutex_);
    if (!render_) return out;
    while (out.size() / ch < limit) {
        // False means nothing was playing any more, and that block is dropped.
        if (!render_(block.data(), kBlock)) break;
        out.insert(out.end(), block.begin(), block.end());
    }
    // The last block holds the end of the last stream and then silence.
    std::size_t end = out.size();
    // Only the last block is trimmed, at most 512 samples in stereo, so silence earlier in the
    // recording stays.
    std::size_t floor = end >= kBlock * ch ? end - kBlock * ch : 0;
    while (end > floor && out[end - 1] == 0.0f) --end;
    // The trim goes by samples and can stop inside a frame. Rounding down keeps whole frames: in
    // stereo 1001 becomes 1000.
    end -= end % ch;
    out.resize(end);
    return out;
}

// Part of the fixture's file name, so each container needs a distinct text: OggOpus and
// WavNamedOgg share the extension .ogg.
const char* container_name(Container c) {
    switch (c) {
        case Container::OggOpus: return "OggOpus";
        case Container::M4aAac: return "M4aAac";
        case Container::Mp4VideoAac: return "Mp4VideoAac";
        case Container::Mp3: return "Mp3";
        case Container::Wav: return "Wav";
        case Container::WavNamedOgg: return "WavNamedOgg";
    }
    return "?";
}

namespace {

// The process id in the name keeps test programs that run side by side out of each other's files.
struct FixtureFolder {
    fs::path path;
    pid_t owner = ::getpid();
    FixtureFolder() {
        path = fs::temp_directory_path() / ("lumorel-audio-" + std::to_string(owner));
        fs::create_directories(path);
    }
    ~FixtureFolder() {
        // A forked child that ends through exit() leaves the folder to its parent.
        if (::getpid() != owner) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

FixtureFolder& folder() {
    static FixtureFolder f;
    return f;
}

// Stream formatting gives short text, 1.0 as "1" and 0.25 as "0.25", for file names and ffmpeg
// arguments alike. It keeps six significant digits.
std::string format_number(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

}  // namespace

fs::path fixture_dir() { return folder().path; }

fs::path audio_fixture(const Fixture& fx) {
    static std::mutex mutex;
    static std::map<std::string, fs::path> made;
    // Held while ffmpeg runs too, so threads that ask for the same fixture make it once.
    std::lock_guard lock(mutex);

    const char* ext = ".wav";
    std::string codec = "-c:a pcm_s16le";
    switch (fx.container) {
        case Container::OggOpus: ext = ".ogg"; codec = "-c:a libopus -b:a 64k"; break;
        case Container::M4aAac: ext = ".m4a"; codec = "-c:a aac -b:a 96k"; break;
        case Container::Mp4VideoAac: ext = ".mp4"; codec = "-c:v mpeg4 -c:a aac -b:a 96k -shortest"; break;
        case Container::Mp3: ext = ".mp3"; codec = "-c:a libmp3lame -b:a 128k"; break;
        case Container::Wav: ext = ".wav"; codec = "-c:a pcm_s16le -f wav"; break;
        // The explicit -f wav is needed because ffmpeg otherwise picks the format from the
        // extension.
        case Container::WavNamedOgg: ext = ".ogg"; codec = "-c:a pcm_s16le -f wav"; break;
    }
    // The name is also the cache key and holds every field of the fixture, e.g.
    // tone_440_1_48000_Wav.wav. A new field that changes the sound has to go in here.
    std::string name = std::string(fx.signal == Signal::Tone ? "tone" : "chirp") + "_" +
                       format_number(fx.frequency) + "_" + format_number(fx.seconds) + "_" +
                       std::to_string(fx.sample_rate) + "_" + container_name(fx.container) + ext;
    if (auto it = made.find(name); it != made.end()) return it->second;

    std::string d = format_number(fx.seconds);
    std::string rate = std::to_string(fx.sample_rate);
    std::string source;
    if (fx.signal == Signal::Tone) {
        source = "-f lavfi -i \"sine=frequency=" + format_number(fx.frequency) + ":sample_rate=" + rate +
                 ":duration=" + d + "\"";
    } else {
        // The phase 200t + kt² has the frequency 200 + 2kt. For 1 s, k is 900 and the sweep ends
        // at 200 + 1800 = 2000 Hz.
        double k = 1800.0 / (2 * fx.seconds);
        source = "-f lavfi -i \"aevalsrc=0.4*sin(2*PI*(200*t+" + format_number(k) + "*t*t)):s=" + rate + ":d=" + d +
                 "\"";
    }
    if (fx.container == Container::Mp4VideoAac)
        source = "-f lavfi -i \"testsrc=size=64x48:rate=10:duration=" + d + "\" " + source;
    fs::path out = folder().path / name;
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + source + " " + codec + " \"" +
                      out.string() + "\"";
    int rc = std::system(cmd.c_str());
    if (rc != 0 || !fs::exists(out)) {
        // Marks the test as failed but doesn't end it; the path comes back all the same. The
        // failure isn't cached, so the next call tries again.
        ADD_FAILURE() << "fixture failed: " << cmd;
        return out;
    }
    made[name] = out;
    return out;
}

fs::path raw_fixture(const std::string& name, const std::string& bytes) {
    fs::path out = folder().path / name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is returned.
    std::ofstream(out, std::ios::binary) << bytes;
    return out;
}

std::vector<float> read_all(audio::FileStream& stream) {
    const auto ch = static_cast<std::size_t>(stream.format().channels);
    std::vector<float> out;
    std::vector<float> block(4096 * ch);
    for (;;) {
        std::size_t n = stream.read(block.data(), 4096);
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n * ch));
        // A short read counts as the end: 10000 frames come as 4096, 4096 and 1808.
        if (n < 4096) break;
    }
    return out;
}

std::vector<float> channel0(const std::vector<float>& frames, int channels, std::size_t first, std::size_t count) {
    const auto ch = static_cast<std::size_t>(channels);
    std::size_t total = frames.size() / ch;
    std::vector<float> out;
    // Compares i - first because first + count would wrap around with the default count.
    for (std::size_t i = first; i < total && i - first < count; ++i) out.push_back(frames[i * ch]);
    return out;
}

double dominant_frequency(const std::vector<float>& mono, int sample_rate, double lo, double hi, double step) {
    double best = lo;
    double best_power = -1;
    // The small allowance keeps hi in the search despite rounding in the repeated additions. The
    // step must be positive, or the loop never ends.
    for (double f = lo; f <= hi + 1e-9; f += step) {
        double w = 2 * std::numbers::pi * f / sample_rate;
        double coeff = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (float x : mono) {
            double s = x + coeff * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        // The energy at f from the last two filter states, with no complex arithmetic. On a tie
        // the lower frequency stays.
        double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        if (power > best_power) {
            best_power = power;
            best = f;
        }
    }
    return best;
}

// A positive result means the piece lies later than expected: expected 1000, found at 1012, gives
// 12. Positions where it would stick out of the reference are skipped, and 0 comes back when none
// fits.
long best_lag(const std::vector<float>& reference, const std::vector<float>& piece, long expected, long max_lag) {
    long best = 0;
    double best_score = -2;
    for (long lag = -max_lag; lag <= max_lag; ++lag) {
        long at = expected + lag;
        if (at < 0 || at + static_cast<long>(piece.size()) > static_cast<long>(reference.size())) continue;
        double dot = 0, ea = 0, eb = 0;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            double a = reference[static_cast<std::size_t>(at) + i], b = piece[i];
            dot += a * b;
            ea += a * a;
            eb += b * b;
        }
        // Dividing by both energies keeps a loud passage from winning by level alone. Silence has
        // no defined correlation and gets -1, the lowest real score.
        double score = (ea > 0 && eb > 0) ? dot / std::sqrt(ea * eb) : -1;
        if (score > best_score) {
            best_score = score;
            best = lag;
        }
    }
    return best;
}

// The largest magnitude of either sign; 0 for no samples.
double peak(const std::vector<float>& samples) {
    double p = 0;
    for (float x : samples) p = std::max(p, static_cast<double>(std::fabs(x)));
    return p;
}

}  // namespace lumorel::test
