/*
 * Collects a name and participants, has a worker create the group, and then stores and opens its
 * chat. Two members carry the selection: _current_jids mirrors the rows now shown, and
 * _checked_jids keeps every ticked person, including those the search hides. _on_create validates,
 * resolves the numbers under the store's lock and starts the worker. The result is posted back to
 * _on_create_done if the dialog is still open; otherwise a success is only spoken. The create
 * button stays disabled while a creation runs and so doubles as the busy flag.
 */
#include "ui/dialogs/new_group_dialog.hpp"

#include <ctime>

#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "chat/chat_actions.hpp"
#include "core/i18n.hpp"
#include "core/text.hpp"
#include "platform/accessibility.hpp"
#include "store/chat_store.hpp"
#include "store/jid.hpp"
#include "ui/message_box.hpp"
#include "ui/wx_text.hpp"
#include "ui/wx_ui_thread.hpp"
#include "ui/accessible.hpp"

namespace lumorel::ui {

namespace {


// A check list the screen reader calls by the name given.
class NamedCheckList final : public wxCheckListBox {
public:
    // In wxGTK the control's handle is the scrolled window around the list, so the name is set on
    // the inner tree view, which takes the focus.
    NamedCheckList(wxWindow* parent, const std::string& name)
        : wxCheckListBox(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_NEEDED_SB) {
        platform::set_accessible_name(m_treeview, name);
    }
};

}  // namespace

NewGroupDialog::NewGroupDialog(wxWindow* parent, PeopleDialogHost& host, PeopleDialogServices services)
    : wxDialog(parent, wxID_ANY, W(host.t("new_group_title")), wxDefaultPosition, wxSize(460, 560),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      host_(host),
      services_(services) {
    candidates_ = group_candidates(services_.store, services_.names);
    SetMinSize(wxSize(440, 440));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto label = [&](const char* key, int flags) {
        sizer->Add(new wxStaticText(this, wxID_ANY, W(host.t(key))), 0, flags, 10);
    };
    auto line_field = [&](const char* key) {
        auto* f = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_DONTWRAP);
        platform::set_accessible_name(f->GetHandle(), host.t(key));
        sizer->Add(f, 0, wxLEFT | wxRIGHT | wxEXPAND, 10);
        return f;
    };
    label("group_name", wxLEFT | wxRIGHT | wxTOP);
    name_ = line_field("group_name");
    label("group_contacts_label", wxLEFT | wxRIGHT | wxTOP);
    // With nobody to offer, search_ and checks_ both stay null. They are created together, so
    // testing one answers for the other, and extra_ is then the only way to add people.
    if (candidates_.empty()) {
        label("group_no_contacts", wxLEFT | wxRIGHT | wxTOP);
    } else {
        label("group_search_label", wxLEFT | wxRIGHT | wxTOP);
        search_ = line_field("group_search_label");
        checks_ = new NamedCheckList(this, host.t("group_contacts_label"));
        sizer->Add(checks_, 1, wxALL | wxEXPAND, 10);
    }
    label("group_extra_number_label", wxLEFT | wxRIGHT | wxTOP);
    extra_ = line_field("group_extra_number_label");
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    create_ = new wxButton(this, wxID_OK, W(host.t("create_group")));
    auto* cancel = new wxButton(this, wxID_CANCEL, W(host.t("cancel")));
    buttons->Add(create_, 0, wxRIGHT, 10);
    buttons->Add(cancel, 0);
    sizer->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 10);
    SetSizer(sizer);
    SetEscapeId(wxID_CANCEL);
    create_->SetDefault();

    // As the handler does not call Skip(), wxID_OK does not close the dialog by itself;
    // _on_create_done ends it after a success.
    create_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_create(); });
    if (search_) {
        search_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { _on_search_contacts(); });
        checks_->Bind(wxEVT_CHECKLISTBOX, [this](wxCommandEvent& event) {
            const int row = event.GetInt();
            if (row < 0 || static_cast<std::size_t>(row) >= _current_jids.size()) return;
            if (checks_->IsChecked(static_cast<unsigned>(row))) _checked_jids.insert(_current_jids[row]);
            else _checked_jids.erase(_current_jids[row]);
        });
        // The first fill has to be called by hand, as no text event has occurred yet.
        // _current_jids is still empty, so record_checks has nothing to read.
        _on_search_contacts();
    }
    CentreOnParent();
    focus_when_shown(this, name_);
}

// Copies the ticks of the visible rows into _checked_jids and leaves hidden people alone. It
// relies on _current_jids matching the list row for row, so it must run before either is changed.
// It also catches ticks set through Check(), for which wx sends no event.
void NewGroupDialog::record_checks() {
    if (!checks_) return;
    for (std::size_t i = 0; i < _current_jids.size(); ++i) {
        if (checks_->IsChecked(static_cast<unsigned>(i))) _checked_jids.insert(_current_jids[i]);
        else _checked_jids.erase(_current_jids[i]);
    }
}

// Ticks survive filtering. Say Ana is ticked and the search becomes "bob": her tick is recorded,
// the list is refilled without her, and clearing the search shows her ticked again.
void NewGroupDialog::_on_search_contacts() {
    if (!checks_) return;
    record_checks();
    const wxString query = search_->GetValue().Strip(wxString::both).Lower();
    _current_jids.clear();
    wxArrayString labels;
    for (const PersonEntry& c : candidates_) {
        if (!query.empty() && !W(c.name).Lower().Contains(query)) continue;
        _current_jids.push_back(c.jid);
        labels.Add(W(c.name));
    }
    // Set() replaces all the items and their ticks with them, so the loop below restores those
    // from _checked_jids.
    checks_->Set(labels);
    for (std::size_t i = 0; i < _current_jids.size(); ++i)
        if (_checked_jids.count(_current_jids[i])) checks_->Check(static_cast<unsigned>(i));
}

// Joins the people's names with commas, as in "Ana, Bob". A JID that matches no candidate is shown
// as it is.
std::string NewGroupDialog::left_out_text(const std::vector<std::string>& left_out) const {
    std::string names;
    for (const std::string& jid : left_out) {
        std::string name = jid;
        for (const PersonEntry& c : candidates_)
            if (c.jid == jid) name = c.name;
        names += (names.empty() ? "" : ", ") + name;
    }
    return format(host_.t("group_left_out"), {{"names", names}});
}

void NewGroupDialog::_on_create() {
    if (!create_->IsEnabled()) return;  // a creation is running
    const std::string name = trim(name_->GetValue().utf8_string());
    const wxString title = W(host_.t("app_name"));
    if (name.empty()) {
        message_box(this, W(host_.t("group_name")), title, wxOK | wxICON_WARNING);
        name_->SetFocus();
        return;
    }
    record_checks();
    // The checked people in the order they are listed.
    std::vector<std::string> chosen;
    // Walking candidates_ instead of the set gives the listed order, and takes in people the
    // current search hides.
    for (const PersonEntry& c : candidates_)
        if (_checked_jids.count(c.jid)) chosen.push_back(c.jid);
    GroupNumbers numbers;
    {
        // lid_to_phone belongs to the shared store, so it is read under the lock, which is
        // released before any message box opens.
        auto lock = services_.store.lock();
        numbers = group_numbers(chosen, extra_->GetValue().utf8_string(), services_.store.lid_to_phone);
    }
    // One refused piece stops the creation even if other participants are valid, so that nobody
    // the user typed is dropped unnoticed.
    if (!numbers.refused.empty()) {
        std::string refused;
        for (const std::string& piece : numbers.refused) refused += (refused.empty() ? "" : ", ") + piece;
        message_box(this, W(format(host_.t("number_has_letters"), {{"number", refused}})), title,
                    wxOK | wxICON_WARNING);
        extra_->SetFocus();
        return;
    }
    if (numbers.numbers.empty()) {
        std::string text = host_.t("group_participants_label");
        // People may have been ticked and still yield no number; naming them explains why the
        // group counts as empty.
        if (!numbers.left_out.empty()) text += "\n" + left_out_text(numbers.left_out);
        message_box(this, W(text), title, wxOK | wxICON_WARNING);
        if (checks_) checks_->SetFocus();
        else extra_->SetFocus();
        return;
    }
    create_->Disable();
    // A weak token that expires with the dialog, which the user may close while the worker runs.
    const std::weak_ptr<const void> open = life_.token();
    PeopleDialogHost& host = host_;
    ChatActions& actions = services_.actions;
    // Both texts are made now because left_out_text needs candidates_, which is gone once the
    // dialog is. The host and the actions are likewise captured as references of their own, not
    // reached through this.
    const std::string created_text = format(host_.t("group_created"), {{"name", name}});
    const std::string left_out = numbers.left_out.empty() ? std::string() : left_out_text(numbers.left_out);
    // The worker touches neither the dialog nor the view: its result is posted for the view, and
    // reaches the dialog only while it is open.
    host_.run_worker("create_group", [this, open, view = host.life(), &host, &actions, name, numbers, created_text,
                                      left_out] {
        const std::pair<bool, std::string> created = actions.create_group(name, numbers.numbers);
        WxUiThread().post_for(view, [this, open, &host, ok = created.first, result = created.second, name, numbers,
                                     created_text, left_out] {
            // Only after this test may members be used through this. If the dialog is closed and
            // the creation failed, nothing is said.
            if (!open.expired()) {
                _on_create_done(ok, result, name, numbers.left_out);
            } else if (ok) {
                // The dialog was closed meanwhile; the group exists all the same.
                host.say(created_text);
                if (!left_out.empty()) host.say(left_out);
            }
        });
    });
}

// On success result holds the new group's JID, on failure the error text. The left-out people
// arrive as JIDs, since the dialog is open and can still look up their names.
void NewGroupDialog::_on_create_done(bool ok, const std::string& result, const std::string& name,
                                     const std::vector<std::string>& left_out) {
    if (!ok) {
        message_box(this, W(format(host_.t("create_group_error"), {{"error", result}})), W(host_.t("app_name")),
                    wxOK | wxICON_ERROR);
        // The fields keep their contents, so the user can try again at once.
        create_->Enable();
        return;
    }
    host_.say(format(host_.t("group_created"), {{"name", name}}));
    if (!left_out.empty()) host_.say(left_out_text(left_out));
    EndModal(wxID_OK);
    // Without a group JID there is nothing to store or open, but the group was announced and the
    // dialog still closes.
    if (!jid::is_group(result)) return;
    // The group joins the list under its name at once; synchronisation brings the rest of it.
    ChatPtr chat;
    bool changed = false;
    {
        auto lock = services_.store.lock();
        // The lookup and the change share one lock, so an event that stores the group at the same
        // moment cannot lead to a second record replacing it.
        if (const ChatPtr* stored = services_.store.chats().find(result); stored && *stored) {
            chat = *stored;
            // An event about the group may have brought it first, by its number only.
            if (json_str(chat->fields, "name").empty() && json_str(chat->fields, "subject").empty()) {
                // Reached only when both name and subject are empty; a title that is already
                // stored is kept.
                services_.store.edit(result).fields()["name"] = name;
                changed = true;
            }
        } else {
            chat = std::make_shared<ChatRecord>();
            chat->fields = Json{{"remoteJid", result}, {"name", name}, {"isGroup", true},
                                {"t", static_cast<std::int64_t>(std::time(nullptr))}};
            chat->ensure_page();
            services_.store.put_chat(result, chat);
            changed = true;
        }
    }
    // Skipped when the group was already stored with a title, as the list then has nothing new to
    // show.
    if (changed) host_.chats_changed();
    host_.open_conversation(chat);
}

}  // namespace lumorel::ui
