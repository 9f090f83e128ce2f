// Decoding of a media file's first audio track to interleaved float frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace lumorel::audio::detail {

class Decoder {
public:
    // Opens the file (container found from its content) and decodes its first
    // frame. Throws AudioError when that fails.
    Decoder(const std::filesystem::path& file, int sample_rate, int channels);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Fewer frames than asked only at the end of the audio.
    std::size_t read(float* out, std::size_t frames);
    // The next read starts at this frame (counted from the first sample).
    void seek(std::uint64_t frame);
    // Length announced by the container, in output frames; 0 when unknown.
    std::uint64_t estimated_frames() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lumorel::audio::detail
