// The commands on one message of the open chat that are not about its media: reply (also in
// private), the private chat with a group member, go to the quoted message, forward, delete, edit.
// UI thread; the server calls run on workers.
#pragma once

#include <string>
#include <unordered_map>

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

    // A command on the selected message: the message is checked, then the command runs.
    void run(MessageCommand command);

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
    // The send of a message deleted while it went out has ended (`id`: the one it got, when
    // `sent`): what reached the chat is deleted for everyone, or kept deleted here, as the user
    // chose, and the user is told.
    void send_withdrawn(const std::string& local_id, const std::string& jid, bool sent, const std::string& id);

private:
    // Removes the row, its stored copies and its queued send; `for_everyone`: the server is
    // asked too (on a worker) and a refusal is said.
    void delete_message(const RecordPtr& record, bool for_everyone);
    std::string t(const std::string& key) const;

    // Removes every stored and shown copy of message `id` of chat `jid`, and keeps it deleted.
    void forget_sent(const std::string& jid, const std::string& id);

    ConversationsPanel& panel_;
    // Deleted while their send was under way: local id to whether for everyone.
    std::unordered_map<std::string, bool> withdrawn_;
    Lifetime life_;
};

}  // namespace lumorel
