// Commands on whole chats from the chat list's menu and keys and the open chat's keys: read
// marks, mute, block, copy number, archive, pin, clear, delete and leave, with their
// confirmations and spoken outcomes, keeping the open chat consistent with the change. UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/ui_thread.hpp"
#include "present/chat_list_model.hpp"
#include "present/commands.hpp"
#include "store/store_types.hpp"

namespace lumorel {

class ConversationsPanel;
struct ChatCommandArgs;

class ChatCommands {
public:
    // The keys' mute: eight hours.
    static constexpr long long kKeyMuteSeconds = 28800;

    explicit ChatCommands(ConversationsPanel& panel);
    ~ChatCommands();
    ChatCommands(const ChatCommands&) = delete;
    ChatCommands& operator=(const ChatCommands&) = delete;

    // A command on a chat: the menu's (`on` names its chat), the chat list's keys (the chat
    // selected in the list) and the open chat's keys. A missing or unsuitable target: nothing.
    void run(Command command, const ChatCommandArgs& on);

    // The chat list's first selected row, else its cursor row; outside the shown chats, a row
    // without a chat.
    ChatRow _selected_chat_from_list() const;
    // A person's number onto the clipboard, and spoken; nothing for a group or no number.
    void _copy_and_speak_jid(const std::string& jid);

    // The operations the menu and the keys share. Each says the chat's new state.
    void _on_menu_mark_read(const std::string& jid);
    void _on_menu_mark_unread(const std::string& jid);
    void _on_menu_mute(const std::string& jid, long long duration_secs);
    void _on_menu_unmute(const std::string& jid);
    void _on_menu_pin(const std::string& jid, bool pin);
    // After a Yes: blocked on a worker, then said; a refusal is said with the error sound.
    void _on_menu_block(const ChatPtr& chat, const std::string& jid);
    // The number onto the clipboard, unspoken.
    void _on_menu_copy_number(const std::string& jid);
    // The open chat is closed first when it is this one.
    void _on_menu_archive(const std::string& jid);
    // After a Yes: the stored messages dropped; the open chat's view emptied when it is this one.
    void _on_menu_clear_chat(const std::string& jid);
    // After a Yes: closed when open, then deleted on this computer.
    void _on_menu_delete_chat(const std::string& jid);
    // After a Yes: closed when open, then left on a worker; a refusal is shown in the error box.
    void _on_menu_leave_group(const std::string& jid);

private:
    std::string t(const std::string& key) const;
    // The text of `key` spoken, without interrupting.
    void say(const char* key);
    // What a mute for that long says.
    std::string muted_text(long long duration_secs) const;
    // A Yes/No question under the title of `title_key`; true for Yes.
    bool confirm(const std::string& text, const std::string& title_key);
    // A person the user may block: not a group, not the user's own chat.
    bool blockable(const std::string& jid) const;
    // The name the block question gives the person.
    std::string block_name(const ChatPtr& chat, const std::string& jid) const;
    std::int64_t unread_of(const ChatPtr& chat) const;
    // Runs `work` on a worker; when it gives false, `refusal` is shown in the error box (unless
    // the view is gone by then).
    void run_or_tell(const char* name, std::function<bool()> work, std::string refusal);

    ConversationsPanel& panel_;
    Lifetime life_;
};

}  // namespace lumorel
