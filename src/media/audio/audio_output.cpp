/*
 * Mixes playing channels into blocks of float samples and passes them to a sound device, or lets
 * them go by in real time without one. AudioOutput ties a Mixer to a sink, whose PullLoop thread
 * calls the mixer's render() for each block and then writes it. Adding a channel wakes the loop,
 * which rests again after about a second of silence. The mixer's mutex is taken by render() on the
 * sink's thread, so the output stops that thread before it locks the mutex to clear the sink
 * pointer.
 */
#include "media/audio/audio_output.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <portaudio.h>

#include "media/audio/mixer.hpp"

namespace lumorel::audio {

double AudioFormat::seconds(std::uint64_t bytes) const {
    // Also avoids a division by zero, since a frame of no channels has 0 bytes. Below, the integer
    // division drops a partial frame: at 48000 Hz stereo, 384004 bytes count as 48000 frames, or 1
    // second.
    if (sample_rate <= 0 || channels <= 0) return 0;
    return static_cast<double>(bytes / bytes_per_frame()) / sample_rate;
}

std::uint64_t AudioFormat::bytes(double seconds) const {
    // Written as a negation so that NaN gives 0 too.
    if (!(seconds > 0) || !std::isfinite(seconds)) return 0;
    return static_cast<std::uint64_t>(std::llround(seconds * sample_rate)) * bytes_per_frame();
}

namespace detail {

// Holds the mutex while the channels are pulled, so a slow pull() delays whoever waits for it.
bool Mixer::render(float* out, std::size_t frames) {
    std::lock_guard lock(mutex);
    const std::size_t samples = frames * static_cast<std::size_t>(format.channels);
    std::fill_n(out, samples, 0.0f);
    if (playing_.empty()) return false;
    scratch_.resize(samples);
    for (std::size_t i = 0; i < playing_.size();) {
        Channel& ch = *playing_[i];
        std::size_t got = 0;
        try {
            got = ch.pull(scratch_.data(), frames);
        } catch (const std::exception&) {
            // A channel that throws is treated as ended, and the others play on.
            got = 0;
        }
        const std::size_t n = got * static_cast<std::size_t>(format.channels);
        for (std::size_t k = 0; k < n; ++k) out[k] += scratch_[k];
        // A short block means the end of the channel: what it delivered is already mixed in, then
        // it leaves the list. `i` stays, because the next channel has moved into its place.
        if (got < frames) {
            ch.playing = false;
            playing_.erase(playing_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    // Clamped once after the sum, so 0.8 + 0.6 - 0.5 comes out as 0.9 and not as 0.5.
    for (std::size_t k = 0; k < samples; ++k) out[k] = std::clamp(out[k], -1.0f, 1.0f);
    return true;
}

// Takes no lock itself; the caller must hold the mutex, as render() walks the same list. The same
// goes for remove() and set_sink().
void Mixer::add(const std::shared_ptr<Channel>& channel) {
    playing_.push_back(channel);
    if (sink_) sink_->wake();
}

void Mixer::remove(const Channel* channel) {
    std::erase_if(playing_, [channel](const std::shared_ptr<Channel>& c) { return c.get() == channel; });
}

void Mixer::set_sink(AudioSink* sink) { sink_ = sink; }

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Pulls while anything plays, then rests until woken. `write` hands one block
// on (blocking as the device does) and returns false when the device failed.
class PullLoop {
public:
    ~PullLoop() { stop(); }

    // Call once per loop: assigning over a running thread would end the process, and `stopping_`
    // is not reset after stop().
    template <class Begin, class Write, class End>
    void start(AudioFormat format, std::size_t block, AudioSink::Render render, Begin begin, Write write, End end) {
        thread_ = std::thread([=, this] {
            std::vector<float> buf(block * static_cast<std::size_t>(format.channels));
            const auto idle_limit = static_cast<std::size_t>(format.sample_rate);  // one second of silence
            for (;;) {
                {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, [&] { return stopping_ || woken_; });
                    if (stopping_) return;
                    // Cleared before pulling starts, so a wake() during the round is kept and the
                    // next wait returns at once. A channel added just as the loop goes idle is
                    // therefore not missed.
                    woken_ = false;
                }
                // A failed device stays unused until the loop has rested and been woken; then
                // begin() tries it again.
                bool device_ok = begin();
                auto t0 = Clock::now();
                std::uint64_t frames_done = 0;
                std::size_t idle = 0;
                while (!stopping_) {
                    bool active = render(buf.data(), block);
                    frames_done += block;
                    if (device_ok) device_ok = write(buf.data(), block);
                    if (!device_ok) {
                        // No device (or it failed): keep time so that playback still advances.
                        auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(double(frames_done) / format.sample_rate));
                        std::unique_lock lock(mutex_);
                        // The due time comes from all frames since `t0`, not from one sleep per
                        // block, so delays do not add up. Only stop() cuts the wait short.
                        cv_.wait_until(lock, due, [&] { return stopping_.load(); });
                    }
                    if (active) {
                        // Only unbroken silence counts: with 512-frame blocks at 48000 Hz the loop
                        // rests after 94 silent blocks.
                        idle = 0;
                    } else if ((idle += block) >= idle_limit) {
                        break;
                    }
                }
                end();
            }
        });
    }

    void wake() {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        cv_.notify_one();
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_one();
        // After the join render is not called again. A second stop(), as from a destructor, finds
        // nothing to join.
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Atomic because the pulling loop reads it without the lock; stop() still sets it under the
    // mutex so that a waiting thread cannot miss the change.
    std::atomic<bool> stopping_{false};
    bool woken_ = false;
    std::thread thread_;
};

// No device: time passes, the frames are dropped.
class ClockSink final : public AudioSink {
public:
    explicit ClockSink(AudioFormat format) : format_(format) {}
    ~ClockSink() override { stop(); }

    AudioFormat format() const override { return format_; }
    void start(Render render) override {
        // Blocks of 20 ms, 960 frames at 48000 Hz; at least one frame for very low rates. Since
        // begin() reports false below, the loop's clock paces each block.
        std::size_t block = static_cast<std::size_t>(std::max(1, format_.sample_rate / 50));
        loop_.start(
            format_, block, std::move(render), [] { return false; }, [](const float*, std::size_t) { return false; },
            [] {});
    }
    void wake() override { loop_.wake(); }
    void stop() override { loop_.stop(); }

private:
    AudioFormat format_;
    PullLoop loop_;
};

void alsa_silent(const char*, int, const char*, int, const char*, ...) {}
void jack_silent(const char*) {}

// The sound back-ends print their probing to standard error; they are asked to keep quiet.
void quiet_backends() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Opening the device must not start a sound server.
        ::setenv("JACK_NO_START_SERVER", "1", 0);
        using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
        // Looked up among the libraries already loaded, so this code need not link to them; a
        // missing function is skipped.
        if (void* f = ::dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))
            reinterpret_cast<int (*)(AlsaHandler)>(f)(alsa_silent);
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
            if (void* f = ::dlsym(RTLD_DEFAULT, name)) reinterpret_cast<void (*)(void (*)(const char*))>(f)(jack_silent);
        }
    });
}

class PortAudioSink final : public AudioSink {
public:
    static constexpr unsigned long kBlock = 512;

    static std::shared_ptr<PortAudioSink> open() {
        // Must come before Pa_Initialize, which does the probing.
        quiet_backends();
        PaError err = Pa_Initialize();
        if (err != paNoError) throw AudioError(std::string("Audio system unavailable: ") + Pa_GetErrorText(err));
        PaDeviceIndex device = Pa_GetDefaultOutputDevice();
        const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
        if (!info || info->maxOutputChannels < 1) {
            Pa_Terminate();
            throw AudioError("No audio output device");
        }
        AudioFormat format;
        // Devices with more than two channels are opened in stereo.
        format.channels = info->maxOutputChannels == 1 ? 1 : 2;
        long rate = std::lround(info->defaultSampleRate);
        format.sample_rate = rate >= 8000 && rate <= 384000 ? static_cast<int>(rate) : 48000;

        PaStreamParameters params{};
        params.device = device;
        params.channelCount = format.channels;
        params.sampleFormat = paFloat32;
        params.suggestedLatency = std::max(info->defaultLowOutputLatency, 0.05);
        PaStream* stream = nullptr;
        // No callback is given, which puts the stream in blocking mode, as Pa_WriteStream needs.
        err = Pa_OpenStream(&stream, nullptr, &params, format.sample_rate, kBlock, paNoFlag, nullptr, nullptr);
        if (err != paNoError && format.sample_rate != 48000) {
            // The format is changed along with the retry, since the mixer is built from the rate
            // stored here.
            format.sample_rate = 48000;
            err = Pa_OpenStream(&stream, nullptr, &params, format.sample_rate, kBlock, paNoFlag, nullptr, nullptr);
        }
        if (err != paNoError) {
            Pa_Terminate();
            throw AudioError(std::string("Cannot open the audio output: ") + Pa_GetErrorText(err));
        }
        return std::shared_ptr<PortAudioSink>(new PortAudioSink(stream, format));
    }

    ~PortAudioSink() override {
        // The loop's thread uses the stream, so it has to end before the stream is closed.
        stop();
        Pa_CloseStream(stream_);
        Pa_Terminate();
    }

    AudioFormat format() const override { return format_; }

    void start(Render render) override {
        PaStream* s = stream_;
        loop_.start(
            format_, kBlock, std::move(render), [s] { return Pa_StartStream(s) == paNoError; },
            [s](const float* buf, std::size_t frames) {
                PaError err = Pa_WriteStream(s, buf, static_cast<unsigned long>(frames));
                // An underflow only means that the block came late. Counting it as a failure would
                // silence the device for the rest of the round.
                return err == paNoError || err == paOutputUnderflowed;
            },
            [s] {
                if (Pa_IsStreamActive(s) == 1) Pa_StopStream(s);
            });
    }
    void wake() override { loop_.wake(); }
    void stop() override { loop_.stop(); }

private:
    PortAudioSink(PaStream* stream, AudioFormat format) : stream_(stream), format_(format) {}

    PaStream* stream_;
    AudioFormat format_;
    PullLoop loop_;
};

}  // namespace

AudioOutput::AudioOutput(std::shared_ptr<AudioSink> sink) : sink_(std::move(sink)) {
    if (!sink_) throw AudioError("No audio sink");
    format_ = sink_->format();
    if (format_.sample_rate <= 0 || format_.channels < 1 || format_.channels > 8)
        throw AudioError("Unsupported output format");
    mixer_ = std::make_shared<detail::Mixer>(format_);
    {
        // The sink pointer is set before the sink starts. The render function shares ownership of
        // the mixer, so the sink's thread can use it without the output.
        std::lock_guard lock(mixer_->mutex);
        mixer_->set_sink(sink_.get());
    }
    sink_->start([mixer = mixer_](float* out, std::size_t frames) { return mixer->render(out, frames); });
}

AudioOutput::~AudioOutput() {
    // Not under the mixer's mutex: stop() joins a thread that may be waiting for that mutex in
    // render().
    sink_->stop();
    std::lock_guard lock(mixer_->mutex);
    mixer_->set_sink(nullptr);
}

std::shared_ptr<AudioOutput> AudioOutput::open_default() {
    static std::mutex mutex;
    static std::shared_ptr<AudioOutput> device;
    std::lock_guard lock(mutex);
    // If opening throws, `device` stays empty and the next call tries again.
    if (!device) device = std::shared_ptr<AudioOutput>(new AudioOutput(PortAudioSink::open()));
    return device;
}

std::shared_ptr<AudioOutput> AudioOutput::open_null(AudioFormat format) {
    return std::shared_ptr<AudioOutput>(new AudioOutput(std::make_shared<ClockSink>(format)));
}

std::shared_ptr<AudioOutput> AudioOutput::open(std::shared_ptr<AudioSink> sink) {
    return std::shared_ptr<AudioOutput>(new AudioOutput(std::move(sink)));
}

}  // namespace lumorel::audio
