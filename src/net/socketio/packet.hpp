// Engine.IO 4 and Socket.IO 5 packets as they travel in WebSocket text frames.
// Pure functions: no I/O, no exceptions on bad input (parsers answer std::nullopt).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumorel::socketio {

enum class EngineType : char {
    Open = '0',
    Close = '1',
    Ping = '2',
    Pong = '3',
    Message = '4',
    Upgrade = '5',
    Noop = '6',
};

struct EnginePacket {
    EngineType type = EngineType::Noop;
    std::string data;  // everything after the type character
};

// One Engine.IO packet of a text frame; nullopt for an empty text or an unknown type.
std::optional<EnginePacket> parse_engine_packet(std::string_view text);
std::string encode_engine_packet(EngineType type, std::string_view data = {});

// The handshake carried by the open packet.
struct OpenInfo {
    std::string sid;
    std::chrono::milliseconds ping_interval{25000};
    std::chrono::milliseconds ping_timeout{20000};
    std::uint64_t max_payload = 1000000;
};

// Reads an open packet's JSON; nullopt unless it is an object with a text `sid` and
// ping times between 1 ms and one day.
std::optional<OpenInfo> parse_open_payload(std::string_view data);

enum class SocketType : int {
    Connect = 0,
    Disconnect = 1,
    Event = 2,
    Ack = 3,
    ConnectError = 4,
    BinaryEvent = 5,
    BinaryAck = 6,
};

struct SocketPacket {
    SocketType type = SocketType::Event;
    std::string nsp = "/";
    std::optional<std::uint64_t> id;  // acknowledgement id
    std::uint64_t attachments = 0;     // binary packets only
    nlohmann::json data;               // discarded value when the packet has no payload
    bool has_data() const { return !data.is_discarded(); }
};

// One Socket.IO packet (the data of an Engine.IO message). Follows the reference parser:
// nullopt for an unknown type, a malformed attachment count or id, JSON that does not
// parse, or a payload of the wrong shape for the type (an event must be an array whose
// first element is a name that is not reserved).
std::optional<SocketPacket> parse_socket_packet(std::string_view text);

// Encodes a text packet; invalid UTF-8 in strings is replaced, never thrown.
std::string encode_socket_packet(const SocketPacket& packet);

// The Engine.IO message frame of a namespace connect ("40", "40/chat,").
std::string encode_connect_frame(std::string_view nsp);
// The Engine.IO message frame of a namespace disconnect ("41", "41/chat,").
std::string encode_disconnect_frame(std::string_view nsp);
// The Engine.IO message frame of an event: "42" [nsp ","] [event, args...]. `args` that is
// an array gives the arguments one by one; any other value is the single argument.
std::string encode_event_frame(std::string_view nsp, std::string_view event, const nlohmann::json& args);

// The text of a connect error's payload: its `message`, the payload itself when it is text,
// or "" when neither.
std::string connect_error_message(const SocketPacket& packet);

}  // namespace lumorel::socketio
