// libFuzzer target for the Engine.IO / Socket.IO packet parsers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/socketio/packet.hpp"

using namespace lumorel::socketio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto engine = parse_engine_packet(text)) {
        if (encode_engine_packet(engine->type, engine->data) != text) __builtin_trap();
        (void)parse_open_payload(engine->data);
    }
    auto packet = parse_socket_packet(text);
    if (!packet) return 0;
    (void)connect_error_message(*packet);
    // What parses must encode to text that parses to the same packet.
    auto again = parse_socket_packet(encode_socket_packet(*packet));
    if (!again || again->type != packet->type || again->nsp != packet->nsp || again->id != packet->id ||
        again->attachments != packet->attachments || again->has_data() != packet->has_data() ||
        (packet->has_data() && again->data != packet->data))
        __builtin_trap();
    return 0;
}
