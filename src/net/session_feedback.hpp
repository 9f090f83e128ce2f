// What the user hears of the session's pairing, login and first synchronisation.
#pragma once

#include <string>

namespace lumorel {

enum class SessionSound {
    Error,
    QrcodeLoaded,
    PairingCodeUpdated,
    WaitingPairing,
    Connected,
    Synchronizing,
    SyncComplete
};

// Speech and sounds; any thread. Speech is silent in background mode.
class SessionFeedback {
public:
    virtual ~SessionFeedback() = default;
    // The window's `output` and `speak_output`.
    virtual void output(const std::string& text, bool interrupt) = 0;
    virtual void speak(const std::string& text, bool interrupt) = 0;
    virtual void play(SessionSound sound) = 0;
};

}  // namespace lumorel
