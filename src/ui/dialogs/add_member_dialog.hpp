// Adding people to a group: AddMemberDialog adds chosen contacts to a given group (Space chooses
// a row, Enter or the Add button adds the chosen; its members are not offered), SelectGroupDialog
// adds a given person to a chosen group. Each runs its calls on a worker.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "core/ui_thread.hpp"
#include "present/people_model.hpp"
#include "ui/dialogs/people_dialog_host.hpp"

class wxButton;

namespace lumorel::ui {

class RowList;

class AddMemberDialog : public wxDialog {
public:
    AddMemberDialog(wxWindow* parent, PeopleDialogHost& host, PeopleDialogServices services, std::string group_jid);

    RowList* list() const { return list_; }
    std::weak_ptr<const void> life() const { return life_.token(); }
    wxButton* add_button() const { return add_; }
    const std::vector<std::string>& contact_jids() const { return _contact_jids; }
    // The group's members are known (or could not be read): the people are listed.
    bool loaded() const { return loaded_; }

    // The contacts listed but `members` (all of them when the members could not be read).
    void _on_members(const std::optional<std::vector<std::string>>& members);
    // OK or Enter: the chosen contacts added, on a worker; none chosen ends the dialog.
    void _on_add();
    // The worker's result while the dialog is open: a box telling who was added and who was not,
    // then the dialog ends, or OK is usable again when a request failed.
    void _on_add_done(const std::vector<MemberAddition>& additions);

private:
    PeopleDialogHost& host_;
    PeopleDialogServices services_;
    std::string group_jid_;
    std::vector<std::string> _contact_jids, _contact_names;
    // The names of the members being added.
    std::map<std::string, std::string> names_;
    RowList* list_ = nullptr;
    wxButton* add_ = nullptr;
    bool loaded_ = false;
    Lifetime life_;
};

class SelectGroupDialog : public wxDialog {
public:
    SelectGroupDialog(wxWindow* parent, PeopleDialogHost& host, PeopleDialogServices services,
                      std::string contact_jid, std::string contact_name);

    RowList* list() const { return list_; }
    std::weak_ptr<const void> life() const { return life_.token(); }
    wxButton* select_button() const { return select_; }
    const std::vector<std::string>& group_jids() const { return _group_jids; }

    // OK: the person added to the selected group, on a worker.
    void _on_select();
    void _on_add_done(const std::vector<MemberAddition>& additions);

private:
    PeopleDialogHost& host_;
    PeopleDialogServices services_;
    std::string contact_jid_, contact_name_;
    std::vector<std::string> _group_jids;
    RowList* list_ = nullptr;
    wxButton* select_ = nullptr;
    Lifetime life_;
};

}  // namespace lumorel::ui
