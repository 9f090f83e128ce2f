/*
 * Answers what a chat's data dialog asks by forwarding to the conversations panel's services and
 * host, and opens that dialog and the ones reached from it. The panel is held by reference, so it
 * must outlive this object. Reads of the chat store take its lock and let go of it before a dialog
 * runs or the disk is looked at. Opening a chat is posted to the UI thread instead of running
 * inside the caller.
 */
#include "ui/panels/conversation_data.hpp"

#include <filesystem>

#include <wx/textctrl.h>

#include "chat/chat_actions.hpp"
#include "chat/chat_identity.hpp"
#include "chat/name_resolution.hpp"
#include "core/phone.hpp"
#include "media/media_cache.hpp"
#include "present/conversation_data_model.hpp"
#include "present/header_note.hpp"
#include "store/chat_store.hpp"
#include "ui/dialogs/add_member_dialog.hpp"
#include "ui/dialogs/new_contact_dialog.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/people_dialogs.hpp"
#include "ui/wx_ui_thread.hpp"

namespace lumorel {

ConversationData::ConversationData(ConversationsPanel& panel) : panel_(panel) {}

// The chat's name as the open chat shows it: a group by its own name, not its number.
std::string ConversationData::display_name(const ChatRecord& chat) const {
    return panel_.services.names.conversation_display_name(chat);
}

void ConversationData::_show_conversation_data(const ChatPtr& chat) {
    const ChatPtr target = chat ? chat : panel_.state.conversation;
    if (!target) return;
    std::string jid;
    {
        // The JID is copied out and the lock ends with the block. ShowModal runs its own event
        // loop, and a lock held through it would keep other threads from the store until the
        // dialog closed.
        auto lock = panel_.services.store.lock();
        jid = target->remote_jid();
    }
    if (jid.empty()) return;
    ui::ConversationDataDialog dialog(wxGetTopLevelParent(&panel_), *this, jid, display_name(*target));
    dialog.ShowModal();
}

std::string ConversationData::t(std::string_view key) const { return panel_.host.t(key); }

Json ConversationData::group_info(const std::string& group_jid) {
    return panel_.services.actions.get_group_info(group_jid);
}

Json ConversationData::contact_profile(const std::string& jid) {
    return panel_.services.actions.get_contact_profile(jid);
}

void ConversationData::resolve_aliases(const std::vector<std::string>& lids) {
    panel_.services.identity.resolve_lid_jids_via_api(lids);
}

std::optional<std::string> ConversationData::phone_of_alias(const std::string& lid) const {
    return panel_.services.names.mapped_phone(lid);
}

void ConversationData::run_worker(std::string name, std::function<void()> work) {
    panel_.host.run_worker(std::move(name), std::move(work));
}

std::pair<std::string, Json> ConversationData::presence_of(const std::string& jid) const {
    // An unknown presence becomes an empty string and a JSON null, so the dialog gets a pair in
    // either case.
    const auto entry = panel_.host.presence_of(jid);
    if (!entry) return {"", nullptr};
    return {entry->last_known_presence, entry->last_seen};
}

std::string ConversationData::last_seen_text(const Json& ts) const {
    return fmt_last_seen(ts, [this](const std::string& key) { return t(key); });
}

std::string ConversationData::participant_name(const std::string& jid) const {
    return panel_.services.names.resolve_jid_name(jid);
}

std::string ConversationData::my_jid() const { return panel_.services.identity.my_jid(); }

std::size_t ConversationData::held_media(const std::string& chat_jid) const {
    // The records are copied under the lock and judged after it, so that the file checks below
    // hold up nobody who waits for the store.
    std::vector<RecordPtr> records;
    {
        ChatStore& store = panel_.services.store;
        auto lock = store.lock();
        if (const ChatPtr* chat = store.chats().find(chat_jid); chat && *chat)
            (*chat)->scan_records([&](const Json& r) {
                records.push_back(std::make_shared<Json>(r));
                return false;
            });
    }
    const MediaCache& media = panel_.services.media;
    return held_media_count(records, [&media](const Json& record) {
        const auto file = media.media_file(record);
        // With an error_code, exists() returns false for a path that cannot be examined instead of
        // throwing, so such a file counts as not held.
        std::error_code ec;
        return file && std::filesystem::exists(*file, ec);
    });
}

void ConversationData::open_chat(const std::string& jid) {
    // The JID is captured by value, because the caller's string may be gone when the post runs.
    // The lifetime token goes with it since the lambda uses this object.
    WxUiThread().post_for(life_.token(), [this, jid] {
        panel_.navigate_to_conversation(panel_.chat_or_stub(jid, panel_.services.names.resolve_jid_name(jid)));
    });
}

bool ConversationData::add_contact(wxWindow* parent, const std::string& first_name, const std::string& surname,
                                   const std::string& phone) {
    ui::NewContactDialog dialog(parent, *this, panel_.services.store, phone, first_name, surname);
    // Without an OK the host's chats are not set again, and false tells the caller that no contact
    // was added.
    if (dialog.ShowModal() != wxID_OK) return false;
    panel_.host.set_chats();
    return true;
}

void ConversationData::add_to_group(wxWindow* parent, const std::string& jid, const std::string& name) {
    ui::SelectGroupDialog dialog(parent, panel_.people(), panel_.people().services(), jid, name);
    dialog.ShowModal();
}

void ConversationData::add_member(wxWindow* parent, const std::string& group_jid) {
    ui::AddMemberDialog dialog(parent, panel_.people(), panel_.people().services(), group_jid);
    dialog.ShowModal();
}

}  // namespace lumorel
