// Choosing one stored contact to send as a contact card. The dialog sends nothing: its
// caller reads the chosen contact once it ends with wxID_OK.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <wx/dialog.h>

#include "present/message_rows.hpp"
#include "store/store_types.hpp"

namespace lumorel::ui {

class RowList;

class AttachContactDialog : public wxDialog {
public:
    // `contacts`: the store's entries in its order, each its key and a copy of its record.
    AttachContactDialog(wxWindow* parent, const Texts& texts, std::vector<std::pair<std::string, Json>> contacts);

    // The chosen contact: its record with `remoteJid` set to its key; none until confirmed.
    const std::optional<Json>& selected_contact() const { return selected_contact_; }
    RowList* list() const { return list_; }

    // The first selected row, when it is a contact, ends the dialog with wxID_OK.
    void _on_ok();

private:
    RowList* list_ = nullptr;
    std::vector<Json> _contacts_list;
    std::optional<Json> selected_contact_;
};

}  // namespace lumorel::ui
