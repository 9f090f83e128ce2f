// Recording a voice note for the open chat: the voice panel, pause, discard and send. A note
// belongs to the chat where its recording started, whichever chat is open when it is sent. UI
// thread (the capture callback aside).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "media/voice_capture.hpp"

namespace lumorel {

class ConversationsPanel;

class VoiceRecording {
public:
    // A new audio-input instance for each recording.
    using CaptureFactory = std::function<std::unique_ptr<CaptureSource>()>;

    explicit VoiceRecording(ConversationsPanel& panel);
    ~VoiceRecording();
    VoiceRecording(const VoiceRecording&) = delete;
    VoiceRecording& operator=(const VoiceRecording&) = delete;

    // From a successful start until the note is sent or dropped.
    bool recording() const;
    // Ctrl+R and the record button: sends the running recording, or starts one.
    void on_record_voice_message();
    // Ctrl+Shift+P and the pause button, while recording.
    void _toggle_pause_recording();
    // Ctrl+Shift+D and the discard button, while recording.
    void _discard_voice_message();
    // The voice panel's send button and Ctrl+R while recording: the note goes to the chat it was
    // recorded in, with a row when that chat is open.
    void _send_voice_message();
    // The chat closes: the device stops and the recording is dropped.
    void on_conversation_closed();
    // Another chat is shown: while a note records for a chat not shown, its controls name that chat.
    void on_conversation_shown();

    // The input the recordings open (the system's by default).
    void set_capture_factory(CaptureFactory factory) { factory_ = std::move(factory); }
    // The format of the running (or last) recording.
    CaptureFormat capture_format() const { return capture_.format(); }

private:
    void _start_voice_recording();
    void _stop_recording_stream();
    void _hide_voice_panel();
    // The recording reached the most a note may hold (the server's request limit): the device
    // stops, the note waits to be sent or discarded, and the user is told.
    void _on_recording_full(unsigned which);
    // Leaves the recording state; the device is already stopped.
    void end_recording();
    void name_controls();
    void say(const char* key);

    ConversationsPanel& panel_;
    CaptureFactory factory_;
    VoiceCapture capture_;
    std::string chat_jid_;   // the running recording's chat
    std::string chat_name_;  // and its name
    unsigned recordings_ = 0;  // recordings started, so a late report of a full one finds its own
};

}  // namespace lumorel
