/*
 * Carries a voice note from capture to the outgoing queue, and swaps the panel's compose buttons
 * for the voice controls meanwhile. The recording and pause flags live on the panel, while the
 * target chat is copied here at the start, so opening another chat does not redirect the note.
 * Sending takes the samples, leaves the recording state, writes a WAV, builds a pending record and
 * queues it, in that order. Sending, discarding and closing the chat all take or drop the sound
 * before end_recording, then hide the voice panel. A full recording is reported through a deferred
 * call that carries the recording's number.
 */
#include "ui/panels/voice_recording.hpp"

#include <iostream>

#include <wx/button.h>
#include <wx/textctrl.h>

#include "core/app_paths.hpp"
#include "core/failure.hpp"
#include "core/feedback.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "media/voice_note.hpp"
#include "outbox/send_operations.hpp"
#include "present/message_list.hpp"
#include "core/i18n.hpp"
#include "store/chat_store.hpp"
#include "ui/accessible.hpp"
#include "ui/guarded.hpp"
#include "ui/panels/conversations_panel.hpp"

namespace lumorel {

VoiceRecording::VoiceRecording(ConversationsPanel& panel) : panel_(panel), factory_(open_system_capture) {
    panel_.record_voice_message_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_record_voice_message(); });
    panel_._discard_voice_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _discard_voice_message(); });
    panel_._pause_resume_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _toggle_pause_recording(); });
    panel_._send_voice_btn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _send_voice_message(); });
}

// The callback handed to the capture holds this object, so the capture is stopped before any
// member goes.
VoiceRecording::~VoiceRecording() { _stop_recording_stream(); }

bool VoiceRecording::recording() const { return panel_._is_recording; }

void VoiceRecording::on_record_voice_message() {
    if (recording()) _send_voice_message();
    else _start_voice_recording();
}

void VoiceRecording::_start_voice_recording() {
    if (!panel_.state.conversation) return;
    panel_._recording_paused = false;
    // The note is written to the private folder when sent: a folder refused now would lose it.
    try {
        private_files_dir();
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("[_start_voice_recording] ") + e.what());
        panel_.services.store.failures().tell({"voice_record_failed", e.what()});
        return;
    }
    // No input device, none taking any of the formats, or no audio system: said so.
    bool started = false;
    // Counted before the start is tried, so a failed start uses up a number too; the numbers only
    // have to differ.
    const unsigned which = ++recordings_;
    // No more than the server takes in one request is held.
    auto full = [this, which] { call_after_guarded(&panel_, [this, which] { _on_recording_full(which); }); };
    try {
        started = capture_.start(factory_(), SendOperations::kServerJsonLimit, std::move(full));
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("[_start_voice_recording] ") + e.what());
    }
    // A throw above leaves started false and ends in the same message as a refused start. The
    // buttons and the recording flag are still untouched here.
    if (!started) {
        panel_.services.store.failures().tell({"voice_record_no_input", ""});
        return;
    }

    // The flag and the chat are set before name_controls runs, because it compares the open chat
    // with the recording's.
    panel_._is_recording = true;
    chat_jid_ = panel_.state.open_jid();
    chat_name_ = panel_.state.conversation_name;
    panel_.services.feedback.play(SoundCue::voicemsg_startrecording);
    say("voice_recording_started");
    panel_.send_message_btn->Hide();
    panel_.record_voice_message_btn->Hide();
    panel_._add_attachment_btn->Hide();
    panel_._pause_resume_btn->SetLabel(wxString::FromUTF8(panel_.host.t("pause_recording")));
    name_controls();
    panel_._voice_panel->Show();
    panel_.conversation_panel->Layout();
    // Any value other than "discard" puts the focus on the send button.
    const bool discard = panel_.services.settings.get("user_interface", "voice_record_focus", "send") == "discard";
    (discard ? panel_._discard_voice_btn : panel_._send_voice_btn)->SetFocus();
}

void VoiceRecording::_toggle_pause_recording() {
    if (!recording()) return;
    panel_.services.feedback.play(SoundCue::voicemsg_pauserecording);
    panel_._recording_paused = !panel_._recording_paused;
    capture_.set_paused(panel_._recording_paused);
    panel_._pause_resume_btn->SetLabel(
        wxString::FromUTF8(panel_.host.t(panel_._recording_paused ? "resume_recording" : "pause_recording")));
    // Runs after the label changes, since the name given for another chat is built from the
    // current label.
    name_controls();
}

void VoiceRecording::_discard_voice_message() {
    if (!recording()) return;
    panel_.services.feedback.play(SoundCue::voicemsg_discard);
    say("voice_message_discarded");
    capture_.discard();
    end_recording();
    _hide_voice_panel();
    panel_.message_field->SetFocus();
}

void VoiceRecording::_send_voice_message() {
    if (!recording()) return;
    panel_.services.feedback.play(SoundCue::voicemsg_send);
    const std::string pcm = capture_.take();
    const CaptureFormat format = capture_.format();
    // Copied because end_recording clears chat_jid_ while the record below still needs it.
    const std::string chat_jid = chat_jid_;
    end_recording();
    auto close_panel = [this] {
        _hide_voice_panel();
        panel_.message_field->SetFocus();
    };
    // With no samples or no chat, no file or record is made, but the panel still closes.
    if (pcm.empty() || chat_jid.empty()) return close_panel();

    std::filesystem::path wav;
    try {
        wav = write_private_wav(format.sample_rate, format.channels, pcm);
    } catch (const std::exception& e) {
        std::cout << "[_send_voice_message] failed to write the recording: " << e.what() << std::endl;
        panel_.services.store.failures().tell({"voice_record_not_kept", e.what()});
        return close_panel();
    }
    const std::int64_t seconds = pcm_seconds(pcm.size(), format.sample_rate, format.channels);
    MessageList& list = panel_.message_list();
    const RecordPtr record =
        list.build_pending_record(chat_jid, "audioMessage", Json{{"seconds", seconds}, {"ptt", true}});
    // Another chat's list must not get this row; the note is queued below either way.
    if (panel_.state.conversation && panel_.state.open_jid() == chat_jid) list.append_row(record);
    std::string local_id;
    {
        // The id is read under the store's lock, and the inner block releases it before the file
        // is copied.
        auto lock = panel_.services.store.lock();
        local_id = json_str(*record, "_local_id");
    }
    try {
        // A failed copy is only logged: the queued note uses the WAV itself, so sending goes on.
        save_own_voice_copy(panel_.services.store, local_id, wav);
    } catch (const std::exception& e) {
        std::cout << "[_send_voice_message] failed to save local audio copy: " << e.what() << std::endl;
    }
    list.queue_voice_note(record, wav.string());
    // Sent is said when the server takes it (a failure is said when it fails).
    say("voice_message_sending");
    close_panel();
}

void VoiceRecording::_on_recording_full(unsigned which) {
    // If recording 1 fills up but is sent, and recording 2 runs before the deferred call arrives,
    // which is 1 and recordings_ is 2: the call is dropped and recording 2 goes on.
    if (!recording() || which != recordings_) return;
    // The recording flag stays set, so send and discard still act on what was captured.
    _stop_recording_stream();
    say("voice_recording_full");
}

void VoiceRecording::on_conversation_closed() {
    if (!recording()) {
        _stop_recording_stream();
        return;
    }
    // Unlike the discard button, this plays no sound, says nothing and leaves the focus alone.
    capture_.discard();
    end_recording();
    _hide_voice_panel();
}

void VoiceRecording::on_conversation_shown() {
    if (recording()) name_controls();
}

void VoiceRecording::_stop_recording_stream() { capture_.stop(); }

void VoiceRecording::end_recording() {
    panel_._is_recording = false;
    chat_jid_.clear();
    chat_name_.clear();
    panel_._recording_paused = false;
    name_controls();
}

void VoiceRecording::name_controls() {
    // Recorded in chat A with B open, this is true; back on A, or once end_recording has cleared
    // the flag, it is false and the extra names are removed.
    const bool elsewhere = recording() && panel_.state.open_jid() != chat_jid_;
    for (wxButton* button : {panel_._discard_voice_btn, panel_._pause_resume_btn, panel_._send_voice_btn}) {
        // An empty name leaves the button its label.
        std::string name;
        if (elsewhere)
            name = format(panel_.host.t("voice_control_for"),
                          {{"control", button->GetLabel().utf8_string()}, {"name", chat_name_}});
        ui::name_control(button, name);
    }
}

void VoiceRecording::say(const char* key) { panel_.services.feedback.speak(panel_.host.t(key), false); }

void VoiceRecording::_hide_voice_panel() {
    panel_._voice_panel->Hide();
    // Text of spaces alone counts as empty, so "  " brings back the record button, not send.
    const bool has_text = !trim(panel_.message_field->GetValue().utf8_string()).empty();
    panel_.send_message_btn->Show(has_text);
    panel_.record_voice_message_btn->Show(!has_text);
    panel_._add_attachment_btn->Show();
    panel_.conversation_panel->Layout();
}

}  // namespace lumorel
