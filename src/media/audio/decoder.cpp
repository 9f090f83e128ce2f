/*
 * Turns one audio stream of a media file into interleaved float frames at the rate and channel
 * count the caller asked for. Packets go from the demuxer to the codec, and decoded frames pass
 * through the resampler into `pending`, from which read() copies, decoding more when it runs dry.
 * Opening already decodes the first frame, whose timestamp becomes `origin`, the zero point for
 * seeks. A seek jumps a little early and lets append() drop the run-up; if jumping does not work,
 * the file is reopened and decoded forward. Nothing here locks, so calls on one Decoder must not
 * overlap.
 */
#include "media/audio/decoder.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include "media/audio/audio_output.hpp"

namespace lumorel::audio::detail {

namespace {

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// The libraries' own messages would land on standard error; failures reach callers as exceptions.
void quiet_libraries() {
    // The log level is global to the process, so setting it once is enough; call_once keeps this
    // orderly when several threads open files together.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Run-up before a seek target, in seconds (covers the overlap of AAC, MP3 and Opus).
constexpr double kPreroll = 0.1;

// Consecutive packet errors after which the rest of a file counts as unreadable.
constexpr int kMaxErrors = 64;

}  // namespace

// Owns the FFmpeg objects behind the raw pointers; close() releases them. `file`, `rate` and
// `channels` survive close(), which is what lets seek() open the same file again.
struct Decoder::Impl {
    std::filesystem::path file;
    int rate = 0;
    int channels = 0;

    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    double time_base = 0;

    // Input side of the resampler, to notice a change of format inside the file.
    int swr_rate = 0;
    int swr_format = -1;
    AVChannelLayout swr_layout{};

    bool have_origin = false;
    double origin = 0;  // time of the first sample, in seconds
    // The end comes in three steps: no more packets, then no more frames from the codec, then the
    // resampler's remainder handed out. Samples still held by a later stage would be lost if an
    // earlier step ended the file.
    bool input_done = false;
    bool decoder_done = false;
    bool swr_flushed = false;
    int errors = 0;

    std::vector<float> pending;
    // Index in floats, not frames; it moves by whole frames.
    std::size_t pending_at = 0;
    std::vector<float> converted;

    // After a seek, output before `skip_to` is dropped; `cursor` is the frame after the last one produced.
    bool skipping = false;
    std::uint64_t skip_to = 0;
    std::int64_t cursor = 0;
    bool first_after_seek = false;
    bool overshoot = false;

    std::uint64_t estimate = 0;

    ~Impl() { close(); }

    // Closes before throwing, so a failed reopen during a seek leaves an empty decoder whose
    // read() returns 0. A `code` of 0 means there is no library error to quote.
    void fail(const std::string& what, int code) {
        close();
        std::string msg = "Cannot open audio file " + file.string() + ": " + what;
        if (code < 0) msg += " (" + av_error_text(code) + ")";
        throw AudioError(msg);
    }

    void open() {
        quiet_libraries();
        // With `ec` the check does not throw filesystem errors, so an unreachable path is reported
        // as AudioError too.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) fail("no such file", 0);

        AVDictionary* opts = nullptr;
        // Media from outside must not make the demuxer fetch anything but local files.
        av_dict_set(&opts, "protocol_whitelist", "file", 0);
        // The explicit prefix keeps a name with a colon, such as "a:b.mp3", from being parsed as a
        // protocol.
        const std::string url = "file:" + file.string();
        int ret = avformat_open_input(&format, url.c_str(), nullptr, &opts);
        av_dict_free(&opts);
        if (ret < 0) {
            format = nullptr;
            fail("unknown format", ret);
        }
        ret = avformat_find_stream_info(format, nullptr);
        if (ret < 0) fail("unreadable streams", ret);

        const AVCodec* dec = nullptr;
        stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &dec, 0);
        if (stream < 0 || !dec) fail("no audio track that can be decoded", stream < 0 ? stream : 0);
        // Lets the demuxer skip packets of the other streams; decode_frame() still checks the
        // index of what arrives.
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (static_cast<int>(i) != stream) format->streams[i]->discard = AVDISCARD_ALL;
        }
        AVStream* st = format->streams[stream];
        codec = avcodec_alloc_context3(dec);
        if (!codec) fail("out of memory", 0);
        ret = avcodec_parameters_to_context(codec, st->codecpar);
        if (ret < 0) fail("bad codec parameters", ret);
        codec->pkt_timebase = st->time_base;
        ret = avcodec_open2(codec, dec, nullptr);
        if (ret < 0) fail("decoder failed", ret);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (!packet || !frame) fail("out of memory", 0);
        time_base = av_q2d(st->time_base);

        double duration = -1;
        // The stream counts in its own time base, the container in AV_TIME_BASE units. For
        // example, 441000 ticks of 1/44100 s are 10 s, which gives an estimate of 480000 frames at
        // an output rate of 48000.
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0) duration = static_cast<double>(st->duration) * time_base;
        else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
            duration = static_cast<double>(format->duration) / AV_TIME_BASE;
        estimate = duration > 0 ? static_cast<std::uint64_t>(std::llround(duration * rate)) : 0;

        // A file whose first frame does not decode is not a file we can play.
        if (!decode_frame()) fail("no audio could be decoded", 0);
    }

    // Can be called in any state, even halfway through open(): the free functions accept null and
    // reset the pointers. The flags and counters must be reset as well, because open() relies on
    // starting values.
    void close() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        swr_free(&swr);
        if (format) avformat_close_input(&format);
        av_channel_layout_uninit(&swr_layout);
        swr_rate = 0;
        swr_format = -1;
        have_origin = false;
        origin = 0;
        input_done = decoder_done = swr_flushed = false;
        errors = 0;
        pending.clear();
        pending_at = 0;
        skipping = false;
        skip_to = 0;
        cursor = 0;
        first_after_seek = overshoot = false;
    }

    bool ensure_resampler(const AVFrame* f) {
        AVChannelLayout in{};
        // A bare channel count gets the default layout for that count, 2 becoming stereo, because
        // the resampler needs to know which channel is which.
        if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels <= 0) {
            int n = f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : codec->ch_layout.nb_channels;
            if (n <= 0) return false;
            av_channel_layout_default(&in, n);
        } else if (av_channel_layout_copy(&in, &f->ch_layout) < 0) {
            return false;
        }
        if (swr && swr_rate == f->sample_rate && swr_format == f->format &&
            av_channel_layout_compare(&swr_layout, &in) == 0) {
            av_channel_layout_uninit(&in);
            return true;
        }
        swr_free(&swr);
        AVChannelLayout out{};
        av_channel_layout_default(&out, channels);
        int ret = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_FLT, rate, &in,
                                      static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&out);
        if (ret < 0 || swr_init(swr) < 0) {
            swr_free(&swr);
            av_channel_layout_uninit(&in);
            return false;
        }
        av_channel_layout_uninit(&swr_layout);
        // The struct copy hands over whatever `in` owns, so `in` is not released on this path.
        swr_layout = in;
        swr_rate = f->sample_rate;
        swr_format = f->format;
        return true;
    }

    // Adds converted frames to `pending`, dropping what lies before a seek target.
    void append(const float* data, int count, bool has_time, double seconds) {
        // swr_convert gives a negative count on failure and 0 while it is still buffering; neither
        // moves the cursor.
        if (count <= 0) return;
        std::int64_t start = cursor;
        // Timestamps place a block just while a seek is under way. Otherwise the position follows
        // from counting, so small timestamp jitter makes no gaps.
        if (skipping && has_time) start = std::llround((seconds - origin) * rate);
        cursor = start + count;
        std::int64_t drop = 0;
        if (skipping) {
            const auto target = static_cast<std::int64_t>(skip_to);
            // One frame of tolerance absorbs rounding: for target 48000 a first block at 48001 is
            // accepted, one at 48002 makes seek() try again from further back.
            if (first_after_seek && has_time && start > target + 1) {
                overshoot = true;  // the jump went past the target
                return;
            }
            first_after_seek = false;
            if (cursor <= target) {
                drop = count;
            } else {
                // The block crosses the target. With target 48000, start 47500 and 1024 frames,
                // the first 500 are dropped and 524 kept.
                drop = std::max<std::int64_t>(0, target - start);
                skipping = false;
            }
        }
        if (drop >= count) return;
        pending.insert(pending.end(), data + drop * channels, data + static_cast<std::int64_t>(count) * channels);
    }

    void convert_frame(const AVFrame* f) {
        if (!ensure_resampler(f)) return;
        // An upper bound that includes samples the resampler still holds; `n` below is the count
        // really written.
        int room = swr_get_out_samples(swr, f->nb_samples);
        if (room <= 0) return;
        converted.resize(static_cast<std::size_t>(room) * channels);
        auto* out = reinterpret_cast<std::uint8_t*>(converted.data());
        int n = swr_convert(swr, &out, room, const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
        std::int64_t ts = f->best_effort_timestamp;
        bool has_time = ts != AV_NOPTS_VALUE;
        double seconds = has_time ? static_cast<double>(ts) * time_base : 0;
        // Set by the first converted frame and kept across jumps, since later frames are measured
        // from it. With an origin of 0.5 s, a frame stamped 1.5 s is output frame 48000 at 48 kHz.
        if (!have_origin) {
            origin = has_time ? seconds : 0;
            have_origin = true;
        }
        append(converted.data(), n, has_time, seconds);
    }

    // Decodes one more frame; false at the end.
    bool decode_frame() {
        // A true result means progress, not new samples: the frame may have been dropped before a
        // seek target or not converted. Callers therefore loop and look at `pending` or the seek
        // flags.
        for (;;) {
            if (decoder_done) {
                if (swr && !swr_flushed) {
                    swr_flushed = true;
                    int room = swr_get_out_samples(swr, 0);
                    if (room > 0) {
                        converted.resize(static_cast<std::size_t>(room) * channels);
                        auto* out = reinterpret_cast<std::uint8_t*>(converted.data());
                        // Null input drains the resampler's delayed samples. The flag set above
                        // makes this happen once, and the next call returns false.
                        int n = swr_convert(swr, &out, room, nullptr, 0);
                        append(converted.data(), n, false, 0);
                    }
                    return true;
                }
                return false;
            }
            int ret = avcodec_receive_frame(codec, frame);
            if (ret == 0) {
                errors = 0;
                convert_frame(frame);
                av_frame_unref(frame);
                return true;
            }
            if (ret == AVERROR_EOF || (ret == AVERROR(EAGAIN) && input_done)) {
                decoder_done = true;
                continue;
            }
            if (ret != AVERROR(EAGAIN)) {
                // A good frame resets the count, so it takes 65 errors in a row to give up.
                if (++errors > kMaxErrors) decoder_done = true;
                continue;
            }
            ret = av_read_frame(format, packet);
            if (ret < 0) {
                // A null packet switches the codec to draining, so the frames it still holds come
                // out. A read error is treated like the end of the file.
                avcodec_send_packet(codec, nullptr);
                input_done = true;
                continue;
            }
            if (packet->stream_index != stream) {
                av_packet_unref(packet);
                continue;
            }
            ret = avcodec_send_packet(codec, packet);
            av_packet_unref(packet);
            // The order of the tests matters: `errors` grows just for real failures. Past the
            // limit the codec is drained rather than cut off, so frames it already accepted are
            // still played.
            if (ret < 0 && ret != AVERROR(EAGAIN) && ++errors > kMaxErrors) {
                avcodec_send_packet(codec, nullptr);
                input_done = true;
            }
        }
    }

    std::size_t read(float* out, std::size_t frames) {
        std::size_t done = 0;
        const auto ch = static_cast<std::size_t>(channels);
        while (done < frames) {
            // Counted in frames. With blocks of 1024, a request for 1500 takes 1024, decodes
            // again, takes 476 and leaves 548 for the next call.
            std::size_t avail = (pending.size() - pending_at) / ch;
            if (avail == 0) {
                pending.clear();
                pending_at = 0;
                if (!format || !decode_frame()) break;
                continue;
            }
            std::size_t n = std::min(avail, frames - done);
            std::copy_n(pending.data() + pending_at, n * ch, out + done * ch);
            pending_at += n * ch;
            done += n;
        }
        return done;
    }

    // Jumps land a little before the target (codecs need a run-up) and decode up to it.
    void seek(std::uint64_t target) {
        const double seconds = static_cast<double>(target) / rate;
        if (format) {
            // Tries run-ups of 0.1, 0.2, 0.4 and 0.8 s, as long as they fit before the target: one
            // at 0.3 s allows the first two. Each overshoot leads to the next, longer run-up.
            for (double back = kPreroll; back <= 8 * kPreroll && seconds > back; back *= 2) {
                if (!seek_near(origin + seconds - back)) break;
                skipping = true;
                skip_to = target;
                overshoot = false;
                first_after_seek = true;
                // append() does the work here, clearing `skipping` at the target or setting
                // `overshoot`. If the file ends first, the loop stops too and the next read
                // returns 0.
                while (skipping && !overshoot && decode_frame()) {
                }
                if (!overshoot) return;
            }
        }
        // Near the start, or when the container cannot jump: start over and decode up to the target.
        close();
        open();
        skip_by_decoding(target);
    }

    bool seek_near(double seconds) {
        auto ts = static_cast<std::int64_t>(std::llround(seconds / time_base));
        // The flag asks for a point at or before `ts`. The fallback sets `ts` as the upper limit,
        // for the same reason: landing later would miss the target.
        int ret = av_seek_frame(format, stream, ts, AVSEEK_FLAG_BACKWARD);
        if (ret < 0) ret = avformat_seek_file(format, stream, INT64_MIN, ts, ts, 0);
        if (ret < 0) return false;
        // Codec, resampler and `pending` all hold sound from the old position, which would
        // otherwise be heard after the jump. The next frame builds a new resampler.
        avcodec_flush_buffers(codec);
        swr_free(&swr);
        pending.clear();
        pending_at = 0;
        input_done = decoder_done = swr_flushed = false;
        errors = 0;
        // A provisional position, used for blocks without a timestamp.
        cursor = std::llround((seconds - origin) * rate);
        return true;
    }

    // Goes through read(), so the first frame left in `pending` by open() is counted as well. A
    // target beyond the end stops at the end.
    void skip_by_decoding(std::uint64_t frames) {
        std::vector<float> sink(4096 * static_cast<std::size_t>(channels));
        while (frames > 0) {
            std::size_t n = read(sink.data(), std::min<std::uint64_t>(frames, 4096));
            if (n == 0) break;
            frames -= n;
        }
    }
};

Decoder::Decoder(const std::filesystem::path& file, int sample_rate, int channels) : impl_(std::make_unique<Impl>()) {
    // These must be set before open(), which needs the rate for the estimate and the channel count
    // for the resampler.
    impl_->file = file;
    impl_->rate = sample_rate;
    impl_->channels = channels;
    impl_->open();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Decoder::~Decoder() = default;

std::size_t Decoder::read(float* out, std::size_t frames) { return impl_->read(out, frames); }

void Decoder::seek(std::uint64_t frame) { impl_->seek(frame); }

std::uint64_t Decoder::estimated_frames() const { return impl_->estimate; }

}  // namespace lumorel::audio::detail
