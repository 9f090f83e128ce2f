// The store the store benchmarks measure: chats of texts in Portuguese, a group in ten, a contact
// for each person and a linked id for a chat in four.
#pragma once

#include <random>
#include <string>

#include "store/chat_store.hpp"

namespace lumorel::bench {

// Fills a ChatStore with made-up data that is the same on every run, so that figures can be
// compared. fill() walks the chats by number: chat_jid() turns the number into an id, words()
// draws each text from this table, and one generator feeds both the texts and the random fields.
// Letters outside ASCII are written as UTF-8 bytes. A hex escape takes in any hex digit after it,
// so a word with a digit or a to f there needs its literal split.
inline const char* const kWords[] = {"ok", "bom", "dia", "vamos", "amanh\xC3\xA3", "reuni\xC3\xA3o", "obrigado", "hoje", "foto",
                        "que", "legal", "abra\xC3\xA7o", "depois", "falamos", "\xF0\x9F\x98\x80", "sim", "n\xC3\xA3o"};

// A text of 3 to 16 words.
inline std::string words(std::mt19937& rng) {
    std::string text;
    int n = 3 + static_cast<int>(rng() % 14);
    for (int w = 0; w < n; ++w) {
        if (w) text += ' ';
        text += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    }
    return text;
}

// Chat `c`'s id: a group for every tenth.
inline std::string chat_jid(int c) {
    return c % 10 == 0 ? "1203630" + std::to_string(1000000 + c) + "@g.us"
                       : "55119" + std::to_string(80000000 + c) + "@s.whatsapp.net";
}

// `messages` messages spread over `chats` chats.
inline void fill(ChatStore& store, int chats, int messages) {
    // A fixed seed keeps the data equal between runs; adding or moving a draw changes everything
    // after it.
    std::mt19937 rng(42);
    auto lk = store.lock();
    for (int c = 0; c < chats; ++c) {
        bool group = c % 10 == 0;
        std::string jid = chat_jid(c);
        auto chat = chat_from_json(Json{{"id", {{"server", group ? "g.us" : "c.us"}, {"user", jid.substr(0, jid.find('@'))},
                                                {"_serialized", jid}}},
                                        {"remoteJid", jid},
                                        {"name", "Contato " + std::to_string(c)},
                                        {"unreadCount", c % 7},
                                        {"t", 1700000000 + c},
                                        {"archived", false},
                                        {"muteExpiration", 0}});
        auto& page = chat->ensure_page();
        // The remainder goes to the first chats: 10 messages over 3 chats give 4, 3 and 3. With no
        // chats the loop never gets here, so there is no division by zero.
        int n = messages / chats + (c < messages % chats ? 1 : 0);
        page.records().reserve(static_cast<std::size_t>(n));
        for (int m = 0; m < n; ++m) {
            bool mine = rng() % 3 == 0;
            Json key = {{"remoteJid", jid}, {"fromMe", mine}, {"id", "3EB0" + std::to_string(10000000000ull + rng())}};
            if (group && !mine) key["participant"] = "55219" + std::to_string(70000000 + rng() % 500) + "@s.whatsapp.net";
            page.records().push_back(make_record(Json{{"key", std::move(key)},
                                                    {"pushName", mine ? "" : "Pessoa " + std::to_string(rng() % 100)},
                                                    {"message", {{"conversation", words(rng)}}},
                                                    {"messageTimestamp", 1700000000 + m * 60},
                                                    {"messageType", "conversation"},
                                                    {"MessageUpdate", Json::array({Json{{"status", "4"}}})}}));
        }
        // The whole history counts as one page that is already loaded.
        page.total = n;
        page.pages = 1;
        page.current_page = 1;
        store.put_chat(jid, chat);
        if (!group) store.contacts.set(jid, make_record(Json{{"id", jid}, {"remoteJid", jid}, {"name", "Contato " + std::to_string(c)},
                                                             {"pushName", "P" + std::to_string(c)}, {"type", "contact"}}));
        // Such numbers are odd (1, 5, 9), so they never fall on a group.
        if (c % 4 == 1) store.lid_to_phone[std::to_string(200000000000000ull + c) + "@lid"] = jid;
    }
    // The loop writes lid_to_phone directly, so the reverse map is built once, after the last
    // entry.
    store.rebuild_phone_to_lid();
}

}  // namespace lumorel::bench
