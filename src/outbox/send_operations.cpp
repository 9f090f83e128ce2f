/*
 * Carries out the queue's sends as HTTP calls and applies their outcomes to chat rows and voice
 * files. A send swaps the chat's alias for a phone identifier where one is known, posts the
 * route's body and folds the answer into a SendResult. Sends run on the queue's worker thread,
 * outcomes on the UI thread; both use the chat store, whose identifier maps are read here under
 * its lock. For voice notes order matters: the Opus made beside the recording outlives a failed
 * attempt, and the last copy is written before both are removed. Reactions, edits and deletions
 * are single calls without a retry.
 */
#include "outbox/send_operations.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <unistd.h>

#include "core/app_paths.hpp"
#include "core/crypto.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "net/phone_target.hpp"
#include "net/server_api.hpp"
#include "platform/subprocess.hpp"
#include "store/cache_files.hpp"
#include "store/jid.hpp"
#include "store/message_ids.hpp"
#include "store/message_record.hpp"

namespace lumorel {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kSendTimeout = 15s;
constexpr auto kVoiceTimeout = 30s;

// Whole seconds of the system clock, the unit in which messageTimestamp is compared with it when a
// reply is looked for.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The failure form of a SendResult. `retry` false makes the failure final; true lets the queue try
// the same message again later.
Json failure(std::string error, bool retry) { return Json{{"ok", false}, {"error", std::move(error)}, {"retry", retry}}; }

// The message cannot go with its quote: the queue sends it again without, and tells its row.
Json without_quote(std::string error) {
    // The retry flag is set too, since the message does go again, only without the quote.
    Json out = failure(std::move(error), true);
    out["without_quote"] = true;
    return out;
}

// Cuts by bytes, not characters; a shorter text comes back whole. Keeps error texts and logged
// bodies short.
std::string head(const std::string& text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

// The type is checked first because get<bool> throws on any other type. A missing field, a null or
// a text such as "true" therefore counts as false.
bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// Last `n` characters of a UTF-8 text with undecodable bytes replaced.
std::string utf8_tail(const std::string& bytes, std::size_t n) {
    // Cleaning comes first, so the walk below meets only well-formed sequences.
    std::string out = sanitize_utf8(bytes);
    std::size_t count = 0, pos = out.size();
    while (pos > 0 && count < n) {
        --pos;
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the walk stops
        // on a lead byte. With "aé" (61 C3 A9) and n = 1 it passes A9, counts C3 and returns "é"
        // whole.
        if ((static_cast<unsigned char>(out[pos]) >> 6) != 2) ++count;
    }
    return out.substr(pos);
}

// The first `n` characters of a UTF-8 text with undecodable bytes replaced, on one line.
std::string utf8_preview(const std::string& bytes, std::size_t n) {
    std::string out = sanitize_utf8(bytes);
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    std::size_t count = 0, pos = 0;
    while (pos < out.size()) {
        // A cut is made only when character n + 1 begins, so a text of exactly `n` characters gets
        // no ellipsis. With n = 2, "ab" stays as it is and "abc" becomes "ab" and the ellipsis.
        // `count` moves on lead bytes only, as the left side of && is tested first.
        if ((static_cast<unsigned char>(out[pos]) >> 6) != 2 && count++ == n) return out.substr(0, pos) + "\xE2\x80\xA6";
        ++pos;
    }
    return out;
}

}  // namespace

// Only the default ffmpeg folder is set up here, inside the api's node_modules; find_api_ffmpeg
// searches it before PATH.
SendOperations::SendOperations(ChatStore& store, OwnAccount& identity, ServerApi& api, AccountLink& wa_connected,
                               MessageRowUpdates& rows)
    : ffmpeg_search_dir(resource_path("api", "node_modules", "@ffmpeg-installer")),
      store_(store),
      identity_(identity),
      rows_(rows),
      api_(api),
      wa_connected_(wa_connected) {}

// Reads the id out of an accepted send's answer. Whatever is missing or oddly shaped gives true
// (sent, no id) and not a failure: the server has already taken the message, and a failure would
// mark a sent message as failed. `whole_body_fallback` lets the body itself stand in when it has
// no "response" field, as the file route's caller asks.
SendResult SendOperations::reply_id(const std::string& body, bool whole_body_fallback) {
    Json parsed = parse_reply(body);
    if (parsed.is_null()) return true;
    Json resp = Json::object();
    if (parsed.is_object() && parsed.contains("response"))
        resp = parsed["response"];
    else if (whole_body_fallback)
        resp = parsed;
    // The answer may be a list; its first entry speaks for the send. An empty list stays an array
    // and ends as true on the next check.
    if (resp.is_array() && !resp.empty()) resp = resp[0];
    if (!resp.is_object()) return true;
    Json id = json_field(resp, "id");
    // The id comes either as plain text or as an object that holds the text in "_serialized".
    if (id.is_object()) id = json_field(id, "_serialized");
    if (!id.is_string() || id.get<std::string>().empty()) return true;
    std::string cleaned = clean_msg_id(id.get<std::string>());
    if (cleaned.empty()) return true;
    return cleaned;
}

// One second for each 100 KiB, kept between 2 and 30 minutes. A 1 MiB file gives 10 and is raised
// to 120; 50 MiB (52428800 bytes) gives 512; 1 GiB gives 10485 and is cut to 1800.
std::chrono::seconds SendOperations::media_timeout(std::uintmax_t size) {
    std::uintmax_t secs = size / 102400;
    return std::chrono::seconds(std::clamp<std::uintmax_t>(secs, 120, 1800));
}

// Judges by the last extension alone, never by content: "Photo.JPG" becomes "jpg" and gives
// image/jpeg, while "a.tar.gz" becomes "gz", is not in the table and goes as
// application/octet-stream.
std::string SendOperations::mime_type_for(const fs::path& file) {
    std::string ext = file.extension().string();
    if (ext.empty()) return "application/octet-stream";
    // extension() keeps its leading dot, which the table's entries lack.
    ext = ext.substr(1);
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold in a non-ASCII name.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::pair<const char*, const char*> table[] = {
        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},      {"png", "image/png"},
        {"gif", "image/gif"},        {"webp", "image/webp"},      {"bmp", "image/bmp"},
        {"mp4", "video/mp4"},        {"3gp", "video/3gpp"},       {"mov", "video/quicktime"},
        {"mkv", "video/x-matroska"}, {"webm", "video/webm"},      {"avi", "video/x-msvideo"},
        {"mp3", "audio/mpeg"},       {"ogg", "audio/ogg"},        {"opus", "audio/ogg"},
        {"wav", "audio/x-wav"},      {"m4a", "audio/mp4"},        {"aac", "audio/aac"},
        {"pdf", "application/pdf"},  {"txt", "text/plain"},       {"csv", "text/csv"},
        {"html", "text/html"},       {"json", "application/json"}, {"xml", "application/xml"},
        {"zip", "application/zip"},  {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    for (const auto& [e, type] : table)
        if (ext == e) return type;
    return "application/octet-stream";
}

// Gives the phone identifier for an alias; any other target passes through untouched. The map is
// tried first, then the server is asked once and the map is read again. If that yields nothing the
// alias itself is used, so a failed lookup does not stop the send.
std::string SendOperations::resolve_jid_for_send(const std::string& target) {
    if (!jid::is_lid(target)) return target;
    // The lock is held for one lookup at a time and the value is copied out, so the request
    // between the two lookups runs without holding the store.
    auto mapped = [&]() -> std::optional<std::string> {
        auto lk = store_.lock();
        auto it = store_.lid_to_phone.find(target);
        if (it == store_.lid_to_phone.end()) return std::nullopt;
        return it->second;
    };
    if (auto phone = mapped()) return *phone;
    try {
        // Its result is not taken from the call: whatever it learned is expected in lid_to_phone,
        // which is read again below.
        identity_.resolve_lid_jids_via_api({target});
    } catch (const std::exception& e) {
        LOG_WARNING("[_resolve_jid_for_send] lookup failed for " + target + ": " + e.what());
    }
    if (auto phone = mapped()) return *phone;
    LOG_WARNING("[_resolve_jid_for_send] no phone identifier for " + target + "; sending to the alias");
    return target;
}

// Gives nothing when there is no usable quote: a null pointer, a value that is not an object, an
// empty one, or a key without an id. Callers also test for an empty text, since the serialized id
// itself may come out empty.
std::optional<std::string> SendOperations::serialize_quoted_id(const Json* quoted) const {
    if (!quoted || !quoted->is_object() || quoted->empty()) return std::nullopt;
    const Json& own_key = json_field(*quoted, "key");
    if (!own_key.is_object() || own_key.empty() || json_str(own_key, "id").empty()) return std::nullopt;
    return serialized_message_id(store_, own_key, "", identity_.my_jid());
}

// Normalizes each mention, swaps aliases for phone identifiers where known and keeps the first
// occurrence, in the order given. An alias that is not in the map stays as it is.
std::vector<std::string> SendOperations::canonical_mention_jids(const std::vector<std::string>& jids) const {
    std::vector<std::string> out;
    auto lk = store_.lock();
    for (const auto& raw : jids) {
        std::string v = jid::normalize(raw);
        if (v.empty()) continue;
        if (jid::is_lid(v))
            if (auto it = store_.lid_to_phone.find(v); it != store_.lid_to_phone.end()) v = it->second;
        // The duplicate check comes after the swap, so a person mentioned once by alias and once
        // by phone identifier ends up in the list once.
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
    return out;
}

// Looks in the answer's response.message list. A missing or differently shaped field means no, as
// does a message that is plain text and not a list.
bool SendOperations::reports_connection_closed(const std::string& body) {
    Json parsed = parse_reply(body);
    const Json& message = json_field(json_field(parsed, "response"), "message");
    if (!message.is_array()) return false;
    for (const auto& item : message) {
        // get<std::string> throws on an entry that is not text; dumping such an entry lets the
        // phrase be found inside nested objects too.
        std::string text = item.is_string() ? item.get<std::string>() : item.dump();
        if (text.find("Connection Closed") != std::string::npos) return true;
    }
    return false;
}

// `since` is the mark taken before the request went out and is handed on with the finding, so it
// is tied to the time of the asking and not of the answer.
void SendOperations::check_wa_connection_closed(const std::string& body, std::uint64_t since) {
    if (!reports_connection_closed(body)) return;
    std::cout << "[send] WhatsApp Connection Closed \xE2\x80\x94 pausing queue until reconnect" << std::endl;
    wa_connected_.found(false, since);
}

// Picks one of three routes: send-mentioned when there are mentions, send-reply when there is a
// quote, else send-message. A message with both is turned back before any request, and the queue
// brings it again without the quote. `target` is the resolved address for the request, while
// `target_jid` stays the key for looking up the chat's messages.
SendResult SendOperations::send_text_message(const std::string& target_jid, const std::string& text, const Json* quoted,
                                             const std::vector<std::string>* mentioned_jids) {
    std::string target = resolve_jid_for_send(target_jid);
    const auto quoted_id = serialize_quoted_id(quoted);
    const bool has_quote = quoted_id && !quoted_id->empty();
    const bool mentions = mentioned_jids && !mentioned_jids->empty();
    // send-mentioned reads no quote: the message goes without it, and the queue tells its row.
    if (mentions && has_quote) return without_quote("mentions are sent without a quote");
    Json body = {{"phone", Json::array({jid::to_c_us(target)})}, {"message", text}};
    phone_target::add_flags(body, target);
    if (mentions) {
        Json mentioned = Json::array();
        for (const auto& m : canonical_mention_jids(*mentioned_jids)) mentioned.push_back(jid::to_c_us(m));
        body["mentioned"] = std::move(mentioned);
        return sent_or_failed("send_text_message", target,
                              [&] { return api_.post_json("send-mentioned", body, kSendTimeout); });
    }
    if (has_quote) {
        body["messageId"] = *quoted_id;
        // A 500 is any throw of the library's reply: the quoted message not found before anything
        // went, or the read of the sent reply after it went. Only the chat's latest messages tell;
        // the text goes again without the quote only when the reply is not among them. Any other
        // refusal may follow a reply that went (the phone middleware answers and the route still
        // runs): no second send.
        bool unsure = false;
        // Read before the request, so the time of a reply this send produces can be held against
        // it.
        const std::int64_t asked = unix_now();
        // The user's own messages this program held before the send: none of them is this reply.
        const std::set<std::string> held_before = own_messages_since(target_jid, asked - kReplyClockSlack);
        // The lambda sets `unsure` while sent_or_failed runs. If the request throws, the
        // assignment is never reached: `unsure` stays false and the failure is returned with retry
        // on, with no search of the chat.
        SendResult r = sent_or_failed("send_text_message", target, [&] {
            HttpResponse reply = api_.post_json("send-reply", body, kSendTimeout);
            // A 500 that reports a closed connection is not a doubtful one: sent_or_failed has
            // already passed it to the link state, and its failure is returned as it is.
            unsure = reply.status == 500 && !reports_connection_closed(reply.body);
            return reply;
        });
        if (!unsure) return r;
        const Json& quoted_key = json_field(*quoted, "key");
        // Three results follow: an id means the reply went and counts as sent; no look at the chat
        // means the failure stands and nothing is sent again; a look that found nothing sends the
        // text again without its quote.
        const SentReply went =
            find_sent_reply(target_jid, text, clean_msg_id(json_str(quoted_key, "id")), asked, held_before);
        if (went.id) {
            LOG_WARNING("[send_text_message] the server answered " + json_str(r, "error") + ", but the reply went as " +
                        *went.id);
            // A plain id is the success form of a SendResult, so the queue sees an ordinary send
            // although the server answered with an error.
            return *went.id;
        }
        if (!went.looked) {
            LOG_ERROR("[send_text_message] the server answered " + json_str(r, "error") +
                      " and the chat's messages could not be read: the reply is not sent again");
            // `r` carries retry false, as it came from an answered request. Sending again without
            // knowing whether the reply went could deliver the text twice.
            return r;
        }
        LOG_WARNING("[send_text_message] the server refused the quote (" + json_str(r, "error") +
                    "); the text goes without it");
        return without_quote(json_str(r, "error"));
    }
    body["options"] = {{"linkPreview", false}};
    return sent_or_failed("send_text_message", target, [&] { return api_.post_json("send-message", body, kSendTimeout); });
}

// Collects the ids find_sent_reply must not take for the new reply. An unknown chat gives an empty
// set, which rules nothing out.
std::set<std::string> SendOperations::own_messages_since(const std::string& chat_jid, std::int64_t since) const {
    std::set<std::string> ids;
    auto lk = store_.lock();
    const ChatPtr* chat = store_.chats().find(chat_jid);
    if (!chat || !*chat) return ids;
    (*chat)->scan_records([&](const Json& rec) {
        const Json& key = key_of(rec);
        const Json& t = json_field(rec, "messageTimestamp");
        // The limit is the same one find_sent_reply applies, so a held message recent enough to
        // pass its time check is in this set. A record without a numeric time is included as well,
        // since its age cannot rule it out.
        if (is_true(json_field(key, "fromMe")) && (!t.is_number() || t.get<std::int64_t>() >= since)) {
            const std::string id = clean_msg_id(json_str(key, "id"));
            if (!id.empty()) ids.insert(id);
        }
        // False lets the scan go on to the next record; held_key returns true to end it at a
        // match.
        return false;
    });
    return ids;
}

// Searches the chat's latest messages on the server for the user's reply with this text and quote.
// `looked` separates the two ways of finding nothing: false when the list could not be read, true
// when it was read and the reply is not in it. The caller sends again only in the second case, so
// a read failure must leave it false.
SendOperations::SentReply SendOperations::find_sent_reply(const std::string& chat_jid, const std::string& text,
                                                          const std::string& quoted_id, std::int64_t asked,
                                                          const std::set<std::string>& held_before) const {
    constexpr int kLatest = 50;
    SentReply out;
    try {
        HttpResponse r = api_.get(
            "get-messages/" + path_segment(library_jid(store_, chat_jid)) + "?count=" + std::to_string(kLatest),
            kSendTimeout);
        if (!r.ok()) {
            LOG_WARNING("[send_text_message] the chat's latest messages: " + r.failure_text());
            return out;
        }
        const Json reply = parse_reply(r.body);
        const Json& list = json_field(reply, "response");
        if (!list.is_array()) return out;
        // Set only once the answer is known to hold a list; the earlier returns leave it false.
        out.looked = true;
        // Strips blanks at both ends: for "  hi \n" the first kept index is 2 and the last 3, so
        // substr(2, 2) gives "hi". The npos check handles a text of blanks only, where substr
        // would throw.
        const auto trimmed = [](std::string v) {
            const auto first = v.find_first_not_of(" \t\r\n");
            if (first == std::string::npos) return std::string();
            return v.substr(first, v.find_last_not_of(" \t\r\n") - first + 1);
        };
        for (const auto& m : list) {
            if (!m.is_object()) continue;
            Json record;
            try {
                // An entry that cannot be normalized is skipped on its own, so it does not end the
                // search for the others.
                record = normalize_wpp_message(m);
            } catch (const std::exception&) {
                continue;
            }
            const Json& key = key_of(record);
            if (!is_true(json_field(key, "fromMe"))) continue;
            const std::string id = clean_msg_id(json_str(key, "id"));
            // Leaves out messages known before the send and ids already recorded as this program's
            // own sends. Without this, an earlier reply with the same text and quote could pass
            // for the new one. own_sent_ids may be null, and then only the first set counts.
            if (id.empty() || held_before.contains(id) || (own_sent_ids && own_sent_ids->contains(id))) continue;
            const Json& t = json_field(record, "messageTimestamp");
            // An entry without a numeric time is passed over here, because nothing ties it to this
            // send. The slack allows for a server clock somewhat behind this one.
            if (!t.is_number() || t.get<std::int64_t>() < asked - kReplyClockSlack) continue;
            const Json& message = json_field(record, "message");
            const Json& extended = json_field(message, "extendedTextMessage");
            // The extended form comes first, as it is also where the reply's context is looked
            // for; the plain form is read only when it gives no text.
            std::string body = json_str(extended, "text");
            if (body.empty()) body = json_str(message, "conversation");
            // Both sides are trimmed, so a difference in outer blanks alone does not hide the
            // reply.
            if (trimmed(body) != trimmed(text)) continue;
            Json context = json_field(extended, "contextInfo");
            if (!context.is_object()) context = json_field(record, "contextInfo");
            // The quoted id must match as well: the same words sent as a plain message, or as a
            // reply to something else, are not this reply.
            if (clean_msg_id(json_str(context, "stanzaId")) != quoted_id) continue;
            // The loop goes on after a match, so with several matches the last one in the server's
            // list is kept.
            out.id = id;
        }
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("[send_text_message] the chat's latest messages: ") + e.what());
    }
    return out;
}

// Runs one request and sorts its end. An answer that refuses is final (retry false); an exception,
// such as a request that got no answer, may be tried again (retry true). An accepted one also
// tells the link state that the account is connected. `op` and `target` serve the log only.
SendResult SendOperations::sent_or_failed(const char* op, const std::string& target,
                                          const std::function<HttpResponse()>& request) {
    // Must be taken before the request runs: both findings below are handed over with it.
    const auto since = wa_connected_.mark();
    try {
        HttpResponse r = request();
        if (!r.ok()) {
            std::string error = r.failure_text();
            LOG_ERROR(std::string("[") + op + "] " + error + " to " + target);
            check_wa_connection_closed(r.body, since);
            return failure(error, false);
        }
        wa_connected_.found(true, since);
        return reply_id(r.body, false);
    } catch (const std::exception& e) {
        std::string error = head(e.what(), 200);
        LOG_ERROR(std::string("[") + op + "] exception sending to " + target + ": " + error);
        return failure(error, true);
    }
}

// Searches the bundled folder first, then the PATH of ffmpeg_env. Returns nothing when neither has
// a regular file of that name, and send_audio_message then falls back to the WAV.
std::optional<fs::path> SendOperations::find_api_ffmpeg() const {
    std::error_code ec;
    if (!ffmpeg_search_dir.empty() && fs::is_directory(ffmpeg_search_dir, ec)) {
        std::vector<fs::path> found;
        // The error_code forms keep an unreadable folder from throwing. An error ends the walk,
        // and what was found up to then still counts.
        for (fs::recursive_directory_iterator it(ffmpeg_search_dir, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            // A separate error code: a failed type check on one entry must not land in `ec`, which
            // would end the whole walk.
            std::error_code type_ec;
            if (it->path().filename() == "ffmpeg" && it->is_regular_file(type_ec)) found.push_back(it->path());
        }
        // Directory order is unspecified; sorting makes the choice the same on each call when
        // several builds are installed.
        std::sort(found.begin(), found.end());
        if (!found.empty()) return found.front();
    }
    fs::path on_path = find_program("ffmpeg", ffmpeg_env);
    if (!on_path.empty() && fs::is_regular_file(on_path, ec)) return on_path;
    LOG_WARNING("[audio] ffmpeg not found (looked in api/node_modules/@ffmpeg-installer/ffmpeg/bin and on PATH)");
    return std::nullopt;
}

// Adds to the name and does not replace the extension: "note.wav" gives "note.wav.ogg". The sends
// and the outcome handlers all find the Opus this way from the recording's path alone, so the rule
// must stay the same for all of them.
fs::path SendOperations::opus_of(const fs::path& wav) {
    fs::path out = wav;
    out += ".ogg";
    return out;
}

void SendOperations::remove_recording(const std::string& audio_path) {
    // An empty path would otherwise turn into ".ogg" in the working directory.
    if (audio_path.empty()) return;
    std::error_code ec;
    // A file that is already gone is no error here, so this works whether or not an Opus was made
    // or is still there.
    fs::remove(opus_of(audio_path), ec);
    fs::remove(audio_path, ec);
}

// Returns the Opus path only when ffmpeg ended with 0 and left a file that is not empty. On any
// other end the output is deleted, because send_audio_message takes a non-empty file at that path
// for a finished earlier conversion.
std::optional<fs::path> SendOperations::convert_wav_to_ogg(const fs::path& wav) const {
    auto ffmpeg = find_api_ffmpeg();
    if (!ffmpeg) return std::nullopt;
    const fs::path out = opus_of(wav);
    char err_template[] = "/tmp/lumorel-ffmpeg-XXXXXX";
    // Collects ffmpeg's error output for the log. If it cannot be made the conversion still runs,
    // and each later use tests err_fd first.
    int err_fd = ::mkstemp(err_template);
    try {
        SubprocessOptions opts;
        // -y is needed because an empty output may already be there, and ffmpeg would ask before
        // overwriting it. The sound goes out as mono Opus at a variable rate around 64 kbit/s.
        opts.argv = {ffmpeg->string(), "-y", "-i", wav.string(), "-ac", "1", "-c:a", "libopus", "-b:a", "64k",
                     "-vbr", "on", "-compression_level", "10", out.string()};
        opts.env = ffmpeg_env.empty() ? environment_with({}) : ffmpeg_env;
        if (err_fd >= 0) {
            opts.stderr_mode = SubprocessOptions::Output::Fd;
            opts.stderr_fd = err_fd;
        }
        auto proc = Subprocess::spawn(opts);
        auto rc = proc->wait_for(ffmpeg_timeout);
        // No exit code means the time ran out. The process tree is ended first, so nothing still
        // writes to the output when it is removed below; the throw then joins the common failure
        // path.
        if (!rc) {
            proc->terminate_tree(std::chrono::milliseconds(500));
            throw std::runtime_error("timed out");
        }
        std::error_code ec;
        // `!ec` has to be part of the test: on an error file_size returns the largest value of its
        // type, which would pass as greater than zero.
        if (*rc == 0 && fs::is_regular_file(out, ec) && fs::file_size(out, ec) > 0 && !ec) {
            if (err_fd >= 0) {
                ::close(err_fd);
                ::unlink(err_template);
            }
            return out;
        }
        std::string err_text;
        if (err_fd >= 0) {
            // The error text is only an extra for the log; failing to read it must not hide the
            // exit code.
            try {
                err_text = read_file_bytes(err_template);
            } catch (...) {
            }
        }
        // The end of the output is kept, since ffmpeg prints its banner first and the reason for a
        // failure last.
        LOG_ERROR("[audio] ffmpeg WAV\xE2\x86\x92OGG failed (rc=" + std::to_string(*rc) + "): " + utf8_tail(err_text, 800));
    } catch (const std::exception& e) {
        LOG_ERROR(std::string("[audio] ffmpeg conversion exception: ") + e.what());
    }
    if (err_fd >= 0) {
        ::close(err_fd);
        ::unlink(err_template);
    }
    std::error_code ec;
    fs::remove(out, ec);
    return std::nullopt;
}

// Prefers an Opus from an earlier attempt, then a new conversion, then the WAV itself, so a
// missing ffmpeg does not stop the note. The file's bytes are read once and used twice: for the
// request and for the copy filed under the server's id.
SendResult SendOperations::send_audio_message(const std::string& target_jid, const std::string& audio_path,
                                              const Json* quoted) {
    std::string target = resolve_jid_for_send(target_jid);
    // An earlier attempt's Opus goes again as it was made.
    std::optional<fs::path> ogg;
    {
        std::error_code ec;
        const fs::path made = opus_of(audio_path);
        // An empty file does not count as made and is converted again. `!ec` comes last because
        // file_size returns a huge value on an error.
        if (fs::is_regular_file(made, ec) && fs::file_size(made, ec) > 0 && !ec) ogg = made;
    }
    if (!ogg) ogg = convert_wav_to_ogg(audio_path);
    fs::path chosen = ogg ? *ogg : fs::path(audio_path);
    // The declared type has to follow the file chosen above, so both depend on the same test.
    std::string prefix = ogg ? "data:audio/ogg;codecs=opus;base64," : "data:audio/wav;base64,";
    std::string bytes;
    std::string read_error;
    try {
        bytes = read_file_bytes(chosen);
    } catch (const std::exception& e) {
        read_error = e.what();
    }
    if (!read_error.empty()) {
        LOG_ERROR("[send_audio_message] failed to read audio file " + chosen.string() + ": " + read_error);
        // Final, so the queue does not come back to a file that cannot be read.
        return failure(head(read_error, 200), false);
    }
    // The note's data URL and room for the body's other fields (the chat, the flag, a quoted id).
    constexpr std::uintmax_t kOtherFields = 4096;
    // Base64 makes 4 characters of each 3 bytes, rounded up: 10 bytes give (10 + 2) / 3 * 4 = 16.
    // The size is worked out before encoding, so an oversized note costs neither the encoding nor
    // a request.
    if (prefix.size() + (bytes.size() + 2) / 3 * 4 + kOtherFields > kServerJsonLimit) {
        LOG_ERROR("[send_audio_message] not sent: " + std::to_string(bytes.size()) + " bytes of " +
                  chosen.extension().string() + " are above the server's JSON limit as base64");
        // Final, as the size would be the same next time. on_message_failed compares the error
        // with this very text to show its own notice, so the two must stay equal.
        return failure(std::string(kVoiceTooLong), false);
    }
    Json body = {{"phone", Json::array({target})}, {"base64Ptt", prefix + base64_encode(bytes)}};
    phone_target::add_flags(body, target);
    // This route names the quote "quotedMessageId", where send-reply uses "messageId".
    if (auto quoted_id = serialize_quoted_id(quoted); quoted_id && !quoted_id->empty()) body["quotedMessageId"] = *quoted_id;
    SendResult result = sent_or_failed("send_audio_message", target,
                                       [&] { return api_.post_json("send-voice-base64", body, kVoiceTimeout); });
    // Filed under the server's id, the Opus is no longer needed; otherwise it stays for the next
    // attempt, or for the note's own copy.
    if (result.is_string() && file_sent_voice(result.get<std::string>(), bytes) && ogg) {
        // Reached only with a server id and a filed copy. A send accepted without an id keeps the
        // Opus, which on_message_sent then turns into the note's own copy.
        std::error_code ec;
        fs::remove(*ogg, ec);
    }
    return result;
}

// Files the bytes that were sent, encrypted, under the server's id. False means no copy was filed;
// the caller then keeps the Opus for on_message_sent to use, and the message still counts as sent.
bool SendOperations::file_sent_voice(const std::string& server_id, const std::string& bytes) {
    try {
        const fs::path dir = store_.data_dir() / "voice_messages";
        const auto target = cache_file_path(dir, server_id, ".msv");
        // No path comes back for an id that cannot serve as a file name; the throw leads to the
        // shared warning below.
        if (!target) throw std::runtime_error("unusable message id " + server_id);
        std::string key;
        {
            // The key is copied under the lock, and the slower encrypting and writing happen after
            // it is released.
            auto lk = store_.lock();
            key = store_.key;
        }
        make_cache_dir(dir);
        // A copy already there (the server's, downloaded meanwhile) is kept.
        write_file_atomic(*target, encrypt(bytes, key), false);
        return true;
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("[send_audio_message] the sent note is not kept: ") + e.what());
        return false;
    }
}

// Stores a note under its local id, for rows that got no server id or whose send failed. Unlike
// file_sent_voice it does not ask to keep an existing file, so the Opus takes the place of an
// earlier copy.
void SendOperations::keep_as_own_copy(const std::string& local_id, const fs::path& file) {
    try {
        const fs::path dir = store_.data_dir() / "voice_messages";
        const auto target = cache_file_path(dir, local_id, ".msv");
        if (!target) throw std::runtime_error("unusable local id " + local_id);
        make_cache_dir(dir);
        write_file_atomic(*target, encrypt(read_file_bytes(file), store_.key));
    } catch (const std::exception& e) {
        LOG_WARNING(std::string("[voice] the note's own copy is not kept: ") + e.what());
    }
}

// Uploads the file as a multipart form. Each failure here is final, an exception included, unlike
// in sent_or_failed: the queue does not upload the file a second time by itself. The media type
// passed in is not used; the type comes from the file's extension.
SendResult SendOperations::send_media_attachment(const std::string& target_jid, const std::string& media_path,
                                                 const std::string& /*media_type*/, const std::string& caption,
                                                 const Json* quoted) {
    std::string target = resolve_jid_for_send(target_jid);
    std::error_code ec;
    // Serves two ends: it finds a missing or unreadable path before any request, and its value
    // sets the upload's time limit.
    std::uintmax_t size = fs::file_size(media_path, ec);
    if (ec) {
        LOG_ERROR("[send_media] failed to stat file " + sanitize_utf8(media_path) + ": " + ec.message());
        // The reason goes with the failure: the user is shown it.
        return failure(ec.message(), false);
    }
    // The server takes names as UTF-8 text; the file itself is read by its name on disk.
    std::string name = sanitize_utf8(fs::path(media_path).filename().string());
    FormFields fields = {{"phone", target}, {"filename", name}, {"caption", caption}};
    phone_target::add_flags(fields, target);
    if (auto quoted_id = serialize_quoted_id(quoted); quoted_id && !quoted_id->empty())
        fields.emplace_back("quotedMessageId", *quoted_id);
    Timeout timeout = media_timeout_override ? Timeout(*media_timeout_override) : Timeout(media_timeout(size));
    try {
        HttpResponse r =
            api_.post_multipart("send-file", fields, {{"file", media_path, mime_type_for(media_path), name}}, timeout);
        // True, as this route's answer may carry the id without a "response" field around it.
        if (r.ok()) return reply_id(r.body, true);
        std::string error = r.failure_text();
        char mb[32];
        // Bytes to MiB for the log: 5242880 gives "5.0".
        std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / 1048576.0);
        LOG_ERROR("[send_media] " + error + " to " + target + " file=" + name + " size=" + mb + " MB body=" + head(r.body, 300));
        return failure(error, false);
    } catch (const std::exception& e) {
        std::string error = head(e.what(), 200);
        LOG_ERROR("[send_media] request exception for " + name + ": " + error);
        return failure(error, false);
    }
}

// Two identifiers must hold before the card goes: the chat it is sent to and the contact it names.
// Either one left as an alias that cannot be used ends in a final failure, with no request made.
SendResult SendOperations::send_contact_attachment(const std::string& target_jid, const Json& contact_info) {
    std::string target = resolve_jid_for_send(target_jid);
    {
        auto lk = store_.lock();
        // The chat's alias where the route still reaches it (it rewrites `phone` again, without isLid).
        if (auto it = store_.phone_to_lid.find(target);
            it != store_.phone_to_lid.end() && phone_target::kept_without_lid_flag(it->second))
            target = it->second;
    }
    if (!phone_target::kept_without_lid_flag(target)) {
        // The route would send the card to the phone number of the alias's digits.
        LOG_ERROR("[send_contact] no phone number known for " + target + "; the card is not sent");
        return failure("no phone number known for " + target, false);
    }
    // The contact's own identifier, apart from the chat's. It is only looked up in the map; unlike
    // for the chat, the server is not asked.
    std::string remote = json_str(contact_info, "remoteJid");
    if (jid::is_lid(remote)) {
        auto lk = store_.lock();
        const auto phone = store_.lid_to_phone.find(remote);
        if (phone != store_.lid_to_phone.end()) remote = phone->second;
    }
    // An alias's digits are no phone number: the card would name someone else.
    if (jid::is_lid(remote)) {
        LOG_ERROR("[send_contact] no phone number known for the contact " + remote + "; the card is not sent");
        return failure("no phone number known for the contact " + remote, false);
    }
    // Keeps what stands before the '@'; with no '@' the whole text is taken. kCUs is then added,
    // so the card names the contact in one form whatever suffix it came with.
    std::string number = remote.substr(0, remote.find('@'));
    Json body = {{"phone", Json::array({jid::to_c_us(target)})},
                 {"contactsId", Json::array({number + std::string(jid::kCUs)})}};
    // The route reads isGroup itself too; it reads no quote, so the card goes without one.
    phone_target::add_flags(body, target);
    try {
        HttpResponse r = api_.post_json("contact-vcard", body, kSendTimeout);
        // Null is the failure form without a text, which the queue never retries. Refusals and
        // exceptions end alike here, and neither touches the link state.
        if (!r.ok()) return nullptr;
        return reply_id(r.body, false);
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool SendOperations::send_reaction(const std::string& chat_jid, const Json& key, const std::string& emoji) {
    // The library finds the message by its whole serialized id, built as for a quote.
    const Json own_key = key.is_object() ? key : Json::object();
    const auto id = serialized_message_id(store_, own_key, chat_jid, identity_.my_jid());
    // Without an id the library could not find the message, so no request is made.
    if (id.empty()) {
        std::cout << "[send_reaction] no message id" << std::endl;
        return false;
    }
    try {
        HttpResponse r = api_.post_json("react-message", Json{{"msgId", id}, {"reaction", emoji}}, kSendTimeout);
        if (r.ok()) return true;
        std::cout << "[send_reaction] HTTP " << r.status << ": " << head(r.body, 500) << std::endl;
    } catch (const std::exception& e) {
        std::cout << "[send_reaction] exception: " << e.what() << std::endl;
    }
    return false;
}

// Gives the key of a stored message, or an empty object when the chat or the message is not held;
// named_key then works from the window's values alone. It is returned as a copy because the lock
// ends with this call.
Json SendOperations::held_key(const std::string& chat_jid, const std::string& message_id) const {
    auto lk = store_.lock();
    const ChatPtr* chat = store_.chats().find(chat_jid);
    if (!chat || !*chat) return Json::object();
    Json found = Json::object();
    (*chat)->scan_records([&](const Json& rec) {
        const Json& key = json_field(rec, "key");
        if (json_str(key, "id") != message_id) return false;
        if (key.is_object()) found = key;
        return true;
    });
    return found;
}

namespace {

// The key of a message of `chat_jid` the window names by its id: the held record's author, as
// the library names it too.
Json named_key(const Json& held, const std::string& chat_jid, const std::string& message_id, bool from_me,
               const std::string& author) {
    // A given author wins over the held participant: with author "" and held participant "a" the
    // key gets "a", with author "b" it gets "b". An empty `held` leaves the participant empty
    // unless an author is given.
    Json key = {{"id", message_id},
                {"fromMe", from_me},
                {"remoteJid", chat_jid},
                {"participant", author.empty() ? json_str(held, "participant") : author}};
    // Left out when the held key has none, so the field is never present but empty.
    if (const std::string named = json_str(held, "libraryAuthor"); !named.empty()) key["libraryAuthor"] = named;
    return key;
}

}  // namespace

namespace {

// The reverse of resolve_jid_for_send: a phone identifier becomes its alias where one is known,
// anything else is returned unchanged. The server is not asked.
std::string server_chat_for_own(ChatStore& store, const std::string& chat) {
    auto lk = store.lock();
    if (auto it = store.phone_to_lid.find(chat); it != store.phone_to_lid.end()) return it->second;
    return chat;
}

// {true} on 200/201, else a failure record; never raises.
SendResult judged(ServerApi& api, const char* op, const Json& body, const char* tag) {
    // Shared by edits and deletions, which do not pass through the queue. Retry is false on both
    // failure paths, and the answer's body is not searched for an id.
    try {
        HttpResponse r = api.post_json(op, body, 15s);
        if (r.ok()) return true;
        std::string error = r.failure_text();
        LOG_WARNING(std::string(tag) + " " + error);
        return failure(error, false);
    } catch (const std::exception& e) {
        std::string error = head(e.what(), 200);
        LOG_WARNING(std::string(tag) + " exception: " + error);
        return failure(error, false);
    }
}

}  // namespace

SendResult SendOperations::edit_message(const std::string& chat_jid, const std::string& message_id, const std::string& new_text) {
    // Only the user's own messages are edited, hence fromMe true. The empty author leaves the
    // participant to the held record.
    const Json key = named_key(held_key(chat_jid, message_id), chat_jid, message_id, true, "");
    const std::string serialized = serialized_message_id(store_, key, chat_jid, identity_.my_jid());
    return judged(api_, "edit-message", Json{{"id", serialized}, {"newText", new_text}}, "[edit_message]");
}

SendResult SendOperations::delete_message_for_everyone(const std::string& chat_jid, const std::string& message_id, bool from_me,
                                                       const std::string& author) {
    // Only the "phone" field and its flags use the alias. The message's key and serialized id are
    // built from chat_jid as given, the name under which the chat is held here.
    const std::string chat = server_chat_for_own(store_, chat_jid);
    const Json key = named_key(held_key(chat_jid, message_id), chat_jid, message_id, from_me, author);
    const std::string serialized = serialized_message_id(store_, key, chat_jid, identity_.my_jid());
    Json body = {{"phone", chat}, {"messageId", serialized}, {"onlyLocal", false}};
    phone_target::add_flags(body, chat);
    return judged(api_, "delete-message", body, "[delete_message_for_everyone]");
}

// Settles a voice note's files, then marks the row. After an Opus send whose copy was filed, the
// Opus is gone but the recording remains, so the first branch below runs and only the copy under
// the local id has to go.
void SendOperations::on_message_sent(const std::string& local_id, const std::string& audio_path, const std::string& server_id) {
    std::error_code ec;
    const fs::path opus = audio_path.empty() ? fs::path() : opus_of(audio_path);
    const bool have_opus = !opus.empty() && fs::exists(opus, ec);
    // With neither file left there is nothing to copy or remove, and only the row is updated.
    if (!audio_path.empty() && (have_opus || fs::exists(audio_path, ec))) {
        if (!server_id.empty()) {
            // One copy of the note stays, under the server's id: the one sent when the send kept
            // it, else the Opus that was sent, else the player's copy moved there, else the
            // recording itself.
            try {
                fs::path dir = store_.data_dir() / "voice_messages";
                auto target = cache_file_path(dir, server_id, ".msv");
                if (!target) throw std::runtime_error("unusable message id " + server_id);
                make_cache_dir(dir);
                auto own_copy = cache_file_path(dir, local_id, ".msv");
                // Tested first, so a copy already filed under the server's id is not written
                // again; the one under the local id is then a duplicate.
                if (fs::exists(*target, ec)) {
                    if (own_copy) fs::remove(*own_copy, ec);
                } else if (have_opus) {
                    write_file_atomic(*target, encrypt(read_file_bytes(opus), store_.key));
                    if (own_copy) fs::remove(*own_copy, ec);
                } else if (own_copy && fs::exists(*own_copy, ec)) {
                    // A move is enough: this copy is already encrypted and only its name changes.
                    fs::rename(*own_copy, *target);
                } else {
                    write_file_atomic(*target, encrypt(read_file_bytes(audio_path), store_.key));
                }
            } catch (const std::exception& e) {
                std::cout << "[_on_message_sent] error saving sent audio locally: " << e.what() << std::endl;
            }
        } else if (have_opus) {
            // The row keeps its own id: its copy becomes the note as it was sent.
            keep_as_own_copy(local_id, opus);
        }
        // Has to come after the branches above, which read the Opus or the recording this deletes.
        remove_recording(audio_path);
    }
    // Outside the try block, so the row is marked as sent even when the note's copy could not be
    // kept.
    rows_.mark_message_sent(local_id, server_id);
}

// Keeps a copy of the note, marks the row, then tells the user in one of three ways: the notice
// for a note that is too long, the dialog, or a notice with the message's text. Each of the first
// two returns, so one failure is not told twice.
void SendOperations::on_message_failed(const std::string& local_id, const std::string& audio_path,
                                       const std::string& error, bool show_dialog) {
    if (!audio_path.empty()) {
        // Nothing sends the note again: it stays as its own copy, the Opus when it was made (the
        // recording is many times its size), else the recording when the copy is missing.
        std::error_code ec;
        const fs::path opus = opus_of(audio_path);
        const auto own_copy = cache_file_path(store_.data_dir() / "voice_messages", local_id, ".msv");
        if (fs::exists(opus, ec))
            keep_as_own_copy(local_id, opus);
        else if (own_copy && !fs::exists(*own_copy, ec) && fs::exists(audio_path, ec))
            keep_as_own_copy(local_id, audio_path);
        // After the copy is made, since both of its possible sources are deleted here.
        remove_recording(audio_path);
    }
    rows_.mark_message_failed(local_id);
    if (error == kVoiceTooLong) {
        store_.failures().tell({"voice_too_long", ""});
        return;
    }
    if (show_dialog) {
        store_.failures().report_now({"media_send_failed", head(error, 300)});
        return;
    }
    // The row alone is not enough: a reader in another chat never meets it.
    if (auto text = failed_text(local_id)) {
        // An empty text still gets here: failed_text gives it for a message without words, and
        // gives nothing at all when there is no failure to tell.
        Failure failure{"message_send_failed", *text};
        if (!error.empty()) failure.notes.push_back({"message_send_reason", head(error, 300)});
        store_.failures().tell(failure);
    }
}

// Clears up after a cancelled message whose send had already begun. The recording goes in each
// case; when the send still succeeded with an id, the copy that file_sent_voice put under that id
// goes too.
void SendOperations::on_send_withdrawn(const std::string& audio_path, bool sent, const std::string& server_id) {
    remove_recording(audio_path);
    if (audio_path.empty() || !sent || server_id.empty()) return;
    std::error_code ec;
    if (const auto copy = cache_file_path(store_.data_dir() / "voice_messages", server_id, ".msv"))
        fs::remove(*copy, ec);
}

namespace {
// What makes a sent record a reply.
constexpr const char* kQuoteFields[] = {"stanzaId", "participant", "quotedMessage"};
}  // namespace

// Takes the quote off the stored rows of a message, so they match what is sent next. Chats without
// a matching record are left before an edit is opened.
void SendOperations::on_message_unquoted(const std::string& local_id) {
    // Remembered so that the refresh happens once, after the lock is released, and not at all when
    // no row changed.
    bool changed = false;
    {
        auto lk = store_.lock();
        auto sent_here = [&](const Json& r) { return json_str(r, "_local_id") == local_id; };
        // Edits change no chat of the map: it stays as it is walked.
        for (const auto& [jid, chat] : store_.chats()) {
            if (!chat) continue;
            const auto& records = chat->records_if(sent_here);
            if (records.empty()) continue;
            ChatEdit edit = store_.edit(jid);
            for (const auto& record : records) {
                if (!record || !record->is_object() || json_str(*record, "_local_id") != local_id) continue;
                // Records that hold none of the quote fields are skipped, so a message already
                // without its quote is not changed again.
                const Json& context = json_field(*record, "contextInfo");
                if (!context.is_object() || std::none_of(std::begin(kQuoteFields), std::end(kQuoteFields),
                                                         [&](const char* f) { return context.contains(f); }))
                    continue;
                Json& unquoted = edit.change(*record);
                auto ctx = unquoted.find("contextInfo");
                // Only the quote's fields go; others, such as mentions, stay. A context of
                // stanzaId and one other field keeps that field, and a context left empty is
                // removed whole.
                for (const char* field : kQuoteFields) ctx->erase(field);
                if (ctx->empty()) unquoted.erase(ctx);
                changed = true;
            }
        }
    }
    if (changed) store_.owner().refresh_rows();
}

// Finds the message by its local id and gives one of three results: nothing when no record matches
// or it was confirmed as sent, so no notice is shown; an empty text when the message has no words;
// else a preview in quotation marks, at most 80 characters before an ellipsis.
std::optional<std::string> SendOperations::failed_text(const std::string& local_id) const {
    auto lk = store_.lock();
    for (const auto& [jid, chat] : store_.chats()) {
        if (!chat) continue;
        auto sent_here = [&](const Json& r) { return json_str(r, "_local_id") == local_id; };
        for (const auto& record : chat->records_if(sent_here)) {
            if (!record || !record->is_object()) continue;
            auto id = record->find("_local_id");
            if (id == record->end() || !id->is_string() || id->get_ref<const std::string&>() != local_id) continue;
            if (is_true(record->value("_ui_sent", Json(false)))) return std::nullopt;  // confirmed meanwhile
            const Json& message = json_field(*record, "message");
            Json text = json_field(message, "conversation");
            // Text is held in one of two places, plain or extended; the second is read only when
            // the first is not a text.
            if (!text.is_string()) text = json_field(json_field(message, "extendedTextMessage"), "text");
            if (!text.is_string() || text.get_ref<const std::string&>().empty()) return std::string();
            return "\"" + utf8_preview(text.get<std::string>(), 80) + "\"";
        }
    }
    return std::nullopt;
}

}  // namespace lumorel
