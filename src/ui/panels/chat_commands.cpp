#include "ui/panels/chat_commands.hpp"

#include "ui/panels/conversations_panel.hpp"

namespace lumorel {

ChatCommands::ChatCommands(ConversationsPanel& panel) : panel_(panel) {}

ChatCommands::~ChatCommands() = default;

void ChatCommands::run(Command, const ChatCommandArgs&) {}

}  // namespace lumorel
