// Commands on whole chats from the chat list's menu and keys and the open chat's keys: read
// marks, mute, block, copy number, archive, pin, clear, delete and leave, with their
// confirmations and spoken outcomes, keeping the open chat consistent with the change. UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

    // An action on its chat: the chat selected in the list, the open chat, or the chat of the
    // menu's row (`args` names it, and a mute's length). A missing or unsuitable chat: nothing.
    void run(ChatCommand command, const ChatCommandArgs& args);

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
    void _on_menu_unarchive(const std::string& jid);
    // After a Yes: the stored messages dropped; the open chat's view emptied when it is this one.
    void _on_menu_clear_chat(const std::string& jid);
    // After a Yes: closed when open, then deleted on this computer.
    void _on_menu_delete_chat(const std::string& jid);
    // After a Yes: closed when open, then left on a worker; a refusal is shown in the error box.
    void _on_menu_leave_group(const std::string& jid);

private:
    // The chat a command acts on; `chat` may be null for the menu's.
    struct Target {
        std::string jid;
        ChatPtr chat;
    };
    // None when the target has no chat. The list's number key takes the selection only, not
    // the cursor, else the open chat.
    std::optional<Target> target_of(ChatCommand command, const ChatCommandArgs& args) const;
    // The target's chat; the menu's is looked up (a stub when it is not stored).
    ChatPtr chat_of(const Target& on) const;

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
    // The open chat, marked unread or pinned, is kept in the store when it has no record there
    // (one only opened, as a private reply's), so that the list shows the change, now and after
    // a restart.
    void keep_chat(const std::string& jid);
    // Runs `work` on a worker; when it gives false, `refusal` is shown in the error box (unless
    // the view is gone by then).
    void run_or_tell(const char* name, std::function<bool()> work, std::string refusal);

    ConversationsPanel& panel_;
    Lifetime life_;
};

}  // namespace lumorel
