/*
 * Tests recording from an audio input, and turning the recorded samples into a private WAV file
 * and an encrypted local copy. A fake input stands in for the device: the capture opens it through
 * the source interface, and the test then pushes buffers through the callback the capture handed
 * over. Samples carry chosen values, so the bytes taken at the end show which stretches were kept.
 * The file tests share a fixture that redirects the private folder into a temporary one.
 */
#include "media/voice_capture.hpp"
#include "media/voice_note.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <cstring>
#include <thread>

#include "core/app_paths.hpp"
#include "core/crypto.hpp"
#include "fake_store_owner.hpp"
#include "store/cache_files.hpp"
#include "store_fixture.hpp"

using namespace lumorel;
namespace fs = std::filesystem;

namespace {

// An input that opens only the formats it is given and delivers when the test says so.
struct FakeInput {
    explicit FakeInput(std::vector<CaptureFormat> formats) : accepts(std::move(formats)) {}
    std::vector<CaptureFormat> accepts;
    // Records refused formats as well as the accepted one, in the order they were asked for.
    std::vector<CaptureFormat> tried;
    // Kept after the source is closed or destroyed, which lets a test deliver a buffer later than
    // a device should.
    CaptureSource::Deliver deliver;
    CaptureFormat opened;
    bool open = false;
    // Counts destroyed sources. It lives here and not in the source because the capture owns the
    // source and destroys it.
    int ended = 0;

    // `seconds` of the opened format, every sample `value`.
    void feed(double seconds, std::int16_t value = 1) {
        const auto frames = static_cast<std::size_t>(std::llround(seconds * opened.sample_rate));
        // One buffer with the channels interleaved, used again for each delivery. The last
        // delivery may pass fewer frames than it holds.
        std::vector<std::int16_t> samples(kCaptureFramesPerBuffer * static_cast<std::size_t>(opened.channels), value);
        for (std::size_t done = 0; done < frames; done += kCaptureFramesPerBuffer)
            deliver(samples.data(), std::min<std::size_t>(kCaptureFramesPerBuffer, frames - done));
    }
};

class FakeSource final : public CaptureSource {
public:
    explicit FakeSource(FakeInput& input) : in_(input) {}
    ~FakeSource() override { ++in_.ended; }
    bool open(CaptureFormat format, Deliver deliver) override {
        in_.tried.push_back(format);
        // A refused format leaves the callback and the opened format untouched, so only a
        // successful open can deliver.
        if (std::find(in_.accepts.begin(), in_.accepts.end(), format) == in_.accepts.end()) return false;
        in_.opened = format;
        in_.deliver = std::move(deliver);
        in_.open = true;
        return true;
    }
    void close() noexcept override { in_.open = false; }

private:
    FakeInput& in_;
};

std::uint32_t u32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    // Copies the bytes in the host's order, so the header checks assume a little-endian machine,
    // as WAV fields are little-endian.
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

class VoiceNoteFiles : public ::testing::Test {
protected:
    VoiceNoteFiles() {
        fs::create_directories(dir_.path / "private");
        fs::permissions(dir_.path / "private", fs::perms::owner_all);
        set_private_files_dir_override(dir_.path / "private");
    }
    // The override is global to the process and would otherwise point later tests at a folder that
    // is gone.
    ~VoiceNoteFiles() override { set_private_files_dir_override({}); }
    test::StoreDir dir_;
};

}  // namespace

TEST(VoiceCapture, TriesTheFormatsInOrderAndKeepsTheFirstThatOpens) {
    const std::vector<CaptureFormat> all(kCaptureFormats.begin(), kCaptureFormats.end());
    EXPECT_EQ(all, (std::vector<CaptureFormat>{{48000, 2}, {48000, 1}, {44100, 2}, {44100, 1}}));
    struct Case {
        std::vector<CaptureFormat> accepts;
        std::size_t tries;
        bool opens;
    };
    // The number of tries is the place of the first accepted format in the list: 44100 mono is
    // fourth, 48000 mono second. With nothing accepted all four are tried.
    for (const Case& c : {Case{{{44100, 1}}, 4, true}, Case{{{48000, 1}, {44100, 1}}, 2, true},
                          Case{{{48000, 2}}, 1, true}, Case{{}, 4, false}}) {
        FakeInput input(c.accepts);
        VoiceCapture capture;
        // Before a start the capture already reports a usable default format.
        EXPECT_EQ(capture.format(), (CaptureFormat{48000, 1}));
        EXPECT_EQ(capture.start(std::make_unique<FakeSource>(input)), c.opens);
        EXPECT_EQ(capture.active(), c.opens);
        ASSERT_EQ(input.tried.size(), c.tries);
        EXPECT_TRUE(std::equal(input.tried.begin(), input.tried.end(), all.begin()));
        if (c.opens) {
            EXPECT_EQ(capture.format(), c.accepts.front());
        }
        // A device that takes no format is ended at once; one that opened at the stop.
        EXPECT_EQ(input.ended, c.opens ? 0 : 1);
        // In the refused case the source is already destroyed and the count stays 1, so stopping
        // an inactive capture does no harm.
        capture.stop();
        EXPECT_EQ(input.ended, 1);
        EXPECT_FALSE(input.open);
    }
}

TEST(VoiceCapture, PausedBuffersAreDroppedAndNothingComesAfterTheTake) {
    FakeInput input({{44100, 1}});
    VoiceCapture capture;
    ASSERT_TRUE(capture.start(std::make_unique<FakeSource>(input)));
    CaptureSource::Deliver deliver = input.deliver;  // the device may still call in after the stop
    // The values 1, 2 and 3 mark the stretches before, during and after the pause.
    input.feed(10, 1);
    capture.set_paused(true);
    EXPECT_TRUE(capture.paused());
    input.feed(10, 2);
    capture.set_paused(false);
    input.feed(10, 3);

    const std::string pcm = capture.take();
    EXPECT_FALSE(input.open) << "the device stops before the buffers are taken";
    // 30 seconds with 10 of them paused: a 20-second note, the paused stretch not in it.
    EXPECT_EQ(pcm_seconds(pcm.size(), 44100, 1), 20);
    // Two stretches of 10 seconds at 44100 frames, 2 bytes each: 1,764,000 bytes.
    ASSERT_EQ(pcm.size(), 2u * 441000 * 2);
    std::int16_t first = 0, last = 0;
    std::memcpy(&first, pcm.data(), 2);
    std::memcpy(&last, pcm.data() + pcm.size() - 2, 2);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 3);
    // The length is given because the pattern contains a zero byte, where a plain literal would
    // end.
    EXPECT_EQ(pcm.find(std::string("\x02\x00", 2)), std::string::npos);

    // A buffer that arrives after the take must be dropped, or it would turn up in the next take.
    const std::int16_t late[4] = {9, 9, 9, 9};
    deliver(late, 4);
    EXPECT_TRUE(capture.take().empty());
}

TEST(VoiceCapture, BuffersFromTheDeviceThreadAllArrive) {
    FakeInput input({{48000, 2}});
    VoiceCapture capture;
    ASSERT_TRUE(capture.start(std::make_unique<FakeSource>(input)));
    constexpr std::size_t kBuffers = 2000;
    // The duration is worked back from a whole number of buffers, so no delivery is short and the
    // size check below can count in full buffers.
    std::thread device([&] { input.feed(kBuffers * kCaptureFramesPerBuffer / 48000.0); });
    // The owner flips the flag meanwhile; every buffer is appended whole or not at all.
    for (int i = 0; i < 1000; ++i) capture.set_paused(i % 2 == 1);
    capture.set_paused(false);
    // The device thread has to finish first, so that no delivery is still under way when the
    // buffers are taken.
    device.join();
    const std::string pcm = capture.take();
    // A stereo frame is 4 bytes. A remainder would mean that a pause cut a buffer in two.
    EXPECT_EQ(pcm.size() % (kCaptureFramesPerBuffer * 4), 0u);
    EXPECT_LE(pcm.size(), kBuffers * kCaptureFramesPerBuffer * 4);
}

// An input faster than real time fills no more than the bound: the sound beyond it is dropped,
// in whole frames, and the owner is told once.
TEST(VoiceCapture, KeepsNoMoreThanItsBoundAndSaysOnceWhenItIsReached) {
    // 999,999 is odd on purpose: with 2-byte frames only 999,998 bytes may be kept.
    const struct {
        CaptureFormat format;
        std::size_t bound;
    } cases[] = {{{48000, 2}, 1'000'000}, {{44100, 1}, 999'999}, {{48000, 1}, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        FakeInput input({c.format});
        VoiceCapture capture;
        std::atomic<int> told{0};
        ASSERT_TRUE(capture.start(std::make_unique<FakeSource>(input), c.bound, [&] { ++told; }));
        const std::size_t frame = 2u * static_cast<std::size_t>(c.format.channels);
        // Bytes over frame size and rate give the seconds that fill the bound, halved here. For
        // 1,000,000 bytes of 48000 stereo that is about 2.6 seconds.
        input.feed(static_cast<double>(c.bound) / frame / c.format.sample_rate / 2);
        EXPECT_EQ(told.load(), 0) << "half way";
        EXPECT_FALSE(capture.full());
        // Sixty seconds is far past each bound; even 44100 mono delivers 5,292,000 bytes.
        input.feed(60);
        EXPECT_EQ(told.load(), 1);
        EXPECT_TRUE(capture.full());
        input.feed(60);
        EXPECT_EQ(told.load(), 1);
        const std::string pcm = capture.take();
        EXPECT_EQ(pcm.size(), c.bound / frame * frame);
    }
}

TEST(VoiceNote, SecondsAreWholeSecondsOfTheFormat) {
    struct Case {
        std::uint64_t bytes;
        int rate, channels;
        std::int64_t seconds;
    };
    // Partial seconds are cut off: 191,999 bytes at 192,000 a second give 0. A rate of 0 gives 0
    // and not a division by zero.
    for (const Case& c : {Case{192000, 48000, 2, 1}, Case{191999, 48000, 2, 0}, Case{96000 * 3, 48000, 1, 3},
                          Case{88200 * 5 + 10, 44100, 1, 5}, Case{0, 44100, 2, 0}, Case{1000, 0, 1, 0}})
        EXPECT_EQ(pcm_seconds(c.bytes, c.rate, c.channels), c.seconds) << c.bytes << " " << c.rate;
}

TEST_F(VoiceNoteFiles, TheWavHeaderCarriesTheOpenedFormat) {
    for (const CaptureFormat f : kCaptureFormats) {
        const std::string pcm(static_cast<std::size_t>(f.channels) * 2 * 100, '\x07');
        const fs::path wav = write_private_wav(f.sample_rate, f.channels, pcm);
        EXPECT_EQ(wav.parent_path(), dir_.path / "private");
        EXPECT_EQ(wav.extension(), ".wav");
        // Readable and writable by the owner alone, because the recording lies on disk unencrypted
        // at this point.
        EXPECT_EQ(fs::status(wav).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        const std::string b = read_file_bytes(wav);
        ASSERT_EQ(b.size(), 44 + pcm.size());
        EXPECT_EQ(b.substr(0, 4), "RIFF");
        // The RIFF size leaves out its own first 8 bytes, so the 44-byte header adds 36.
        EXPECT_EQ(u32(b, 4), 36 + pcm.size());
        EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32(b, 16), 16u);
        EXPECT_EQ(u16(b, 20), 1u);  // PCM
        EXPECT_EQ(u16(b, 22), f.channels);
        EXPECT_EQ(u32(b, 24), static_cast<std::uint32_t>(f.sample_rate));
        // Bytes per second: 48000 stereo gives 192,000.
        EXPECT_EQ(u32(b, 28), static_cast<std::uint32_t>(f.sample_rate * f.channels * 2));
        EXPECT_EQ(u16(b, 32), f.channels * 2);
        EXPECT_EQ(u16(b, 34), 16u);
        EXPECT_EQ(b.substr(36, 4), "data");
        EXPECT_EQ(u32(b, 40), pcm.size());
        EXPECT_EQ(b.substr(44), pcm);
    }
}

TEST_F(VoiceNoteFiles, TheLocalCopyIsTheWavEncryptedUnderTheLocalId) {
    ChatStore store(no_store_owner(), dir_.path / "data");
    test::start_store(store);
    // The folder is removed so that saving the copy has to create it.
    fs::remove_all(dir_.path / "data" / "voice_messages");
    const fs::path wav = write_private_wav(48000, 1, std::string(960, '\x01'));
    const fs::path copy = save_own_voice_copy(store, "0c3e5d1a-local", wav);
    EXPECT_EQ(copy, dir_.path / "data" / "voice_messages" / "0c3e5d1a-local.msv");
    EXPECT_EQ(decrypt_bytes(read_file_bytes(copy), store.key), read_file_bytes(wav));
    // The id becomes a file name, so one that would lead out of the folder is refused with an
    // exception.
    EXPECT_THROW(save_own_voice_copy(store, "../escape", wav), std::runtime_error);
}
