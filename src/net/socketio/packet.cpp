/*
 * Turns WebSocket text frames into typed packets and back, in two layers. The engine layer takes
 * or adds one leading type digit; the socket layer reads the rest strictly left to right as type,
 * attachment count, namespace, id and JSON payload, and the encoders write the same order. Between
 * the two, a discarded JSON value stands for "no payload", which differs from a JSON null. No
 * state is kept between calls.
 */
#include "net/socketio/packet.hpp"

#include <array>

namespace lumorel::socketio {

namespace {

constexpr std::array<std::string_view, 6> kReservedEvents = {
    "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};

// Parses JSON text without throwing; a discarded value on any failure.
nlohmann::json parse_json(std::string_view text) {
    try {
        // The last argument turns exceptions off, so a syntax error comes back as a discarded
        // value; the catch covers what can still be thrown, such as a failed allocation.
        return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    } catch (...) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

std::string dump_json(const nlohmann::json& v) {
    // The default error handler would throw on invalid UTF-8; this one writes a replacement
    // character instead. An indent of -1 keeps the JSON on one line.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads up to 18 digits from text[i...]; false when there are none or too many.
bool read_number(std::string_view text, std::size_t& i, std::uint64_t& out) {
    std::size_t start = i;
    out = 0;
    while (i < text.size() && is_digit(text[i])) {
        // Eighteen digits give at most 999999999999999999, which fits in 64 bits, so the
        // multiplication below cannot overflow. A 19th digit makes the read fail rather than wrap.
        if (i - start >= 18) return false;
        out = out * 10 + static_cast<std::uint64_t>(text[i] - '0');
        ++i;
    }
    return i > start;
}

// Checks the payload's shape for the packet type. Callers pass a discarded value when the text
// ended before any payload, which suits a disconnect but not an event or an ack.
bool payload_fits(SocketType type, const nlohmann::json& data) {
    bool present = !data.is_discarded();
    switch (type) {
        case SocketType::Connect:
            return !present || data.is_object();
        case SocketType::Disconnect:
            return !present;
        case SocketType::ConnectError:
            return !present || data.is_string() || data.is_object();
        case SocketType::Event:
        case SocketType::BinaryEvent: {
            if (!present || !data.is_array() || data.empty()) return false;
            const auto& name = data.front();
            // A number is accepted as an event name and skips the reserved-name check, which
            // concerns text names.
            if (name.is_number()) return true;
            if (!name.is_string()) return false;
            const auto& s = name.get_ref<const std::string&>();
            for (auto reserved : kReservedEvents)
                if (s == reserved) return false;
            return true;
        }
        case SocketType::Ack:
        case SocketType::BinaryAck:
            return present && data.is_array();
    }
    return false;
}

void append_nsp(std::string& out, std::string_view nsp) {
    // The default namespace is left off the wire. Any other ends with a comma, so "/chat" becomes
    // "/chat," and the parser can tell where an id or payload starts.
    if (!nsp.empty() && nsp != "/") {
        out += nsp;
        out += ',';
    }
}

}  // namespace

std::optional<EnginePacket> parse_engine_packet(std::string_view text) {
    // The range check makes the cast below valid: EngineType's values are the characters '0' to
    // '6' themselves, whereas SocketType's are the numbers 0 to 6.
    if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
    return EnginePacket{static_cast<EngineType>(text[0]), std::string(text.substr(1))};
}

std::string encode_engine_packet(EngineType type, std::string_view data) {
    std::string out;
    out.reserve(data.size() + 1);
    out.push_back(static_cast<char>(type));
    out += data;
    return out;
}

std::optional<OpenInfo> parse_open_payload(std::string_view data) {
    nlohmann::json v = parse_json(data);
    if (!v.is_object()) return std::nullopt;
    auto sid = v.find("sid");
    if (sid == v.end() || !sid->is_string()) return std::nullopt;
    OpenInfo info;
    info.sid = sid->get<std::string>();
    constexpr double kDay = 86'400'000.0;
    // A missing key keeps the default and counts as success; a value of the wrong type or out of
    // range rejects the whole handshake.
    auto read_ms = [&](const char* key, std::chrono::milliseconds& out) {
        auto it = v.find(key);
        if (it == v.end()) return true;
        if (!it->is_number()) return false;
        double ms = it->get<double>();
        // Written as a negated range so that NaN, which fails every comparison, is rejected too.
        if (!(ms >= 1.0 && ms <= kDay)) return false;
        out = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
        return true;
    };
    if (!read_ms("pingInterval", info.ping_interval) || !read_ms("pingTimeout", info.ping_timeout))
        return std::nullopt;
    auto max = v.find("maxPayload");
    // Unlike the ping times, an unusable maxPayload does not reject the handshake; the default
    // stays.
    if (max != v.end() && max->is_number_unsigned()) info.max_payload = max->get<std::uint64_t>();
    return info;
}

std::optional<SocketPacket> parse_socket_packet(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
    SocketPacket p;
    p.type = static_cast<SocketType>(text[0] - '0');
    // A default-constructed json is null, which would count as a payload, so absence has to be set
    // explicitly.
    p.data = nlohmann::json(nlohmann::json::value_t::discarded);
    std::size_t i = 1;

    if (p.type == SocketType::BinaryEvent || p.type == SocketType::BinaryAck) {
        // For example, "51-/chat,12[\"a\"]" gives type 5, one attachment, namespace "/chat", id 12
        // and the payload ["a"]. The dash is required even when the count is 0.
        if (!read_number(text, i, p.attachments) || i >= text.size() || text[i] != '-') return std::nullopt;
        ++i;
    }
    if (i < text.size() && text[i] == '/') {
        std::size_t comma = text.find(',', i);
        // Without a comma the rest of the text is the namespace, as in "0/chat", and the id and
        // payload steps below find nothing left.
        if (comma == std::string_view::npos) {
            p.nsp = std::string(text.substr(i));
            i = text.size();
        } else {
            p.nsp = std::string(text.substr(i, comma - i));
            i = comma + 1;
        }
    }
    if (i < text.size() && is_digit(text[i])) {
        std::uint64_t id = 0;
        if (!read_number(text, i, id)) return std::nullopt;
        p.id = id;
    }
    if (i < text.size()) {
        p.data = parse_json(text.substr(i));
        if (p.data.is_discarded()) return std::nullopt;
    }
    if (!payload_fits(p.type, p.data)) return std::nullopt;
    return p;
}

std::string encode_socket_packet(const SocketPacket& packet) {
    std::string out;
    out.push_back(static_cast<char>('0' + static_cast<int>(packet.type)));
    if (packet.type == SocketType::BinaryEvent || packet.type == SocketType::BinaryAck) {
        out += std::to_string(packet.attachments);
        out.push_back('-');
    }
    append_nsp(out, packet.nsp);
    // The id must directly precede the payload: the parser takes digits at this point as the id
    // and everything after them as JSON.
    if (packet.id) out += std::to_string(*packet.id);
    if (packet.has_data()) out += dump_json(packet.data);
    return out;
}

std::string encode_connect_frame(std::string_view nsp) {
    std::string out = "40";
    append_nsp(out, nsp);
    return out;
}

std::string encode_disconnect_frame(std::string_view nsp) {
    std::string out = "41";
    append_nsp(out, nsp);
    return out;
}

std::string encode_event_frame(std::string_view nsp, std::string_view event, const nlohmann::json& args) {
    nlohmann::json array = nlohmann::json::array();
    array.push_back(std::string(event));
    if (args.is_array()) {
        // One array level is unpacked: [1,2] sends two arguments, [[1,2]] sends a single array
        // argument, and an empty array sends the event name alone.
        for (const auto& a : args) array.push_back(a);
    } else if (!args.is_discarded()) {
        array.push_back(args);
    }
    std::string out = "42";
    append_nsp(out, nsp);
    out += dump_json(array);
    return out;
}

std::string connect_error_message(const SocketPacket& packet) {
    if (packet.data.is_string()) return packet.data.get<std::string>();
    if (packet.data.is_object()) {
        auto it = packet.data.find("message");
        if (it != packet.data.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

}  // namespace lumorel::socketio
