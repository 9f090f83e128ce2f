#include "ui/panels/attachments.hpp"

#include "ui/panels/conversations_panel.hpp"

namespace lumorel {

Attachments::Attachments(ConversationsPanel& panel) : panel_(panel) {}
Attachments::~Attachments() = default;

void Attachments::_on_add_attachment() {}

}  // namespace lumorel
