#include "ui/panels/reactions.hpp"

#include "ui/panels/conversations_panel.hpp"

namespace lumorel {

Reactions::Reactions(ConversationsPanel& panel) : panel_(panel) {}
Reactions::~Reactions() = default;

void Reactions::_on_menu_react(int) {}
void Reactions::_send_reaction(int, const std::string&) {}

}  // namespace lumorel
