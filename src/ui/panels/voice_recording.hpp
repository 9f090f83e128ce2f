// Recording a voice note for the open chat: the voice panel, pause, discard and send. UI thread
// (the capture callback aside).
#pragma once

namespace lumorel {

class ConversationsPanel;

class VoiceRecording {
public:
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
    // The chat closes: the device stops and the recording is dropped.
    void on_conversation_closed();

private:
    ConversationsPanel& panel_;
};

}  // namespace lumorel
