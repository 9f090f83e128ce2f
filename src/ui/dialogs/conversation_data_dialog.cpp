/*
 * Shows what is known about one chat, with one layout for a person and another for a group. The
 * constructor puts up the controls with a loading text, then fetch() makes the blocking server
 * calls on a worker and posts the reply to the UI thread, where populate_personal or
 * populate_group fills the controls. The callbacks that use `this` are posted under the token of
 * life_, which ties them to this dialog. participant_jids_ runs parallel to the rows of the
 * participant list, and activation depends on that.
 */
#include "ui/dialogs/conversation_data_dialog.hpp"

#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "core/i18n.hpp"
#include "platform/accessibility.hpp"
#include "present/conversation_data_model.hpp"
#include "store/jid.hpp"
#include "ui/wx_text.hpp"
#include "ui/wx_ui_thread.hpp"

namespace lumorel::ui {

namespace {


// The newline goes before each line but the first, so {"a", "b"} gives "a\nb" with no newline at
// the end, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// The parent window owns the control, so callers keep a plain pointer and never delete it.
wxTextCtrl* read_only_text(wxWindow* parent, const std::string& text) {
    return new wxTextCtrl(parent, wxID_ANY, W(text), wxDefaultPosition, wxDefaultSize,
                          wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP);
}

}  // namespace

// group_ is computed from jid_, not from the parameter, which has been moved from by then; this
// needs jid_ declared before group_ in the class. The parameter `jid` does not hide the namespace,
// since a name before `::` is looked up only among namespaces and types.
ConversationDataDialog::ConversationDataDialog(wxWindow* parent, ConversationDataHost& host, std::string jid,
                                               std::string display_name)
    : wxDialog(parent, wxID_ANY, wxString(), wxDefaultPosition, wxSize(500, 480),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      host_(host),
      jid_(std::move(jid)),
      display_name_(std::move(display_name)),
      group_(jid::is_group(jid_)) {
    // The base class is built before host_ and group_ exist, so it gets an empty title and the
    // real one is set here.
    SetTitle(W(display_name_ + " | " + t(group_ ? "group_data" : "conversation_data")));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* back = new wxButton(this, wxID_CANCEL, W(t("back_btn")));
    sizer->Add(back, 0, wxALL, 8);
    // The sizer must be set before the build functions run: they add their controls through
    // GetSizer().
    SetSizer(sizer);
    SetEscapeId(wxID_CANCEL);
    if (group_)
        build_group();
    else
        build_person();
    CentreOnParent();
    // The first control has the focus once the dialog is up (set before showing, it does not hold).
    Bind(wxEVT_INIT_DIALOG, [back](wxInitDialogEvent& event) {
        // Skip() lets the default dialog initialisation run as well. The focus is set through
        // CallAfter, once the events now being handled are done.
        event.Skip();
        back->CallAfter([back] { back->SetFocus(); });
    });
    // This comes last because the reply writes into controls that the build functions create.
    fetch();
}

ConversationDataDialog::~ConversationDataDialog() = default;

// Only info_ is set here; participants_, add_member_ and media_ stay null for a person, so
// populate_group must not be called on this layout.
void ConversationDataDialog::build_person() {
    wxSizer* sizer = GetSizer();
    sizer->Add(new wxStaticText(this, wxID_ANY, W(t("conversation_data"))), 0, wxLEFT | wxRIGHT, 8);
    info_ = read_only_text(this, t("loading"));
    info_->SetName(W(t("conversation_data")));
    // A multi-line text control sits inside a scrolled window in GTK. The accessible name goes on
    // the inner widget, the one that takes the focus.
    platform::set_accessible_name(info_->GetConnectWidget(), t("conversation_data"));
    sizer->Add(info_, 1, wxEXPAND | wxALL, 8);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* add_contact = new wxButton(this, wxID_ANY, W(t("add_contact")));
    auto* add_to_group = new wxButton(this, wxID_ANY, W(t("select_group")));
    buttons->Add(add_contact, 0, wxRIGHT, 8);
    buttons->Add(add_to_group, 0);
    sizer->Add(buttons, 0, wxALL, 8);
    add_contact->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_add_contact(); });
    add_to_group->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { host_.add_to_group(this, jid_, display_name_); });
}

// Builds three notebook pages, each with its own panel and sizer. All four control pointers are
// set here, as populate_group writes to each of them without a null check.
void ConversationDataDialog::build_group() {
    auto* book = new wxNotebook(this, wxID_ANY);
    auto* overview = new wxPanel(book);
    auto* overview_sizer = new wxBoxSizer(wxVERTICAL);
    info_ = read_only_text(overview, t("loading"));
    info_->SetName(W(t("group_overview_tab")));
    platform::set_accessible_name(info_->GetConnectWidget(), t("group_overview_tab"));
    overview_sizer->Add(info_, 1, wxEXPAND | wxALL, 8);
    overview->SetSizer(overview_sizer);
    book->AddPage(overview, W(t("group_overview_tab")));

    auto* people = new wxPanel(book);
    auto* people_sizer = new wxBoxSizer(wxVERTICAL);
    participants_ = new wxDataViewListCtrl(people, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxDV_SINGLE);
    participants_->AppendTextColumn(W(t("conversations")), wxDATAVIEW_CELL_INERT, 200);
    participants_->AppendTextColumn(W(t("phone_label")), wxDATAVIEW_CELL_INERT, 160);
    participants_->AppendTextColumn(W(t("group_admin")), wxDATAVIEW_CELL_INERT, 80);
    participants_->SetName(W(t("group_participants_tab")));
    platform::set_accessible_name(participants_->GtkGetTreeView(), t("group_participants_tab"));
    people_sizer->Add(participants_, 1, wxEXPAND | wxALL, 8);
    add_member_ = new wxButton(people, wxID_ANY, W(t("add_member")));
    // It stays disabled until populate_group knows from the participants whether the user may add
    // members.
    add_member_->Disable();
    people_sizer->Add(add_member_, 0, wxALL, 8);
    people->SetSizer(people_sizer);
    book->AddPage(people, W(t("group_participants_tab")));

    auto* media = new wxPanel(book);
    auto* media_sizer = new wxBoxSizer(wxVERTICAL);
    media_ = new wxStaticText(media, wxID_ANY, W(t("loading")));
    media_sizer->Add(media_, 0, wxALL, 8);
    media->SetSizer(media_sizer);
    book->AddPage(media, W(t("group_media_tab")));
    GetSizer()->Add(book, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

    // An item that is not valid gives row -1, which activate_participant ignores.
    participants_->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent& event) {
        activate_participant(participants_->ItemToRow(event.GetItem()));
    });
    // Space without modifiers opens the current row, the one the keyboard is on, which need not be
    // the selected one; hence the Select first. The handled key is not skipped, so the list does
    // not act on it too. Other keys, or Space with no current row, go on to the list.
    participants_->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
        if (event.GetKeyCode() == WXK_SPACE && !event.HasAnyModifiers()) {
            const wxDataViewItem current = participants_->GetCurrentItem();
            if (current.IsOk()) {
                participants_->Select(current);
                activate_participant(participants_->ItemToRow(current));
                return;
            }
        }
        event.Skip();
    });
    add_member_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { host_.add_member(this, jid_); });
}

// Runs on the UI thread, and again after a contact is saved. The worker gets copies of the
// identifier and the group flag, so it reads no member of the dialog; `this` is only passed on to
// the posted callback. The host is held by reference and must outlive the work.
void ConversationDataDialog::fetch() {
    ConversationDataHost& host = host_;
    const std::string jid = jid_;
    const bool group = group_;
    host_.run_worker("_fetch_data", [&host, jid, group, owner = life_.token(), this] {
        auto phone_of = [&host](const std::string& lid) { return host.phone_of_alias(lid); };
        if (group) {
            Json info = host.group_info(jid);
            // Participants whose alias has no known phone are resolved before the post, so that
            // phone_of_alias can find their numbers when populate_group builds the rows.
            const std::vector<std::string> unmapped = unmapped_participant_aliases(info, phone_of);
            if (!unmapped.empty()) {
                // A failed lookup is dropped on purpose: the group is still shown with what is
                // known, and the post below must be reached or the loading text would stay.
                try {
                    host.resolve_aliases(unmapped);
                } catch (...) {
                }
            }
            WxUiThread().post_for(owner, [this, info = std::move(info)] { populate_group(info); });
            return;
        }
        if (jid::is_lid(jid) && !host.phone_of_alias(jid)) {
            try {
                host.resolve_aliases({jid});
            } catch (...) {
            }
        }
        // The profile is requested with the chat's own identifier, even when an alias has just
        // been resolved to a phone.
        Json reply = host.contact_profile(jid);
        WxUiThread().post_for(owner, [this, reply = std::move(reply)] { populate_personal(reply); });
    });
}

// The local `jid` starts as the chat's identifier and is replaced by the phone when an alias has a
// known, non-empty one. Presence and the displayed lines then both use that value; without a phone
// they use the alias.
void ConversationDataDialog::populate_personal(const Json& reply) {
    std::string jid = jid_;
    if (jid::is_lid(jid))
        if (auto phone = host_.phone_of_alias(jid); phone && !phone->empty()) jid = *phone;
    const auto [state, last_seen] = host_.presence_of(jid);
    const std::string presence =
        presence_line(state, last_seen, host_, [this](const Json& ts) { return host_.last_seen_text(ts); });
    // ChangeValue, unlike SetValue, sends no text event.
    info_->ChangeValue(W(joined(person_lines(reply, display_name_, jid, presence, host_))));
    info_->SetFocus();
}

void ConversationDataDialog::populate_group(const Json& group) {
    info_->ChangeValue(W(joined(group_overview_lines(group, display_name_, host_))));
    const PhoneOfAlias phone_of = [this](const std::string& lid) { return host_.phone_of_alias(lid); };
    const auto rows =
        participant_rows(group, phone_of, [this](const std::string& id) { return host_.participant_name(id); });
    // Rows and identifiers are cleared and refilled together, so row n of the list always matches
    // participant_jids_[n]. Adding, skipping or sorting rows on one side only would open the wrong
    // conversation.
    participants_->DeleteAllItems();
    participant_jids_.clear();
    for (const ParticipantRow& row : rows) {
        wxVector<wxVariant> values;
        values.push_back(W(row.name));
        values.push_back(W(row.phone));
        values.push_back(wxString(row.admin ? "admin" : ""));
        participants_->AppendItem(values);
        participant_jids_.push_back(row.jid);
    }
    add_member_->Enable(can_add_members(group, host_.my_jid(), phone_of));
    media_->SetLabel(W(format(t("media_count"), {{"count", std::to_string(host_.held_media(jid_))}})));
    Layout();
}

// With three participants, rows 0 to 2 pass and -1 or 3 return. When participant_chat_to_open
// gives nothing for the row, the dialog stays open.
void ConversationDataDialog::activate_participant(int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= participant_jids_.size()) return;
    const auto jid = participant_chat_to_open(participant_jids_[static_cast<std::size_t>(row)]);
    if (!jid) return;
    // The conversation opens once the dialog has ended.
    WxUiThread().post([&host = host_, jid = *jid] { host.open_chat(jid); });
    // The call posted above holds the host and a copy of the identifier, not `this`, because the
    // dialog may be destroyed before it runs.
    EndModal(wxID_CANCEL);
}

// A saved contact can change what the dialog shows, so the data is fetched again; if the contact
// dialog returns false, the text is left as it is.
void ConversationDataDialog::on_add_contact() {
    const auto [first, surname] = split_contact_name(display_name_);
    const std::string phone = contact_phone_prefill(jid_, [this](const std::string& lid) { return host_.phone_of_alias(lid); });
    if (host_.add_contact(this, first, surname, phone)) fetch();
}

}  // namespace lumorel::ui
