/*
 * Classifies message records and reads their basic fields for the code that shows them. Records
 * come as JSON whose fields may be missing or of another type, so each test checks the shape first
 * and answers false, empty or nothing instead of throwing. The unread separator is a record of its
 * own special shape, which lets it sit in the same list as real messages.
 */
#include "present/message_kinds.hpp"

#include <cmath>
#include <set>

#include "present/conversation_state.hpp"

namespace lumorel {

bool ConversationState::is_group() const {
    const std::string jid = open_jid();
    // The length test comes first because size() - 5 is unsigned and would wrap around for a
    // shorter identifier.
    return jid.size() >= 5 && jid.compare(jid.size() - 5, 5, "@g.us") == 0;
}

RecordPtr make_separator(std::int64_t count) {
    Json sep = Json::object();
    sep["_type"] = kUnreadSeparator;
    sep["count"] = count;
    return make_record(std::move(sep));
}

bool is_separator(const Json& value) {
    if (!value.is_object()) return false;
    auto it = value.find("_type");
    return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == kUnreadSeparator;
}

bool is_separator(const RecordPtr& value) { return value && is_separator(*value); }

// Accepts integers, finite floats cut toward zero (12.9 gives 12), booleans as 1 or 0, and strings
// of decimal digits with an optional sign.
std::optional<std::int64_t> extract_timestamp(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find("messageTimestamp");
    if (it == record.end() || it->is_null()) return std::nullopt;
    const Json& v = *it;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Converting a double outside the 64-bit range is undefined behaviour. The limit lies just
        // below 2^63, about 9.22e18.
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        std::size_t b = s.find_first_not_of(" \t\r\n");
        std::size_t e = s.find_last_not_of(" \t\r\n");
        if (b == std::string::npos) return std::nullopt;
        std::string core = s.substr(b, e - b + 1);
        // Skips one sign; a sign with no digits after it is refused. " +1700 " gives 1700, while
        // "12.5" fails at the dot.
        std::size_t i = (core[0] == '-' || core[0] == '+') ? 1 : 0;
        if (i >= core.size()) return std::nullopt;
        for (std::size_t k = i; k < core.size(); ++k)
            if (core[k] < '0' || core[k] > '9') return std::nullopt;
        // The digits are already checked, but a number too long for 64 bits still makes stoll
        // throw.
        try {
            return std::stoll(core);
        } catch (...) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The type may be stored as a number or as a name, so both forms are compared; a string "3" does
// not match.
bool is_revoke_type(const Json& type) {
    if (type.is_number_integer()) return type.get<std::int64_t>() == 3;
    if (type.is_number_float()) return type.get<double>() == 3.0;
    if (type.is_string()) {
        const std::string& s = type.get_ref<const std::string&>();
        return s == "REVOKE" || s == "revoke";
    }
    return false;
}

bool is_displayable_message(const Json& record) {
    static const std::set<std::string> kTypes = {
        "conversation", "extendedTextMessage", "imageMessage", "videoMessage", "audioMessage",
        "documentMessage", "stickerMessage", "contactMessage", "locationMessage", "liveLocationMessage",
        "pollCreationMessage", "buttonsMessage", "listMessage", "templateMessage", "interactiveMessage",
        "buttonsResponseMessage", "listResponseMessage", "protocolMessage"};
    if (!record.is_object()) return false;
    const std::string type = json_str(record, "messageType");
    if (!kTypes.count(type)) return false;
    // Protocol messages become rows only when they announce a deletion, so the nested part has to
    // be opened to tell.
    if (type != "protocolMessage") return true;
    const Json& message = json_field(record, "message");
    if (!message.is_object()) return false;
    const Json& part = json_field(message, "protocolMessage");
    if (!part.is_object()) return false;
    return is_revoke_type(json_field(part, "type"));
}

std::string message_id(const Json& record) {
    if (!record.is_object()) return {};
    return json_str(json_field(record, "key"), "id");
}

}  // namespace lumorel
