// Reactions to a message of the open chat: the picker, the most used ones, the send on a worker and
// the local update. UI thread.
#pragma once

#include <string>

namespace lumorel {

class ConversationsPanel;

class Reactions {
public:
    explicit Reactions(ConversationsPanel& panel);
    ~Reactions();
    Reactions(const Reactions&) = delete;
    Reactions& operator=(const Reactions&) = delete;

    // Ctrl+Shift+R on a message row: the picker.
    void _on_menu_react(int row);
    // One of the message menu's most used emoji.
    void _send_reaction(int row, const std::string& emoji);

private:
    ConversationsPanel& panel_;
};

}  // namespace lumorel
