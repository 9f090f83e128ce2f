// Inner parts shared by the output and the streams; not for other callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "media/audio/audio_output.hpp"

namespace lumorel::audio::detail {

class Mixer;

// The state behind a stream handle. Every member is used with the mixer's mutex held.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    Channel(std::shared_ptr<Mixer> mixer, bool decode_only) : mixer(std::move(mixer)), decode_only(decode_only) {}
    virtual ~Channel() = default;

    // Frames from the current position; fewer than asked means the end.
    virtual std::size_t pull(float* out, std::size_t frames) = 0;
    virtual std::uint64_t position() = 0;
    virtual std::uint64_t length() = 0;
    virtual void seek(std::uint64_t frame) = 0;
    // Played to the end and not moved since.
    virtual bool at_end() = 0;

    const std::shared_ptr<Mixer> mixer;
    const bool decode_only;
    bool playing = false;
};

class Mixer {
public:
    explicit Mixer(AudioFormat format) : format(format) {}

    // Sums the playing channels; channels that end are taken out. Locks the mutex.
    bool render(float* out, std::size_t frames);

    // With the mutex held.
    void add(const std::shared_ptr<Channel>& channel);
    void remove(const Channel* channel);

    void set_sink(AudioSink* sink);

    std::mutex mutex;
    const AudioFormat format;

private:
    std::vector<std::shared_ptr<Channel>> playing_;
    std::vector<float> scratch_;
    AudioSink* sink_ = nullptr;
};

}  // namespace lumorel::audio::detail
