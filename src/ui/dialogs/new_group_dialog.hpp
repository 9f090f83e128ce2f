// A new group from a name, people checked among the user's chats and typed numbers, made on a
// worker; the new group's conversation opens.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <wx/dialog.h>

#include "core/ui_thread.hpp"
#include "present/people_model.hpp"
#include "ui/dialogs/people_dialog_host.hpp"

class wxButton;
class wxCheckListBox;
class wxTextCtrl;

namespace lumorel::ui {

class NewGroupDialog : public wxDialog {
public:
    NewGroupDialog(wxWindow* parent, PeopleDialogHost& host, PeopleDialogServices services);

    wxTextCtrl* name_field() const { return name_; }
    // Null when there are no candidates.
    wxTextCtrl* search_field() const { return search_; }
    wxCheckListBox* check_list() const { return checks_; }
    wxTextCtrl* extra_field() const { return extra_; }
    wxButton* create_button() const { return create_; }
    const std::vector<std::string>& shown_jids() const { return _current_jids; }

    void _on_search_contacts();
    // OK: the group made from the name and the numbers, on a worker.
    void _on_create();

private:
    // The shown rows' checks into _checked_jids.
    void record_checks();
    // The result, on the UI thread, while the dialog is open.
    void _on_create_done(bool ok, const std::string& result, const std::string& name,
                         const std::vector<std::string>& left_out);
    // The names of left-out people, for the user.
    std::string left_out_text(const std::vector<std::string>& left_out) const;

    PeopleDialogHost& host_;
    PeopleDialogServices services_;
    std::vector<PersonEntry> candidates_;
    std::vector<std::string> _current_jids;
    std::set<std::string> _checked_jids;
    wxTextCtrl* name_ = nullptr;
    wxTextCtrl* search_ = nullptr;
    wxCheckListBox* checks_ = nullptr;
    wxTextCtrl* extra_ = nullptr;
    wxButton* create_ = nullptr;
    Lifetime life_;
};

}  // namespace lumorel::ui
