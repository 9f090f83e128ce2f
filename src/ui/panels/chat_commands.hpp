// Commands on whole chats from the chat list's menu and keys and the open chat's keys: read
// marks, mute, block, copy number, archive, pin, clear, delete and leave, with their
// confirmations, keeping the open chat consistent with the change. UI thread.
#pragma once

#include <string>

#include "core/ui_thread.hpp"
#include "present/commands.hpp"
#include "store/store_types.hpp"

namespace lumorel {

class ConversationsPanel;
struct ChatCommandArgs;

class ChatCommands {
public:
    explicit ChatCommands(ConversationsPanel& panel);
    ~ChatCommands();
    ChatCommands(const ChatCommands&) = delete;
    ChatCommands& operator=(const ChatCommands&) = delete;

    // A command on a chat: the menu's (`on` names its chat), the chat list's keys (the chat
    // selected in the list) and the open chat's keys. A missing or unsuitable target: nothing.
    void run(Command command, const ChatCommandArgs& on);

private:
    ConversationsPanel& panel_;
    Lifetime life_;
};

}  // namespace lumorel
