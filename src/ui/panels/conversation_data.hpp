// The conversations view's way to a chat's data dialog (Ctrl+Shift+D, the data button, the chat
// list's menu) and what the dialog asks of the window. UI thread, the blocking calls apart.
#pragma once

#include <string>

#include "core/ui_thread.hpp"
#include "store/store_types.hpp"
#include "ui/dialogs/conversation_data_dialog.hpp"

namespace lumorel {

class ConversationsPanel;

class ConversationData final : public ui::ConversationDataHost {
public:
    explicit ConversationData(ConversationsPanel& panel);
    ConversationData(const ConversationData&) = delete;
    ConversationData& operator=(const ConversationData&) = delete;

    // The dialog of `chat`, else of the open chat; with neither, nothing.
    void _show_conversation_data(const ChatPtr& chat = nullptr);

    // ConversationDataHost
    std::string t(std::string_view key) const override;
    Json group_info(const std::string& group_jid) override;
    Json contact_profile(const std::string& jid) override;
    void resolve_aliases(const std::vector<std::string>& lids) override;
    std::optional<std::string> phone_of_alias(const std::string& lid) const override;
    void run_worker(std::string name, std::function<void()> work) override;
    std::pair<std::string, Json> presence_of(const std::string& jid) const override;
    std::string last_seen_text(const Json& ts) const override;
    std::string participant_name(const std::string& jid) const override;
    std::string my_jid() const override;
    std::size_t held_media(const std::string& chat_jid) const override;
    void open_chat(const std::string& jid) override;
    bool add_contact(wxWindow* parent, const std::string& first_name, const std::string& surname,
                     const std::string& phone) override;
    void add_to_group(wxWindow* parent, const std::string& jid, const std::string& name) override;
    void add_member(wxWindow* parent, const std::string& group_jid) override;

private:
    std::string display_name(const ChatRecord& chat) const;

    ConversationsPanel& panel_;
    Lifetime life_;
};

}  // namespace lumorel
