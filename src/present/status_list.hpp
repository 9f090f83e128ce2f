// The status tab as data: the statuses taken from the store, grouped by poster and ordered
// newest first, the texts of its rows, viewer and own-status dialog, stepping, the key of a
// like, and what a post sends. Widget-free.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/store_types.hpp"

namespace lumorel {

class NameResolver;
class Texts;

// A copy of the store's statuses (posters in insertion order, each list in its order) and of
// the names of their posters, taken under the store lock.
struct StatusSnapshot {
    std::vector<Json> records;
    std::map<std::string, std::string> names;
};
// Call under the store lock. Posters are named as the message rows name participants.
StatusSnapshot snapshot_statuses(const StatusMap& statuses, const NameResolver& names);

// One person who posted: the name the row shows, the poster and their statuses.
struct StatusSender {
    std::string name;
    std::string jid;
    std::vector<Json> statuses;
};

struct StatusGroups {
    std::vector<Json> own;  // the user's own statuses, in gathering order
    std::vector<StatusSender> senders;
};

// The own statuses apart, the others grouped by sender in the order each first occurs (named
// from the snapshot, else by number); a record without a sender (or addressed to the broadcast
// list alone) is left out.
StatusGroups group_statuses(const StatusSnapshot& snapshot);
// Senders by their newest status, newest first, and each sender's statuses newest first;
// equal times keep their order.
void order_statuses(StatusGroups& groups);

// A status's time: its messageTimestamp as a whole number, 0 when missing or unreadable.
std::int64_t status_time(const Json& record);
// The content text of a status; a record without a type gives "" (`viewer`: "?").
std::string status_content(const Json& record, const Texts& texts, bool viewer = false);

// Row 0 of the list.
std::string own_status_row(bool has_own, const Texts& texts);
// A sender's row: the name and the newest status's text.
std::string sender_status_row(const StatusSender& sender, const Texts& texts);
// "<name> — <i> of <n>: <text>"; without a name (the own-status dialog) "<i> of <n>: <text>".
std::string status_viewer_line(const std::string& name, std::size_t index, std::size_t total,
                               const std::string& content, const Texts& texts);

// The index `delta` steps from `index` among `total`, wrapping at both ends.
std::size_t step_status(std::size_t index, std::size_t total, int delta);

// The message key a like of `record` (a status of `sender_jid`) names.
Json status_reaction_key(const Json& record, const std::string& sender_jid);
// The emoji of a like: a heart when not liked yet, "" (the reaction removed) when liked.
std::string status_like_emoji(bool liked);
std::string status_id(const Json& record);
bool status_from_me(const Json& record);
bool status_is_video(const Json& record);

// A text post: the trimmed text, else the trimmed caption; nothing when both are blank.
std::optional<std::string> status_post_text(const std::string& text, const std::string& caption);
enum class StatusMediaKind { Photo, Video };
// By the extension in any case: photos jpg, jpeg, png, gif, webp; videos mp4, mov, avi, mkv.
std::optional<StatusMediaKind> status_media_kind(const std::string& path);
// The files after every occurrence of `path` is taken out.
std::vector<std::string> without_path(std::vector<std::string> paths, const std::string& path);
// A remove button's label: the remove text and the file's name without its folder.
std::string status_remove_label(const std::string& path, const Texts& texts);

}  // namespace lumorel
