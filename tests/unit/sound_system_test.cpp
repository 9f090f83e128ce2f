/*
 * Plays generated tones and the shipped sounds through a SoundSystem, and judges them by the
 * samples that arrive in a CaptureSink. Playback there moves only as a test pulls frames, so
 * positions and samples can be checked exactly; the last test has no sink and waits on the clock
 * instead. A system must be started with an output before a Sound can be made from it. Each play
 * asks the SoundSwitch first, then starts the sound from its beginning or leaves it stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "audio_support.hpp"
#include "server_fixtures.hpp"
#include "core/log.hpp"
#include "media/sound_system.hpp"

using namespace lumorel;
using lumorel::test::audio_fixture;
using lumorel::test::CaptureSink;
using lumorel::test::Container;
using lumorel::test::fixture_dir;
using lumorel::test::peak;
using lumorel::test::raw_fixture;
using lumorel::test::read_all;
using lumorel::test::read_text;
using lumorel::test::Signal;
using audio::AudioError;

namespace fs = std::filesystem;

namespace {

// Samples are interleaved, so frame n begins at index n * 2. Positions and lengths count bytes:
// two float samples of 4 bytes make 8 bytes a frame, the factor 8 used below.
constexpr int kSoundChannels = 2;

// Base names without the ".ogg" that the test adds. The list holds 17 different names, and its
// size is also the number of different file contents expected.
const char* const kNamedSounds[] = {
    "startup",          "error",           "qrcode_loaded",           "waiting_pairing",
    "pairing_code_updated", "connected",   "synchronizing",           "sync_complete",
    "offline_mode",     "voicemsg_startrecording", "voicemsg_pauserecording", "voicemsg_discard",
    "voicemsg_send",    "message_background", "message_current",      "message_foreground",
    "message_sent",
};

// The sounds setting as a function.
struct Switch : SoundSwitch {
    explicit Switch(std::function<bool()> answer) : answer_(std::move(answer)) {}
    bool sounds_enabled() const override { return answer_(); }
    std::function<bool()> answer_;
};
const Switch kOn{[] { return true; }};

// A sound folder with one generated tone, "beep.ogg".
struct SoundRig {
    fs::path dir = fixture_dir() / "sounds";
    // Atomic because one test flips it on one thread while play() reads it on others.
    std::atomic<bool> enabled{true};
    // Captures the rig's address, so the rig must stay where it was built; the atomic member
    // already rules out copying and moving it.
    Switch sounds{[this] { return enabled.load(); }};
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    // Declared after the folder and the switch it is built from, so it is also destroyed before
    // them.
    SoundSystem system{dir, sounds};

    SoundRig() {
        fs::create_directories(dir);
        fs::copy_file(audio_fixture({Signal::Tone, 660, 0.5, Container::OggOpus}), dir / "beep.ogg",
                      fs::copy_options::overwrite_existing);
        system.start(audio::AudioOutput::open(sink));
    }
};

}  // namespace

TEST(SoundSystem, FindsSoundsInItsFolderOrByFullPath) {
    SoundRig rig;
    Sound by_name(rig.system, "beep.ogg");
    EXPECT_EQ(by_name.file(), rig.dir / "beep.ogg");
    EXPECT_EQ(&by_name.sound_system(), &rig.system);

    auto outside = audio_fixture({Signal::Tone, 440, 0.3, Container::Wav});
    Sound by_path(rig.system, outside.string());
    EXPECT_EQ(by_path.file(), outside);

    // All three failures come from the constructor, not from a later play: an unknown name, a full
    // path to no file, and a file that exists but cannot be decoded.
    EXPECT_THROW(Sound(rig.system, "missing.ogg"), AudioError);
    EXPECT_THROW(Sound(rig.system, (rig.dir / "missing.ogg").string()), AudioError);
    EXPECT_THROW(Sound(rig.system, raw_fixture("broken.ogg", "OggS but not really").string()), AudioError);

    // The folder and the file are good here; only the call to start() is left out, and that alone
    // makes the constructor throw.
    SoundSystem not_started(rig.dir, kOn);
    EXPECT_THROW(Sound(not_started, "beep.ogg"), AudioError);
}

TEST(SoundSystem, PlaysOnlyWhileSoundsAreOn) {
    SoundRig rig;
    Sound beep(rig.system, "beep.ogg");

    beep.play();
    EXPECT_TRUE(beep.is_playing());
    EXPECT_GT(peak(rig.sink->pull(4800)), 0.05);

    // Switched off: the sound that is still sounding stops and nothing more is heard.
    rig.enabled = false;
    // A refused play still has an effect: it ends the sound begun above and rewinds it to 0, where
    // a sound that runs out stays at its length.
    beep.play();
    EXPECT_FALSE(beep.is_playing());
    EXPECT_EQ(beep.get_position(), 0u);
    EXPECT_EQ(peak(rig.sink->pull(4800)), 0.0);

    // The setting is read at every play.
    rig.enabled = true;
    beep.play();
    EXPECT_TRUE(beep.is_playing());
}

TEST(SoundSystem, FailingSwitchCountsAsOff) {
    // The switch is required: there is no sound system without one.
    static_assert(!std::is_constructible_v<SoundSystem, fs::path>);
    // A bare function is no substitute for a SoundSwitch, which is why the tests wrap theirs in
    // Switch.
    static_assert(!std::is_constructible_v<SoundSystem, fs::path, std::function<bool()>>);
    struct Case {
        const char* name;
        std::function<bool()> enabled;
    };
    const Case cases[] = {
        {"throws", [] () -> bool { throw std::runtime_error("no settings"); }},
        {"off", [] { return false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = fixture_dir() / "sounds";
        fs::create_directories(dir);
        fs::copy_file(audio_fixture({Signal::Tone, 660, 0.5, Container::OggOpus}), dir / "beep.ogg",
                      fs::copy_options::overwrite_existing);
        auto sink = std::make_shared<CaptureSink>();
        const Switch sounds(c.enabled);
        SoundSystem system(dir, sounds);
        system.start(audio::AudioOutput::open(sink));
        // The exception from the first case must not get out of sounds_enabled() or play(); either
        // would fail the test here rather than read as "off".
        EXPECT_FALSE(system.sounds_enabled());
        Sound beep(system, "beep.ogg");
        beep.play();
        EXPECT_FALSE(beep.is_playing());
        EXPECT_EQ(peak(sink->pull(4800)), 0.0);
    }
}

TEST(SoundSystem, RetriggerRestartsAndSoundsOverlap) {
    SoundRig rig;
    Sound beep(rig.system, "beep.ogg");
    auto other_file = audio_fixture({Signal::Tone, 1000, 0.3, Container::Wav});
    Sound other(rig.system, other_file.string());
    // The reference is decoded for the system's own output, so its samples can be compared one by
    // one with what the sink receives.
    audio::FileStream ref_stream(*rig.system.output(), rig.dir / "beep.ogg", true);
    auto ref = read_all(ref_stream);
    audio::FileStream other_stream(*rig.system.output(), other_file, true);
    auto other_ref = read_all(other_stream);

    beep.play();
    rig.sink->pull(12000);
    // 12000 frames of 8 bytes give position 96000.
    EXPECT_EQ(beep.get_position(), 12000u * 8);
    beep.play();  // cut off, starts again
    EXPECT_EQ(beep.get_position(), 0u);
    auto again = rig.sink->pull(4800);
    double diff = 0;
    // The largest difference of any one sample. Had beep gone on from frame 12000 instead of
    // restarting, it would be compared with the wrong part of the tone.
    for (std::size_t i = 0; i < again.size(); ++i) diff = std::max(diff, double(std::fabs(again[i] - ref[i])));
    EXPECT_LT(diff, 0.02);

    other.play();
    EXPECT_TRUE(beep.is_playing());
    EXPECT_TRUE(other.is_playing());
    // The restarted beep is 4800 frames in by now and other is at its start, so the mix should be
    // the plain sum of ref from index 9600 and other_ref from index 0.
    auto both = rig.sink->pull(4800);
    diff = 0;
    for (std::size_t i = 0; i < both.size(); ++i)
        diff = std::max(diff, double(std::fabs(both[i] - ref[4800 * kSoundChannels + i] - other_ref[i])));
    EXPECT_LT(diff, 0.02);

    // A played sound reaches its end and can be played again.
    rig.sink->pull_until_silent();
    EXPECT_FALSE(beep.is_playing());
    EXPECT_EQ(beep.get_position(), beep.get_length());
    beep.play();
    EXPECT_TRUE(beep.is_playing());
}

TEST(SoundSystem, DecodesItsFileOnceAndPlaysTheKeptFrames) {
    SoundRig rig;
    // A copy of its own, since the test empties it later and beep.ogg should stay whole.
    const fs::path file = rig.dir / "once.ogg";
    fs::copy_file(rig.dir / "beep.ogg", file, fs::copy_options::overwrite_existing);
    audio::FileStream ref_stream(*rig.system.output(), file, true);
    auto ref = read_all(ref_stream);
    Sound sound(rig.system, "once.ogg");
    // The first play has to run to its end before the file is emptied, so that every frame has
    // been decoded by then.
    sound.play();
    rig.sink->pull_until_silent();
    EXPECT_EQ(sound.get_position(), sound.get_length());
    // The file is emptied where it lies: every later play, cut off or played to its end, is the
    // frames decoded the first time.
    fs::resize_file(file, 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        sound.play();
        // Rounds 0 and 2 play straight through; round 1 is cut off after 2400 frames and
        // restarted, and must still give the whole sound.
        if (round == 1) {
            rig.sink->pull(2400);
            sound.play();
        }
        auto out = rig.sink->pull_until_silent();
        // Stops the test before the loop below could read past the end of out.
        ASSERT_GE(out.size(), ref.size());
        double diff = 0;
        for (std::size_t i = 0; i < ref.size(); ++i) diff = std::max(diff, double(std::fabs(out[i] - ref[i])));
        EXPECT_LT(diff, 0.02);
        EXPECT_EQ(sound.get_position(), sound.get_length());
        // Samples to frames to bytes: 9600 samples are 4800 frames, or 38400 bytes.
        EXPECT_EQ(sound.get_length(), ref.size() / kSoundChannels * 8);
    }
}

TEST(SoundSystem, PlaysFromOtherThreads) {
    SoundRig rig;
    Sound beep(rig.system, "beep.ogg");
    std::atomic<bool> done{false};
    std::thread renderer([&] {
        while (!done) rig.sink->pull(256);
    });
    std::thread a([&] {
        for (int i = 0; i < 200; ++i) beep.play();
    });
    std::thread b([&] {
        for (int i = 0; i < 200; ++i) {
            // Off for i = 0, 3, 6 and so on, so plays that start and plays that stop the sound
            // meet those of the other thread.
            rig.enabled = (i % 3) != 0;
            beep.play();
        }
    });
    a.join();
    b.join();
    // Set only after both players have joined, so rendering goes on during every play.
    done = true;
    renderer.join();
    // The threads interleave differently on each run, so only the bound on the position can be
    // checked.
    EXPECT_LE(beep.get_position(), beep.get_length());
}

TEST(SoundSystem, ShippedSoundsAreAllThereAndDistinct) {
    fs::path dir = fs::path(LUMOREL_SOURCE_DIR) / "resources" / "sounds";
    auto sink = std::make_shared<CaptureSink>();
    SoundSystem system(dir, kOn);
    system.start(audio::AudioOutput::open(sink));
    std::set<std::string> contents;
    for (const char* name : kNamedSounds) {
        SCOPED_TRACE(name);
        std::string file = std::string(name) + ".ogg";
        ASSERT_TRUE(fs::exists(dir / file));
        Sound sound(system, file);
        EXPECT_EQ(sound.file(), dir / file);
        double seconds = sound.seconds(sound.get_length());
        EXPECT_GT(seconds, 0.1);
        EXPECT_LT(seconds, 1.5);
        sound.play();
        // Draining the sink lets each sound end before the next begins, so the peak belongs to
        // this sound alone.
        auto out = sink->pull_until_silent();
        EXPECT_GT(peak(out), 0.05);
        EXPECT_LT(peak(out), 0.99);
        contents.insert(read_text(dir / file));
    }
    // Equal files fall together in the set, so a sound copied under a second name makes it smaller
    // than the list.
    EXPECT_EQ(contents.size(), std::size(kNamedSounds));
}

TEST(SoundSystem, StartWithoutDeviceWarnsOnceAndGoesOnSilently) {
    // An ALSA set-up without any device, as on a machine without a sound card.
    auto conf = raw_fixture("asound-none.conf", "pcm.!default { type hw card 99 }\n");
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    // The log is opened before start(), so that the warning lands in it, and closed before it is
    // read back.
    fs::path log = fixture_dir() / "log.log";
    ASSERT_TRUE(logging::open_log_file(log));

    fs::path dir = fixture_dir() / "sounds";
    fs::create_directories(dir);
    fs::copy_file(audio_fixture({Signal::Tone, 660, 0.2, Container::OggOpus}), dir / "beep.ogg",
                  fs::copy_options::overwrite_existing);
    SoundSystem system(dir, kOn);
    system.start();
    // The second start must neither warn again nor take away the output.
    system.start();
    ASSERT_TRUE(system.output());
    Sound beep(system, "beep.ogg");
    beep.play();
    // Playback still advances and ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // No sink is pulled here, so the output has to advance by itself; the deadline turns a stuck
    // playback into a failure instead of a hang.
    while (beep.is_playing() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(beep.is_playing());
    EXPECT_EQ(beep.get_position(), beep.get_length());
    logging::close_log();

    std::string text = read_text(log);
    std::size_t warnings = 0;
    for (std::size_t at = text.find("[WARNING]"); at != std::string::npos; at = text.find("[WARNING]", at + 1))
        ++warnings;
    EXPECT_EQ(warnings, 1u) << text;
    EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
}
