// Microphone capture of voice notes: 16-bit PCM from the default input device, kept in memory
// as the device delivers it, up to a bound, until the note is taken.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumorel {

struct CaptureFormat {
    int sample_rate = 48000;
    int channels = 1;
    bool operator==(const CaptureFormat&) const = default;
};

// The formats a recording tries, in this order, until one opens.
inline constexpr std::array<CaptureFormat, 4> kCaptureFormats{
    {{48000, 2}, {48000, 1}, {44100, 2}, {44100, 1}}};
inline constexpr unsigned long kCaptureFramesPerBuffer = 1024;

// One audio-input instance: at most one open input stream.
class CaptureSource {
public:
    // Interleaved signed 16-bit samples, `frames` frames; called on the device's thread.
    using Deliver = std::function<void(const std::int16_t* samples, std::size_t frames)>;

    virtual ~CaptureSource() = default;
    // Opens and starts an input stream of `format` (16-bit, kCaptureFramesPerBuffer frames a
    // buffer) that hands each buffer to `deliver`. False when it cannot: no stream is left open.
    virtual bool open(CaptureFormat format, Deliver deliver) = 0;
    // Stops and closes the stream; safe when none is open. `deliver` is not called afterwards.
    virtual void close() noexcept = 0;
};

// The system's audio input (PortAudio). Throws audio::AudioError when the audio system itself
// cannot be set up.
std::unique_ptr<CaptureSource> open_system_capture();

// One recording: the device's buffers in order, dropped while paused. The device thread only
// appends under the lock; the owner's thread starts, pauses, stops and takes.
class VoiceCapture {
public:
    VoiceCapture() = default;
    ~VoiceCapture();
    VoiceCapture(const VoiceCapture&) = delete;
    VoiceCapture& operator=(const VoiceCapture&) = delete;

    // Opens `source` in the first of kCaptureFormats it accepts and keeps it. False, with the
    // source ended, when it accepts none. Earlier buffers are dropped. At most `max_bytes` are
    // kept (whole frames): the sound beyond is dropped, and `full` runs once, on the device's
    // thread, when the bound is reached.
    bool start(std::unique_ptr<CaptureSource> source, std::size_t max_bytes = std::numeric_limits<std::size_t>::max(),
               std::function<void()> full = {});
    bool active() const { return source_ != nullptr; }
    // The format that opened (48,000 Hz mono before the first recording).
    CaptureFormat format() const { return format_; }

    void set_paused(bool paused) { shared_->paused.store(paused); }
    bool paused() const { return shared_->paused.load(); }
    // The bound was reached: nothing more is kept.
    bool full() const { return shared_->full.load(); }

    // Stops and ends the device; safe when none is open.
    void stop() noexcept;
    // Stops the device, then the captured bytes joined in order; nothing is kept afterwards and
    // nothing more is appended.
    std::string take();
    // Stops the device and drops the buffers.
    void discard();

private:
    struct Shared {
        std::mutex lock;
        std::vector<std::string> buffers;
        std::size_t held = 0;
        bool taken = false;
        std::atomic<bool> paused{false};
        std::atomic<bool> full{false};
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::unique_ptr<CaptureSource> source_;
    CaptureFormat format_{48000, 1};
};

}  // namespace lumorel
