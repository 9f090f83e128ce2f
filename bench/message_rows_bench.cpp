// Row texts of one 200-row page of a 20,000-message chat: a busy group (participants known by
// contact, by alias, only by push name; replies, mentions, reactions) and a personal chat
// whose other party has no usable name. Usage: message_rows_bench [runs]   (default 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/app_paths.hpp"
#include "core/i18n.hpp"
#include "present/message_kinds.hpp"
#include "present/message_rows.hpp"

using namespace lumorel;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Main writes this to languages/pt-BR.json before the I18n object is made. Placeholders such as
// {name} and {count} stand unfilled here. A text key that the row code newly asks for belongs here
// too, so that the rows keep their real length.
const char* kTexts = R"({
  "sender_you": "Você", "replying_to": "respondendo a {name}", "quoted_message_label": "Mensagem citada",
  "reactions_label": "Reações:", "total_label": "no total", "unread_sep_singular": "1 mensagem não lida",
  "unread_sep_plural": "{count} mensagens não lidas", "unsupported_message": "Mensagem não suportada pelo {app_name}",
  "message_type_audio": "Áudio", "duration": "duração", "document": "Documento",
  "downloading_progress": "baixando {pct}%", "photo": "Foto", "photo_no_caption": "Foto sem legenda",
  "sticker": "Figurinha", "video": "Vídeo", "options": "Opções", "contact_message": "Contato: {name}",
  "contact_label": "contato", "status_pending": "pendente", "status_failed": "falhou", "status_played": "reproduzido",
  "status_read": "lido", "status_delivered": "entregue", "status_sent": "enviado", "datetime_fmt": "%d/%m/%Y %H:%M",
  "second": "segundo", "seconds": "segundos", "minute": "minuto", "minutes": "minutos", "hour": "hora",
  "hours": "horas", "and": "e", "decimal_separator": ","
})";

std::string phone(int n) { return "55119" + std::to_string(10000000 + n) + "@s.whatsapp.net"; }
std::string lid(int n) { return std::to_string(200000000000LL + n) + "@lid"; }

// An empty jid makes make_message leave out the participant, as in a personal chat. An empty push
// means the sender brings no name along.
struct Person {
    std::string jid;
    std::string push;
};

// The number ranges used here decide how a participant's name can be found: contacts cover 0 to
// 2999, aliases 0 to 999, named chats 0 to 799 and learned names 5000 to 5499. The participants
// picked in main depend on these bounds, so change them together.
void fill_store(ChatStore& store, std::mt19937& rng) {
    auto lk = store.lock();
    for (int c = 0; c < 3000; ++c) {
        // Every ninth contact shares one name, which reaches the group as well: of the
        // participants 100 to 119 it falls on 108 and 117, and of the aliases 300 to 319 on 306
        // and 315.
        Json contact = {{"id", phone(c)}, {"name", c % 9 == 0 ? "Contato sem nome" : "Contato " + std::to_string(c)},
                        {"pushName", "P" + std::to_string(c)}};
        store.contacts.set(phone(c), make_record(std::move(contact)));
    }
    for (int c = 0; c < 1000; ++c) store.lid_to_phone[lid(c)] = phone(c);
    // The loop above writes lid_to_phone directly, so the map for the other direction is rebuilt
    // once afterwards, when all the pairs are in.
    store.rebuild_phone_to_lid();
    for (int c = 0; c < 800; ++c) {
        auto chat = chat_from_json({{"remoteJid", phone(c)}, {"name", "Contato " + std::to_string(c)}});
        store.put_chat(phone(c), chat);
    }
    for (int c = 0; c < 500; ++c) store.presence_pushname_map[phone(5000 + c)] = "Aprendido " + std::to_string(c);
    (void)rng;
}

Json make_message(const std::string& chat, int i, std::int64_t ts, const Person& from, bool from_me,
                  const std::vector<Person>& people, std::mt19937& rng) {
    Json key = {{"remoteJid", chat}, {"fromMe", from_me}, {"id", "ID" + std::to_string(i)}};
    if (!from.jid.empty() && !from_me) key["participant"] = from.jid;
    Json message = Json::object();
    std::string type;
    // Of the twelve outcomes four are plain texts, two are extended texts, and image, audio,
    // document, sticker, video and reaction have one each. About one record in twelve is therefore
    // a reaction and gets no row of its own.
    switch (rng() % 12) {
        case 0: case 1: case 2: case 3:
            type = "conversation";
            message[type] = "mensagem número " + std::to_string(i) + (i % 5 == 0 ? "\nsegunda linha" : "");
            break;
        case 4: case 5: {
            type = "extendedTextMessage";
            const Person& who = people[rng() % people.size()];
            // The text must mention the same digits as the jid in mentionedJid: for lid(300) both
            // carry 200000000300.
            std::string digits = who.jid.substr(0, who.jid.find('@'));
            Json ctx = {{"mentionedJid", {who.jid}}};
            // About half of the extended texts are replies. The quoted id lies 1 to 50 places
            // back, so i = 100 quotes something from ID50 to ID99, and the quoted author is drawn
            // separately from the real sender of that id.
            if (i > 0 && rng() % 2) {
                ctx["stanzaId"] = "ID" + std::to_string(i - 1 - static_cast<int>(rng() % 50));
                ctx["participant"] = people[rng() % people.size()].jid;
                // Two shapes of quoted content occur: a message body keyed by its type, and a flat
                // object with type and caption.
                ctx["quotedMessage"] = rng() % 2 ? Json{{"conversation", "texto citado"}}
                                                 : Json{{"type", "image"}, {"caption", "legenda"}};
            }
            message[type] = {{"text", "olá @" + digits + " tudo bem?"}, {"contextInfo", ctx}};
            break;
        }
        case 6: type = "imageMessage"; message[type] = {{"caption", i % 2 ? "praia" : ""}}; break;
        // Lengths run from 0 to 3999 seconds, and 3999 is 1 hour, 6 minutes and 39 seconds, so the
        // hour, minute and second texts all come into use.
        case 7: type = "audioMessage"; message[type] = {{"seconds", static_cast<int>(rng() % 4000)}}; break;
        case 8:
            type = "documentMessage";
            message[type] = {{"fileName", "relatorio.pdf"}, {"fileLength", static_cast<int>(rng() % 50000000)}};
            break;
        case 9: type = "stickerMessage"; message[type] = Json::object(); break;
        case 10: type = "videoMessage"; message[type] = {{"seconds", 42}, {"gifPlayback", false}}; break;
        default:
            type = "reactionMessage";
            // The target is three records back, held at ID0 for the first ones: i = 10 reacts to
            // ID7, i = 1 to ID0.
            message[type] = {{"key", {{"id", "ID" + std::to_string(std::max(0, i - 3))}}}, {"text", "❤️"}};
    }
    Json updates = Json::array();
    if (from_me) updates = {{{"status", "2"}}, {{"status", rng() % 2 ? "3" : "4"}}};
    return Json{{"key", key},        {"pushName", from_me ? "" : from.push}, {"message", message},
                {"messageTimestamp", ts}, {"messageType", type},                {"MessageUpdate", updates}};
}

// Opens the chat the way the list does: its last 200 displayable records, the separator
// before the last 12, reactions counted from the reaction records.
void open_chat(ConversationState& state, const ChatPtr& chat) {
    state.conversation = chat;
    // One state serves all the chats in turn, so what the previous chat left must go first. The
    // participants cache is emptied too, and main fills it after this call, not before.
    state.sorted_messages.clear();
    state.reaction_map.clear();
    state.group_participants_cache.clear();
    std::vector<RecordPtr> shown;
    for (const RecordPtr& r : chat->records()) {
        // Reactions are counted over the whole chat, not just the page, and the continue keeps
        // them out of shown so that they take none of the 200 places.
        if (json_str(*r, "messageType") == "reactionMessage") {
            const Json& part = (*r)["message"]["reactionMessage"];
            std::string target = json_str(part["key"], "id");
            ReactionCounts* counts = state.reaction_map.find(target);
            if (!counts) counts = &state.reaction_map.set(target, {});
            std::string emoji = json_str(part, "text");
            std::int64_t* n = counts->find(emoji);
            counts->set(emoji, n ? *n + 1 : 1);
            continue;
        }
        if (is_displayable_message(*r)) shown.push_back(r);
    }
    // The test guards the unsigned subtraction, which would wrap round to a huge index for a chat
    // with fewer than 200 displayable records.
    std::size_t first = shown.size() > 200 ? shown.size() - 200 : 0;
    for (std::size_t i = first; i < shown.size(); ++i) {
        // A full page becomes 201 entries: 188 messages at 0 to 187, the separator at 188 and the
        // last 12 messages at 189 to 200. With fewer than 12 messages the condition is not met and
        // no separator is added.
        if (i + 12 == shown.size()) state.sorted_messages.push_back(make_separator(12));
        state.sorted_messages.push_back(shown[i]);
    }
}

// The first run after opening pays the one scan of the chat's records.
double median_ms(MessageRows& rows, const ConversationState& state, int runs, std::size_t& chars, double& first) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        // Starting from zero in each run leaves the total of one page, not of all runs. It adds up
        // std::string sizes, so it counts bytes, and an accented letter in UTF-8 counts as two.
        chars = 0;
        for (const RecordPtr& rec : state.sorted_messages) chars += rows.render_message_line(*rec).size();
        times.push_back(ms_since(t0));
        if (r == 0) first = times.back();
    }
    std::sort(times.begin(), times.end());
    // With 15 runs this is the eighth smallest time; with an even number it is the upper of the
    // middle two. It needs at least one run, which main ensures by raising its argument to 1.
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    auto dir = std::filesystem::temp_directory_path() / ("lumorel_rows_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "languages");
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the language is loaded from it.
    std::ofstream(dir / "languages" / "pt-BR.json") << kTexts;
    set_install_dir_override(dir);
    I18n i18n;
    i18n.get_language();

    ChatStore store(no_store_owner(), dir / "data");
    ChatIdentity identity(store, nullptr, nullptr);
    // This number lies outside those given to contacts, participants and the two personal chats,
    // so none of them is taken for the account's own.
    identity.set_my_jid(phone(999999));
    NameResolver names(store, identity);
    std::mt19937 rng(11);
    fill_store(store, rng);

    // 60 participants: 20 saved contacts, 20 aliases of saved contacts, 10 unknown aliases,
    // 10 unknown numbers (some with learned names).
    std::vector<Person> people;
    for (int i = 0; i < 20; ++i) people.push_back({phone(100 + i), "Pessoa " + std::to_string(i)});
    // Aliases 300 to 319 have a phone in lid_to_phone, and those phones are saved contacts, so a
    // name takes two steps: lid(300) leads to phone(300) and that to its contact.
    for (int i = 0; i < 20; ++i) people.push_back({lid(300 + i), "Alias " + std::to_string(i)});
    // These numbers are far above the 1000 mapped aliases. Odd ones bring a push name and even
    // ones bring none, which leaves five with no name at all.
    for (int i = 0; i < 10; ++i) people.push_back({lid(900000 + i), i % 2 ? "Sem contato " + std::to_string(i) : ""});
    // The range straddles the start of the learned names: 4995 to 4999 have none, while 5000 to
    // 5004 do.
    for (int i = 0; i < 10; ++i) people.push_back({phone(4995 + i), ""});

    const std::int64_t now = std::time(nullptr);
    const std::string group = "120363000000000777@g.us";
    auto group_chat = chat_from_json({{"remoteJid", group}, {"name", "Turma"}});
    const std::string lonely = phone(700000);  // no contact, no chat name, no push names
    auto personal_chat = chat_from_json({{"remoteJid", lonely}});
    const std::string alias = lid(800000);  // the same, under an alias with no known phone
    auto alias_chat = chat_from_json({{"remoteJid", alias}});
    {
        auto& gpage = group_chat->ensure_page();
        auto& ppage = personal_chat->ensure_page();
        for (int i = 0; i < 20000; ++i) {
            // Records are a minute apart and end one minute before now; the oldest is 1200000
            // seconds back, nearly 14 days.
            std::int64_t ts = now - (20000 - i) * 60;
            const Person& from = people[rng() % people.size()];
            gpage.records().push_back(make_record(make_message(group, i, ts, from, rng() % 4 == 0, people, rng)));
            // The other party's push name is itself a phone number and the jid is empty, so these
            // records offer no proper name and no participant. About half are own messages,
            // against a quarter in the group.
            ppage.records().push_back(
                make_record(make_message(lonely, i, ts, Person{"", "+55 11 97000-0000"}, rng() % 2 == 0, people, rng)));
        }
        auto& apage = alias_chat->ensure_page();
        for (const RecordPtr& r : ppage.records()) {
            // The records are held through shared pointers, so the Json is copied before its
            // remoteJid changes. The alias chat then has the same content as the personal one, and
            // their timings differ by the address alone.
            Json copy = *r;
            copy["key"]["remoteJid"] = alias;
            apage.records().push_back(make_record(std::move(copy)));
        }
        auto lk = store.lock();
        store.put_chat(group, group_chat);
        store.put_chat(lonely, personal_chat);
        store.put_chat(alias, alias_chat);
    }

    ConversationState state;
    struct I18nTexts final : Texts {
        explicit I18nTexts(const I18n& i18n) : i18n(i18n) {}
        const I18n& i18n;
        std::string t(std::string_view key) const override { return i18n.t(key); }
    } texts{i18n};
    MessageRowsEnv env{store, identity, names, texts, "Lumorel", system_stamps()};
    // One object renders all three pages, reading the state that open_chat refills between them.
    MessageRows rows(state, env);

    std::printf("%-34s %6s %10s %10s %8s\n", "page", "rows", "median ms", "first ms", "chars");
    for (auto& [label, chat] : {std::pair<const char*, ChatPtr>{"group, 60 participants", group_chat},
                                std::pair<const char*, ChatPtr>{"personal chat, nameless party", personal_chat},
                                std::pair<const char*, ChatPtr>{"same under an unmapped alias", alias_chat}}) {
        open_chat(state, chat);
        // This has to follow open_chat, which clears the cache.
        for (const auto& p : people) state.group_participants_cache.push_back({p.push, p.jid});
        std::size_t chars = 0;
        double first = 0;
        double ms = median_ms(rows, state, runs, chars, first);
        std::printf("%-34s %6zu %10.3f %10.3f %8zu\n", label, state.sorted_messages.size(), ms, first, chars);
    }
    {
        auto t0 = Clock::now();
        bool found = names.find_name_through_messages(*personal_chat).has_value();
        double push_scan = ms_since(t0);
        t0 = Clock::now();
        // The scan stands to the left of the ||, so it runs whatever the first scan found; the
        // other way round a hit there would skip it and the time would mean nothing.
        found = identity.find_alt_jid_from_messages(*alias_chat).has_value() || found;
        std::printf("one scan of the 20,000 stored records (paid on the first render only): push name %.3f ms, "
                    "alias phone %.3f ms%s\n", push_scan, ms_since(t0), found ? " (found)" : "");
    }
    open_chat(state, group_chat);
    // Entries 190 to 192 are the second to fourth messages after the separator, which is at 188 on
    // a full page.
    for (int i = 0; i < 3; ++i) std::printf("  e.g. %s\n", rows.render_message_line(*state.sorted_messages[190 + i]).c_str());
    std::printf("target: one page < 10 ms\n");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
