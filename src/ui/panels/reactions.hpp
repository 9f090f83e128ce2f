// Reactions to a message of the open chat: the picker, the most used ones, the send on a worker and
// the local update. UI thread.
#pragma once

#include <string>

#include "core/ui_thread.hpp"
#include "store/store_types.hpp"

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
    // The server took the reaction: counts, row, the chat's own-reaction record and the chat list.
    void _on_own_reaction_sent(const std::string& chat, const Json& key, const std::string& emoji);

private:
    // The reaction posted on a worker for the open chat.
    void start_send(int row, const std::string& emoji);

    ConversationsPanel& panel_;
    Lifetime life_;
};

}  // namespace lumorel
