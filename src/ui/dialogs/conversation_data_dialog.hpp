// What is known about a chat: for a person, one text with name, number, about and presence, and
// buttons to save them as a contact or add them to a group; for a group, its overview, its
// participants (one opens a conversation; admins add members) and the media held here. The
// data comes from the server on a worker while the dialog is open.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "core/ui_thread.hpp"
#include "present/message_rows.hpp"
#include "store/store_types.hpp"

class wxButton;
class wxDataViewListCtrl;
class wxStaticText;
class wxTextCtrl;

namespace lumorel::ui {

// What the dialog needs of the window.
class ConversationDataHost : public Texts {
public:
    // Worker thread, blocking; an empty object on failure.
    virtual Json group_info(const std::string& group_jid) = 0;
    virtual Json contact_profile(const std::string& jid) = 0;
    // Worker thread, blocking: the aliases' phones learned where the server knows them.
    virtual void resolve_aliases(const std::vector<std::string>& lids) = 0;
    // Any thread.
    virtual std::optional<std::string> phone_of_alias(const std::string& lid) const = 0;
    virtual void run_worker(std::string name, std::function<void()> work) = 0;
    // UI thread.
    // The person's last presence and its time (null when none).
    virtual std::pair<std::string, Json> presence_of(const std::string& jid) const = 0;
    virtual std::string last_seen_text(const Json& ts) const = 0;
    virtual std::string participant_name(const std::string& jid) const = 0;
    // The user's own identifier; empty while unknown.
    virtual std::string my_jid() const = 0;
    // The chat's stored photos, videos, stickers and documents whose file is held here.
    virtual std::size_t held_media(const std::string& chat_jid) const = 0;
    // Opens the conversation with `jid` in the conversations view (the stored chat, else a new one).
    virtual void open_chat(const std::string& jid) = 0;
    // The new contact dialog with these prefills; true when it saved the contact.
    virtual bool add_contact(wxWindow* parent, const std::string& first_name, const std::string& surname,
                             const std::string& phone) = 0;
    // The dialog choosing a group to add the person to.
    virtual void add_to_group(wxWindow* parent, const std::string& jid, const std::string& name) = 0;
    // The dialog adding members to the group.
    virtual void add_member(wxWindow* parent, const std::string& group_jid) = 0;
};

class ConversationDataDialog : public wxDialog {
public:
    // `jid`: the chat's identifier; `display_name`: its name as the view shows it. The fetch
    // starts at once.
    ConversationDataDialog(wxWindow* parent, ConversationDataHost& host, std::string jid, std::string display_name);
    ~ConversationDataDialog() override;

    wxTextCtrl* info() const { return info_; }
    wxDataViewListCtrl* participants() const { return participants_; }
    wxButton* add_member_button() const { return add_member_; }
    wxStaticText* media_label() const { return media_; }
    const std::vector<std::string>& participant_jids() const { return participant_jids_; }

    // Filling the views (UI thread); public for tests.
    void populate_personal(const Json& reply);
    void populate_group(const Json& group);
    void activate_participant(int row);

private:
    std::string t(std::string_view key) const { return host_.t(key); }
    void fetch();
    void build_person();
    void build_group();
    void on_add_contact();

    ConversationDataHost& host_;
    const std::string jid_;
    const std::string display_name_;
    const bool group_;
    wxTextCtrl* info_ = nullptr;
    wxDataViewListCtrl* participants_ = nullptr;
    wxButton* add_member_ = nullptr;
    wxStaticText* media_ = nullptr;
    std::vector<std::string> participant_jids_;
    Lifetime life_;
};

}  // namespace lumorel::ui
