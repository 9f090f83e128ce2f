/*
 * Links the application to one messaging session on a server: connect() opens the Socket.IO link
 * with retries, and the handlers registered in the constructor turn incoming events into calls on
 * the host's window, pairing, chat and data objects. Handlers run on the link's I/O thread, so
 * they check and copy what they need there and pass interface work to the UI queue through post().
 * The account's login state is reported directly rather than queued, which keeps it in the order
 * of the events. Handlers of named events catch and print their own errors, so a malformed payload
 * costs that event and not the link.
 */
#include "net/websocket_client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "net/rest_client.hpp"
#include "net/session_token.hpp"
#include "store/message_record.hpp"

namespace lumorel {

namespace {

using json = nlohmann::json;
constexpr const char* kPrivate = "privateinfo";

void print_line(const std::string& line) {
    // Text and newline go out in one call, so lines printed from different threads do not get
    // split.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The text form of a value: a text as it is, null as "", anything else its JSON text.
std::string text_of(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return v.dump();
}

// Returns a reference into `obj`, or to a shared null when `obj` is no object or lacks the name.
// Nested lookups therefore need no checks in between, but `obj` must outlive the result.
const json& member(const json& obj, const char* name) {
    static const json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(name);
    return it == obj.end() ? null_value : *it;
}

// A member that is there but null counts as absent; 0 and false count as present.
bool present(const json& obj, const char* name) { return !member(obj, name).is_null(); }

// Truth of a value as the server means it: false, 0, "" and empty lists or objects are false.
bool truthy(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// Narrower than the opposite of truthy(): false and 0 are values here, not emptiness.
bool empty_value(const json& v) {
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    return v.is_null() || ((v.is_array() || v.is_object()) && v.empty());
}

// An identifier as text: an object's `_serialized`, else the value's text.
std::string serialized_of(const json& v) { return v.is_object() ? text_of(member(v, "_serialized")) : text_of(v); }

// Reads a count from the forms it may arrive in: true gives 1, 3.9 gives 3, "7 " gives 7. "7a",
// null and lists throw, as does a text that std::stoll cannot read or fit.
std::int64_t whole_number(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Infinity and NaN have no integer value, so they must be stopped before the cast.
        if (!std::isfinite(d)) throw std::invalid_argument("unreadable unread count");
        return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        std::size_t used = 0;
        const std::string s = v.get<std::string>();
        std::int64_t n = std::stoll(s, &used);
        while (used < s.size() && std::isspace(static_cast<unsigned char>(s[used]))) ++used;
        if (used != s.size()) throw std::invalid_argument("unreadable unread count: " + s);
        return n;
    }
    throw std::invalid_argument("unreadable unread count: " + v.dump());
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- value mappings ----------------------------------------------------------------------------

int ack_status(const json& ack) {
    // Acknowledgements 1 to 4 move up by one, so 3 becomes 4. Anything unknown, such as 7, 0.5 or
    // a text, becomes 2.
    if (!ack.is_number()) return 2;
    const double v = ack.get<double>();
    if (v == 1) return 2;
    if (v == 2) return 3;
    if (v == 3) return 4;
    if (v == 4) return 5;
    // A failed send (-7 to -1) and a pending one (0) keep their value, as history records do.
    if (v >= -7 && v <= 0 && v == static_cast<int>(v)) return static_cast<int>(v);
    return 2;
}

// Maps the server's two basic words whatever their case, so "Online" gives "available". Other
// states pass through in lower case, and an empty one counts as unavailable.
std::string presence_state(const std::string& state) {
    if (state.empty()) return "unavailable";
    std::string s = lower(state);
    if (s == "online") return "available";
    if (s == "offline") return "unavailable";
    return s;
}

// ---- the client --------------------------------------------------------------------------------

WebSocketClient::WebSocketClient(EventLinkHost host, SettingsStore& settings, std::string token)
    : host_(std::move(host)),
      settings_(settings),
      token_(std::move(token)),
      instance_name_(session_name_of(token_)),
      i18n_([&settings] { return settings.language(); }) {
    i18n_.get_language();
    // Every loss is recovered from, a server that ended the connection itself included.
    socketio::ReconnectSettings reconnect;
    reconnect.after_server_disconnect = true;
    sio_.set_reconnection(reconnect);
    // Handlers are registered here, before any connect() can run. They hold a plain `this` and may
    // still run while sio_ is being destroyed, so the members they use must be declared before
    // sio_ and thereby outlive it.
    sio_.on_connect([this] { on_connect(); });
    sio_.on_disconnect([this](const std::string& reason) { on_disconnect(reason); });
    sio_.on("qrCode", [this](const json& d) { on_wpp_qrcode(d); });
    sio_.on("session-logged", [this](const json& d) { on_wpp_session_logged(d); });
    sio_.on("received-message", [this](const json& d) { on_wpp_message_received(d); });
    sio_.on("onack", [this](const json& d) { on_wpp_ack(d); });
    sio_.on("phoneCode", [this](const json& d) { on_wpp_phone_code(d); });
    sio_.on("session-error", [this](const json& d) { on_wpp_session_error(d); });
    sio_.on("status-find", [this](const json& d) { on_wpp_status_find(d); });
    sio_.on("onpresencechanged", [this](const json& d) { on_wpp_presence_changed(d); });
    sio_.on("chats-update", [this](const json& d) { on_chats_update(d); });
}

WebSocketClient::~WebSocketClient() = default;

std::string WebSocketClient::server_base() const {
    // Base address for REST calls. The WebSocket address in connect() has its own server setting
    // but shares the port.
    return settings_.wpp_server() + ":" + std::to_string(settings_.wpp_port());
}

std::string WebSocketClient::redact(std::string text) const {
    // Borrows RestClient's redact() by giving it the token and the API key; the base address can
    // stay empty because no request is made. Apply this to text that may carry exception messages
    // before printing or logging it.
    RestClient names(std::string(), token_, settings_.ensure_api_key());
    return names.redact(std::move(text));
}

// Queues work for the UI and drops it if this client is gone by then; the locked pointer keeps the
// client alive while the work runs. This needs the client to be owned by a shared_ptr: without
// one, as during construction, the weak pointer is empty and the work would never run.
void WebSocketClient::post(std::function<void()> work) {
    std::weak_ptr<WebSocketClient> weak = weak_from_this();
    host_.ui.post([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work();
    });
}

// Reports whether the account is logged in, which is separate from connected(): the socket can be
// up while the account is not.
void WebSocketClient::set_connected(bool value) const { host_.wa_connected.report(value); }

// An event that names no session is taken as meant for this one.
bool WebSocketClient::ours(const std::string& session) const { return session.empty() || session == instance_name_; }

// Blocks through all attempts and the waits between them, and must not be called from an event
// handler. Returns at the first success; otherwise the last attempt's exception goes to the
// caller.
void WebSocketClient::connect() {
    const std::string url = settings_.wpp_ws_server() + ":" + std::to_string(settings_.wpp_port()) + "/";
    std::exception_ptr last;
    for (int attempt = 1; attempt <= connect_attempts; ++attempt) {
        try {
            // A disconnect made here reaches on_disconnect() as "io client disconnect", so the
            // window is not told of a lost link.
            if (sio_.connected()) sio_.disconnect();
            sio_.connect(url, "socket.io", {{"apikey", token_}}, "/", connect_timeout);
            return;
        } catch (const std::exception& e) {
            // Keeps the exception with its original type for the rethrow after the loop.
            last = std::current_exception();
            LOG_WARNING(redact("connect_websocket: Attempt " + std::to_string(attempt) + " failed: " + e.what()));
        }
        // There is no wait after the final attempt: three attempts have two waits.
        if (attempt < connect_attempts) std::this_thread::sleep_for(connect_retry_wait);
    }
    if (last) std::rethrow_exception(last);
}

void WebSocketClient::disconnect() { sio_.disconnect(); }

bool WebSocketClient::connected() const { return sio_.connected(); }

// Empty until the first connection. The lock is needed because on_connect() writes the value on
// the I/O thread.
std::optional<double> WebSocketClient::connect_time() const {
    std::lock_guard lock(time_mutex_);
    return connect_time_;
}

// ---- channel and pairing events ----------------------------------------------------------------

void WebSocketClient::on_connect() {
    print_line("WebSocket connected.");
    {
        std::lock_guard lock(time_mutex_);
        // Wall-clock seconds with a fraction. A reconnection overwrites the value, while a
        // disconnect leaves it in place.
        connect_time_ = now_seconds();
    }
    post([this] { host_.window.server_link_changed(true); });
}

void WebSocketClient::on_disconnect(const std::string& reason) {
    print_line("WebSocket disconnected.");
    // Reported here, on the event thread, so that a login that follows is applied after it.
    set_connected(false);
    // The link reconnects by itself after every loss, a server that ended it included; only a
    // disconnect of this client's own is no loss.
    if (reason != "io client disconnect") post([this] { host_.window.server_link_changed(false); });
}

void WebSocketClient::on_wpp_qrcode(const json& data) {
    try {
        if (!data.is_object()) return;
        const json& image_value = member(data, "data");
        if (empty_value(image_value)) return;
        // Copied to text because `image_value` refers into the event's data, which need not
        // outlive this handler, while the posted work runs later.
        std::string image = text_of(image_value);
        post([this, image] {
            // Tested when the work runs, not when the event arrives, so a change of pairing mode
            // in between is respected.
            if (host_.pairing.connection_mode() != "qrcode") return;
            host_.feedback.play(SoundCue::pairing_code_updated);
            host_.feedback.speak(t("qrcode_image_updated"), false);
            host_.pairing.display_qrcode_image(image);
        });
    } catch (const std::exception& e) {
        print_line(redact(std::string("[WebSocketClient] on_wpp_qrcode error: ") + e.what()));
    }
}

void WebSocketClient::on_wpp_phone_code(const json& data) {
    try {
        if (!data.is_object()) return;
        // A pointer, because the choice can move on to a second member: "data" is preferred and
        // "phoneCode" is used when it is empty.
        const json* code = &member(data, "data");
        if (empty_value(*code)) code = &member(data, "phoneCode");
        if (empty_value(*code)) return;
        phone_code_.deliver(text_of(*code));
    } catch (const std::exception& e) {
        print_line(redact(std::string("[WebSocketClient] on_wpp_phone_code error: ") + e.what()));
    }
}

// Fails the pending phone code and tells the pairing side; returns whether the event concerned
// this session. An empty name is refused explicitly because ours() would accept it, and a failure
// must name the session it belongs to.
bool WebSocketClient::session_could_not_start(const std::string& session) {
    if (session.empty() || !ours(session)) return false;
    LOG_WARNING("[WebSocketClient] The server could not start the session " + session +
                " (see logs/wppconnect.log).");
    phone_code_.fail();
    post([this] { host_.pairing.session_failed(); });
    return true;
}

void WebSocketClient::on_wpp_session_error(const json& data) {
    try {
        // The payload may be the session name itself or an object holding it. Any other shape
        // yields an empty name, which is then ignored.
        session_could_not_start(data.is_string() ? data.get<std::string>() : text_of(member(data, "session")));
    } catch (const std::exception& e) {
        print_line(redact(std::string("[WebSocketClient] on_wpp_session_error error: ") + e.what()));
    }
}

// ---- session events ----------------------------------------------------------------------------

void WebSocketClient::on_wpp_session_logged(const json& data) {
    try {
        if (!data.is_object()) return;
        const bool status = truthy(member(data, "status"));
        // Checked before either branch acts, so another session's login or logout leaves this
        // account's state alone.
        if (!ours(text_of(member(data, "session")))) return;
        if (!status) {
            temporary_disconnection();
            return;
        }
        // login() queues its interface work before on_messages_set() is queued below, so the
        // pairing clean-up is requested ahead of the synchronisation.
        login();
        // The HTTP request can take seconds, and pings wait for handlers, so it runs on a worker
        // instead of this thread.
        workers_.run([this] { fetch_host_device(); });
        post([this] { on_messages_set(); });
    } catch (const std::exception& e) {
        print_line(redact(std::string("[WebSocketClient] on_wpp_session_logged error: ") + e.what()));
    }
}

void WebSocketClient::login() {
    set_connected(true);
    host_.data.flush_message_queue();
    post([this] {
        const std::string status = host_.window.status();
        // Clears the status when it is one of the two "not connected" texts, so that an unrelated
        // status survives a login.
        if (status == t("tray_wa_disconnected") || status == t("account_not_connected")) host_.window.set_status("");
        // Settings are written on the first login after pairing, not on each reconnection.
        if (!settings_.get<bool>(kPrivate, "paired", false)) {
            settings_.set(kPrivate, "paired", true);
            settings_.save_settings();
        }
        // A dialog that fails to close must not let an exception out of the queued work; the login
        // stands either way.
        try {
            host_.pairing.destroy_pairing_dialogs();
        } catch (...) {
        }
    });
}

// Asks the server for the account's own identifier and passes it to the data side. A failed
// request, an error reply or a reply without an identifier leaves the current one unchanged.
void WebSocketClient::fetch_host_device() {
    try {
        RestClient client(server_base(), token_);
        HttpResponse reply = client.get("host-device", {}, std::chrono::seconds(5));
        if (!reply.ok()) return;
        const json device = reply.payload();
        const json& phone = member(device, "phoneNumber");
        // Three reply shapes are tried in turn: phoneNumber as an object with `_serialized`,
        // phoneNumber as plain text, then `_serialized` inside `wid`.
        std::string jid = phone.is_object() ? text_of(member(phone, "_serialized"))
                          : phone.is_string() ? phone.get<std::string>()
                                              : std::string();
        if (jid.empty()) jid = text_of(member(member(device, "wid"), "_serialized"));
        if (jid.empty()) return;
        post([this, jid] { host_.data.set_own_jid(jid); });
    } catch (const std::exception& e) {
        print_line(redact(std::string("[WebSocketClient] Failed to fetch host device JID: ") + e.what()));
    }
}

// Runs as posted work after a login. The completion mark is saved before the synchronisation
// starts.
void WebSocketClient::on_messages_set() {
    settings_.set("status", "messages_set_completed", true);
    settings_.save_settings();
    host_.data.start_sync();
}

void WebSocketClient::temporary_disconnection() {
    // Reported on the event thread, in the order of the events, so a login right after stays in force.
    set_connected(false);
    post([this] {
        host_.feedback.play(SoundCue::error);
        host_.feedback.speak(t("wa_disconnected_temp"), false);
        host_.window.set_status(t("tray_wa_disconnected"));
    });
}

void WebSocketClient::on_wpp_status_find(const json& data) {
    try {
        if (!data.is_object()) return;
        const std::string status = text_of(member(data, "status"));
        const std::string session = text_of(member(data, "session"));
        print_line(redact("[WebSocketClient] Received status-find: " + status + ", session: " + session));
        if (!ours(session)) return;
        // Other statuses are printed above but have no effect.
        if (status != "disconnectedMobile" && status != "notLogged") return;
        post([this] {
            // Both conditions are read when the work runs, so a login or logout handled since the
            // event counts. An account that has not been paired yet is "notLogged" as a matter of
            // course, and that must not be handled as a logout.
            const bool up = host_.wa_connected.up();
            if (up && settings_.get<bool>(kPrivate, "paired", false)) handle_logout();
        });
    } catch (const std::exception& e) {
        print_line(redact(std::string("[WebSocketClient] on_wpp_status_find error: ") + e.what()));
    }
}

// Called from posted work. The state goes down first, so the account is not reported as connected
// while the error box is open.
void WebSocketClient::handle_logout() {
    set_connected(false);
    host_.feedback.play(SoundCue::error);
    host_.window.show_error_box(t("device_logged_out"), format(t("error"), {{"app_name", host_.app_name}}));
    // The old token is returned because the stored one is being forgotten, and the server-side
    // session can be discarded only with it. An empty token means there is nothing to discard.
    const std::string old_token = forget_stored_account(settings_, host_.account, host_.data);
    if (!old_token.empty())
        discard_session_in_background(workers_, server_base(), old_token, settings_.ensure_api_key(),
                                      std::chrono::seconds(5));
    try {
        // Waits for on_disconnect(), so that handler must not wait for the UI in turn. A failure
        // is ignored so that the connection dialog below still appears.
        sio_.disconnect();
    } catch (...) {
    }
    host_.pairing.show_connection_dial();
}

// ---- message, ack, chat and presence events ----------------------------------------------------

void WebSocketClient::on_wpp_message_received(const json& data) {
    try {
        if (!data.is_object()) return;
        const json& response = member(data, "response");
        if (empty_value(response)) return;
        // Wraps the normalized message under "data", the shape on_messages_upsert() reads.
        on_messages_upsert(json{{"data", normalize_wpp_message(response)}});
    } catch (const std::exception& e) {
        print_line(redact(std::string("[WebSocketClient] on_wpp_message_received error: ") + e.what()));
    }
}

void WebSocketClient::on_messages_upsert(const json& info) {
    try {
        const json& record = member(info, "data");
        if (!record.is_object()) return;
        const json& key = member(record, "key");
        if (!key.is_object() || key.empty()) return;
        EventLinkHost::Record ordered(record);
        // Comes before the filters below, so the mapping is also taken from messages that are then
        // dropped.
        host_.chats.extract_lid_mapping(ordered);
        // The account's own messages come back as events too. Its own reactions and ids known to
        // have been sent from here are dropped; own messages with other ids still go through.
        if (truthy(member(key, "fromMe"))) {
            if (text_of(member(record, "messageType")) == "reactionMessage") return;
            const std::string id = text_of(member(key, "id"));
            if (!id.empty() && host_.chats.is_own_sent_id(id)) return;
        }
        // `mutable` lets the captured record be moved out when the work runs; in a const lambda
        // the move would become a copy.
        post([this, ordered = std::move(ordered)]() mutable { host_.chats.on_new_message(std::move(ordered)); });
    } catch (const std::exception& e) {
        print_line(redact(std::string("[WebSocketClient] on_messages_upsert error: ") + e.what()));
    }
}

void WebSocketClient::on_wpp_ack(const json& data) {
    try {
        if (!data.is_object()) return;
        const json& id = member(data, "id");
        const std::string serialized = serialized_of(id);
        const std::vector<std::string> pieces = split_serialized_id(serialized);
        const std::string msg_id = clean_msg_id(serialized);
        // The chat is looked for in three places: "to", then "remote" of an object id, then the
        // second piece of the serialized id. The size check guards ids that do not split that far.
        std::string chat = clean_jid(member(data, "to"));
        if (chat.empty() && id.is_object()) chat = clean_jid(member(id, "remote"));
        if (chat.empty() && pieces.size() >= 2) chat = clean_jid(json(pieces[1]));
        // fromMe is set because acknowledgements concern own messages, and on_messages_update()
        // skips updates without it. An ack of 3 leaves here as status 4.
        json update = {{"key", {{"id", msg_id}, {"remoteJid", chat}, {"fromMe", true}}},
                       {"update", {{"status", ack_status(member(data, "ack"))}}}};
        on_messages_update(json{{"data", std::move(update)}});
    } catch (const std::exception& e) {
        print_line(redact(std::string("[WebSocketClient] on_wpp_ack error: ") + e.what()));
    }
}

void WebSocketClient::on_messages_update(const json& info) {
    try {
        json list = member(info, "data");
        // A single object becomes a list of one, so the loop handles both shapes. This is why
        // `list` is a copy and not a reference.
        if (list.is_object()) list = json::array({list});
        if (!list.is_array()) return;
        for (const json& update : list) {
            if (!update.is_object() || !truthy(member(member(update, "key"), "fromMe"))) continue;
            post([this, record = EventLinkHost::Record(update)]() mutable {
                host_.chats.on_message_status_update(std::move(record));
            });
        }
    } catch (const std::exception& e) {
        print_line(redact(std::string("[WebSocketClient] on_messages_update error: ") + e.what()));
    }
}

void WebSocketClient::on_chats_update(const json& info) {
    try {
        // contains() must come first: on a const json, operator[] with a missing key is undefined.
        // Without "data" the list is empty and nothing happens.
        json list = info.is_object() && info.contains("data") ? info["data"] : json::array();
        if (list.is_object()) list = json::array({list});
        if (!list.is_array()) return;
        for (const json& change : list) {
            if (!change.is_object()) continue;
            std::string chat = text_of(member(change, "remoteJid"));
            if (chat.empty()) chat = text_of(member(change, "id"));
            if (chat.empty()) continue;
            // Tests for presence, not truth, because a count of 0 is news: the chat has been read.
            // An unreadable count throws, which ends the whole event; updates already posted
            // remain.
            if (present(change, "unreadCount")) {
                const std::int64_t unread = whole_number(member(change, "unreadCount"));
                post([this, chat, unread] { host_.chats.on_chat_unread_update(chat, unread); });
            }
            // "archive" wins over "archived" when both are given. False still counts as given and
            // unarchives the chat; with neither, the archive state is left alone.
            const json& flag = present(change, "archive") ? member(change, "archive") : member(change, "archived");
            if (!flag.is_null()) {
                const bool archived = truthy(flag);
                post([this, chat, archived] { host_.chats.on_chat_archive_update(chat, archived); });
            }
        }
    } catch (const std::exception& e) {
        print_line(redact(std::string("[WebSocketClient] on_chats_update error: ") + e.what()));
    }
}

void WebSocketClient::on_wpp_presence_changed(const json& info) {
    try {
        if (!info.is_object() || info.empty()) return;
        const std::string chat = serialized_of(member(info, "id"));
        if (chat.empty()) return;
        // One time for the whole event: each entry built below gets it as lastSeen, or null when
        // the event has none.
        const json& t_value = member(info, "t");
        EventLinkHost::Record presence = EventLinkHost::Record::object();
        auto entry = [&](const json& state) {
            return EventLinkHost::Record{{"lastKnownPresence", presence_state(text_of(state))},
                                         {"lastSeen", EventLinkHost::Record(t_value)}};
        };
        // A group's presence is keyed by participant, a single chat's by the chat itself. A group
        // event with two usable participants gives two entries under one chat.
        if (truthy(member(info, "isGroup"))) {
            const json& participants = member(info, "participants");
            if (participants.is_array()) {
                for (const json& p : participants) {
                    if (!p.is_object()) continue;
                    const std::string who = serialized_of(member(p, "id"));
                    if (!who.empty()) presence[who] = entry(member(p, "state"));
                }
            }
        } else {
            presence[chat] = entry(member(info, "state"));
        }
        // Reached with nothing to report when a group lists no participant with an identifier.
        if (presence.empty()) return;
        post([this, chat, presence = std::move(presence)]() mutable {
            host_.chats.on_presence_update(chat, std::move(presence));
        });
    } catch (const std::exception& e) {
        print_line(redact(std::string("[WebSocketClient] on_wpp_presence_changed error: ") + e.what()));
    }
}

}  // namespace lumorel
