// Streams of the audio output: files (decoded with FFmpeg) and tempo streams
// (SoundTouch) around them. Every operation may be called from any thread.
//
// Position and length are in bytes of the decoded output format (see
// AudioFormat in audio_output.hpp); seconds() and bytes() convert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "media/audio/audio_output.hpp"

namespace lumorel::audio {

namespace detail {
class Channel;
class FileChannel;
}  // namespace detail

class Stream {
public:
    virtual ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Starts or resumes at the current position; a stream that played to its
    // end starts again from the beginning. Throws AudioError on a decode-only stream.
    virtual void play();
    // Keeps the position.
    void pause();
    // Stops and goes back to the beginning.
    void stop();
    bool is_playing() const;

    std::uint64_t get_position() const;
    // Until the end has been decoded this is the container's estimate (never at
    // or below the position); from then on the exact count. At the end of
    // playback position and length are equal.
    std::uint64_t get_length() const;
    // Moves to a byte position (rounded down to a frame, at most the length).
    // The decoder follows when the next frames are wanted; a file that can no
    // longer be read then simply ends.
    void set_position(std::uint64_t bytes);

    const AudioFormat& format() const { return format_; }
    double seconds(std::uint64_t bytes) const { return format_.seconds(bytes); }
    std::uint64_t bytes(double seconds) const { return format_.bytes(seconds); }

protected:
    Stream(std::shared_ptr<detail::Channel> channel, AudioFormat format);

    std::shared_ptr<detail::Channel> channel_;
    AudioFormat format_;
};

// How often a file stream decodes its file: at every play (long media), or once, the frames
// kept in memory and played from there (short sounds played often).
enum class Decoding { each_play, once };

class FileStream : public Stream {
public:
    // Opens a file; the format is found from its content. Throws AudioError when
    // the file is missing or holds no audio a decoder reads. A decode-only stream
    // is not played itself: it is the source of a TempoStream, or read().
    FileStream(const AudioOutput& output, const std::filesystem::path& file, bool decode_only = false,
               Decoding decoding = Decoding::each_play);

    bool decode_only() const { return decode_only_; }
    // Decode-only streams: the next frames at the position (fewer at the end).
    std::size_t read(float* out, std::size_t frames);

private:
    friend class TempoStream;
    static std::shared_ptr<detail::FileChannel> open_channel(const AudioOutput& output,
                                                             const std::filesystem::path& file, bool decode_only,
                                                             Decoding decoding);
    std::shared_ptr<detail::FileChannel> file_channel_;
    bool decode_only_;
};

// Plays a decode-only stream faster or slower without changing its pitch.
// Position and length are those of the source; moving the source also moves
// this stream.
class TempoStream : public Stream {
public:
    // Throws AudioError unless `source` is decode-only.
    explicit TempoStream(const FileStream& source);

    // Change of speed in percent: 0 is normal speed, 50 is 1.5 times, 100 twice.
    // Throws AudioError outside -90..400.
    void set_tempo(double percent);
    double tempo() const;
};

}  // namespace lumorel::audio
