// The forms the server's library keys chats and messages by: one rule for every whole message id
// the program names (quotes, reactions, edits, deletions, media, older pages).
#pragma once

#include <string>
#include <string_view>

#include "store/chat_store.hpp"

namespace lumorel {

// A chat or a message's author as the library keys it: an alias as it is; a phone by its alias
// when the store pairs them, else in its "@c.us" form; a group or any other id unchanged. Takes
// the store lock.
std::string library_jid(const ChatStore& store, std::string_view jid);

// The whole serialized id the library finds a message by: "true"/"false" _ chat _ id, and in a
// group or a status _ its author, each part in the library's form. `key`: the message's key (id,
// fromMe, remoteJid, participant, libraryAuthor; an id already serialized gives what the key
// leaves out, and the author it or libraryAuthor names is kept as it is);
// `chat`: its chat where neither names one; `own_jid`: the author of the user's own group message
// where neither names one. Empty when the key has no id. Takes the store lock.
std::string serialized_message_id(const ChatStore& store, const Json& key, std::string_view chat,
                                  std::string_view own_jid);

}  // namespace lumorel
