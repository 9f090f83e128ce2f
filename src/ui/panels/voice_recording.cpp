#include "ui/panels/voice_recording.hpp"

#include "ui/panels/conversations_panel.hpp"

namespace lumorel {

VoiceRecording::VoiceRecording(ConversationsPanel& panel) : panel_(panel) {}
VoiceRecording::~VoiceRecording() = default;

bool VoiceRecording::recording() const { return false; }
void VoiceRecording::on_record_voice_message() {}
void VoiceRecording::_toggle_pause_recording() {}
void VoiceRecording::_discard_voice_message() {}
void VoiceRecording::on_conversation_closed() {}

}  // namespace lumorel
