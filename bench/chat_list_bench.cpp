// Conversation list computation (names, order, previews) and one incoming message, over
// growing stores. Usage: chat_list_bench [chats...]   (default: 1000 2000 5000; 40 messages each)
// Lists are timed without kept page summaries (every record read), with them (nothing
// changed since the last computation) and right after one new message.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chat/live_events.hpp"
#include "core/app_paths.hpp"
#include "core/settings.hpp"
#include "present/chat_list_model.hpp"
#include "quiet_parties.hpp"

using namespace lumorel;
using Clock = std::chrono::steady_clock;

namespace {


double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Repeats act as weights: three of the nine entries are "conversation", so about a third of the
// records are plain text and each other type about a ninth.
const char* kTypes[] = {"conversation", "conversation", "conversation", "extendedTextMessage", "imageMessage",
                        "audioMessage", "documentMessage", "stickerMessage", "reactionMessage"};

// The draws from `rng` (type, fromMe, then the participant in a group) happen in a fixed order;
// adding or moving one changes every record after it, and figures from before and after no longer
// compare.
Json record(const std::string& chat, int i, std::int64_t ts, std::mt19937& rng, bool group) {
    std::string type = kTypes[rng() % (sizeof kTypes / sizeof *kTypes)];
    Json msg = Json::object();
    // Plain text sits directly under its key as a string, while the other types hold an object; a
    // sticker falls through to an empty one.
    if (type == "conversation") msg["conversation"] = "mensagem numero " + std::to_string(i);
    else if (type == "extendedTextMessage") msg[type] = {{"text", "texto longo " + std::to_string(i)}};
    else if (type == "imageMessage") msg[type] = {{"caption", "foto"}};
    else if (type == "audioMessage") msg[type] = {{"seconds", 65}};
    else if (type == "documentMessage") msg[type] = {{"fileName", "a.pdf"}, {"fileLength", 15360}};
    else if (type == "reactionMessage") msg[type] = {{"key", {{"id", "m0"}}}, {"text", "👍"}};
    else msg[type] = Json::object();
    Json key = {{"remoteJid", chat}, {"fromMe", rng() % 3 == 0}, {"id", "m" + std::to_string(i)}};
    // Group senders come from 500 numbers starting at 10000000, apart from the direct chats at
    // 20000000 and up, so no sender has a direct chat of its own.
    if (group) key["participant"] = "55119" + std::to_string(10000000 + rng() % 500) + "@s.whatsapp.net";
    return Json{{"key", key}, {"pushName", "Pessoa"}, {"messageType", type}, {"message", msg}, {"messageTimestamp", ts}};
}

// The seed is fixed, so the same counts give the same store in every run. The lock is held until
// all chats are in.
void fill(ChatStore& store, int chats, int per_chat) {
    std::mt19937 rng(7);
    auto lk = store.lock();
    for (int c = 0; c < chats; ++c) {
        bool group = c % 10 == 0;
        std::string j = group ? "1203630" + std::to_string(c) + "@g.us" : "55119" + std::to_string(20000000 + c) + "@s.whatsapp.net";
        // Names come in every mix with the contacts set below: chat 1 has only its own name, 3 has
        // both, 6 only a contact and 4 neither, so the different ways of finding a name are all
        // exercised.
        auto chat = chat_from_json(Json{{"remoteJid", j}, {"unreadCount", c % 7 == 0 ? 2 : 0}, {"name", c % 2 ? "Contato " + std::to_string(c) : ""}});
        auto& page = chat->ensure_page();
        // Start times are spread over 5,000,000 s, about 58 days, so the chats are not already in
        // order of time when the list is sorted.
        std::int64_t ts = 1'700'000'000 + (rng() % 5'000'000);
        // Records go in oldest first, 30 s apart; 40 of them span 1170 s.
        for (int i = 0; i < per_chat; ++i) page.records().push_back(make_record(record(j, i, ts + i * 30, rng, group)));
        store.put_chat(j, chat);
        if (c % 3 == 0) store.contacts.set(j, make_record({{"name", "Nome " + std::to_string(c)}}));
    }
}

// The time lies after everything fill writes (at most about 1,705,001,000) and the "new" ids can't
// meet its "m" ids, so each message is both new and the latest in its chat.
Json incoming(const std::string& chat, int i) {
    return Json{{"key", {{"remoteJid", chat}, {"fromMe", false}, {"id", "new" + std::to_string(i)}}},
                {"pushName", "Pessoa"},
                {"messageType", "conversation"},
                {"message", {{"conversation", "oi"}}},
                {"messageTimestamp", 1'800'000'000 + i}};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 2000, 5000};
    const int per_chat = 40;
    const int runs = 10;
    auto dir = std::filesystem::temp_directory_path() / ("lumorel_list_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    set_install_dir_override(dir);
    std::printf("%7s %9s %12s %12s %14s %13s %15s %14s %14s\n", "chats", "messages", "uncached ms", "kept ms",
                "after 1 msg ms", "per chat us", "new message us", "worker 1st ms", "worker next ms");
    for (int chats : sizes) {
        ChatStore store(no_store_owner(), dir / ("s" + std::to_string(chats)));
        ChatIdentity identity(store, nullptr, nullptr);
        NameResolver names(store, identity);
        SettingsStore settings{logged_failures()};
        fill(store, chats, per_chat);
        // Only the date format gets a real value; any other text key is returned as it is.
        ChatListModel model(store, identity, names, settings, [](const std::string& k) {
            return k == "datetime_fmt" ? std::string("%d/%m/%Y %H:%M") : k;
        });
        // As the worker runs it: the identity maps rebuilt, then the lists (summaries made).
        auto w0 = Clock::now();
        model.compute_chat_lists();
        double worker = ms_since(w0);

        ChatListSettings list_settings = ChatListSettings::read(settings);
        // Starts empty, and `cached` points to it, so it has to outlive that context.
        ChatSummaryCache kept;
        ChatListContext plain{store, identity, names, model.texts()};
        ChatListContext cached{store, identity, names, model.texts(), &kept};
        std::size_t rows = 0;
        // Gives the shortest of ten runs, which drops runs disturbed by other work. `before` runs
        // under the lock but ahead of the clock, so its cost stays out; `rows` keeps the count of
        // the last run.
        auto best_of = [&](const ChatListContext& ctx, const std::function<void()>& before) {
            double best = 1e9;
            for (int r = 0; r < runs; ++r) {
                auto lk = store.lock();
                if (before) before();
                auto t0 = Clock::now();
                ChatLists lists = compute_chat_lists(store.chats(), list_settings, ctx);
                best = std::min(best, ms_since(t0));
                rows = lists.main.size() + lists.archived.size();
            }
            return best;
        };
        double uncached = best_of(plain, {});
        // The first of these runs still has to make the summaries; taking the best leaves that one
        // out of the figure.
        double warm = best_of(cached, {});

        OwnSentIds own;
        bench::QuietParties quiet;
        LiveEvents live(store, identity, settings, own, quiet.parties());
        // The last chat filled: for 1000 chats it is number 999, a direct one, since only
        // multiples of ten are groups.
        std::string target = "55119" + std::to_string(20000000 + chats - 1) + "@s.whatsapp.net";
        // Counts on through all the uses below (10, then 200, then 10 messages), so no id or time
        // comes twice in one store.
        int next = 0;
        double after_one = best_of(cached, [&] { live.on_new_message(incoming(target, next++)); });

        const int msgs = 200;
        auto t0 = Clock::now();
        for (int i = 0; i < msgs; ++i) live.on_new_message(incoming(target, next++));
        // Milliseconds for all 200 to microseconds for one: 30 ms gives 150 us.
        double per_msg = ms_since(t0) * 1000.0 / msgs;
        double worker_next = 1e9;
        for (int r = 0; r < runs; ++r) {
            // Handled before the clock starts, so the figure holds only the list computation that
            // follows a change.
            live.on_new_message(incoming(target, next++));
            auto w1 = Clock::now();
            model.compute_chat_lists();
            worker_next = std::min(worker_next, ms_since(w1));
        }
        // The messages column counts what fill wrote, without the 220 added since. Per chat uses
        // the kept time: 5 ms over 5000 chats is 1 us.
        std::printf("%7d %9d %12.2f %12.2f %14.2f %13.2f %15.1f %14.1f %14.1f   (%zu rows)\n", chats, chats * per_chat,
                    uncached, warm, after_one, warm * 1000.0 / chats, per_msg, worker, worker_next, rows);
    }
    std::printf("targets: lists for 5000 chats < 20 ms; one incoming message < 1000 us\n");
    std::printf("worker: identity maps rebuilt and lists computed; 1st run reads every page, next runs after one\n"
                "incoming message read only that chat's page again\n");
    // With an error code, a failed removal doesn't throw after the results are printed.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
