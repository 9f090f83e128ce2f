// Speech through the screen reader (or the desktop's speech service).
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

// `text` as one utterance for a speech service: its lines on one line, each line break a pause
// (a full stop after a line that does not end in punctuation, a space after one that does),
// blank lines and surrounding blanks dropped, other control characters made spaces.
std::string one_utterance(std::string_view text);

}  // namespace lumorel::platform
