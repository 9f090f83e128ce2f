// Conversation list computation (names, order, previews) and one incoming message, over
// growing stores. Usage: chat_list_bench [chats...]   (default: 1000 2500 5000; 40 messages each)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/app_paths.hpp"
#include "app/settings.hpp"
#include "core/live/chat_list_model.hpp"
#include "core/live/live_events.hpp"

using namespace lumorel;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

const char* kTypes[] = {"conversation", "conversation", "conversation", "extendedTextMessage", "imageMessage",
                        "audioMessage", "documentMessage", "stickerMessage", "reactionMessage"};

Json record(const std::string& chat, int i, std::int64_t ts, std::mt19937& rng, bool group) {
    std::string type = kTypes[rng() % (sizeof kTypes / sizeof *kTypes)];
    Json msg = Json::object();
    if (type == "conversation") msg["conversation"] = "mensagem numero " + std::to_string(i);
    else if (type == "extendedTextMessage") msg[type] = {{"text", "texto longo " + std::to_string(i)}};
    else if (type == "imageMessage") msg[type] = {{"caption", "foto"}};
    else if (type == "audioMessage") msg[type] = {{"seconds", 65}};
    else if (type == "documentMessage") msg[type] = {{"fileName", "a.pdf"}, {"fileLength", 15360}};
    else if (type == "reactionMessage") msg[type] = {{"key", {{"id", "m0"}}}, {"text", "👍"}};
    else msg[type] = Json::object();
    Json key = {{"remoteJid", chat}, {"fromMe", rng() % 3 == 0}, {"id", "m" + std::to_string(i)}};
    if (group) key["participant"] = "55119" + std::to_string(10000000 + rng() % 500) + "@s.whatsapp.net";
    return Json{{"key", key}, {"pushName", "Pessoa"}, {"messageType", type}, {"message", msg}, {"messageTimestamp", ts}};
}

void fill(ChatStore& store, int chats, int per_chat) {
    std::mt19937 rng(7);
    auto lk = store.lock();
    for (int c = 0; c < chats; ++c) {
        bool group = c % 10 == 0;
        std::string j = group ? "1203630" + std::to_string(c) + "@g.us" : "55119" + std::to_string(20000000 + c) + "@s.whatsapp.net";
        auto chat = chat_from_json(Json{{"remoteJid", j}, {"unreadCount", c % 7 == 0 ? 2 : 0}, {"name", c % 2 ? "Contato " + std::to_string(c) : ""}});
        auto& page = chat->ensure_page();
        std::int64_t ts = 1'700'000'000 + (rng() % 5'000'000);
        for (int i = 0; i < per_chat; ++i) page.records.push_back(make_record(record(j, i, ts + i * 30, rng, group)));
        store.chats.set(j, chat);
        if (c % 3 == 0) store.contacts.set(j, make_record({{"name", "Nome " + std::to_string(c)}}));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 2500, 5000};
    const int per_chat = 40;
    auto dir = std::filesystem::temp_directory_path() / ("lumorel_list_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    set_install_dir_override(dir);
    std::printf("%8s %10s %14s %14s %16s\n", "chats", "messages", "lists ms", "per chat us", "new message us");
    for (int chats : sizes) {
        ChatStore store({}, dir / ("s" + std::to_string(chats)));
        ChatIdentity identity(store, nullptr, nullptr);
        NameResolver names(store, identity);
        SettingsStore settings;
        fill(store, chats, per_chat);
        ChatListModel model(store, identity, names, settings, [](const std::string& k) {
            return k == "datetime_fmt" ? std::string("%d/%m/%Y %H:%M") : k;
        });
        auto w0 = Clock::now();
        model.compute_chat_lists();  // with the identity maps rebuilt first, as the worker runs it
        double with_identity = ms_since(w0);
        ChatListSettings list_settings = ChatListSettings::read(settings);
        ChatListContext ctx{store, identity, names, model.texts(), {}};
        const int runs = 5;
        double best = 1e9;
        std::size_t rows = 0;
        for (int r = 0; r < runs; ++r) {
            auto lk = store.lock();
            auto t0 = Clock::now();
            ChatLists lists = compute_chat_lists(store.chats, list_settings, ctx);
            best = std::min(best, ms_since(t0));
            rows = lists.main.size() + lists.archived.size();
        }

        std::mutex own_lock;
        std::set<std::string> own;
        LiveHooks hooks;  // only the rebuild request; nothing is announced
        int rebuilds = 0;
        hooks.schedule_set_chats = [&] { ++rebuilds; };
        LiveEvents live(store, identity, settings, own_lock, own, hooks);
        std::string target = "55119" + std::to_string(20000000 + chats - 1) + "@s.whatsapp.net";
        const int msgs = 200;
        auto t0 = Clock::now();
        for (int i = 0; i < msgs; ++i) {
            Json m = {{"key", {{"remoteJid", target}, {"fromMe", false}, {"id", "new" + std::to_string(i)}}},
                      {"pushName", "Pessoa"},
                      {"messageType", "conversation"},
                      {"message", {{"conversation", "oi"}}},
                      {"messageTimestamp", 1'800'000'000}};
            live.on_new_message(m);
        }
        double per_msg = ms_since(t0) * 1000.0 / msgs;
        std::printf("%8d %10d %14.2f %14.2f %16.1f   (%zu rows; worker run with identity rebuild %.1f ms)\n", chats,
                    chats * per_chat, best, best * 1000.0 / chats, per_msg, rows, with_identity);
    }
    std::printf("targets: lists for 5000 chats < 20 ms; one incoming message < 1000 us\n");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
