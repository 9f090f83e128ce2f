/*
 * Opens the people dialogs modally and serves as their host, passing their requests for texts,
 * workers, list rebuilds and speech on to the conversations panel. Each dialog lives on the stack
 * of the method that opens it and gets this object by reference, so this object must outlast it.
 */
#include "ui/panels/people_dialogs.hpp"

#include <wx/textctrl.h>

#include "core/feedback.hpp"
#include "store/jid.hpp"
#include "ui/dialogs/add_member_dialog.hpp"
#include "ui/dialogs/new_conversation_dialog.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/wx_ui_thread.hpp"

namespace lumorel {

PeopleDialogs::PeopleDialogs(ConversationsPanel& panel) : panel_(panel) {}

PeopleDialogServices PeopleDialogs::services() const {
    return {panel_.services.store, panel_.services.names, panel_.services.actions, panel_.services.settings};
}

void PeopleDialogs::_on_new_conversation() {
    ui::NewConversationDialog dialog(wxGetTopLevelParent(&panel_), *this, services());
    dialog.ShowModal();
}

void PeopleDialogs::_on_menu_add_member(const std::string& jid) {
    // Identifiers that are not groups are ignored, so no dialog opens for a one-to-one chat.
    if (!jid::is_group(jid)) return;
    ui::AddMemberDialog dialog(wxGetTopLevelParent(&panel_), *this, services(), jid);
    dialog.ShowModal();
}

std::string PeopleDialogs::t(std::string_view key) const { return panel_.host.t(key); }

void PeopleDialogs::run_worker(std::string name, std::function<void()> work) {
    panel_.host.run_worker(std::move(name), std::move(work));
}

void PeopleDialogs::open_conversation(const ChatPtr& chat) {
    // Posted instead of run at once, so the caller's current step finishes first; the chat is
    // captured by value because the reference may be gone by then.
    WxUiThread().post_for(life_.token(), [this, chat] {
        panel_.navigate_to_conversation(chat);
        panel_.message_field->SetFocus();
    });
}

void PeopleDialogs::chats_changed() { panel_.host.set_chats(); }

void PeopleDialogs::say(const std::string& text) { panel_.services.feedback.speak(text, false); }

}  // namespace lumorel
