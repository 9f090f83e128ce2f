#include "ui/panels/media_actions.hpp"

#include "ui/panels/conversations_panel.hpp"

namespace lumorel {

MediaActions::MediaActions(ConversationsPanel& panel) : panel_(panel) {}
MediaActions::~MediaActions() = default;

void MediaActions::_on_action_open(std::optional<int>) {}
void MediaActions::_on_action_save_as() {}
void MediaActions::_on_action_download() {}
void MediaActions::_on_menu_copy_file(int) {}

}  // namespace lumorel
