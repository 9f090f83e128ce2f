/*
 * Finds or creates the chat to talk in and hands it to the host. Typing refills _results and the
 * list from chats and contacts read once in the constructor. A chosen row, or a contact made in
 * the nested dialog, goes through stored_or_added, which checks the live store so that an existing
 * chat is reused. A new group takes another path: NewGroupDialog opens its chat itself, and this
 * dialog merely closes after it.
 */
#include "ui/dialogs/new_conversation_dialog.hpp"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "core/i18n.hpp"
#include "core/text.hpp"
#include "platform/accessibility.hpp"
#include "present/message_command_model.hpp"
#include "store/chat_store.hpp"
#include "ui/dialogs/new_contact_dialog.hpp"
#include "ui/dialogs/new_group_dialog.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_text.hpp"
#include "ui/accessible.hpp"

namespace lumorel::ui {

namespace {
}  // namespace

NewConversationDialog::NewConversationDialog(wxWindow* parent, PeopleDialogHost& host, PeopleDialogServices services)
    : wxDialog(parent, wxID_ANY, W(host.t("new_conversation_title")), wxDefaultPosition, wxSize(440, 480),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      host_(host),
      services_(services) {
    // Read once, so a chat that arrives while the dialog is open is not found by the search,
    // though stored_or_added will still find it in the store.
    chats_ = chat_entries(services_.store, services_.names);
    contacts_ = contact_entries(services_.store);

    SetMinSize(wxSize(440, 380));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* label = new wxStaticText(this, wxID_ANY, W(host.t("search_name_or_number")));
    sizer->Add(label, 0, wxLEFT | wxRIGHT | wxTOP, 10);
    search_ = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_DONTWRAP | wxTE_PROCESS_ENTER);
    platform::set_accessible_name(search_->GetHandle(), host.t("search_name_or_number"));
    sizer->Add(search_, 0, wxLEFT | wxRIGHT | wxEXPAND, 10);
    list_ = new RowList(this, false, host.t("conversations"));
    sizer->Add(list_, 1, wxALL | wxEXPAND, 10);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    new_group_ = new wxButton(this, wxID_ANY, W(host.t("new_group")));
    new_contact_ = new wxButton(this, wxID_ANY, W(host.t("new_contact")));
    auto* close = new wxButton(this, wxID_CANCEL, W(host.t("close")));
    buttons->Add(new_group_, 0, wxRIGHT, 10);
    buttons->Add(new_contact_, 0);
    buttons->AddStretchSpacer();
    buttons->Add(close, 0);
    sizer->Add(buttons, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 10);
    SetSizer(sizer);
    SetEscapeId(wxID_CANCEL);

    search_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { _do_search(); });
    search_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { _on_search_enter(); });
    list_->on_row_activated = [this](int row) { _open_conversation(row); };
    new_group_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_new_group(); });
    new_contact_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_new_contact(); });
    CentreOnParent();
    focus_when_shown(this, search_);
}

// Row i of the list stands for _results[i]. A message row is added only when there are no results,
// so _results stays empty beneath it and _open_conversation refuses that row.
void NewConversationDialog::_do_search() {
    _results = search_people(search_->GetValue().utf8_string(), chats_, contacts_);
    std::vector<std::string> rows;
    for (const PersonEntry& e : _results) rows.push_back(e.name);
    const std::string query = trim(search_->GetValue().utf8_string());
    // Digits enough for a number, but letters among them: no number, and the row says why.
    if (rows.empty() && has_letters(query) && phone_digits(query).size() >= kMinPhoneDigits)
        rows.push_back(format(host_.t("number_has_letters"), {{"number", query}}));
    else if (rows.empty() && !query.empty())
        rows.push_back(host_.t("no_results"));
    list_->set_items(rows);
}

// The count tested is that of the results first, then of the rows. With no results but a message
// row, the focus still moves to the list, so the message can be read there.
void NewConversationDialog::_on_search_enter() {
    if (_results.size() == 1) {
        _open_conversation(0);
        return;
    }
    if (list_->count() == 0) return;
    list_->set_focused_row(0);
    list_->select_row(0);
    list_->SetFocus();
}

// The lock covers both the lookup and the insertion, so no other holder of the lock can add the
// same chat between them. The stub may be changed: its remoteJid is overwritten with the canonical
// key.
ChatPtr NewConversationDialog::stored_or_added(const std::string& jid, const ChatPtr& stub) {
    bool added = false;
    ChatPtr chat;
    {
        auto lock = services_.store.lock();
        const std::string key = canonical_chat_jid(jid, services_.store.lid_to_phone);
        // The canonical key is tried first and !chat keeps its match from being replaced by the
        // second. A key whose pointer is null counts as not stored.
        for (const std::string& candidate : {key, jid})
            if (const ChatPtr* stored = services_.store.chats().find(candidate); !chat && stored && *stored) chat = *stored;
        if (!chat) {
            chat = stub;
            chat->fields["remoteJid"] = key;
            services_.store.put_chat(key, chat);
            added = true;
        }
    }
    // Called once the lock's scope has ended, so the host's reaction does not run under the lock
    // taken here.
    if (added) host_.chats_changed();
    return chat;
}

void NewConversationDialog::_open_conversation(int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= _results.size()) return;
    // A copy, so the entry stays valid whatever happens to _results during the calls below.
    const PersonEntry chosen = _results[static_cast<std::size_t>(row)];
    ChatPtr stub = chosen.chat;
    // An entry without a chat, such as a contact never written to, gets a minimal record that is
    // stored only if no chat is found for it.
    if (!stub) {
        stub = std::make_shared<ChatRecord>();
        stub->fields = Json{{"remoteJid", chosen.jid}, {"pushName", chosen.name}};
    }
    // EndModal only asks the modal loop to stop. This method runs on to its end before ShowModal
    // returns to the caller, so host_ and services_ can still be used.
    EndModal(wxID_OK);
    const ChatPtr chat = stored_or_added(chosen.jid, stub);
    host_.open_conversation(chat);
}

void NewConversationDialog::_on_new_group() {
    NewGroupDialog dialog(this, host_, services_);
    // A group made: this dialog goes too, and the group's chat, opened meanwhile, keeps the focus.
    if (dialog.ShowModal() == wxID_OK) EndModal(wxID_OK);
}

void NewConversationDialog::_on_new_contact() {
    NewContactDialog dialog(this, host_, services_.store);
    if (dialog.ShowModal() != wxID_OK || dialog.result_jid().empty()) return;
    EndModal(wxID_OK);
    auto stub = std::make_shared<ChatRecord>();
    stub->fields = Json{{"remoteJid", dialog.result_jid()}, {"pushName", dialog.result_name()}};
    // The contact may be new while a chat with that number exists already; in that case the stored
    // chat opens and the stub is discarded.
    host_.open_conversation(stored_or_added(dialog.result_jid(), stub));
}

}  // namespace lumorel::ui
