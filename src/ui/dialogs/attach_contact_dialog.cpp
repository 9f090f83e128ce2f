/*
 * Keeps each contact's record at the same index as its line in the list, so the selected row
 * number alone finds it. Activating a row and pressing the send button both lead to _on_ok, which
 * copies the record out before it ends the dialog.
 */
#include "ui/dialogs/attach_contact_dialog.hpp"

#include <wx/button.h>
#include <wx/sizer.h>

#include "core/phone.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_text.hpp"
#include "ui/accessible.hpp"

namespace lumorel::ui {

namespace {
}  // namespace

AttachContactDialog::AttachContactDialog(wxWindow* parent, const Texts& texts,
                                         std::vector<std::pair<std::string, Json>> contacts)
    : wxDialog(parent, wxID_ANY, W(texts.t("attach_contact_title")), wxDefaultPosition, wxSize(420, 440),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // One line per contact, its name and its number, as the screen reader reads it.
    list_ = new RowList(this, false, texts.t("conversations") + ", " + texts.t("phone_label"));
    sizer->Add(list_, 1, wxALL | wxEXPAND, 8);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, W(texts.t("send_attachment")));
    auto* cancel = new wxButton(this, wxID_CANCEL, W(texts.t("cancel")));
    buttons->Add(ok, 0, wxRIGHT, 8);
    buttons->Add(cancel, 0);
    sizer->Add(buttons, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxALIGN_RIGHT, 8);
    SetSizer(sizer);
    SetEscapeId(wxID_CANCEL);

    std::vector<std::string> rows;
    if (contacts.empty()) {
        rows.push_back(texts.t("no_contacts"));
    } else {
        for (auto& [key, record] : contacts) {
            // The name falls back from `name` to `pushName` to the formatted number, so a contact
            // with neither reads as its number twice.
            std::string name = json_str(record, "name");
            if (name.empty()) name = json_str(record, "pushName");
            const std::string number = format_number(key);
            if (name.empty()) name = number;
            rows.push_back(name + ", " + number);
            // `remoteJid` can be set only on an object, so a record of another kind gives way to
            // an empty one.
            if (!record.is_object()) record = Json::object();
            record["remoteJid"] = key;
            _contacts_list.push_back(std::move(record));
        }
    }
    list_->set_items(rows);
    if (!_contacts_list.empty()) {
        list_->set_focused_row(0);
        list_->select_row(0);
    }
    list_->on_row_activated = [this](int) { _on_ok(); };
    // The event is not skipped, so wxDialog's own handling of wxID_OK does not close the dialog
    // when _on_ok turns the row down.
    ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_ok(); });
    CentreOnParent();
    focus_when_shown(this, list_);
}

void AttachContactDialog::_on_ok() {
    const std::vector<int> selected = list_->selected_rows();
    if (selected.empty()) return;
    const int row = selected.front();
    // With no contacts the notice is row 0 while _contacts_list has size 0: it stops here and the
    // dialog stays open.
    if (row < 0 || static_cast<std::size_t>(row) >= _contacts_list.size()) return;
    selected_contact_ = _contacts_list[static_cast<std::size_t>(row)];
    EndModal(wxID_OK);
}

}  // namespace lumorel::ui
