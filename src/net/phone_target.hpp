// How the server reads an id the program names in a `phone` field or a path: its phone
// middleware rewrites `phone` by its flags (isGroup: "@g.us"; isLid, or more than 14 characters:
// "@lid"; else "@c.us"), and some routes rewrite the id once more without isLid.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "net/rest_client.hpp"
#include "store/jid.hpp"

namespace lumorel::phone_target {

// The flags that keep `id` as it is through the middleware, added to a JSON body: isGroup for a
// group (without it a group id becomes an alias, fails the number check, and the route still
// runs on that alias); isLid for an alias (without it one of 14 characters or fewer becomes a
// phone number). Nothing for a phone.
template <typename JsonT>
void add_flags(JsonT& body, std::string_view id) {
    if (jid::is_group(id)) body["isGroup"] = true;
    else if (jid::is_lid(id)) body["isLid"] = true;
}

// The same for a multipart form, where any text counts as true ("false" too): a flag is only
// ever sent set.
inline void add_flags(FormFields& fields, std::string_view id) {
    if (jid::is_group(id)) fields.emplace_back("isGroup", "true");
    else if (jid::is_lid(id)) fields.emplace_back("isLid", "true");
}

// Whether a route that rewrites the id once more without isLid (contact-vcard, send-mute,
// subscribe-presence, the path of contact/:phone) still reaches `id`: anything but an alias,
// and an alias of more than 14 characters (as the server counts them: before the "@", letters,
// digits, "_" and spaces). A shorter alias would become the phone number of those digits there.
inline bool kept_without_lid_flag(std::string_view id) {
    if (!jid::is_lid(id)) return true;
    std::size_t length = 0;
    for (char c : id.substr(0, id.find('@'))) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '_' || c == ' ') ++length;
    }
    return length > 14;
}

}  // namespace lumorel::phone_target
