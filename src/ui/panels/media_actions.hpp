// Open, Save as and Download of a message's image, video or document, and its file copied to
// the clipboard. The file work runs on workers.
#pragma once

#include <optional>

namespace lumorel {

class ConversationsPanel;

class MediaActions {
public:
    explicit MediaActions(ConversationsPanel& panel);
    ~MediaActions();
    MediaActions(const MediaActions&) = delete;
    MediaActions& operator=(const MediaActions&) = delete;

    // The row given, else the first selected one.
    void _on_action_open(std::optional<int> row = std::nullopt);
    // The first selected row.
    void _on_action_save_as();
    void _on_action_download();
    void _on_menu_copy_file(int row);

private:
    ConversationsPanel& panel_;
};

}  // namespace lumorel
