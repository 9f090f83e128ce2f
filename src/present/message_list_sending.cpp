// The rows of the messages the user sends: their pending records, the sends and edits, and
// what the server says of them (sent, failed, delivery acks). Also the keys that go to the
// message field.
#include "present/message_list.hpp"

#include <algorithm>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <locale.h>
#include <wctype.h>

#include <openssl/rand.h>

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "core/ui_thread.hpp"
#include "present/conversation_state.hpp"
#include "present/message_kinds.hpp"
#include "store/cache_files.hpp"
#include "store/chat_store.hpp"
#include "store/jid.hpp"

namespace fs = std::filesystem;

namespace lumorel {

namespace {

// Only a JSON boolean true counts as set. A value of another type, such as 1 or "true", reads as
// false.
bool flag_set(const Json& record, std::string_view field) {
    const Json& v = json_field(record, field);
    return v.is_boolean() && v.get<bool>();
}

// The locale is created once, on the first call, and kept for the life of the process. If neither
// name can be loaded the result is a null locale, so a caller has to test it before use.
locale_t utf8_ctype() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

}  // namespace

// ASCII is decided by ranges alone, so plain letters and digits are recognised even when no UTF-8
// locale could be loaded; every other character then counts as neither. Surrogates and values
// above 0x10FFFF are turned away before the locale is asked.
bool is_letter_or_digit(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    locale_t loc = utf8_ctype();
    if (!loc) return false;
    return iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

namespace {

// The first place of `needle` in `text` that is not the start of a longer word.
std::size_t find_name(const std::string& text, const std::string& needle) {
    // In "@Anabel @Ana" the needle "@Ana" is first found at 0, but the letter "b" follows, so the
    // search goes on from 1. It then finds 8, where the text ends right after the name, and
    // returns 8.
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        std::size_t after = pos + needle.size();
        // A whole code point is decoded rather than one byte, so an accented letter also continues
        // the word: "@Jos" does not match inside "@José".
        if (after >= text.size() || !is_letter_or_digit(next_utf8_code_point(text, after))) return pos;
    }
    return std::string::npos;
}

}  // namespace

// Decides from the input alone and changes nothing. Shift is not among the modifiers tested, so
// capital letters are redirected too, while spaces and punctuation never are.
bool should_redirect_char_to_message(const CharRedirectInput& in) {
    if (!in.conversation_open || !in.conversation_panel_shown) return false;
    if (!in.message_field_shown || !in.message_field_enabled || in.recording) return false;
    if (in.ctrl || in.alt || in.meta) return false;
    if (in.key_char == 0 || !is_letter_or_digit(in.key_char)) return false;
    return !in.focus_on_message_field && !in.focus_on_other_text_field;
}

// Makes a random UUID as 36 lower-case characters: 32 hex digits and 4 hyphens. It throws when the
// generator fails, so a message never gets an id built from unfilled bytes.
std::string new_local_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes available");
    // The version and variant bits of a version 4 UUID replace random ones: 0xAB in byte 6 becomes
    // 0x4B, and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

// Returns one shared object that lives until the program ends, so the reference may be kept.
Stamps& system_stamps() {
    struct System final : Stamps {
        std::int64_t now() const override { return static_cast<std::int64_t>(std::time(nullptr)); }
        // The namespace must be written out: the bare name would find this member function and
        // call itself without end.
        std::string new_local_id() override { return lumorel::new_local_id(); }
    };
    static System stamps;
    return stamps;
}

// Builds the record in the shape the readers of received messages use, plus the two local fields.
// The local id is stored twice: `key.id` is replaced by the server's id in mark_message_sent,
// while `_local_id` stays and remains the way to find the record. A caller passing a `quoted` that
// lives in the store must hold the store lock, since it is read here.
RecordPtr make_pending_record(const std::string& local_id, const std::string& chat_jid, const std::string& message_type,
                              Json part, const Json* quoted, const std::vector<std::string>* mentioned,
                              std::int64_t timestamp) {
    Json r = Json::object();
    r["_local_pending"] = true;
    r["_local_id"] = local_id;
    Json key = Json::object();
    key["id"] = local_id;
    key["fromMe"] = true;
    key["remoteJid"] = chat_jid;
    r["key"] = std::move(key);
    r["messageType"] = message_type;
    Json message = Json::object();
    // The content sits under a key equal to `messageType`, so a reader can take the type first and
    // use it to reach the part.
    message[message_type] = std::move(part);
    r["message"] = std::move(message);
    r["messageTimestamp"] = timestamp;
    r["pushName"] = "";
    // Without a quote or a mention list there is no `contextInfo` at all. A list that is given but
    // empty still writes an empty `mentionedJid`.
    if (quoted || mentioned) {
        Json ctx = Json::object();
        if (quoted) {
            ctx["stanzaId"] = json_str(key_of(*quoted), "id");
            ctx["participant"] = json_str(key_of(*quoted), "participant");
            const Json& qm = json_field(*quoted, "message");
            // The quoted content is copied, so later changes to the original do not reach this
            // record. A quoted record without a message object gives an empty one.
            ctx["quotedMessage"] = qm.is_object() ? qm : Json::object();
        }
        if (mentioned) ctx["mentionedJid"] = *mentioned;
        r["contextInfo"] = std::move(ctx);
    }
    return make_record(std::move(r));
}

RecordPtr MessageList::build_pending_record(const std::string& chat_jid, const std::string& message_type, Json part,
                                            const std::vector<std::string>* mentioned) const {
    const std::string local_id = p_.stamps.new_local_id();
    // The lock is held until the new record is complete, because `quoted` points into a shared
    // record that make_pending_record still has to read.
    auto lk = store_.lock();
    // The quote is the open chat's.
    const bool open = state_.conversation && state_.conversation->remote_jid() == chat_jid;
    const Json* quoted = open && state_.quoted_message ? state_.quoted_message.get() : nullptr;
    return make_pending_record(local_id, chat_jid, message_type, std::move(part), quoted, mentioned, p_.stamps.now());
}

// Returns false when nothing was taken: no open chat, or text that is blank after trimming. True
// means that the edit or the new message was handed on, not that the server accepted it.
bool MessageList::send_text(const std::string& field_text) {
    assert_ui_thread(p_.ui);
    if (!state_.conversation) return false;
    const std::string text = trim(field_text);
    if (text.empty()) return false;
    const std::string chat_jid = state_.open_jid();
    if (chat_jid.empty()) return false;

    if (state_.editing_message_id) {
        // Copied before the edit state is reset below, since the worker needs the id afterwards.
        const std::string edited_id = *state_.editing_message_id;
        RecordPtr record;
        const int idx = state_.editing_message_index;
        // The index may no longer fit the rows, so it is checked against them. If it does not lead
        // to a message, `record` stays null and the edit is still sent by its id.
        if (idx >= 0 && static_cast<std::size_t>(idx) < state_.sorted_messages.size()) {
            const RecordPtr& r = state_.sorted_messages[static_cast<std::size_t>(idx)];
            if (r && !is_separator(r)) record = r;
        }
        // Edit mode ends at once, before the server answers. A refusal therefore arrives when the
        // field is already free, and is reported through the window.
        p_.view.cancel_edit();
        state_.editing_message_id.reset();
        state_.editing_message_index = -1;
        // The row shows the new text only once the server took it.
        ChatServices& services = p_.services;
        UiThread& ui = p_.ui;
        std::weak_ptr<int> alive = alive_;
        // The worker itself uses only copies and the references to the services and the UI thread,
        // which must outlive it. `this` is touched only in `apply`, on the UI thread, after
        // `alive` has shown that the list still exists.
        p_.workers.run([this, &services, &ui, alive, chat_jid, edited_id, text, record] {
            SendResult result;
            try {
                result = services.edit_message(chat_jid, edited_id, text);
            } catch (const std::exception& e) {
                // An exception is turned into the same shape as a refusal, so `apply` has one path
                // for both.
                result = Json{{"ok", false}, {"error", e.what()}};
            }
            // The service may answer with a bare boolean or with an object; in an object only an
            // `ok` equal to true is success.
            const bool ok = result.is_boolean() ? result.get<bool>() : json_field(result, "ok") == true;
            std::string error = json_str(result, "error");
            std::function<void()> apply = [this, alive, ok, error, record, text] {
                if (!alive.lock()) return;
                if (ok) apply_edit(record, text);
                else p_.window.edit_refused(error);
            };
            ui.post(std::move(apply));
        });
        return true;
    }

    const bool has_mentions = !state_.pending_mentions.empty();
    std::vector<std::string> mentioned;
    std::string to_send = text;
    if (has_mentions) {
        mentioned = p_.services.canonical_mention_jids(state_.pending_mentions);
        // The text shows names, but the message carries digits. With "Ana" mapped to 5511, "Hi
        // @Ana" is sent as "Hi @5511", and the full ids travel separately in `mentioned`.
        std::vector<std::pair<std::string, std::string>> swaps;  // "@name", "@digits"
        for (const auto& m : state_.pending_mentions) {
            auto name = state_.pending_mention_display_names.find(m);
            if (name == state_.pending_mention_display_names.end() || name->second.empty()) continue;
            std::string source;
            // A lid is exchanged for the phone number the store knows for it; without one, the
            // digits of the lid itself are used. The lock covers just this lookup.
            if (jid::is_lid(m)) {
                auto lk = store_.lock();
                auto it = store_.lid_to_phone.find(m);
                source = it != store_.lid_to_phone.end() && !it->second.empty() ? it->second : m;
            } else {
                source = jid::normalize(m);
            }
            // Keeps what stands before the "@", so "5511@host" gives "5511"; an id without "@" is
            // kept whole.
            const std::string digits = source.substr(0, source.find('@'));
            if (digits.empty()) continue;
            swaps.emplace_back("@" + name->second, "@" + digits);
        }
        // Longer names first, so that "@Ana" is not taken from inside "@Ana Paula".
        std::stable_sort(swaps.begin(), swaps.end(),
                         [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
        // Each pair replaces one occurrence, the first that stands as a whole name. A name the
        // user has since deleted is not found and changes nothing.
        for (const auto& [needle, digits] : swaps)
            if (const auto pos = find_name(to_send, needle); pos != std::string::npos)
                to_send.replace(pos, needle.size(), digits);
    }

    // A message with mentions needs the object form, which can go with the list of mentioned ids;
    // plain text is stored as a bare string. Both take the quote from the state, so this has to
    // come before the quote is reset below.
    RecordPtr record = has_mentions
                           ? build_pending_record(chat_jid, "extendedTextMessage", Json{{"text", to_send}}, &mentioned)
                           : build_pending_record(chat_jid, "conversation", Json(text));
    const std::string local_id = json_str(*record, "_local_id");
    append_row(record);

    state_.pending_mentions.clear();
    state_.pending_mention_display_names.clear();
    p_.view.hide_mention_suggestions();
    p_.view.rebuild_mention_pills();
    p_.view.clear_message_field();

    PendingMessage msg;
    msg.local_id = local_id;
    msg.jid = chat_jid;
    msg.text = to_send;
    // The quoted record is copied into the queued message under the lock. Resetting the quote
    // further down then cannot affect the send.
    if (state_.quoted_message) {
        auto lk = store_.lock();
        msg.quoted = *state_.quoted_message;
    }
    msg.mentioned_jids = mentioned;
    p_.services.enqueue(std::move(msg));

    p_.view.cancel_reply();
    state_.quoted_message.reset();
    register_virtual_msg(record);
    p_.window.set_chats();
    return true;
}

// Sends text to any chat, open or not, without quote or mentions. It leaves the message field, the
// reply mode and pending mentions alone, so something half written in the open chat is not
// disturbed; a row is added only if the target is the open chat.
bool MessageList::send_reply_text(const std::string& chat_jid, const std::string& text) {
    assert_ui_thread(p_.ui);
    const std::string trimmed = trim(text);
    if (trimmed.empty() || chat_jid.empty()) return false;
    RecordPtr record = make_pending_record(p_.stamps.new_local_id(), chat_jid, "conversation", Json(trimmed), nullptr,
                                           nullptr, p_.stamps.now());
    if (state_.conversation && state_.open_jid() == chat_jid) append_row(record);
    PendingMessage msg;
    msg.local_id = json_str(*record, "_local_id");
    msg.jid = chat_jid;
    msg.text = trimmed;
    p_.services.enqueue(std::move(msg));
    register_virtual_msg(record);
    p_.window.set_chats();
    return true;
}

// The record was built beforehand; its local id and chat are read back from it, so the queued
// message and the record carry the same id for the later sent or failed report.
void MessageList::queue_voice_note(const RecordPtr& record, const std::string& wav_path) {
    assert_ui_thread(p_.ui);
    if (!record) return;
    PendingMessage msg;
    bool open = false;
    {
        auto lk = store_.lock();
        msg.local_id = json_str(*record, "_local_id");
        msg.jid = json_str(key_of(*record), "remoteJid");
        // A note of another chat than the open one takes neither its quote nor its reply mode.
        open = state_.conversation && state_.conversation->remote_jid() == msg.jid;
        if (open && state_.quoted_message) msg.quoted = *state_.quoted_message;
    }
    msg.audio_path = wav_path;
    p_.services.enqueue(std::move(msg));
    // `open` was decided under the lock above and is reused here, so the reply mode ends exactly
    // when this note belonged to the open chat.
    if (open) {
        p_.view.cancel_reply();
        state_.quoted_message.reset();
    }
    register_virtual_msg(record);
    p_.window.set_chats();
}

// The caller fills in what is sent; the id, the chat and the quote are set here from the record
// and the state. Unlike queue_voice_note, this neither ends the reply mode nor refreshes the
// chats.
void MessageList::queue_attachment(const RecordPtr& record, PendingMessage message) {
    assert_ui_thread(p_.ui);
    if (!record) return;
    {
        auto lk = store_.lock();
        message.local_id = json_str(*record, "_local_id");
        message.jid = json_str(key_of(*record), "remoteJid");
        // A card goes without a quote (the server reads none); another chat's file without the
        // open chat's.
        const bool open = state_.conversation && state_.conversation->remote_jid() == message.jid;
        if (open && state_.quoted_message && !message.contact_info) message.quoted = *state_.quoted_message;
    }
    p_.services.enqueue(std::move(message));
    register_virtual_msg(record);
}

// Puts the pending record into its chat's stored records. Calling it again does no harm: the same
// object, or another record with the same local id, is not added twice.
void MessageList::register_virtual_msg(const RecordPtr& record) {
    assert_ui_thread(p_.ui);
    if (!record) return;
    {
        const std::string chat_jid = json_str(key_of(*record), "remoteJid");
        if (chat_jid.empty()) return;
        ChatEdit chat = store_.edit(chat_jid);
        if (!chat) return;
        const std::string local_id = json_str(*record, "_local_id");
        for (const auto& r : chat.records()) {
            if (r == record) return;
            if (r && !local_id.empty() && json_str(*r, "_local_id") == local_id) return;
        }
        // Kept with the next save: the send may reach the server while the program ends.
        chat.append(record);
    }
}

// Returns the row index, or -1 for an empty id or one that is not shown. Date separators and null
// rows are passed over.
int MessageList::find_local_id_row(const std::string& local_id) const {
    if (local_id.empty()) return -1;
    auto lk = store_.lock();
    for (std::size_t i = 0; i < state_.sorted_messages.size(); ++i) {
        const auto& r = state_.sorted_messages[i];
        if (r && !is_separator(r) && json_str(*r, "_local_id") == local_id) return static_cast<int>(i);
    }
    return -1;
}

// `row` and the result are separate answers: a record may be returned with `row` at -1, which
// means it exists but has no row to redraw. Both callers rely on this.
RecordPtr MessageList::find_local_record(const std::string& local_id, int& row) const {
    row = find_local_id_row(local_id);
    if (row >= 0) return state_.sorted_messages[static_cast<std::size_t>(row)];
    if (local_id.empty()) return nullptr;
    // Not shown (another chat is open): the stored record, wherever it is.
    auto lk = store_.lock();
    auto sent_here = [&](const Json& r) { return json_str(r, "_local_id") == local_id; };
    for (const auto& [jid, chat] : store_.chats()) {
        if (!chat) continue;
        const auto& records = chat->records_if(sent_here);
        // Goes from the newest record back, as a message still waiting for its result is normally
        // near the end.
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (*it && json_str(**it, "_local_id") == local_id) return *it;
    }
    return nullptr;
}

// Turns a pending record into a sent one, moving everything kept under the local id to the
// server's id. With an empty `server_id` it is still marked as sent but keeps its old key, and no
// file or position is moved. If no record is found, only the chats are refreshed.
void MessageList::mark_message_sent(const std::string& local_id, const std::string& server_id) {
    assert_ui_thread(p_.ui);
    int row = -1;
    const RecordPtr record = find_local_record(local_id, row);
    if (record) {
        bool audio = false, voice = false;
        Json media_copy;
        {
            RecordPtr held;
            ChatEdit chat = store_.edit_record(*record, &held);
            // The stored record is the one to change when the store has it; otherwise the record
            // found is changed directly.
            const Json& shown = chat ? *held : *record;
            // A second confirmation of the same message ends here, so the file is not moved twice
            // and the sound is not repeated.
            if (flag_set(shown, "_ui_sent")) return;
            Json& sent = chat ? chat.change(shown) : *record;
            sent["_ui_sent"] = true;
            voice = json_str(sent, "messageType") == "audioMessage" &&
                    flag_set(json_field(json_field(sent, "message"), "audioMessage"), "ptt");
            sent["_local_pending"] = false;
            if (!server_id.empty()) {
                if (!sent["key"].is_object()) sent["key"] = Json::object();
                sent["key"]["id"] = server_id;
                audio = json_str(sent, "messageType") == "audioMessage";
                // Copied while the edit is open, since the worker runs later and must not read the
                // shared record.
                if (audio) media_copy = sent;
            }
            if (chat) chat.touch_keys();
            // The row shows the stored record from now on.
            if (chat && row >= 0 && held != record) state_.sorted_messages[static_cast<std::size_t>(row)] = held;
        }
        if (!server_id.empty()) {
            // The recording was saved under the local id. As the record now carries the server's
            // id, the file has to take that name as well.
            const fs::path dir = store_.data_dir() / "voice_messages";
            auto from = cache_file_path(dir, local_id, ".msv");
            std::error_code ec;
            if (from && fs::exists(*from, ec)) {
                auto to = cache_file_path(dir, server_id, ".msv");
                if (!to) {
                    std::cout << "[_mark_message_sent] failed to rename local audio: unusable message id " << server_id
                              << std::endl;
                } else if (!fs::exists(*to, ec)) {
                    // Reached only if no file has the new name yet, so an existing one is not
                    // overwritten. A failed rename is logged and the message still counts as sent.
                    fs::rename(*from, *to, ec);
                    if (ec)
                        std::cout << "[_mark_message_sent] failed to rename local audio: " << ec.message() << std::endl;
                }
            }
            // Playback recognises the loaded note by comparing this id with the one in the record.
            // Left at the local id, activating the row would load the note anew instead of pausing
            // it.
            if (state_.current_audio_id && *state_.current_audio_id == local_id) state_.current_audio_id = server_id;
            auto pos = state_.audio_positions.find(local_id);
            if (pos != state_.audio_positions.end()) {
                // The value is taken out before the erase, which makes `pos` invalid.
                std::int64_t at = pos->second;
                state_.audio_positions.erase(pos);
                state_.audio_positions[server_id] = at;
            }
            if (audio) {
                ChatServices& services = p_.services;
                // Captures no `this`, so it needs no check that the list is still alive.
                p_.workers.run([&services, media_copy = std::move(media_copy)] { services.sync_if_media(media_copy); });
            }
        }
        // A message of a chat that is not shown gets neither a redraw nor a sound.
        if (row >= 0) {
            refresh_row(static_cast<std::size_t>(row));
            p_.window.play_sent_sound();
        }
        if (voice) p_.window.voice_note_sent();
    }
    p_.window.set_chats();
}

// Clears the pending mark and sets the failed one. `key.id` keeps the local id, as there is no
// server id to replace it.
void MessageList::mark_message_failed(const std::string& local_id) {
    assert_ui_thread(p_.ui);
    int row = -1;
    const RecordPtr record = find_local_record(local_id, row);
    if (!record) return;
    {
        RecordPtr held;
        ChatEdit chat = store_.edit_record(*record, &held);
        const Json& stored = chat ? *held : *record;
        if (flag_set(stored, "_ui_sent")) return;  // confirmed already (by its echo)
        Json& failed = chat ? chat.change(stored) : *record;
        failed["_local_pending"] = false;
        failed["_send_failed"] = true;
        if (chat) chat.touch_keys();
        // Without this exchange the row would go on drawing its old object, while the failed mark
        // is on the stored one.
        if (chat && row >= 0 && held != record) state_.sorted_messages[static_cast<std::size_t>(row)] = held;
    }
    if (row >= 0) refresh_row(static_cast<std::size_t>(row));
    p_.window.set_chats();
}

void MessageList::refresh_message_status(const std::string& msg_id, const std::string& status) {
    assert_ui_thread(p_.ui);
    if (msg_id.empty()) return;
    // The row count stands for "not found"; no valid index can equal it.
    std::size_t row = state_.sorted_messages.size();
    {
        auto lk = store_.lock();
        for (std::size_t i = 0; i < state_.sorted_messages.size(); ++i) {
            const auto& r = state_.sorted_messages[i];
            if (r && !is_separator(r) && message_id(*r) == msg_id) {
                row = i;
                break;
            }
        }
        if (row == state_.sorted_messages.size()) return;
        // The live handler already added the state to the stored record; a row showing a
        // record of its own (not the stored one) gets it here.
        const RecordPtr& shown = state_.sorted_messages[row];
        bool stored = false;
        // The test compares the record objects, not their ids: a copy with the same id counts as
        // not stored and needs its own update. The store's chat is searched first, then the open
        // conversation's own list.
        if (const ChatPtr* chat = store_.chats().find(state_.open_jid()); chat && *chat) {
            const auto& records = (*chat)->records();
            stored = std::find(records.begin(), records.end(), shown) != records.end();
        }
        if (!stored && state_.conversation) {
            const auto& records = state_.conversation->records();
            stored = std::find(records.begin(), records.end(), shown) != records.end();
        }
        if (!stored) {
            Json& updates = (*shown)["MessageUpdate"];
            if (!updates.is_array()) updates = Json::array();
            updates.push_back(Json{{"status", status}});
        }
    }
    // Redrawn in both cases, because a stored record has already changed without its row being
    // drawn.
    refresh_row(row);
}

}  // namespace lumorel
