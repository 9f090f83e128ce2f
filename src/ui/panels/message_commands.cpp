#include "ui/panels/message_commands.hpp"

#include "ui/panels/conversations_panel.hpp"

namespace lumorel {

MessageCommands::MessageCommands(ConversationsPanel& panel) : panel_(panel) {}
MessageCommands::~MessageCommands() = default;

void MessageCommands::run(Command) {}

}  // namespace lumorel
