// What the new-conversation, new-contact and group dialogs need of the view that opens them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "present/message_rows.hpp"
#include "store/store_types.hpp"

namespace lumorel {

class ChatActions;
class ChatStore;
class NameResolver;
class SettingsStore;

class PeopleDialogHost : public Texts {
public:
    // Runs `work` on a worker.
    virtual void run_worker(std::string name, std::function<void()> work) = 0;
    // The view's lifetime (it outlives the dialogs): what a worker posts for it is dropped once
    // the view is gone.
    virtual std::weak_ptr<const void> life() const = 0;
    // Opens `chat` in the conversations view with the focus in its message field.
    virtual void open_conversation(const ChatPtr& chat) = 0;
    // A chat joined the store: the chat list is rebuilt.
    virtual void chats_changed() = 0;
    // Speech through the screen reader, after what is being said.
    virtual void say(const std::string& text) = 0;
};

struct PeopleDialogServices {
    ChatStore& store;
    NameResolver& names;
    ChatActions& actions;
    SettingsStore& settings;
};

}  // namespace lumorel
