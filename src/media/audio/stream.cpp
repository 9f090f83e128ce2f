/*
 * Implements the stream handles and the channels that produce their samples. Stream methods take
 * the mixer's mutex and then act on the channel; the channels do no locking and count in frames,
 * which the handles convert to and from bytes. A FileChannel pulls from a Decoder or from frames
 * kept in memory, and a TempoChannel pulls from a FileChannel through SoundTouch. A seek on a file
 * channel just records the new position and raises `generation`, by which a tempo channel notices
 * that its buffered sound is stale.
 */
#include "media/audio/stream.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include <soundtouch/SoundTouch.h>

#include "media/audio/decoder.hpp"
#include "media/audio/mixer.hpp"

namespace lumorel::audio {

namespace detail {

// Has two modes. Normally the decoder runs along with `pos_`; with `keep_` it fills `kept_` from
// front to back and `pos_` is an index into that buffer, so seeking needs no decoder.
class FileChannel : public Channel {
public:
    // `keep`: the frames decoded are kept, and played again from memory; the file is decoded once.
    FileChannel(std::shared_ptr<Mixer> mixer, bool decode_only, std::unique_ptr<Decoder> decoder, bool keep = false)
        : Channel(std::move(mixer), decode_only), decoder_(std::move(decoder)),
          estimate_(decoder_->estimated_frames()), keep_(keep), channels_(static_cast<std::size_t>(this->mixer->format.channels)) {}

    std::size_t pull(float* out, std::size_t frames) override {
        if (keep_) return pull_kept(out, frames);
        std::size_t n = 0;
        try {
            if (seek_pending_) {
                // Cleared before the call, so a seek that throws is tried once and not again at
                // each pull.
                seek_pending_ = false;
                decoder_->seek(pos_);
            }
            n = decoder_->read(out, frames);
        } catch (const std::exception&) {
            n = 0;  // the file went away or broke: this is its end
        }
        pos_ += n;
        fresh_ = false;
        // A short read marks the end: at position 47000, a request for 4096 that yields 1000 sets
        // the total to 48000.
        if (n < frames) {
            finished_ = true;
            total_ = pos_;
        }
        return n;
    }

    std::uint64_t position() override { return pos_; }

    std::uint64_t length() override {
        if (finished_) return total_;
        // Stays above the position even when the estimate is too low or 0, so a stream still
        // running does not look finished. An estimate of 48000 at position 50000 gives 50001.
        return std::max(estimate_, pos_ + 1);
    }

    // The decoder moves when the next frames are wanted, so stopping a stream costs nothing.
    void seek(std::uint64_t frame) override {
        if (finished_) frame = std::min(frame, total_);
        // Nothing was read since the last move to this same place, so there is nothing to redo and
        // a tempo stream need not start over.
        if (frame == pos_ && fresh_) return;
        ++generation;
        pos_ = frame;
        fresh_ = true;
        seek_pending_ = !keep_;
    }

    // `finished_` stays set after moving back, since the length remains known; the position
    // decides whether the stream is at its end.
    bool at_end() override { return finished_ && pos_ >= total_; }

    // Changes whenever the position is moved, so a tempo stream reading from here can follow.
    std::uint64_t generation = 0;

private:
    std::uint64_t kept_frames() const { return kept_.size() / channels_; }

    // Decodes the next frames into the kept ones; false at the end of the file, whose decoder is then let go.
    bool decode_more(std::size_t frames) {
        // A released decoder means the whole file is in memory.
        if (!decoder_) return false;
        const std::size_t had = kept_.size();
        // Grows first so the decoder can write straight into the vector, then shrinks to what
        // arrived. If the read throws, the earlier frames stay and this block is discarded.
        kept_.resize(had + frames * channels_);
        std::size_t n = 0;
        try {
            n = decoder_->read(kept_.data() + had, frames);
        } catch (const std::exception&) {
            n = 0;  // the file went away or broke: this is its end
        }
        kept_.resize(had + n * channels_);
        // A full block counts as "more to come" even if it ended exactly at the last frame; the
        // next call then gets 0 frames and finishes.
        if (n == frames) return true;
        decoder_.reset();
        kept_.shrink_to_fit();
        finished_ = true;
        total_ = kept_frames();
        return false;
    }

    // The kept frames from the position, decoded first when not yet there.
    std::size_t pull_kept(float* out, std::size_t frames) {
        fresh_ = false;
        // Also fills the gap when the position was moved ahead of what is decoded. At position
        // 10000, with nothing kept and 512 frames wanted, three blocks of 4096 give 12288, enough
        // for 10512.
        while (kept_frames() < pos_ + frames && decode_more(std::max<std::size_t>(frames, 4096))) {
        }
        const std::uint64_t have = kept_frames();
        // The comparison comes first because `have - pos_` is unsigned and would wrap around for a
        // position past the kept frames.
        const std::size_t n = pos_ >= have ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(frames, have - pos_));
        std::copy_n(kept_.data() + pos_ * channels_, n * channels_, out);
        pos_ += n;
        return n;
    }

    std::unique_ptr<Decoder> decoder_;
    std::uint64_t estimate_;
    std::uint64_t pos_ = 0;
    bool fresh_ = true;  // nothing read since opening or the last seek
    bool seek_pending_ = false;
    bool finished_ = false;
    std::uint64_t total_ = 0;
    const bool keep_;
    const std::size_t channels_;
    std::vector<float> kept_;  // the frames decoded so far, when kept
};

// Changes the speed of a file channel while keeping position and length in source frames. It
// shares ownership of the source, which therefore outlives its own stream handle if need be.
class TempoChannel : public Channel {
public:
    // The base is built before the members, so the mixer is read from `source` before it is moved
    // away.
    explicit TempoChannel(std::shared_ptr<FileChannel> source)
        : Channel(source->mixer, false), source_(std::move(source)), channels_(mixer->format.channels) {
        touch_.setSampleRate(static_cast<unsigned>(mixer->format.sample_rate));
        touch_.setChannels(static_cast<unsigned>(channels_));
        touch_.setTempo(1.0);
        input_.resize(kChunk * static_cast<std::size_t>(channels_));
        reset();
    }

    std::size_t pull(float* out, std::size_t frames) override {
        follow_source();
        if (done_) return 0;
        std::size_t produced = 0;
        // Takes finished samples first and feeds another chunk just when more are needed, which
        // keeps little sound buffered ahead.
        while (produced < frames) {
            auto want = static_cast<unsigned>(frames - produced);
            unsigned got = touch_.receiveSamples(out + produced * static_cast<std::size_t>(channels_), want);
            produced += got;
            // Output frames are turned back into source frames: at 50 percent, 1024 frames of
            // output stand for 1536 of the source.
            played_ += got * speed();
            if (produced == frames) break;
            if (source_done_) {
                // SoundTouch holds back samples until it has enough to process, so the tail must
                // be flushed out. The loop then goes round again, and `done_` waits until nothing
                // more is received, even if that takes several pulls.
                if (!flushed_) {
                    touch_.flush();
                    flushed_ = true;
                    continue;
                }
                done_ = true;
                break;
            }
            std::size_t n = source_->pull(input_.data(), kChunk);
            if (n > 0) touch_.putSamples(input_.data(), static_cast<unsigned>(n));
            // By the contract of pull(), fewer frames than asked means the end of the source.
            if (n < kChunk) source_done_ = true;
        }
        seen_generation_ = source_->generation;
        return produced;
    }

    std::uint64_t position() override {
        follow_source();
        std::uint64_t len = length();
        // At the end the computed value may be slightly off, so the length itself is returned and
        // the two match.
        if (done_) return len;
        auto pos = static_cast<std::uint64_t>(std::max(0.0, std::floor(played_)));
        // The source has been read ahead of what is heard, so its position is an upper limit;
        // flushing can also push `played_` beyond the real frames.
        return std::min({pos, source_->position(), len});
    }

    std::uint64_t length() override { return source_->length(); }

    void seek(std::uint64_t frame) override {
        source_->seek(frame);
        // Needed even though follow_source() exists: the source ignores a seek to where it already
        // stands, and then `generation` does not change.
        reset();
    }

    bool at_end() override {
        follow_source();
        return done_;
    }

    void set_tempo(double percent) {
        percent_ = percent;
        touch_.setTempo(speed());
    }
    double tempo() const { return percent_; }

private:
    static constexpr std::size_t kChunk = 1024;

    // Maps 0 to 1.0, 50 to 1.5 and -90 to 0.1.
    double speed() const { return 1.0 + percent_ / 100.0; }

    // The source was moved from outside (or by this stream): start over from there.
    void follow_source() {
        if (source_->generation != seen_generation_) reset();
    }

    // Drops buffered sound but keeps the tempo. A source already at its end makes the next pull
    // flush and finish without reading.
    void reset() {
        touch_.clear();
        seen_generation_ = source_->generation;
        played_ = static_cast<double>(source_->position());
        source_done_ = source_->at_end();
        flushed_ = false;
        done_ = false;
    }

    std::shared_ptr<FileChannel> source_;
    int channels_;
    soundtouch::SoundTouch touch_;
    std::vector<float> input_;
    double percent_ = 0;
    std::uint64_t seen_generation_ = 0;
    double played_ = 0;  // source frames behind the output given so far
    bool source_done_ = false;
    bool flushed_ = false;
    bool done_ = false;
};

}  // namespace detail

// --- Stream ---

Stream::Stream(std::shared_ptr<detail::Channel> channel, AudioFormat format)
    : channel_(std::move(channel)), format_(format) {}

Stream::~Stream() {
    // The lock is released at the end of this body, before `channel_` is destroyed, so the mutex
    // is still alive then. Removal is needed because the mixer holds its own reference to a
    // playing channel and would keep it sounding.
    std::lock_guard lock(channel_->mixer->mutex);
    if (channel_->playing) {
        channel_->playing = false;
        channel_->mixer->remove(channel_.get());
    }
}

void Stream::play() {
    std::lock_guard lock(channel_->mixer->mutex);
    if (channel_->decode_only) throw AudioError("A decode-only stream cannot be played");
    // Guards against adding the channel to the mixer twice, which would sum it twice.
    if (channel_->playing) return;
    if (channel_->at_end()) channel_->seek(0);
    channel_->playing = true;
    channel_->mixer->add(channel_);
}

void Stream::pause() {
    std::lock_guard lock(channel_->mixer->mutex);
    if (!channel_->playing) return;
    channel_->playing = false;
    channel_->mixer->remove(channel_.get());
}

void Stream::stop() {
    std::lock_guard lock(channel_->mixer->mutex);
    if (channel_->playing) {
        channel_->playing = false;
        channel_->mixer->remove(channel_.get());
    }
    channel_->seek(0);
}

bool Stream::is_playing() const {
    std::lock_guard lock(channel_->mixer->mutex);
    return channel_->playing;
}

std::uint64_t Stream::get_position() const {
    std::lock_guard lock(channel_->mixer->mutex);
    return channel_->position() * format_.bytes_per_frame();
}

std::uint64_t Stream::get_length() const {
    std::lock_guard lock(channel_->mixer->mutex);
    return channel_->length() * format_.bytes_per_frame();
}

void Stream::set_position(std::uint64_t bytes) {
    std::lock_guard lock(channel_->mixer->mutex);
    // Integer division rounds down: with 8 bytes per frame, byte 1003 is frame 125.
    std::uint64_t frame = bytes / format_.bytes_per_frame();
    channel_->seek(std::min(frame, channel_->length()));
}

// --- FileStream ---

std::shared_ptr<detail::FileChannel> FileStream::open_channel(const AudioOutput& output,
                                                              const std::filesystem::path& file, bool decode_only,
                                                              Decoding decoding) {
    const AudioFormat& f = output.format();
    // Opening and decoding the first frame happen without the mutex, so a slow file does not hold
    // up mixing. A failure throws before any channel exists.
    auto decoder = std::make_unique<detail::Decoder>(file, f.sample_rate, f.channels);
    return std::make_shared<detail::FileChannel>(output.mixer_, decode_only, std::move(decoder),
                                                 decoding == Decoding::once);
}

FileStream::FileStream(const AudioOutput& output, const std::filesystem::path& file, bool decode_only,
                       Decoding decoding)
    : Stream(open_channel(output, file, decode_only, decoding), output.format()), decode_only_(decode_only) {
    // The cast holds because open_channel() made this object; the typed pointer is what
    // TempoStream takes as its source.
    file_channel_ = std::static_pointer_cast<detail::FileChannel>(channel_);
}

std::size_t FileStream::read(float* out, std::size_t frames) {
    std::lock_guard lock(channel_->mixer->mutex);
    if (!decode_only_) throw AudioError("Only a decode-only stream can be read");
    return channel_->pull(out, frames);
}

// --- TempoStream ---

namespace {
std::shared_ptr<detail::Channel> make_tempo_channel(const FileStream& source,
                                                    const std::shared_ptr<detail::FileChannel>& channel) {
    if (!source.decode_only()) throw AudioError("A tempo stream needs a decode-only source");
    // The constructor reads the source's position and state, which other threads may be changing.
    std::lock_guard lock(channel->mixer->mutex);
    return std::make_shared<detail::TempoChannel>(channel);
}
}  // namespace

TempoStream::TempoStream(const FileStream& source)
    : Stream(make_tempo_channel(source, source.file_channel_), source.format()) {}

void TempoStream::set_tempo(double percent) {
    // The finite test is needed because NaN passes both comparisons. The limits keep the speed
    // between 0.1 and 5, so it cannot reach 0.
    if (!std::isfinite(percent) || percent < -90 || percent > 400)
        throw AudioError("Tempo change out of range: " + std::to_string(percent));
    std::lock_guard lock(channel_->mixer->mutex);
    // A TempoStream is always built on a TempoChannel, so the static cast needs no check.
    static_cast<detail::TempoChannel&>(*channel_).set_tempo(percent);
}

double TempoStream::tempo() const {
    std::lock_guard lock(channel_->mixer->mutex);
    return static_cast<detail::TempoChannel&>(*channel_).tempo();
}

}  // namespace lumorel::audio
