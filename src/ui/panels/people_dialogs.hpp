// The conversations view's way to the dialogs that start conversations and change groups: the
// new-conversation dialog (with the new-group and new-contact dialogs behind it) and the
// add-member dialog of a listed group. UI thread.
#pragma once

#include <string>

#include "core/ui_thread.hpp"
#include "ui/dialogs/people_dialog_host.hpp"

namespace lumorel {

class ConversationsPanel;

class PeopleDialogs final : public PeopleDialogHost {
public:
    explicit PeopleDialogs(ConversationsPanel& panel);
    PeopleDialogs(const PeopleDialogs&) = delete;
    PeopleDialogs& operator=(const PeopleDialogs&) = delete;

    // Ctrl+N and the new-conversation button.
    void _on_new_conversation();
    // The chat list menu's "add member" on the group `jid`.
    void _on_menu_add_member(const std::string& jid);

    PeopleDialogServices services() const;

    // PeopleDialogHost
    std::string t(std::string_view key) const override;
    void run_worker(std::string name, std::function<void()> work) override;
    std::weak_ptr<const void> life() const override { return life_.token(); }
    void open_conversation(const ChatPtr& chat) override;
    void chats_changed() override;
    void say(const std::string& text) override;

private:
    ConversationsPanel& panel_;
    Lifetime life_;
};

}  // namespace lumorel
