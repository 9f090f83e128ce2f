// What the user hears: speech through the screen reader and the program's named sounds.
#pragma once

#include <string>

namespace lumorel {

// The named sounds (sounds/<name>.ogg).
enum class SoundCue {
    // Each enumerator is spelled like its sound file, but the link is the string in sound_name. A
    // new cue needs an enumerator here, a case there and a file of that name.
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

// The sound's file name without its extension.
constexpr const char* sound_name(SoundCue cue) {
    // Without a default label, a compiler that checks switches can warn about a cue that has no
    // case. The literals live as long as the program, so nobody frees the result.
    switch (cue) {
        case SoundCue::startup:
            return "startup";
        case SoundCue::error:
            return "error";
        case SoundCue::qrcode_loaded:
            return "qrcode_loaded";
        case SoundCue::waiting_pairing:
            return "waiting_pairing";
        case SoundCue::pairing_code_updated:
            return "pairing_code_updated";
        case SoundCue::connected:
            return "connected";
        case SoundCue::synchronizing:
            return "synchronizing";
        case SoundCue::sync_complete:
            return "sync_complete";
        case SoundCue::offline_mode:
            return "offline_mode";
        case SoundCue::voicemsg_startrecording:
            return "voicemsg_startrecording";
        case SoundCue::voicemsg_pauserecording:
            return "voicemsg_pauserecording";
        case SoundCue::voicemsg_discard:
            return "voicemsg_discard";
        case SoundCue::voicemsg_send:
            return "voicemsg_send";
        case SoundCue::message_background:
            return "message_background";
        case SoundCue::message_current:
            return "message_current";
        case SoundCue::message_foreground:
            return "message_foreground";
        case SoundCue::message_sent:
            return "message_sent";
    }
    // Reached only by a value that is no enumerator, such as a cast integer; the caller then gets
    // an empty name, not null.
    return "";
}

class Feedback {
public:
    // Virtual, so that an implementation can be deleted through a Feedback pointer.
    virtual ~Feedback() = default;
    // Speech through the screen reader; safe from any thread; silent in background mode.
    virtual void speak(const std::string& text, bool interrupt) = 0;
    // Taking the enum instead of a string makes a misspelt cue fail at compile time.
    virtual void play(SoundCue cue) = 0;
};

}  // namespace lumorel
