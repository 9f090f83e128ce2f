// The commands on one message of the open chat that are not about its media: reply (also in
// private), the private chat with a group member, go to the quoted message, forward, delete, edit.
// UI thread; the server calls run on workers.
#pragma once

#include <string>

#include "core/ui_thread.hpp"
#include "present/commands.hpp"
#include "store/store_types.hpp"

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

    // Reply mode for `record`: the label above the field names whom the reply goes to.
    void _on_menu_reply(const RecordPtr& record);
    // Opens the chat with `participant` (a group member) and replies to `record` there.
    void _on_menu_reply_private(const RecordPtr& record, const std::string& participant);
    // Opens the chat with `participant`.
    void _on_menu_converse_private(const std::string& participant, const std::string& name);
    // Moves to the shown row of the message `context` quotes; a box when it is not shown.
    void _on_menu_goto_quoted(const Json& context);
    void _show_quoted_not_found_error();
    // Sends the text of `record` to a chat the user picks.
    void _on_menu_forward(const RecordPtr& record);
    // Deletes the row's message for the user or for everyone, as the user picks.
    void _on_menu_delete_message(int row);
    // Edit mode for the own text message of `row`.
    void _on_menu_edit_message(int row, const RecordPtr& record);

private:
    // Removes the row, its stored copies and its queued send; `for_everyone`: the server is
    // asked too (on a worker) and a refusal is said.
    void delete_message(const RecordPtr& record, bool for_everyone);
    std::string t(const std::string& key) const;

    ConversationsPanel& panel_;
    Lifetime life_;
};

}  // namespace lumorel
