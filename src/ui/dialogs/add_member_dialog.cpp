/*
 * Two modal dialogs add people to groups: one offers several contacts for a fixed group, the other
 * several groups for a fixed person. Both share one layout and keep vectors parallel to the list's
 * rows, so that a row index leads back to a jid. A confirmed choice disables the OK button and
 * goes to a worker; its result returns on the UI thread to _on_add_done, which shows a box and
 * either ends the dialog or enables the button again. AddMemberDialog first makes another worker
 * trip for the group's members, which it needs before it can list anyone.
 */
#include "ui/dialogs/add_member_dialog.hpp"

#include <algorithm>
#include <map>

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "chat/chat_actions.hpp"
#include "core/i18n.hpp"
#include "core/phone.hpp"
#include "core/settings.hpp"
#include "ui/message_box.hpp"
#include "ui/wx_text.hpp"
#include "ui/wx_ui_thread.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/accessible.hpp"

namespace lumorel::ui {

namespace {


// The list, its OK and Cancel buttons under a label (and a hint), as both dialogs show them.
RowList* lay_out(wxDialog& dialog, const Texts& texts, const char* title_key, bool multiple,
                 const std::string& columns, wxButton*& ok, const char* ok_key, const char* hint_key = nullptr) {
    // The controls are children of `dialog`, which deletes them; the returned list and `ok` are
    // plain pointers into it. The list alone has proportion 1, so it takes the extra height when
    // the dialog grows.
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(&dialog, wxID_ANY, W(texts.t(title_key))), 0, wxLEFT | wxRIGHT | wxTOP, 8);
    if (hint_key) sizer->Add(new wxStaticText(&dialog, wxID_ANY, W(texts.t(hint_key))), 0, wxLEFT | wxRIGHT | wxTOP, 8);
    auto* list = new RowList(&dialog, multiple, columns);
    sizer->Add(list, 1, wxALL | wxEXPAND, 8);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    ok = new wxButton(&dialog, wxID_OK, W(texts.t(ok_key)));
    auto* cancel = new wxButton(&dialog, wxID_CANCEL, W(texts.t("cancel")));
    buttons->Add(ok, 0, wxRIGHT, 8);
    buttons->Add(cancel, 0);
    sizer->Add(buttons, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxALIGN_RIGHT, 8);
    dialog.SetSizer(sizer);
    dialog.SetEscapeId(wxID_CANCEL);
    return list;
}

using Names = std::map<std::string, std::string>;

// What the user is told of an addition: who was added and who was not, and why; the error when
// every request failed.
std::string additions_text(const std::vector<MemberAddition>& additions, const Names& names, const Texts& texts) {
    // One error stands for the whole batch here: the detail of the first addition.
    if (member_additions_all_failed(additions))
        return format(texts.t("add_member_error"), {{"error", additions.front().detail}});
    return member_additions_text(
        additions,
        [&names](const std::string& jid) {
            auto it = names.find(jid);
            return it == names.end() ? std::string() : it->second;
        },
        texts);
}

// Adds `members` (named by `names`) to `group` on a worker. Open, the dialog shows the result
// (_on_add_done); closed meanwhile, the result is spoken.
template <class Dialog>
void add_on_worker(Dialog* dialog, PeopleDialogHost& host, ChatActions& actions, std::string group,
                   std::vector<std::string> members, Names names) {
    // The token is taken before the worker starts. `dialog` is a bare pointer that may dangle by
    // the time the result comes, so it is followed only after `open` is tested, on the UI thread.
    const std::weak_ptr<const void> open = dialog->life();
    host.run_worker("add_group_members", [dialog, open, view = host.life(), &host, &actions, group, members, names] {
        std::vector<MemberAddition> additions = actions.add_group_members(group, members);
        // Posted under the host's token, not the dialog's: the result must still arrive to be
        // spoken when the dialog has closed. That is also why the names travel with the task as a
        // copy.
        WxUiThread().post_for(view, [dialog, open, &host, additions = std::move(additions), names] {
            if (!open.expired()) dialog->_on_add_done(additions);
            else host.say(additions_text(additions, names, host));
        });
    });
}

// The result box of an addition; true when the dialog has done its work (no request failed).
bool show_add_result(wxDialog& dialog, const Texts& texts, const char* title_key,
                     const std::vector<MemberAddition>& additions, const Names& names) {
    const bool any_added = std::any_of(additions.begin(), additions.end(),
                                       [](const MemberAddition& a) { return a.outcome == MemberAddOutcome::Added; });
    // The icon and the return value answer different questions. With one contact added and one
    // request failed, the icon is the information one, yet the function returns false and the
    // dialog stays open.
    const long icon = member_additions_all_failed(additions) ? wxICON_ERROR
                      : any_added                            ? wxICON_INFORMATION
                                                             : wxICON_WARNING;
    message_box(&dialog, W(additions_text(additions, names, texts)), W(texts.t(title_key)), wxOK | icon);
    return !member_additions_any_failed(additions);
}

}  // namespace

AddMemberDialog::AddMemberDialog(wxWindow* parent, PeopleDialogHost& host, PeopleDialogServices services,
                                 std::string group_jid)
    : wxDialog(parent, wxID_ANY, W(host.t("add_member_title")), wxDefaultPosition, wxSize(420, 500),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      host_(host),
      services_(services),
      group_jid_(std::move(group_jid)) {
    SetMinSize(wxSize(360, 400));
    list_ = lay_out(*this, host, "add_member_title", true, host.t("add_member_list"), add_,
                    "add_member", "add_member_hint");
    list_->choose_with_space();
    // The people are listed once the group's members are known.
    list_->set_items({host.t("loading")});
    list_->set_focused_row(0);
    add_->Disable();
    // The button and a row's activation share one handler. Activation does not pass through the
    // button, so disabling the button does not block it; _on_add has to test the state itself.
    add_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_add(); });
    list_->on_row_activated = [this](int) { _on_add(); };
    CentreOnParent();
    focus_when_shown(this, list_);
    ChatActions& actions = services_.actions;
    // The worker's part uses only `actions` and its own copy of the group's jid; `this` is merely
    // carried along for the UI-thread step, which is tied to the dialog's token.
    host_.run_worker("group_members", [this, &actions, group = group_jid_, owner = life_.token()] {
        std::optional<std::vector<std::string>> members = group_member_ids(actions.get_group_info(group));
        WxUiThread().post_for(owner, [this, members = std::move(members)] { _on_members(members); });
    });
}

void AddMemberDialog::_on_members(const std::optional<std::vector<std::string>>& members) {
    // A second call would append the same people to the parallel vectors again.
    if (loaded_) return;
    loaded_ = true;
    std::vector<std::string> rows;
    // Unknown members become an empty exclusion list, so nobody is left out.
    for (const PersonEntry& e : member_candidates(services_.store, members.value_or(std::vector<std::string>{}))) {
        rows.push_back(e.name + ", " + format_number(e.jid));
        _contact_jids.push_back(e.jid);
        _contact_names.push_back(e.name);
    }
    // The "nobody" row has no entry in _contact_jids, and Add stays disabled.
    if (rows.empty()) rows.push_back(host_.t("add_member_nobody"));
    else add_->Enable();
    list_->set_items(rows);
    list_->set_focused_row(0);
}

void AddMemberDialog::_on_add() {
    if (!loaded_) return;
    std::vector<std::string> members;
    Names names;
    // The bounds test drops the message rows. When nobody can be added, row 0 is the "nobody" text
    // and _contact_jids has size 0, so even a selected row 0 yields no member and Enter closes the
    // dialog below.
    for (int row : list_->selected_rows())
        if (row >= 0 && static_cast<std::size_t>(row) < _contact_jids.size()) {
            members.push_back(_contact_jids[static_cast<std::size_t>(row)]);
            names[members.back()] = _contact_names[static_cast<std::size_t>(row)];
        }
    if (members.empty()) {
        EndModal(wxID_CANCEL);
        return;
    }
    // A disabled Add button marks an addition under way, so a repeated Enter starts no second one.
    // The test comes after the empty case, which ends the dialog whatever the button's state.
    if (!add_->IsEnabled()) return;
    add_->Disable();
    // Kept for _on_add_done, since the worker hands back only the additions; copied before `names`
    // is moved away.
    names_ = names;
    add_on_worker(this, host_, services_.actions, group_jid_, std::move(members), std::move(names));
}

void AddMemberDialog::_on_add_done(const std::vector<MemberAddition>& additions) {
    if (show_add_result(*this, host_, "add_member_title", additions, names_)) EndModal(wxID_OK);
    else add_->Enable();
}

SelectGroupDialog::SelectGroupDialog(wxWindow* parent, PeopleDialogHost& host, PeopleDialogServices services,
                                     std::string contact_jid, std::string contact_name)
    : wxDialog(parent, wxID_ANY, W(host.t("select_group_title")), wxDefaultPosition, wxSize(400, 400),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      host_(host),
      services_(services),
      contact_jid_(std::move(contact_jid)),
      contact_name_(std::move(contact_name)) {
    SetMinSize(wxSize(360, 320));
    list_ = lay_out(*this, host, "select_group_title", false, host.t("conversations"), select_, "select_group");
    // Groups whose jids are in the "deleted_chats" setting are passed on for filtering. A setting
    // that is not an array counts as empty, and entries that are not strings are skipped.
    JidSet deleted;
    const auto listed = services_.settings.get_top("deleted_chats", SettingsStore::Json::array());
    if (listed.is_array())
        for (const auto& j : listed)
            if (j.is_string()) deleted.insert(j.get<std::string>());
    std::vector<std::string> rows;
    for (const PersonEntry& e : group_entries(services_.store, services_.names, deleted)) {
        rows.push_back(e.name);
        _group_jids.push_back(e.jid);
    }
    // As in the other dialog, the message row has no jid behind it: _group_jids stays empty, so
    // the row is not selected below and _on_select ignores it.
    if (rows.empty()) {
        rows.push_back(host.t("no_groups_available"));
        select_->Disable();
    }
    list_->set_items(rows);
    list_->set_focused_row(0);
    if (!_group_jids.empty()) list_->select_row(0);
    select_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { _on_select(); });
    list_->on_row_activated = [this](int) { _on_select(); };
    CentreOnParent();
    list_->SetFocus();
}

void SelectGroupDialog::_on_select() {
    const std::vector<int> selected = list_->selected_rows();
    // Unlike AddMemberDialog, a choice without a group behind it leaves the dialog open.
    if (selected.empty() || selected.front() < 0 || static_cast<std::size_t>(selected.front()) >= _group_jids.size())
        return;
    if (!select_->IsEnabled()) return;
    select_->Disable();
    add_on_worker(this, host_, services_.actions, _group_jids[static_cast<std::size_t>(selected.front())],
                  {contact_jid_}, {{contact_jid_, contact_name_}});
}

void SelectGroupDialog::_on_add_done(const std::vector<MemberAddition>& additions) {
    // The person is fixed for the dialog's life, so the name map is rebuilt here instead of being
    // stored.
    if (show_add_result(*this, host_, "select_group_title", additions, {{contact_jid_, contact_name_}})) EndModal(wxID_OK);
    else select_->Enable();
}

}  // namespace lumorel::ui
