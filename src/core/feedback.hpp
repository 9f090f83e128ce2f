// What the user hears: speech through the screen reader and the program's named sounds.
#pragma once

#include <string>

namespace lumorel {

// The named sounds (sounds/<name>.ogg).
enum class SoundCue {
    startup,
    error,
    qrcode_loaded,
    waiting_pairing,
    pairing_code_updated,
    connected,
    synchronizing,
    sync_complete,
    offline_mode,
    voicemsg_startrecording,
    voicemsg_pauserecording,
    voicemsg_discard,
    voicemsg_send,
    message_background,
    message_current,
    message_foreground,
    message_sent,
};

class Feedback {
public:
    virtual ~Feedback() = default;
    // Speech through the screen reader; safe from any thread; silent in background mode.
    virtual void speak(const std::string& text, bool interrupt) = 0;
    virtual void play(SoundCue cue) = 0;
};

}  // namespace lumorel
