#include "chat/live_events.hpp"

#include <algorithm>
#include <ctime>
#include <string_view>
#include <vector>

#include "chat/local_removals.hpp"
#include "core/i18n.hpp"
#include "core/phone.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "store/jid.hpp"

namespace lumorel {

namespace {

bool bool_field(const Json& obj, const char* name) {
    const Json& v = json_field(obj, name);
    return v.is_boolean() && v.get<bool>();
}

bool is_media(const std::string& type) {
    return type == "audioMessage" || type == "imageMessage" || type == "videoMessage" || type == "stickerMessage" ||
           type == "documentMessage";
}

// Kind and text of a message for matching a pending send with its echo.
std::pair<std::string, std::string> content_of(const Json& rec) {
    const Json& msg = json_field(rec, "message");
    std::string type = json_str(rec, "messageType");
    if (type.empty()) type = "conversation";
    if (type == "conversation" || type == "extendedTextMessage") {
        std::string text = json_str(msg, "conversation");
        if (text.empty()) text = json_str(json_field(msg, "extendedTextMessage"), "text");
        return {"text", text};
    }
    return {type, trim(json_str(json_field(msg, type), "caption"))};
}

// Whether a record of `records` has the id `id`, looked for from the newest (a repeat is mostly
// recent), without copying the ids.
std::string status_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number()) return std::to_string(static_cast<std::int64_t>(v.get<double>()));
    return {};
}

}  // namespace

LiveEvents::LiveEvents(ChatStore& store, ChatIdentity& identity, SettingsStore& settings, OwnSentIds& own_sent_ids,
                       LiveParties parties)
    : store_(store), identity_(identity), settings_(settings), own_ids_(own_sent_ids), p_(parties) {}

bool LiveEvents::same_content(const Json& pending, const Json& incoming) {
    return content_of(pending) == content_of(incoming);
}

std::string LiveEvents::open_chat() const { return ChatIdentity::normalize_jid(p_.conversation.open_chat_jid()); }

void LiveEvents::learn_push_name(const Json& msg) {
    const Json& key = key_of(msg);
    std::string sender = json_str(key, "participant");
    if (sender.empty()) sender = json_str(key, "remoteJid");
    std::string push = json_str(msg, "pushName");
    if (sender.empty() || push.empty() || is_phone_like(push)) return;
    std::string person = ChatIdentity::normalize_jid(sender);
    nlohmann::ordered_json copy = nlohmann::ordered_json::object();
    {
        auto lk = store_.lock();
        auto it = store_.presence_pushname_map.find(person);
        if (it != store_.presence_pushname_map.end() && it->second == push) return;
        store_.presence_pushname_map[person] = push;
        for (const auto& [k, v] : store_.presence_pushname_map) copy[k] = v;
    }
    settings_.set_top("presence_pushname_map", std::move(copy));
    settings_.schedule_save_settings();
}

std::string LiveEvents::fold(const Json& key, std::string chat_jid) {
    std::string alt = ChatIdentity::normalize_jid(json_str(key, "remoteJidAlt"));
    auto mapped = [&](const JidMap& m, const std::string& k) {
        auto lk = store_.lock();
        auto it = m.find(k);
        return it == m.end() ? std::string() : it->second;
    };
    if (jid::is_lid(chat_jid)) {
        std::string phone = jid::is_phone(alt) ? alt : mapped(store_.lid_to_phone, chat_jid);
        if (!phone.empty()) {
            identity_.merge_lid_into_phone(chat_jid, phone);
            chat_jid = phone;
        }
    } else if (jid::is_lid(alt)) {
        identity_.merge_lid_into_phone(alt, chat_jid);
    } else if (jid::is_phone(chat_jid)) {
        std::string lid = mapped(store_.phone_to_lid, chat_jid);
        if (!lid.empty()) identity_.merge_lid_into_phone(lid, chat_jid);
    }
    return chat_jid;
}

bool LiveEvents::adopt_echo(ChatEdit& chat, const Json& msg, const std::string& id) {
    // Only the pending record of this very message: an own message written elsewhere while
    // a send is pending is a message of its own.
    RecordPtr pending;
    for (const auto& r : chat.records()) {
        if (r && bool_field(*r, "_local_pending") && same_content(*r, msg)) {
            pending = r;
            break;
        }
    }
    if (!pending) return false;
    Json& adopted = chat.change(*pending);
    adopted["_local_pending"] = false;
    if (!adopted["key"].is_object()) adopted["key"] = Json::object();
    adopted["key"]["id"] = id;
    const Json& ts = json_field(msg, "messageTimestamp");
    if (!ts.is_null()) adopted["messageTimestamp"] = ts;
    chat.touch_keys();
    std::string local_id = json_str(*pending, "_local_id");
    own_ids_.add(id);
    OpenConversation& view = p_.conversation;
    p_.ui.post([&view, local_id, id] { view.mark_message_sent(local_id, id); });
    return true;
}

bool LiveEvents::holds_id(const ChatRecord& chat, const std::string& id) {
    const auto& records = chat.records();
    if (!chat.messages || records.empty()) return false;
    const MessagePage* page = chat.messages.get();
    auto known = known_ids_.find(page);
    if (known == known_ids_.end()) {
        // A chat's first arrival looks through its records; from its second on, their ids are kept.
        if (once_.size() > kKnownChats * 16) once_.clear();
        if (once_.insert(page).second) {
            return std::any_of(records.rbegin(), records.rend(), [&](const RecordPtr& r) {
                if (!r) return false;
                const Json& v = json_field(key_of(*r), "id");
                return v.is_string() && v.get_ref<const std::string&>() == id;
            });
        }
        if (known_ids_.size() >= kKnownChats)
            known_ids_.erase(std::min_element(known_ids_.begin(), known_ids_.end(), [](const auto& a, const auto& b) {
                return a.second.used < b.second.used;
            }));
        known = known_ids_.emplace(page, KnownIds{}).first;
    }
    KnownIds& k = known->second;
    k.used = ++uses_;
    if (k.page != chat.messages || k.version != chat.messages->version || k.records != records) {
        k.page = chat.messages;
        k.version = chat.messages->version;
        k.records = records;
        k.ids.clear();
        for (const auto& r : records) {
            if (!r) continue;
            const Json& v = json_field(key_of(*r), "id");
            if (v.is_string()) k.ids.insert(v.get<std::string>());
        }
    }
    return k.ids.count(id) > 0;
}

void LiveEvents::on_new_message(const Json& msg) {
    assert_ui_thread(p_.ui);
    if (!msg.is_object()) return;
    const Json& key = key_of(msg);
    bool from_me = bool_field(key, "fromMe");
    const std::string raw_chat = json_str(key, "remoteJid");
    std::string chat_jid = ChatIdentity::normalize_jid(raw_chat);
    const std::string id = json_str(key, "id");
    std::string sender = json_str(key, "participant");
    if (sender.empty()) sender = raw_chat;
    if (!sender.empty() && identity_.is_self_jid(sender)) from_me = true;
    if (chat_jid.empty()) return;

    if (!from_me) learn_push_name(msg);
    identity_.extract_lid_mapping(msg);
    if (jid::is_broadcast(chat_jid)) {
        store_status_update(msg);
        return;
    }
    if (jid::is_newsletter(chat_jid)) return;
    const std::string type = json_str(msg, "messageType");
    if (type == "reactionMessage") {
        p_.conversation.on_incoming_message(chat_jid, msg);
        return;
    }
    chat_jid = fold(key, chat_jid);

    RecordPtr record;
    {
        ChatEdit chat = [&] {
            ChatEdit held = store_.edit(chat_jid);
            if (held) return held;
            Json fields = {{"remoteJid", chat_jid},
                           {"unreadCount", 0},
                           {"pushName", json_str(msg, "pushName")},
                           {"messages", {{"messages", {{"records", Json::array()}, {"total", 0}, {"pages", 1}, {"currentPage", 1}}}}}};
            return store_.put_chat(chat_jid, chat_from_json(std::move(fields)));
        }();
        if (from_me && adopt_echo(chat, msg, id)) {
            p_.window.schedule_set_chats();
            return;
        }
        if (!id.empty()) {
            // Deleted here: it stays deleted.
            if (chat.chat().forgot_message(id) || holds_id(chat.chat(), id)) return;
        }
        record = make_record(msg);
        chat.append(record);
        if (auto known = known_ids_.find(chat.chat().messages.get()); known != known_ids_.end() && !id.empty()) {
            known->second.records.push_back(record);
            known->second.ids.insert(id);
        }
        if (!from_me) {
            bool seen = !chat_jid.empty() && open_chat() == chat_jid && p_.window.window_visible();
            if (!seen) chat.fields()["unreadCount"] = chat.chat().integer("unreadCount", 0) + 1;
        }
    }
    // A chat deleted here comes back (what it held before stays deleted).
    bring_back_deleted_chat(settings_, chat_jid);
    p_.window.schedule_set_chats();
    p_.conversation.on_incoming_message(chat_jid, *record);
    if (is_media(type)) {
        LiveServices& services = p_.services;
        workers_.run([&services, copy = *record] { services.sync_if_media(copy); });
    }
    if (from_me) return;
    announce(*record, chat_jid);
}

void LiveEvents::announce(const Json& msg, const std::string& chat_jid) {
    const Json& ts = json_field(msg, "messageTimestamp");
    if (!ts.is_null()) {
        if (auto when = timestamp_of(ts)) {
            std::optional<std::int64_t> connected = p_.services.connect_time();
            std::int64_t base = connected ? *connected : std::time(nullptr);
            if (*when < base - kAnnounceAge) return;
        }
    }
    if (p_.window.is_chat_muted(chat_jid) || p_.window.is_chat_archived(chat_jid)) return;
    if (!settings_.get<bool>("general", "notifications_enabled", true)) return;
    Notifications& n = p_.notifications;
    const std::string body = n.notification_body(msg);
    if (p_.window.window_active()) {
        if (open_chat() == chat_jid) {
            p_.feedback.play(SoundCue::message_current);
            p_.feedback.speak(n.foreground_sender(msg) + ": " + body, false);
            LiveServices& services = p_.services;
            workers_.run([&services, chat_jid] { services.mark_conversation_as_read(chat_jid, true); });
        } else {
            p_.feedback.play(SoundCue::message_foreground);
            p_.feedback.speak(
                format(p_.window.translate("fg_new_msg"), {{"name", n.notification_title(msg)}}) + ": " + body, false);
        }
        return;
    }
    if (!settings_.get<bool>("general", "show_tray_icon", true)) return;
    n.notify(n.notification_title(msg), body, chat_jid);
}

void LiveEvents::store_status_update(const Json& msg) {
    assert_ui_thread(p_.ui);
    const Json& key = key_of(msg);
    std::string poster = json_str(key, "participant");
    if (poster.empty()) poster = json_str(msg, "participant");
    if (poster.empty() && bool_field(key, "fromMe")) poster = identity_.my_jid();
    if (poster.empty()) return;
    const std::string id = json_str(key, "id");
    {
        auto lk = store_.lock();
        if (const std::vector<RecordPtr>* list = store_.status_updates.find(poster); list && !id.empty()) {
            for (const auto& r : *list)
                if (r && json_str(key_of(*r), "id") == id) return;
        }
        store_.change_statuses(poster).push_back(make_record(msg));
    }
    try {
        if (p_.window.status_view_shown()) {
            LiveWindow& window = p_.window;
            p_.ui.post([&window] { window.load_statuses(); });
        }
    } catch (...) {
    }
}

void LiveEvents::on_message_status_update(const Json& update) {
    assert_ui_thread(p_.ui);
    if (!update.is_object()) return;
    const Json& key = key_of(update);
    const std::string id = json_str(key, "id");
    std::string state = status_text(json_field(update, "status"));
    if (state.empty()) state = status_text(json_field(json_field(update, "update"), "status"));
    if (id.empty() || state.empty()) return;
    std::string chat_jid = ChatIdentity::normalize_jid(json_str(key, "remoteJid"));
    if (jid::is_lid(chat_jid)) {
        auto lk = store_.lock();
        auto it = store_.lid_to_phone.find(chat_jid);
        if (it != store_.lid_to_phone.end() && !it->second.empty()) chat_jid = it->second;
    }
    {
        // Delivery states reach the file with the debounced save, so they survive a restart.
        ChatEdit chat = store_.edit(chat_jid);
        if (!chat) return;
        for (const auto& r : chat.records()) {
            if (!r || json_str(key_of(*r), "id") != id) continue;
            Json& states = chat.change(*r)["MessageUpdate"];
            if (!states.is_array()) states = Json::array();
            states.push_back({{"status", state}});
            break;
        }
    }
    p_.conversation.refresh_message_status(id, state);
}

void LiveEvents::on_chat_unread_update(const std::string& jid, std::int64_t unread_count) {
    assert_ui_thread(p_.ui);
    const std::string chat_jid = ChatIdentity::normalize_jid(jid);
    {
        ChatEdit chat = store_.edit(chat_jid);
        if (!chat) return;
        std::int64_t count = unread_count;
        const auto& records = chat.records();
        if (count > 0 && !records.empty()) {
            std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), records.size());
            std::int64_t own = 0;
            for (std::size_t i = records.size() - n; i < records.size(); ++i)
                if (records[i] && bool_field(key_of(*records[i]), "fromMe")) ++own;
            count = std::max<std::int64_t>(count - own, 0);
        }
        if (count == chat.chat().integer("unreadCount", 0)) return;
        chat.fields()["unreadCount"] = count;
    }
    p_.window.schedule_set_chats();
}

void LiveEvents::on_chat_archive_update(const std::string& jid, bool archived) {
    assert_ui_thread(p_.ui);
    const std::string chat_jid = ChatIdentity::normalize_jid(jid);
    {
        ChatEdit chat = store_.edit(chat_jid);
        if (!chat || !chat.chat_ptr()) return;
        chat.fields()["archived"] = archived;
        chat.fields()["archive"] = archived;
    }
    settings_.update([&](SettingsStore::Json& doc) {
        SettingsStore::Json& list = doc["archived_chats"];
        if (!list.is_array()) list = SettingsStore::Json::array();
        auto it = std::find(list.begin(), list.end(), SettingsStore::Json(chat_jid));
        if (archived && it == list.end()) list.push_back(chat_jid);
        if (!archived && it != list.end()) list.erase(it);
    });
    settings_.save_settings();
    p_.window.schedule_set_chats();
}

}  // namespace lumorel
