/*
 * Checks the track that plays a voice note: it joins a file and a tempo change behind one set of
 * calls. Playing and pausing act on the audible, sped-up stream, while the slider moves the source
 * below it, and the position has to agree with both. A capturing sink supplies the clock, as
 * output advances only when frames are pulled.
 */
#include <gtest/gtest.h>

#include "audio_support.hpp"
#include "media/audio_track.hpp"

namespace lumorel {
namespace {

using test::audio_fixture;
using test::CaptureSink;
using test::Container;
using test::Signal;

constexpr int kTrackRate = 48000;

TEST(StreamTrack, PlaysAVoiceNoteThroughItsTempoStreamAndSeeksItsSource) {
    auto sink = std::make_shared<CaptureSink>();
    auto output = audio::AudioOutput::open(sink);
    StreamTrack track(*output, audio_fixture({Signal::Tone, 440, 1.0, Container::OggOpus}), 100);
    ASSERT_TRUE(track.has_tempo());
    // Positions are in bytes, so the format's size of one second turns them into seconds.
    const auto bytes_per_second = static_cast<std::uint64_t>(output->format().bytes(1.0));

    // Twice the speed: 0.1 s of output is 0.2 s of the note.
    track.play();
    sink->pull(kTrackRate / 10);
    EXPECT_NEAR(static_cast<double>(track.position()) / bytes_per_second, 0.2, 0.05);
    track.pause();
    const auto at = track.position();
    EXPECT_EQ(test::peak(sink->pull(kTrackRate / 10)), 0.0);
    EXPECT_EQ(track.position(), at);

    // The slider moves the source, which the tempo stream follows; normal speed from here.
    track.set_source_position(track.source_length() / 2);
    EXPECT_NEAR(static_cast<double>(track.position()) / bytes_per_second, 0.5, 0.01);
    track.set_tempo(0);
    track.play();
    const auto rest = sink->pull_until_silent();
    // Half the note at normal speed lasts 0.5 s; had the double speed remained, it would be 0.25
    // s. The division by 2.0 is for the two channels.
    EXPECT_NEAR(rest.size() / 2.0 / kTrackRate, 0.5, 0.05);
    EXPECT_EQ(track.position(), track.length());

    // Stopping twice is harmless.
    track.stop();
    track.stop();
}

TEST(StreamTrack, FileNoDecoderReadsFailsToOpen) {
    // The failure comes from the constructor, so nothing is played and the null output will do.
    auto output = audio::AudioOutput::open_null();
    EXPECT_THROW(StreamTrack(*output, test::raw_fixture("not_sound.ogg", std::string(200, 'x')), 0), audio::AudioError);
    EXPECT_THROW(StreamTrack(*output, test::fixture_dir() / "missing.ogg", 0), audio::AudioError);
}

}  // namespace
}  // namespace lumorel
