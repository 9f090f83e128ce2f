// The open chat's one player: voice notes and the sound of videos, with the speed button,
// the progress label and the slider. UI thread.
#pragma once

#include <memory>
#include <string>

class wxButton;
class wxKeyEvent;
class wxSlider;
class wxStaticText;
class wxWindow;

namespace lumorel {

class ConversationsHost;
class MessagePlayback;
class MessageRows;
class WxTimers;
struct ConversationServices;
struct ConversationState;

namespace ui {
class AccessibleAudioSlider;
class RowList;
}

class MessagePlayer {
public:
    // The open chat's widgets the player drives, and who it works with; they outlive it.
    struct Parts {
        // Laid out again when the controls show or hide.
        wxWindow& conversation_panel;
        // Takes the focus back from a control that hides.
        ui::RowList& messages_list;
        wxButton& speed_button;
        wxStaticText& progress_label;
        wxSlider& slider;
        ConversationState& state;
        // The slider's times.
        const MessageRows& rows;
        ConversationsHost& host;
        const ConversationServices& services;
    };

    explicit MessagePlayer(Parts parts);
    ~MessagePlayer();
    MessagePlayer(const MessagePlayer&) = delete;
    MessagePlayer& operator=(const MessagePlayer&) = delete;

    // Enter or Space on a voice note or a video row: plays, pauses or resumes it.
    void toggle_row(int row);
    // A message is loaded in the player (playing or paused).
    bool audio_loaded() const;
    void show_audio_controls(bool show);
    // Alt+, and Alt+.
    void _on_audio_speed_decrease();
    void _on_audio_speed_increase();
    // Another chat is about to open: the loaded message's place is remembered, playback goes on.
    void on_conversation_switch();

    // The current speed as the speed button reads it.
    std::string _format_speed() const;
    // The speed button's label and name, again (after a change of language).
    void show_speed();
    MessagePlayback& playback() { return *playback_; }

private:
    class Controls;
    class Media;

    // Arrows, Page Up and Down, Home and End on the slider move the note by seconds; false for
    // other keys.
    bool on_slider_key(const wxKeyEvent& event);

    Parts parts_;
    std::unique_ptr<Controls> controls_;
    std::unique_ptr<WxTimers> timers_;
    std::unique_ptr<ui::AccessibleAudioSlider> slider_name_;
    std::unique_ptr<MessagePlayback> playback_;
};

}  // namespace lumorel
