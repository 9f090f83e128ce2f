#include "ui/panels/mentions.hpp"

#include "ui/panels/conversations_panel.hpp"

namespace lumorel {

Mentions::Mentions(ConversationsPanel& panel) : panel_(panel) {}
Mentions::~Mentions() = default;

void Mentions::on_message_field_changed() {}
void Mentions::hide_mention_suggestions() {}
void Mentions::rebuild_mention_pills() {}
void Mentions::_update_mentions_panel(int) {}
void Mentions::on_conversation_opened() {}

}  // namespace lumorel
