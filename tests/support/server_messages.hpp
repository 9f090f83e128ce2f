// Messages in the form the local server hands them out, for seeding the test peer.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace lumorel::test {

// A thumbnail as the server puts it in the body of a photo or video (base64 of JPEG data).
inline const std::string kServerThumbnail = "/9j/4C1xFkK3JrBEAWJ8qfusMvXIUw+xkDzE2wIlhxeSGkiBLXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIEAEEpGSUY=";

// The own account of the seeded peer.
inline const std::string kServerOwnJid = "5511900000000@c.us";

struct ServerMessage {
    std::string push_name = "Pessoa";
    int ack = 2;
    std::string author;  // a group message's sender
};

// A text message ("chat") with its serialized id "<fromMe>_<chat>_<id>", in a group with
// "_<author>" after it (the own account for the user's own).
inline nlohmann::json server_text_message(const std::string& chat, const std::string& id, std::int64_t t,
                                          const std::string& text, bool from_me = false, const ServerMessage& o = {}) {
    const std::string sender = from_me ? kServerOwnJid : o.author.empty() ? chat : o.author;
    // The library keys a group message under its author too.
    std::string whole = std::string(from_me ? "true_" : "false_") + chat + "_" + id;
    if (chat.ends_with("@g.us") && (from_me || !o.author.empty())) whole += "_" + sender;
    nlohmann::json m = {{"id", whole},
                        {"body", text},
                        {"type", "chat"},
                        {"t", t},
                        {"timestamp", t},
                        {"from", from_me ? kServerOwnJid : chat},
                        {"to", from_me ? chat : kServerOwnJid},
                        {"fromMe", from_me},
                        {"chatId", chat},
                        {"notifyName", o.push_name},
                        {"sender", {{"id", sender}, {"pushname", o.push_name}}},
                        {"ack", o.ack}};
    if (!o.author.empty()) m["author"] = o.author;
    return m;
}

}  // namespace lumorel::test
