/*
 * Records from the default input device into memory. VoiceCapture offers its source one format
 * after another and gives it a callback that appends each buffer to a shared block, which take()
 * later empties and joins. The block is guarded by a lock because the device's thread fills it
 * while the owner's thread takes from it. Callback and owner hold it jointly, so it lives as long
 * as either needs it.
 */
#include "media/voice_capture.hpp"

#include <portaudio.h>

#include "media/audio/audio_output.hpp"

namespace lumorel {

namespace {

class PortAudioCapture final : public CaptureSource {
public:
    PortAudioCapture() {
        const PaError err = Pa_Initialize();
        // Throwing here means the destructor does not run, so Pa_Terminate is not called for an
        // initialization that failed.
        if (err != paNoError) throw audio::AudioError(std::string("Audio system unavailable: ") + Pa_GetErrorText(err));
    }
    ~PortAudioCapture() override {
        close();
        Pa_Terminate();
    }

    bool open(CaptureFormat format, Deliver deliver) override {
        close();
        // Set before the stream starts, because the callback can run before Pa_StartStream
        // returns.
        deliver_ = std::move(deliver);
        PaStream* stream = nullptr;
        if (Pa_OpenDefaultStream(&stream, format.channels, 0, paInt16, format.sample_rate, kCaptureFramesPerBuffer,
                                 &PortAudioCapture::callback, this) != paNoError)
            return false;
        if (Pa_StartStream(stream) != paNoError) {
            // A stream that opened but did not start must still be closed here: stream_ is not set
            // yet, so close() would not find it.
            Pa_CloseStream(stream);
            return false;
        }
        stream_ = stream;
        return true;
    }

    void close() noexcept override {
        if (!stream_) return;
        // Returns once the callback has finished, so deliver_ is no longer in use afterwards.
        Pa_StopStream(stream_);
        Pa_CloseStream(stream_);
        stream_ = nullptr;
    }

private:
    static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<PortAudioCapture*>(user);
        if (input && frames > 0) self->deliver_(static_cast<const std::int16_t*>(input), frames);
        return paContinue;
    }

    PaStream* stream_ = nullptr;
    Deliver deliver_;
};

}  // namespace

std::unique_ptr<CaptureSource> open_system_capture() { return std::make_unique<PortAudioCapture>(); }

VoiceCapture::~VoiceCapture() { stop(); }

bool VoiceCapture::start(std::unique_ptr<CaptureSource> source, std::size_t max_bytes, std::function<void()> full) {
    stop();
    // A fresh block gives the new recording empty buffers and cleared paused, full and taken
    // flags.
    shared_ = std::make_shared<Shared>();
    if (!source) return false;
    for (const CaptureFormat& format : kCaptureFormats) {
        const std::size_t bytes_per_frame = sizeof(std::int16_t) * static_cast<std::size_t>(format.channels);
        // Rounds the bound down to whole frames: 1,001 bytes of stereo, at 4 bytes a frame, become
        // 1,000.
        const std::size_t limit = max_bytes / bytes_per_frame * bytes_per_frame;
        // Only the append, under the lock: no conversion or file work on the device's thread.
        auto deliver = [shared = shared_, bytes_per_frame, limit, full](const std::int16_t* samples, std::size_t frames) {
            if (shared->paused.load() || shared->full.load()) return;
            bool reached = false;
            {
                std::lock_guard lock(shared->lock);
                // Checked under the same lock that take() sets it under, so no buffer slips in
                // after the note was taken.
                if (shared->taken) return;
                const std::size_t room = limit - shared->held;
                std::size_t bytes = frames * bytes_per_frame;
                // With a limit of 1,000 and 900 held, 30 stereo frames (120 bytes) are cut to 100.
                // A buffer that fits exactly also marks the recording full.
                if (bytes >= room) {
                    bytes = room;
                    reached = true;
                    shared->full.store(true);
                }
                if (bytes > 0) {
                    shared->buffers.emplace_back(reinterpret_cast<const char*>(samples), bytes);
                    shared->held += bytes;
                }
            }
            // Runs after the lock is released, so the handler does not hold up a thread waiting
            // for it.
            if (reached && full) full();
        };
        if (source->open(format, std::move(deliver))) {
            format_ = format;
            source_ = std::move(source);
            return true;
        }
    }
    return false;
}

void VoiceCapture::stop() noexcept {
    if (!source_) return;
    source_->close();
    source_.reset();
}

std::string VoiceCapture::take() {
    stop();
    std::vector<std::string> buffers;
    {
        std::lock_guard lock(shared_->lock);
        shared_->taken = true;
        // Swapping keeps the locked part short; the joining below works on a private list.
        buffers.swap(shared_->buffers);
        shared_->held = 0;
    }
    std::size_t size = 0;
    for (const auto& b : buffers) size += b.size();
    std::string joined;
    joined.reserve(size);
    for (const auto& b : buffers) joined += b;
    return joined;
}

void VoiceCapture::discard() { take(); }

}  // namespace lumorel
