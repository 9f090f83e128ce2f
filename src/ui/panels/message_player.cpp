#include "ui/panels/message_player.hpp"

#include "ui/panels/conversations_panel.hpp"

namespace lumorel {

MessagePlayer::MessagePlayer(ConversationsPanel& panel) : panel_(panel) {}
MessagePlayer::~MessagePlayer() = default;

void MessagePlayer::toggle_row(int) {}
bool MessagePlayer::audio_loaded() const { return false; }
void MessagePlayer::show_audio_controls(bool) {}
void MessagePlayer::_on_audio_speed_decrease() {}
void MessagePlayer::_on_audio_speed_increase() {}
void MessagePlayer::on_conversation_switch() {}

}  // namespace lumorel
