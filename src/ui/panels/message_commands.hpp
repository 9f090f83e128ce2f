// The commands on one message of the open chat that are not about its media: reply (also in
// private), the private chat with a group member, go to the quoted message, forward, delete, edit.
// UI thread; the server calls run on workers.
#pragma once

#include "present/commands.hpp"

namespace lumorel {

class ConversationsPanel;

class MessageCommands {
public:
    explicit MessageCommands(ConversationsPanel& panel);
    ~MessageCommands();
    MessageCommands(const MessageCommands&) = delete;
    MessageCommands& operator=(const MessageCommands&) = delete;

    // ReplyToMessage, ReplyPrivately, ConversePrivately, GoToQuotedMessage, ForwardMessage, DeleteMessage,
    // EditMessage: the target (the selected message) is checked, then the command runs.
    void run(Command command);

private:
    ConversationsPanel& panel_;
};

}  // namespace lumorel
