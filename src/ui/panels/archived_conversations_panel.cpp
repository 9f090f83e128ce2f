/*
 * Shows the archived chats in a row list and lets the user open, unarchive or delete one. Rows are
 * matched to chats by their index in chats_list(), so each handler checks the index before using
 * it. ListAdapter gives outside code the list through the ChatListView interface, while the
 * panel's own handlers turn keys, activation and the context menu into calls on host and actions.
 * Opening and deleting also involve the conversations view, which is reached through host.
 */
#include "ui/panels/archived_conversations_panel.hpp"

#include <functional>
#include <map>

#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "chat/chat_actions.hpp"
#include "ui/accessible.hpp"
#include "ui/guarded.hpp"
#include "ui/message_box.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/wx_text.hpp"

namespace lumorel {

namespace {


}  // namespace

// The list control as the chat list presenter sees it. This view never opens a chat itself:
// the open and last open chats read as none.
class ArchivedConversationsPanel::ListAdapter final : public ChatListView {
public:
    explicit ListAdapter(ArchivedConversationsPanel& panel) : p_(panel) {}
    void freeze() override { list().freeze(); }
    void thaw() override { list().thaw(); }
    void set_items(const std::vector<std::string>& rows) override { list().set_items(rows); }
    void edit_rows(const std::vector<RowEdit>& edits, const std::vector<std::string>& rows) override {
        list().edit_rows(edits, rows);
    }
    void set_item(std::size_t row, const std::string& text) override { list().set_item(row, text); }
    int focused_row() const override { return list().focused_row(); }
    void set_focused_row(int row) override { list().set_focused_row(row); }
    // Does nothing here; the interface requires it.
    void clear_focused_state(int) override {}
    bool is_selected(int row) const override { return list().is_selected(row); }
    void select_row(int row) override { list().select_row(row); }
    void ensure_visible(int row) override { list().ensure_visible(row); }
    bool has_keyboard_focus() const override { return list().has_keyboard_focus(); }
    // The focus is set from a posted call, after the current event has been handled. It is posted
    // to the panel, the list's parent, so a call still waiting is discarded if the panel is
    // destroyed first.
    void focus_later() override {
        ui::RowList* target = p_.conversations_list;
        call_after_guarded(&p_, [target] { target->set_keyboard_focus(); });
    }
    std::string open_chat_jid() const override { return {}; }
    std::string last_open_jid() const override { return {}; }

private:
    // Looks the list up at each call instead of keeping a reference, because the adapter is
    // created before conversations_list is.
    ui::RowList& list() const { return *p_.conversations_list; }
    ArchivedConversationsPanel& p_;
};

ArchivedConversationsPanel::ArchivedConversationsPanel(ArchivedHost& h, ChatActions& chat_actions, wxWindow* parent)
    : wxPanel(parent), host(h), actions(chat_actions) {
    list_adapter_ = std::make_unique<ListAdapter>(*this);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    conversations_label = new wxStaticText(this, wxID_ANY, W(host.t("archived_chats")));
    conversations_list = new ui::RowList(this, false, host.t("archived_chats"));
    conversations_list->SetMinSize(wxSize(250, -1));
    sizer->Add(conversations_label, 0, wxLEFT | wxTOP, 5);
    sizer->Add(conversations_list, 1, wxEXPAND | wxALL, 5);
    SetSizer(sizer);

    conversations_list->on_row_activated = [this](int row) { on_conversation_selected(row); };
    conversations_list->Bind(wxEVT_KEY_DOWN, &ArchivedConversationsPanel::_on_arch_list_key_down, this);
    conversations_list->Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent&) { on_context_menu(); });
}

// Defined here because ListAdapter is a complete type only in this file, and destroying
// list_adapter_ needs the complete type.
ArchivedConversationsPanel::~ArchivedConversationsPanel() = default;

ChatListView& ArchivedConversationsPanel::chat_list_view() { return *list_adapter_; }

// Plain Space opens the focused row, selecting it first so that the selection matches the chat
// being opened. The key is then consumed. With a modifier held, or with no focused row, the event
// is skipped on to the list's normal handling.
void ArchivedConversationsPanel::_on_arch_list_key_down(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_SPACE && !event.HasAnyModifiers()) {
        if (const int row = conversations_list->focused_row(); row >= 0) {
            conversations_list->select_row(row);
            on_conversation_selected(row);
            return;
        }
    }
    event.Skip();
}

void ArchivedConversationsPanel::on_conversation_selected(int row) {
    const auto& chats = chats_list();
    // The row may be -1 or lie past the end if the chats changed since the list was filled; such a
    // call is ignored.
    if (row < 0 || static_cast<std::size_t>(row) >= chats.size()) return;
    // Copied: opening rebuilds the lists.
    const ChatPtr chat = chats[static_cast<std::size_t>(row)].chat;
    host.open_in_conversations(chat);
}

// Acts on the first selected row only, and shows no menu when nothing is selected.
void ArchivedConversationsPanel::on_context_menu() {
    const auto selected = conversations_list->selected_rows();
    if (selected.empty()) return;
    const auto& chats = chats_list();
    const int row = selected.front();
    if (row < 0 || static_cast<std::size_t>(row) >= chats.size()) return;
    // Both entries act on this chat, also when the list is rebuilt while the menu is open.
    const std::string jid = chats[static_cast<std::size_t>(row)].jid;
    wxMenu menu;
    const int unarchive_id = wxWindow::NewControlId();
    const int delete_id = wxWindow::NewControlId();
    menu.Append(unarchive_id, W(host.t("unarchive_chat")));
    menu.Append(delete_id, W(host.t("delete_chat")));
    // The handler only records the choice, and the action runs after PopupMenu has returned and
    // the menu is closed. If the menu is dismissed, the value stays wxID_NONE and neither branch
    // runs.
    int chosen = wxID_NONE;
    menu.Bind(wxEVT_MENU, [&chosen](wxCommandEvent& event) { chosen = event.GetId(); });
    ui::name_context_menu(&menu, host.t("chat_menu_name"));
    PopupMenu(&menu);
    if (chosen == unarchive_id)
        _on_unarchive(jid);
    else if (chosen == delete_id)
        _on_delete(jid);
}

void ArchivedConversationsPanel::_on_unarchive(const std::string& jid) {
    actions.unarchive_chat(jid);
    host.tell(host.t("chat_unarchived"));
}

void ArchivedConversationsPanel::_on_delete(const std::string& jid) {
    // The menu label doubles as the box title, so its mnemonic marker and any shortcut text are
    // stripped first.
    const int answer = ui::message_box(this, W(host.t("delete_confirm_msg")),
                                       wxStripMenuCodes(W(host.t("delete_chat"))), wxYES_NO | wxICON_QUESTION);
    if (answer != wxID_YES) return;
    // Not left open in the conversations view, as a delete from the main list does.
    host.close_in_conversations(jid);
    // Comes after the chat is closed in the conversations view, so that view is not showing the
    // chat while it is deleted. Any answer but Yes has returned before either step.
    actions.delete_chat_local(jid);
}

// Fetches the texts from host again and sets both the visible label and the list's accessible
// name, which would otherwise keep the old wording. Layout then makes room for a label of a
// different length.
void ArchivedConversationsPanel::refresh_labels() {
    conversations_label->SetLabel(W(host.t("archived_chats")));
    conversations_list->set_accessible_name(host.t("archived_chats"));
    Layout();
}

}  // namespace lumorel
