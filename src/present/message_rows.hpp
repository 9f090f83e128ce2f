// The one-line text of each row of the message list: sender, reply header, content,
// time, delivery status, quoted preview and reactions; and the names shown for people.
// UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_identity.hpp"
#include "chat/name_resolution.hpp"
#include "present/conversation_state.hpp"
#include "present/message_list.hpp"
#include "present/row_list_view.hpp"
#include "store/chat_store.hpp"
#include "store/store_types.hpp"

namespace lumorel {

// Translated texts: the text of a key, or the key itself when it has none.
class Texts {
public:
    virtual ~Texts() = default;
    virtual std::string t(std::string_view key) const = 0;
};

struct MessageRowsEnv {
    ChatStore& store;
    ChatIdentity& identity;
    const NameResolver& names;
    const Texts& texts;
    std::string app_name;
    // The current time, for the "today" test of row times.
    const Stamps& stamps;
};

class MessageRows : public RowTexts {
public:
    MessageRows(ConversationState& state, MessageRowsEnv env) : state_(state), env_(std::move(env)) {}

    // The row as read: the separator record gives the separator text; a long content or quoted
    // preview is cut for listening.
    std::string render_message_line(const Json& record) const { return line(record, true); }
    // The row with its content and quoted preview whole, as searched.
    std::string full_message_line(const Json& record) const { return line(record, false); }
    std::string row_text(const Json& record) const override { return render_message_line(record); }
    std::string render_separator(std::int64_t count) const;

    std::string get_message_content(const Json& record) const;
    std::string map_status(const Json& record) const;
    std::string sender_label(const Json& record) const;

    // The reply context of a record (top level first, then the content parts), or null.
    const Json* get_context_info(const Json& record) const;
    std::string get_quoted_sender(const Json& context, const Json& record) const;
    std::string get_quoted_preview(const Json& quoted) const;
    std::string get_participant_name(const std::string& jid, const Json* record = nullptr) const;

    std::string format_date(std::int64_t unix_seconds) const;
    // Missing or not convertible values give empty text.
    std::string format_duration(const Json& seconds) const;
    std::string format_duration(std::int64_t seconds) const;
    std::string format_filesize(const Json& bytes) const;

    // Stores the fraction and rewrites the row of that message.
    void update_message_download_progress(RowListView& list, const std::string& message_id, double fraction);
    // Rewrites every row but the separator (names learned in the background).
    void refresh_active_conversation_messages(RowListView& list);

private:
    std::string line(const Json& record, bool cut) const;
    std::string t(const char* key) const;
    std::string mention_names(const Json& record, const Json& message, const Json& part, std::string text) const;
    std::string saved_name(const std::string& jid) const;
    std::string quoted_chat_name() const;
    std::optional<std::string> mapped_phone(const std::string& lid) const;
    std::optional<std::string> open_chat_contact_name() const;
    std::optional<std::string> open_chat_push_name() const;

    // Results of full scans over the open chat's stored records. They depend on those
    // records only, and are kept while the chat, its page, the record count and the last
    // record stay the same.
    struct ChatScan {
        ChatPtr chat;
        PagePtr page;
        std::size_t count = 0;
        RecordPtr last;
        std::optional<std::optional<std::string>> push_name;
        std::optional<std::optional<std::string>> alt_jid;
    };
    ChatScan& chat_scan() const;

    ConversationState& state_;
    MessageRowsEnv env_;
    mutable ChatScan scan_;
};

}  // namespace lumorel
