// Speech through the screen reader (or the desktop's speech service).
#pragma once

#include <memory>
#include <string>

namespace lumorel::platform {

class SpeechOutput {
public:
    virtual ~SpeechOutput() = default;
    // Safe from any thread.
    virtual void speak(const std::string& text, bool interrupt) = 0;
    // Ends what this program is saying and drops what waits to be said; the screen reader's
    // own speech is left alone. Safe from any thread.
    virtual void stop() = 0;
};

// The best output available here; a silent one when none is.
std::unique_ptr<SpeechOutput> create_speech_output();

}  // namespace lumorel::platform
