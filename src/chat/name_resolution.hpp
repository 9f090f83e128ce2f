// Display names of chats and people, from contacts, chats, learned push names and
// message keys. Read-only; safe on any thread (each lookup takes the store lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_identity.hpp"
#include "store/chat_store.hpp"

namespace lumorel {

// A placeholder name: in lower case contains "sem nome" or "unnamed", or is "no name",
// "unknown" or "desconhecido".
bool is_placeholder_name(std::string_view name);
// Digits only (and not empty).
bool is_digits_only(std::string_view text);
// The first of `name` and `pushName` that is a non-empty text which, trimmed, is not digits
// only, not phone-like and not a placeholder; trimmed.
std::optional<std::string> usable_contact_name(const Json& contact);
// The other form of a Brazilian phone identifier with or without the ninth digit.
std::optional<std::string> brazilian_alternative(const std::string& phone_jid);

class NameResolver {
public:
    NameResolver(ChatStore& store, const ChatIdentity& identity) : store_(store), identity_(identity) {}

    // Name of a person's chat, or nothing (always nothing for a group).
    std::optional<std::string> resolve_contact_name(const ChatRecord& chat) const;
    std::optional<std::string> resolve_contact_name(const std::string& remote_jid) const;
    // First usable push name of the other party's messages.
    std::optional<std::string> find_name_through_messages(const ChatRecord& chat) const;
    // The other party's formatted number found in the message keys.
    std::optional<std::string> find_jid_through_messages(const ChatRecord& chat) const;
    // The open chat's title: contact name, a push name of its messages, its own name or push
    // name, a number from its message keys, else its formatted identifier. Always a text.
    std::string conversation_display_name(const ChatRecord& chat) const;
    // Name of a participant; always a text.
    std::string resolve_jid_name(const std::string& jid) const;
    // Name of a member of `group` as the group's message rows give it: a saved or learned name
    // that is no number, else a push name of the member's own messages there, else as
    // resolve_jid_name.
    std::string resolve_member_name(const std::string& jid, const ChatRecord& group) const;
    // Sender prefix of a group preview; always a text (empty for an empty identifier).
    std::string preview_sender_from_jid(const std::string& jid) const;

    // The phone an alias ("@lid") is mapped to, under the store lock; any thread.
    std::optional<std::string> mapped_phone(const std::string& lid) const;

    // The contact under the identifier, else under the other Brazilian form (under the lock).
    RecordPtr tolerant_contact(const std::string& jid) const;

private:
    // `jid` and its other forms (phone, "@c.us", mapped alias); `phone` gets an alias's phone.
    std::vector<std::string> name_candidates(const std::string& jid, std::optional<std::string>& phone) const;
    std::optional<std::string> contact_name(const std::string& jid) const;
    std::optional<std::string> learned_name(const std::string& jid) const;
    std::optional<std::string> mapped_lid(const std::string& phone) const;

    ChatStore& store_;
    const ChatIdentity& identity_;
};

}  // namespace lumorel
