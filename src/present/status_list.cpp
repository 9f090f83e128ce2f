/*
 * Turns stored status posts into a list of senders and the texts shown for them. snapshot_statuses
 * copies the records and resolves the names, group_statuses splits the copies into the user's own
 * and those of each sender, and order_statuses puts the newest first. Grouping works on the
 * snapshot alone and needs neither the status map nor the resolver. sender_status_row previews a
 * sender's first status, which is the newest only once order_statuses has run. The remaining
 * functions build viewer lines and reaction keys and check what the user is about to post.
 */
#include "present/status_list.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/i18n.hpp"
#include "core/phone.hpp"
#include "core/text.hpp"
#include "chat/name_resolution.hpp"
#include "present/message_rows.hpp"

namespace lumorel {

namespace {

constexpr const char* kBroadcast = "status@broadcast";

// "Clip.MP4" gives ".mp4". The unsigned char parameter matters, as std::tolower is undefined for
// negative values.
std::string lower_extension(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// Looks at every status, because order_statuses calls this before it sorts the sender's own list.
std::int64_t newest_time(const StatusSender& sender) {
    std::int64_t newest = 0;
    for (const auto& s : sender.statuses) newest = std::max(newest, status_time(s));
    return newest;
}

}  // namespace

StatusSnapshot snapshot_statuses(const StatusMap& statuses, const NameResolver& names) {
    StatusSnapshot out;
    for (const auto& [poster, list] : statuses) {
        for (const auto& record : list)
            if (record) out.records.push_back(*record);
    }
    // Resolves each identifier once, however many statuses carry it.
    const auto name = [&](const std::string& jid) {
        if (jid.empty() || jid == kBroadcast || out.names.count(jid)) return;
        out.names[jid] = names.resolve_jid_name(jid);
    };
    for (const auto& record : out.records) {
        if (status_from_me(record)) continue;
        // These are the three fields group_statuses may take a sender from; a field left out here
        // would show that sender as a formatted number.
        for (const char* field : {"participant", "remoteJid"}) name(json_str(key_of(record), field));
        name(json_str(record, "participant"));
    }
    return out;
}

StatusGroups group_statuses(const StatusSnapshot& snapshot) {
    StatusGroups out;
    // Maps a sender to a position in out.senders. Positions stay valid when the vector grows,
    // where pointers would not.
    std::map<std::string, std::size_t> index;
    for (const auto& record : snapshot.records) {
        const Json& key = key_of(record);
        if (json_truthy(json_field(key, "fromMe"))) {
            out.own.push_back(record);
            continue;
        }
        std::string poster = json_str(key, "participant");
        if (poster.empty()) poster = json_str(record, "participant");
        const std::string remote = json_str(key, "remoteJid");
        std::string sender;
        // Under the broadcast address the poster is the sender; otherwise the remote identifier
        // is, with the poster standing in when it is empty. If only the broadcast address is left,
        // nobody can be named and the record is skipped.
        if (remote == kBroadcast && !poster.empty()) sender = poster;
        else sender = remote.empty() ? poster : remote;
        if (sender.empty() || sender == kBroadcast) continue;
        // The size before the push is the position a new sender is about to get.
        auto [it, fresh] = index.emplace(sender, out.senders.size());
        if (fresh) {
            std::string name;
            if (auto found = snapshot.names.find(sender); found != snapshot.names.end()) name = found->second;
            if (name.empty()) name = format_number(sender);
            out.senders.push_back({name, sender, {}});
        }
        out.senders[it->second].statuses.push_back(record);
    }
    return out;
}

// Stable sorts, so equal times keep their earlier order. The user's own statuses are not
// reordered.
void order_statuses(StatusGroups& groups) {
    std::stable_sort(groups.senders.begin(), groups.senders.end(),
                     [](const StatusSender& a, const StatusSender& b) { return newest_time(a) > newest_time(b); });
    for (auto& sender : groups.senders)
        std::stable_sort(sender.statuses.begin(), sender.statuses.end(),
                         [](const Json& a, const Json& b) { return status_time(a) > status_time(b); });
}

// A missing or unreadable timestamp counts as 0, which sorts behind every positive time.
std::int64_t status_time(const Json& record) {
    return json_integer(json_field(record, "messageTimestamp")).value_or(0);
}

// `viewer` matters only for a record without a type: "?" in the viewer, nothing in a list row.
// Types not handled here show their raw type name.
std::string status_content(const Json& record, const Texts& texts, bool viewer) {
    const std::string type = json_str(record, "messageType");
    if (type.empty()) return viewer ? "?" : "";
    const Json& message = json_field(record, "message");
    const auto captioned = [&](const char* label, const char* part) {
        const std::string caption = trim(json_str(json_field(message, part), "caption"));
        std::string text = texts.t(label);
        return caption.empty() ? text : text + ": " + caption;
    };
    if (type == "conversation") return json_str(message, "conversation");
    if (type == "extendedTextMessage") return json_str(json_field(message, "extendedTextMessage"), "text");
    if (type == "imageMessage") return captioned("photo", "imageMessage");
    if (type == "videoMessage") return captioned("video", "videoMessage");
    return type;
}

std::string own_status_row(bool has_own, const Texts& texts) {
    return texts.t("my_status") + ": " + texts.t(has_own ? "my_status_update" : "my_status_none");
}

// Without a preview the row is the bare name, with no colon left hanging.
std::string sender_status_row(const StatusSender& sender, const Texts& texts) {
    const std::string preview = sender.statuses.empty() ? "" : one_line(status_content(sender.statuses.front(), texts));
    return preview.empty() ? sender.name : sender.name + ": " + preview;
}

// `index` counts from 0 and is shown from 1: index 0 of 3 reads as 1 of 3.
std::string status_viewer_line(const std::string& name, std::size_t index, std::size_t total,
                               const std::string& content, const Texts& texts) {
    std::string line =
        format(texts.t("status_of"), {{"current", std::to_string(index + 1)}, {"total", std::to_string(total)}}) +
        ": " + content;
    return name.empty() ? line : name + " \u2014 " + line;
}

// Wraps around at both ends. The remainder keeps the sign of a negative number, so from 0 with
// delta -1 and total 3 it is -1, and adding 3 gives 2. An empty list returns early, as a remainder
// by 0 is undefined.
std::size_t step_status(std::size_t index, std::size_t total, int delta) {
    if (total == 0) return 0;
    const long long n = static_cast<long long>(total);
    long long next = (static_cast<long long>(index) + delta) % n;
    if (next < 0) next += n;
    return static_cast<std::size_t>(next);
}

// The poster named in the record's key comes first; `sender_jid` fills in only when the key names
// none.
Json status_reaction_key(const Json& record, const std::string& sender_jid) {
    std::string participant = json_str(key_of(record), "participant");
    if (participant.empty()) participant = sender_jid;
    return Json{{"remoteJid", kBroadcast}, {"fromMe", false}, {"id", status_id(record)}, {"participant", participant}};
}

// An empty emoji takes the reaction back, so an already liked status gets that.
std::string status_like_emoji(bool liked) { return liked ? "" : "\u2764\uFE0F"; }
std::string status_id(const Json& record) { return json_str(key_of(record), "id"); }
bool status_from_me(const Json& record) { return json_truthy(json_field(key_of(record), "fromMe")); }
bool status_is_video(const Json& record) { return json_str(record, "messageType") == "videoMessage"; }

// The caption is used only when the text is blank; with both blank there is nothing to post.
std::optional<std::string> status_post_text(const std::string& text, const std::string& caption) {
    std::string body = trim(text);
    if (body.empty()) body = trim(caption);
    if (body.empty()) return std::nullopt;
    return body;
}

// Goes by the extension alone, in any letter case; the file is not opened.
std::optional<StatusMediaKind> status_media_kind(const std::string& path) {
    const std::string ext = lower_extension(path);
    for (const char* v : {".mp4", ".mov", ".avi", ".mkv"})
        if (ext == v) return StatusMediaKind::Video;
    for (const char* p : {".jpg", ".jpeg", ".png", ".gif", ".webp"})
        if (ext == p) return StatusMediaKind::Photo;
    return std::nullopt;
}

// Works on its own copy of the list and drops every entry equal to `path`.
std::vector<std::string> without_path(std::vector<std::string> paths, const std::string& path) {
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
    return paths;
}

std::string status_remove_label(const std::string& path, const Texts& texts) {
    return texts.t("remove_attachment") + " " + std::filesystem::path(path).filename().string();
}

}  // namespace lumorel
