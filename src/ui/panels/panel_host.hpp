// What the window's views need of the frame that holds them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/presence_tracker.hpp"
#include "present/chat_list_model.hpp"
#include "present/message_list.hpp"
#include "present/message_rows.hpp"
#include "store/store_types.hpp"

namespace lumorel {

class ChatActions;
class ChatIdentity;
class ChatStore;
class Feedback;
class MediaCache;
class NameResolver;
class OneShotTimers;
class SettingsStore;
class SoundSystem;

// The navigation list's choices.
class NavigationHost {
public:
    virtual ~NavigationHost() = default;
    virtual std::string t(std::string_view key) const = 0;
    // Views: 0 conversations, 1 archived, 2 status.
    virtual void show_view(int view, bool from_navigation) = 0;
    virtual void open_settings() = 0;
};

// The services the conversations view works with; they outlive it.
struct ConversationServices {
    ChatStore& store;
    SettingsStore& settings;
    ChatIdentity& identity;
    NameResolver& names;
    ChatActions& actions;
    // The media and voice caches and their downloads.
    MediaCache& media;
    // The audio output the player plays through.
    SoundSystem& sound_system;
    // Speech and the named sounds.
    Feedback& feedback;
};

// The frame's part in the conversations view: texts, the message list's parties, the chat
// list and background work.
class ConversationsHost : public Texts {
public:
    virtual MessageRowsEnv message_row_env() = 0;
    // Who the open chat's message list works with, around the panel's widgets, timers and rows.
    virtual MessageListParties message_list_parties(ConversationView& view, OneShotTimers& timers,
                                                    const RowTexts& texts) = 0;
    // The rows the chat list shows.
    virtual const std::vector<ChatRow>& shown_chats() = 0;
    // Every chat of the list, before its search and filter.
    virtual const std::vector<ChatRow>& all_chats() = 0;
    // Redraws the chat list (after a search or filter change).
    virtual void add_chats_to_ui() = 0;
    // Mark read, history refresh and the rest of a chat's opening work, off the UI thread.
    virtual void start_conversation_background_work(const ChatPtr& chat) = 0;
    // The last presence of a person (phone identifier) the server reported.
    virtual std::optional<PresenceEntry> presence_of(const std::string& person) const = 0;
    // Runs `work` on a worker.
    virtual void run_worker(std::string name, std::function<void()> work) = 0;
    // Error sound, then a modal error box with the window's error title.
    virtual void show_error_box(const std::string& text) = 0;
    // Rebuilds the chat list at once (a message left a chat).
    virtual void set_chats() = 0;
    // Drops the queued send of `local_id` (the user deleted the message); a send under way goes
    // on, and its outcome reaches MessageCommands::send_withdrawn.
    virtual CancelResult cancel_queued_message(const std::string& local_id) = 0;
    // Worker thread, blocking: the deletion of a message for everyone (`participant`: a group
    // message's author, empty when it names none); true or {"ok": false, "error": ...}.
    virtual SendResult delete_message_for_everyone(const std::string& chat_jid, const std::string& message_id,
                                                   bool from_me, const std::string& participant) = 0;
    // Worker thread, blocking: the user's reaction to the message of `key` in `chat`; true when
    // the server took it.
    virtual bool send_reaction(const std::string& chat, const Json& key, const std::string& emoji) = 0;
};

}  // namespace lumorel
