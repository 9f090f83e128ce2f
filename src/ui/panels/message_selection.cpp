#include "ui/panels/message_selection.hpp"

#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/message_player.hpp"

namespace lumorel {

MessageSelection::MessageSelection(ConversationsPanel& panel) : panel_(panel) {}
MessageSelection::~MessageSelection() = default;

void MessageSelection::on_message_selected(int) {}
void MessageSelection::_hide_all_media_controls() {}
void MessageSelection::_do_activate_message(int row) { panel_.player().toggle_row(row); }
void MessageSelection::on_messages_context_menu() {}
void MessageSelection::_on_menu_message_data(int) {}
void MessageSelection::_on_accel_copy_message(int) {}
void MessageSelection::_on_menu_copy_message(int) {}

}  // namespace lumorel
