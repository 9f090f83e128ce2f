// Audio facility timings: opening streams, decoding, decoding with tempo change,
// seeking and re-triggering a short sound. Media are made with the ffmpeg program.
//
//   audio_bench [seconds-of-media]   (default 60)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "media/audio/audio_output.hpp"
#include "media/audio/stream.hpp"

using namespace lumorel::audio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Rendered only when asked.
class ManualSink : public AudioSink {
public:
    // The default format is kept throughout: main's buffers hold two floats a frame, and frames
    // are counted as 48000 to the second.
    AudioFormat format() const override { return {}; }
    void start(Render render) override { render_ = std::move(render); }
    void stop() override { render_ = nullptr; }
    // False means either that no callback is set (before start, after stop) or that the callback
    // itself returned false; the tempo loop in main ends on it.
    bool pull(float* out, std::size_t frames) { return render_ && render_(out, frames); }

private:
    Render render_;
};

// Seconds on the steady clock, so a change of the system time during a run can't distort a figure.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The command goes through the shell and only the output path is quoted here, so `args` must
// already carry its own quotes, as the filter strings do. True only when ffmpeg exits with 0.
bool make(const fs::path& out, const std::string& args) {
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " \"" + out.string() + "\"";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    // atof gives 0 for text that is not a number, so such an argument ends up as the default too.
    if (seconds <= 0) seconds = 60;
    fs::path dir = fs::temp_directory_path() / ("lumorel-audio-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string d = std::to_string(seconds);
    // A voice-like signal: a wobbling tone with noise.
    const std::string voice = "-f lavfi -i \"aevalsrc=0.3*sin(2*PI*(180+40*sin(2*PI*3*t))*t)+0.05*random(0):s=48000:d=" + d + "\"";
    struct Media {
        const char* label;
        fs::path file;
        std::string args;
    };
    // The WAV entry needs "-f wav", as ffmpeg would otherwise choose the container from the .ogg
    // ending; it times a file whose name and content disagree.
    std::vector<Media> media = {
        {"Opus in Ogg (voice note)", dir / "voice.ogg", voice + " -ac 1 -c:a libopus -b:a 32k"},
        {"WAV named .ogg", dir / "recorded.ogg", voice + " -ac 1 -c:a pcm_s16le -f wav"},
        {"AAC in M4A, 44.1 kHz", dir / "audio.m4a", voice + " -ar 44100 -c:a aac -b:a 96k"},
        {"MP3", dir / "audio.mp3", voice + " -c:a libmp3lame -b:a 128k"},
        {"AAC in MP4 video", dir / "video.mp4",
         "-f lavfi -i \"testsrc=size=320x240:rate=25:duration=" + d + "\" " + voice +
             " -c:v mpeg4 -q:v 5 -c:a aac -b:a 96k -shortest"},
    };
    std::printf("Making %.0f s media...\n", seconds);
    for (auto& m : media) {
        if (!make(m.file, m.args)) {
            std::fprintf(stderr, "ffmpeg failed for %s\n", m.label);
            return 1;
        }
    }
    fs::path beep = dir / "beep.ogg";
    make(beep, "-f lavfi -i \"sine=frequency=880:duration=0.3\" -c:a libopus -b:a 48k");

    auto sink = std::make_shared<ManualSink>();
    auto output = AudioOutput::open(sink);
    const std::size_t block = 1024;
    std::vector<float> buf(block * 2);

    std::printf("\n%-26s %10s %12s %12s %12s %12s %10s\n", "media", "open ms", "decode x", "tempo0 x",
                "tempo50 x", "tempo100 x", "seek ms");
    for (auto& m : media) {
        const int opens = 20;
        auto t0 = Clock::now();
        // The stream is destroyed in each pass, so closing it is part of the figure: 20 passes in
        // 0.1 s give 5 ms.
        for (int i = 0; i < opens; ++i) FileStream s(*output, m.file, true);
        double open_ms = since(t0) / opens * 1000;

        FileStream dec(*output, m.file, true);
        t0 = Clock::now();
        std::uint64_t frames = 0;
        for (std::size_t n; (n = dec.read(buf.data(), block)) > 0;) frames += n;
        // 60 s of media is 2,880,000 frames; read in 0.5 s, that gives 120.
        double decode_x = (frames / 48000.0) / since(t0);

        double tempo_x[3];
        const double percents[3] = {0, 50, 100};
        for (int k = 0; k < 3; ++k) {
            FileStream src(*output, m.file, true);
            TempoStream tempo(src);
            tempo.set_tempo(percents[k]);
            tempo.play();
            t0 = Clock::now();
            // Blocks are pulled without a pause between them, so the time is that of the
            // computation and not of a device's pace.
            while (sink->pull(buf.data(), block)) {
            }
            // The source's whole length counts at every tempo, so the three figures compare media
            // covered, not frames put out.
            tempo_x[k] = dec.seconds(src.get_length()) / since(t0);
        }

        FileStream seeker(*output, m.file, true);
        // The fixed seed gives every media the same sequence of positions, in each run.
        std::mt19937 rng(1);
        const int seeks = 50;
        t0 = Clock::now();
        for (int i = 0; i < seeks; ++i) {
            // The factor 0.95 keeps clear of the end: with 60 s the furthest position is 57 *
            // 0.999, about 56.9 s, so a block is left to read.
            seeker.set_position(seeker.bytes(seconds * 0.95 * (rng() % 1000) / 1000.0));
            seeker.read(buf.data(), block);
        }
        double seek_ms = since(t0) / seeks * 1000;

        std::printf("%-26s %10.2f %12.0f %12.0f %12.0f %12.0f %10.2f\n", m.label, open_ms, decode_x, tempo_x[0],
                    tempo_x[1], tempo_x[2], seek_ms);
    }

    // A UI sound played again and again: stop, play, first block.
    FileStream sound(*output, beep);
    const int plays = 200;
    auto t0 = Clock::now();
    for (int i = 0; i < plays; ++i) {
        sound.stop();
        sound.play();
        // One block is about 21 ms of the 300 ms sound, so the next stop comes while most of it is
        // still unplayed.
        sink->pull(buf.data(), block);
    }
    std::printf("\nRe-trigger of a 0.3 s Opus sound (stop, play, first %zu frames): %.3f ms\n", block,
                since(t0) / plays * 1000);
    std::printf("(x = times faster than real time; open = decode-only stream, first frame decoded)\n");

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
