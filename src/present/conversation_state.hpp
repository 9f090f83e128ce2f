// State of the open conversation that the message rows, the message list and the
// composer share. Owned by the conversations panel; UI thread only (is_loading_more aside).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/store_types.hpp"

namespace lumorel {

// Emoji -> count, in the order the emoji were first counted.
using ReactionCounts = OrderedMap<std::int64_t>;

struct ConversationState {
    ChatPtr conversation;  // the open chat; null when none is open
    std::string conversation_name;
    std::string last_open_jid;

    // Rows of the message list, index-aligned: message records and at most one
    // separator record {"_type": "unread_separator", "count": n}.
    std::vector<RecordPtr> sorted_messages;
    // Every displayable record of the open chat; the shown page is its tail from messages_offset.
    std::vector<RecordPtr> all_sorted_messages;
    std::size_t messages_offset = 0;
    std::atomic<bool> is_loading_more{false};

    int unread_sep_idx = -1;
    std::int64_t pending_open_unread = 0;
    bool sep_from_open = false;
    std::optional<std::string> first_unread_msg_id;
    std::int64_t first_unread_count = 0;

    OrderedMap<ReactionCounts> reaction_map;             // target message id -> counts
    std::unordered_map<std::string, double> download_progress;  // message id -> 0.0 .. 1.0
    std::vector<std::pair<std::string, std::string>> group_participants_cache;  // (name, jid)
    bool administers_open_group = false;  // the open group's info lists the user as an admin

    std::optional<std::string> editing_message_id;
    int editing_message_index = -1;
    RecordPtr quoted_message;
    std::vector<std::string> pending_mentions;
    std::map<std::string, std::string> pending_mention_display_names;

    std::optional<std::string> current_audio_id;
    std::map<std::string, std::int64_t> audio_positions;

    // The store's lock (set by the message list): the open chat's fields are read under it.
    std::recursive_mutex* store_mutex = nullptr;

    std::string open_jid() const {
        if (!conversation) return {};
        if (!store_mutex) return conversation->remote_jid();
        std::lock_guard lk(*store_mutex);
        return conversation->remote_jid();
    }
    bool is_group() const;
};

}  // namespace lumorel
