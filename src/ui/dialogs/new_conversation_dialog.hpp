// Starting a conversation: the stored chats and contacts searched by name or number as the
// user types, a typed number offered as it is, and the ways to a new group or a new contact.
#pragma once

#include <vector>

#include <wx/dialog.h>

#include "present/people_model.hpp"
#include "ui/dialogs/people_dialog_host.hpp"

class wxButton;
class wxTextCtrl;

namespace lumorel::ui {

class RowList;

class NewConversationDialog : public wxDialog {
public:
    NewConversationDialog(wxWindow* parent, PeopleDialogHost& host, PeopleDialogServices services);

    wxTextCtrl* search_field() const { return search_; }
    RowList* results_list() const { return list_; }
    wxButton* new_group_button() const { return new_group_; }
    wxButton* new_contact_button() const { return new_contact_; }
    const std::vector<PersonEntry>& results() const { return _results; }

    // The rows for the field's text.
    void _do_search();
    // Enter in the field: the one result opened, else the focus to the list's first row.
    void _on_search_enter();
    // A row chosen: the dialog ends and its chat opens (a new one stored for a new person).
    void _open_conversation(int row);
    void _on_new_group();
    void _on_new_contact();

private:
    // The stored chat of `jid` in its canonical form, else `stub` stored under that form.
    ChatPtr stored_or_added(const std::string& jid, const ChatPtr& stub);

    PeopleDialogHost& host_;
    PeopleDialogServices services_;
    // The chats and contacts as the dialog opened.
    std::vector<PersonEntry> chats_, contacts_;
    std::vector<PersonEntry> _results;
    wxTextCtrl* search_ = nullptr;
    RowList* list_ = nullptr;
    wxButton* new_group_ = nullptr;
    wxButton* new_contact_ = nullptr;
};

}  // namespace lumorel::ui
