/*
 * Checks decoding, tempo change, playback control, mixing and error reports of the audio streams
 * against generated sounds. Most tests play into a capturing sink: nothing is rendered until the
 * test pulls frames, so time is counted in frames and results do not depend on the machine's
 * speed. A stream opened with a true third argument is decoded by its reader, directly or through
 * a tempo stream on top of it, while one opened without it plays through the mixer. The device
 * tests at the end have no sink to pull from and wait in real time instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "audio_support.hpp"
#include "media/audio/audio_output.hpp"
#include "media/audio/stream.hpp"

using namespace lumorel::audio;
using lumorel::test::audio_fixture;
using lumorel::test::best_lag;
using lumorel::test::CaptureSink;
using lumorel::test::channel0;
using lumorel::test::Container;
using lumorel::test::container_name;
using lumorel::test::dominant_frequency;
using lumorel::test::fixture_dir;
using lumorel::test::peak;
using lumorel::test::raw_fixture;
using lumorel::test::read_all;
using lumorel::test::Signal;

namespace {

constexpr int kRate = 48000;
constexpr int kCh = 2;

// The sink comes first because members are initialised in order and the output is opened on it.
// Tests declare the rig before their streams, so the streams are destroyed before the output they
// were made on.
struct Rig {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::shared_ptr<AudioOutput> output = AudioOutput::open(sink);
};

// Samples are interleaved, so a frame is one float per channel: 96,000 floats are 48,000 frames,
// one second.
std::size_t frames_of(const std::vector<float>& v) { return v.size() / kCh; }

// Both ends are clamped to the data, so a range past the end gives a shorter or empty vector,
// which max_diff then rejects by its size.
std::vector<float> slice(const std::vector<float>& v, std::size_t first_frame, std::size_t frames) {
    auto b = v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), first_frame * kCh));
    auto e = v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), (first_frame + frames) * kCh));
    return {b, e};
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Different lengths count as a huge difference, so a missing or extra frame fails whatever limit
// the caller sets.
double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return 1e9;
    double d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, static_cast<double>(std::fabs(a[i] - b[i])));
    return d;
}

std::string format_label(const testing::TestParamInfo<Container>& info) { return container_name(info.param); }

const Container kAllContainers[] = {Container::OggOpus, Container::M4aAac, Container::Mp4VideoAac,
                                    Container::Mp3,     Container::Wav,    Container::WavNamedOgg};

}  // namespace

// --- Formats ---

class AudioFormats : public testing::TestWithParam<Container> {};

TEST_P(AudioFormats, DecodeToTheirDurationAndPitch) {
    Rig rig;
    // The wav case is made at 44,100 Hz and the others at 48,000; the frame count below expects
    // about 48,000 from both, so the wav has to be resampled to the output's rate without a change
    // in pitch or duration.
    auto file = audio_fixture({Signal::Tone, 440, 1.0, GetParam(), GetParam() == Container::Wav ? 44100 : 48000});

    FileStream decoded(*rig.output, file, true);
    // Taken before decoding, as the length may be an estimate until the end has been reached.
    double announced = decoded.seconds(decoded.get_length());
    auto pcm = read_all(decoded);
    EXPECT_NEAR(frames_of(pcm) / double(kRate), 1.0, 0.03);
    EXPECT_NEAR(announced, 1.0, 0.05);  // MP3 counts its encoder delay
    // Once the end is decoded the length is exact and the position is at it.
    EXPECT_EQ(decoded.get_length(), frames_of(pcm) * 8);
    EXPECT_EQ(decoded.get_position(), decoded.get_length());
    // Looks at half a second starting 0.1 s in, past the start of the sound.
    EXPECT_NEAR(dominant_frequency(channel0(pcm, kCh, 4800, 24000), kRate, 300, 600, 2), 440, 4);

    // The same file played through the mixer.
    FileStream played(*rig.output, file);
    // The played length is compared with the decoded one, not with the nominal second, so what a
    // codec adds or drops cancels out and the limit can be tight: 0.01 s is 480 frames.
    played.play();
    EXPECT_TRUE(played.is_playing());
    auto out = rig.sink->pull_until_silent();
    EXPECT_NEAR(frames_of(out) / double(kRate), frames_of(pcm) / double(kRate), 0.01);
    EXPECT_FALSE(played.is_playing());
    EXPECT_EQ(played.get_position(), played.get_length());
    EXPECT_GT(peak(out), 0.05);
}

INSTANTIATE_TEST_SUITE_P(All, AudioFormats, testing::ValuesIn(kAllContainers), format_label);

// --- Tempo ---

struct TempoCase {
    // Change against normal speed: 0 leaves it, 50 is one and a half times, 100 is double.
    double percent;
    Container container;
};

class AudioTempo : public testing::TestWithParam<TempoCase> {};

TEST_P(AudioTempo, ChangesDurationNotPitch) {
    const auto [percent, container] = GetParam();
    const double speed = 1.0 + percent / 100.0;
    Rig rig;
    auto source = std::make_shared<FileStream>(*rig.output, audio_fixture({Signal::Tone, 1000, 2.0, container}), true);
    TempoStream tempo(*source);
    tempo.set_tempo(percent);
    EXPECT_EQ(tempo.tempo(), percent);
    tempo.play();

    // Half-way the position is in source time.
    auto first = rig.sink->pull(kRate / 2);
    // Half a second of output at 50 percent has used up 0.75 s of the source.
    EXPECT_NEAR(tempo.seconds(tempo.get_position()), 0.5 * speed, 0.06);

    auto out = concat(first, rig.sink->pull_until_silent());
    // The 2 s source at 50 percent lasts 2 / 1.5 = 1.33 s, and the tolerance shrinks with it to
    // 0.04 s.
    EXPECT_NEAR(frames_of(out) / double(kRate), 2.0 / speed, 0.06 / speed);
    // Merely playing the samples faster would raise the tone to 1500 Hz at 50 percent and 2000 Hz
    // at 100.
    EXPECT_NEAR(dominant_frequency(channel0(out, kCh, 2400, 24000), kRate, 500, 2000, 5), 1000, 10);
    EXPECT_FALSE(tempo.is_playing());
    EXPECT_EQ(tempo.get_position(), tempo.get_length());
    EXPECT_EQ(tempo.get_length(), source->get_length());
}

INSTANTIATE_TEST_SUITE_P(Speeds, AudioTempo,
                         testing::Values(TempoCase{0, Container::Wav}, TempoCase{50, Container::Wav},
                                         TempoCase{100, Container::Wav}, TempoCase{50, Container::OggOpus},
                                         TempoCase{100, Container::WavNamedOgg}),
                         [](const testing::TestParamInfo<TempoCase>& info) {
                             // Test names take letters, digits and underscores only, so the
                             // percentage is cut to a whole number: "Percent50_" and the
                             // container.
                             return "Percent" + std::to_string(int(info.param.percent)) + "_" +
                                    container_name(info.param.container);
                         });

TEST(AudioTempo, PausesResumesAndSeeks) {
    Rig rig;
    auto source = std::make_shared<FileStream>(*rig.output, audio_fixture({Signal::Tone, 1000, 2.0}), true);
    TempoStream tempo(*source);
    tempo.set_tempo(100);

    // A seek before the first play must hold, and play must start from there instead of from the
    // beginning.
    tempo.set_position(tempo.bytes(0.5));
    EXPECT_EQ(tempo.get_position(), tempo.bytes(0.5));
    tempo.play();
    rig.sink->pull(kRate / 10);  // 0.2 s of source
    EXPECT_NEAR(tempo.seconds(tempo.get_position()), 0.7, 0.05);

    tempo.pause();
    auto at = tempo.get_position();
    // The sink can still be pulled while the stream is paused; it gets silence and the position
    // stands still.
    EXPECT_EQ(peak(rig.sink->pull(kRate / 10)), 0.0);
    EXPECT_EQ(tempo.get_position(), at);
    tempo.play();
    rig.sink->pull(kRate / 10);
    EXPECT_NEAR(tempo.seconds(tempo.get_position()), 0.9, 0.05);

    // Moving the source (as the progress slider does) moves the tempo stream.
    source->set_position(source->bytes(1.5));
    // Read without pulling in between: the position follows the source at once, so output already
    // stretched from the old place must not count.
    EXPECT_NEAR(tempo.seconds(tempo.get_position()), 1.5, 0.001);
    auto rest = rig.sink->pull_until_silent();
    // Half a second of source is left, which takes 0.25 s at double speed.
    EXPECT_NEAR(frames_of(rest) / double(kRate), 0.25, 0.03);
    EXPECT_EQ(tempo.get_position(), tempo.get_length());

    // Played to the end, it starts again from the beginning; a new tempo applies at once.
    tempo.set_tempo(0);
    tempo.play();
    rig.sink->pull(kRate / 10);
    EXPECT_NEAR(tempo.seconds(tempo.get_position()), 0.1, 0.03);
    // Unlike pause, stop goes back to the start.
    tempo.stop();
    EXPECT_EQ(tempo.get_position(), 0u);
}

// --- Playback control ---

class AudioControl : public testing::TestWithParam<Container> {};

TEST_P(AudioControl, PauseResumesAtTheSamePlace) {
    Rig rig;
    // A chirp changes pitch as it runs, so sound from the wrong place does not match the
    // reference, as a steady tone might.
    auto file = audio_fixture({Signal::Chirp, 0, 1.0, GetParam()});
    FileStream decoded(*rig.output, file, true);
    auto ref = read_all(decoded);

    FileStream s(*rig.output, file);
    s.play();
    auto a = rig.sink->pull(12000);
    s.pause();
    EXPECT_FALSE(s.is_playing());
    // Positions are in bytes: 12,000 frames of two 4-byte floats are 96,000.
    EXPECT_EQ(s.get_position(), 12000u * 8);
    EXPECT_EQ(peak(rig.sink->pull(4800)), 0.0);
    EXPECT_EQ(s.get_position(), 12000u * 8);
    s.play();
    auto b = rig.sink->pull(12000);
    // The two halves joined equal an uninterrupted decode, so the pause neither loses, repeats nor
    // fades a sample.
    EXPECT_LT(max_diff(concat(a, b), slice(ref, 0, 24000)), 1e-6);
}

TEST_P(AudioControl, SeekLandsWhereAsked) {
    Rig rig;
    auto file = audio_fixture({Signal::Chirp, 0, 1.0, GetParam()});
    FileStream ref_stream(*rig.output, file, true);
    auto ref = channel0(read_all(ref_stream), kCh);

    FileStream s(*rig.output, file, true);
    // The order jumps backward as well as forward. The latest start, 0.85 s, is frame 40,800 and
    // leaves room for the 4096 frames read before the end at about 48,000.
    for (double t : {0.6, 0.2, 0.85, 0.4}) {
        SCOPED_TRACE(t);
        s.set_position(s.bytes(t));
        EXPECT_EQ(s.get_position(), s.bytes(t));
        std::vector<float> got(4096 * kCh);
        ASSERT_EQ(s.read(got.data(), 4096), 4096u);
        // Compare past the first milliseconds, where a codec may still settle after the jump.
        auto piece = channel0(got, kCh, 1024, 2048);
        // For t = 0.6 the piece should match at 28,800 + 1024 = 29,824. The search covers 480
        // frames (10 ms) around that, and an offset of up to 24 frames (0.5 ms) passes.
        long expected = std::lround(t * kRate) + 1024;
        EXPECT_LE(std::labs(best_lag(ref, piece, expected, 480)), 24);
    }
    // Past the end it lands at the (announced) end: at most a codec frame's tail comes.
    s.set_position(s.get_length() + 100000);
    std::vector<float> got(4096 * kCh);
    EXPECT_LT(s.read(got.data(), 4096), 2048u);
    EXPECT_EQ(s.get_position(), s.get_length());
    // Zero frames is how a reader learns of the end, and it stays so on a repeated read.
    EXPECT_EQ(s.read(got.data(), 4096), 0u);
    EXPECT_NEAR(s.seconds(s.get_length()), 1.0, 0.05);
}

TEST_P(AudioControl, StopAndEndRestartFromTheBeginning) {
    Rig rig;
    auto file = audio_fixture({Signal::Chirp, 0, 1.0, GetParam()});
    FileStream decoded(*rig.output, file, true);
    auto ref = read_all(decoded);

    FileStream s(*rig.output, file);
    s.play();
    rig.sink->pull(20000);
    s.stop();
    EXPECT_FALSE(s.is_playing());
    EXPECT_EQ(s.get_position(), 0u);
    s.play();
    // The limit is wider than for a pause, because here the decoder was rewound and not merely
    // held.
    EXPECT_LT(max_diff(rig.sink->pull(4800), slice(ref, 0, 4800)), 0.02);

    rig.sink->pull_until_silent();
    EXPECT_EQ(s.get_position(), s.get_length());
    s.play();
    EXPECT_LT(max_diff(rig.sink->pull(4800), slice(ref, 0, 4800)), 0.02);
    // 4800 frames from zero: the position was reset along with the sound, not counted on from the
    // end.
    EXPECT_EQ(s.get_position(), 4800u * 8);
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioControl,
                         testing::Values(Container::OggOpus, Container::M4aAac, Container::Mp3, Container::Wav),
                         format_label);

TEST(AudioMixer, StreamsPlayTogether) {
    Rig rig;
    auto low_file = audio_fixture({Signal::Tone, 440, 0.5});
    auto high_file = audio_fixture({Signal::Tone, 1000, 1.0});
    FileStream low_ref(*rig.output, low_file, true), high_ref(*rig.output, high_file, true);
    auto low_pcm = read_all(low_ref), high_pcm = read_all(high_ref);

    FileStream low(*rig.output, low_file), high(*rig.output, high_file);
    low.play();
    high.play();
    auto mixed = rig.sink->pull(12000);
    std::vector<float> sum(mixed.size());
    // Mixing is a plain sum, with no scaling by the number of streams. Both files are longer than
    // the 12,000 frames pulled, so the indexes stay inside them.
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = low_pcm[i] + high_pcm[i];
    EXPECT_LT(max_diff(mixed, sum), 1e-6);

    // The short one ends; the other goes on.
    auto rest = rig.sink->pull_until_silent();
    EXPECT_FALSE(low.is_playing());
    EXPECT_FALSE(high.is_playing());
    EXPECT_NEAR((12000 + frames_of(rest)) / double(kRate), 1.0, 0.01);
    // Frame 24,000 of the rest is 0.75 s from the start, well after the 440 Hz tone ended at 0.5
    // s, so only the 1000 Hz one may be heard.
    EXPECT_NEAR(dominant_frequency(channel0(rest, kCh, 24000, 9600), kRate, 300, 1200, 10), 1000, 10);
}

// --- Failures ---

TEST(AudioErrors, UnreadableFilesFailToOpen) {
    Rig rig;
    std::string noise(3000, '\0');
    // A fixed seed gives the same noise on each run.
    std::mt19937 rng(7);
    for (auto& c : noise) c = static_cast<char>(rng());
    const std::filesystem::path files[] = {
        fixture_dir() / "missing.ogg",
        raw_fixture("noise.ogg", noise),
        raw_fixture("text.mp3", "this is not a sound\n"),
        raw_fixture("empty.wav", ""),
        fixture_dir(),
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        // The constructor itself must throw, in both modes, so no stream exists that could fail
        // later during rendering.
        EXPECT_THROW(FileStream(*rig.output, f), AudioError);
        EXPECT_THROW(FileStream(*rig.output, f, true), AudioError);
    }
}

TEST(AudioErrors, MisuseIsReported) {
    Rig rig;
    auto file = audio_fixture({Signal::Tone, 440, 0.5});
    FileStream playable(*rig.output, file);
    FileStream source(*rig.output, file, true);
    float buf[16];
    // The braces matter: with round ones the statement would declare a new variable named
    // playable. A tempo stream accepts only a source opened for decoding.
    EXPECT_THROW(TempoStream{playable}, AudioError);
    EXPECT_THROW(source.play(), AudioError);
    EXPECT_THROW(playable.read(buf, 8), AudioError);
    TempoStream tempo(source);
    EXPECT_THROW(tempo.set_tempo(1000), AudioError);
    // NaN compares false with both ends of a range, so a check written as "too low or too high"
    // would let it through.
    EXPECT_THROW(tempo.set_tempo(std::nan("")), AudioError);
    // Stopping or pausing a decoding stream is tolerated, though playing it is an error.
    EXPECT_NO_THROW(source.stop());
    EXPECT_NO_THROW(source.pause());
}

// --- Threads and devices ---

TEST(AudioThreads, CallsFromManyThreadsWhileRendering) {
    Rig rig;
    auto file = audio_fixture({Signal::Tone, 440, 0.5, Container::OggOpus});
    auto source = std::make_shared<FileStream>(*rig.output, file, true);
    auto tempo = std::make_shared<TempoStream>(*source);
    auto plain = std::make_shared<FileStream>(*rig.output, file);
    std::atomic<bool> done{false};
    std::thread renderer([&] {
        while (!done) rig.sink->pull(256);
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, since the loop changes it while the thread starts; it seeds the
        // generator, so each thread makes its own repeatable series of calls.
        callers.emplace_back([&, t] {
            std::mt19937 rng(t);
            Stream* streams[] = {tempo.get(), plain.get()};
            for (int i = 0; i < 400; ++i) {
                Stream& s = *streams[rng() % 2];
                switch (rng() % 6) {
                    case 0: s.play(); break;
                    case 1: s.pause(); break;
                    case 2: s.stop(); break;
                    // Seeks stay below 0.4 s, inside the half-second file.
                    case 3: s.set_position(s.bytes(0.4 * (rng() % 100) / 100.0)); break;
                    case 4: EXPECT_LE(s.get_position(), s.get_length()); break;
                    case 5: tempo->set_tempo(50.0 * (rng() % 3)); break;
                }
            }
        });
    }
    // The renderer runs until the last caller has finished; the flag has to be set before it is
    // joined, or the join would never return.
    for (auto& c : callers) c.join();
    done = true;
    renderer.join();
    // A stream destroyed while it plays leaves the mixer.
    plain->play();
    // This drops the last owner in mid-play; the pull after it would reach the dead stream if the
    // mixer still listed it.
    plain.reset();
    rig.sink->pull(256);
}

namespace {

// The 20 s deadline turns a stalled output into a failed test and not a hang. The state is read
// once more at the end, so a stream that stops right at the deadline still counts.
bool wait_until_stopped(const Stream& s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (s.is_playing() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !s.is_playing();
}

}  // namespace

TEST(AudioDevices, NullOutputLetsPlaybackAdvance) {
    // Nobody pulls here, so the output must consume the stream by itself.
    auto output = AudioOutput::open_null();
    FileStream s(*output, audio_fixture({Signal::Tone, 440, 0.2}));
    s.play();
    ASSERT_TRUE(wait_until_stopped(s));
    EXPECT_EQ(s.get_position(), s.get_length());
}

TEST(AudioDevices, PlaysThroughPortAudioOnTheNullDevice) {
    // ALSA's null device stands in for a sound card.
    auto conf = raw_fixture("asound-null.conf", "pcm.!default { type null }\n");
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    // ALSA_CONFIG_PATH must be set before this, as the configuration is read when the device is
    // opened.
    auto output = AudioOutput::open_default();
    ASSERT_TRUE(output);
    // While the first output is held, a second request gets the same one.
    EXPECT_EQ(output, AudioOutput::open_default());
    EXPECT_GT(output->format().sample_rate, 0);

    FileStream plain(*output, audio_fixture({Signal::Tone, 440, 0.3, Container::OggOpus}));
    plain.play();
    ASSERT_TRUE(wait_until_stopped(plain));
    EXPECT_EQ(plain.get_position(), plain.get_length());

    FileStream source(*output, audio_fixture({Signal::Tone, 440, 0.3, Container::WavNamedOgg}), true);
    TempoStream tempo(source);
    tempo.set_tempo(50);
    tempo.play();
    ASSERT_TRUE(wait_until_stopped(tempo));
    EXPECT_EQ(tempo.get_position(), tempo.get_length());
}
