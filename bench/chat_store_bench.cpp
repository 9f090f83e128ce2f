// Chat store load and save at 2,000 chats with a growing number of messages.
// Usage: chat_store_bench [messages...]   (default: 20000 50000 200000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "store/chat_store.hpp"

namespace fs = std::filesystem;
using namespace lumorel;
using Clock = std::chrono::steady_clock;

namespace {

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

const char* kWords[] = {"ok", "bom", "dia", "vamos", "amanh\xC3\xA3", "reuni\xC3\xA3o", "obrigado", "hoje", "foto",
                        "que", "legal", "abra\xC3\xA7o", "depois", "falamos", "\xF0\x9F\x98\x80", "sim", "n\xC3\xA3o"};

void fill(ChatStore& store, int chats, int messages) {
    std::mt19937 rng(42);
    auto lk = store.lock();
    for (int c = 0; c < chats; ++c) {
        bool group = c % 10 == 0;
        std::string jid = group ? "1203630" + std::to_string(1000000 + c) + "@g.us"
                                : "55119" + std::to_string(80000000 + c) + "@s.whatsapp.net";
        auto chat = chat_from_json(Json{{"id", {{"server", group ? "g.us" : "c.us"}, {"user", jid.substr(0, jid.find('@'))},
                                                {"_serialized", jid}}},
                                        {"remoteJid", jid},
                                        {"name", "Contato " + std::to_string(c)},
                                        {"unreadCount", c % 7},
                                        {"t", 1700000000 + c},
                                        {"archived", false},
                                        {"muteExpiration", 0}});
        auto& page = chat->ensure_page();
        int n = messages / chats + (c < messages % chats ? 1 : 0);
        page.records.reserve(static_cast<std::size_t>(n));
        for (int m = 0; m < n; ++m) {
            std::string text;
            int words = 3 + static_cast<int>(rng() % 14);
            for (int w = 0; w < words; ++w) {
                if (w) text += ' ';
                text += kWords[rng() % (sizeof kWords / sizeof *kWords)];
            }
            bool mine = rng() % 3 == 0;
            Json key = {{"remoteJid", jid}, {"fromMe", mine}, {"id", "3EB0" + std::to_string(10000000000ull + rng())}};
            if (group && !mine) key["participant"] = "55219" + std::to_string(70000000 + rng() % 500) + "@s.whatsapp.net";
            page.records.push_back(make_record(Json{{"key", std::move(key)},
                                                    {"pushName", mine ? "" : "Pessoa " + std::to_string(rng() % 100)},
                                                    {"message", {{"conversation", std::move(text)}}},
                                                    {"messageTimestamp", 1700000000 + m * 60},
                                                    {"messageType", "conversation"},
                                                    {"MessageUpdate", Json::array({Json{{"status", "4"}}})}}));
        }
        page.total = n;
        page.pages = 1;
        page.current_page = 1;
        store.chats.set(jid, chat);
        if (!group) store.contacts.set(jid, make_record(Json{{"id", jid}, {"remoteJid", jid}, {"name", "Contato " + std::to_string(c)},
                                                             {"pushName", "P" + std::to_string(c)}, {"type", "contact"}}));
        if (c % 4 == 1) store.lid_to_phone[std::to_string(200000000000000ull + c) + "@lid"] = jid;
    }
    store.rebuild_phone_to_lid();
}

int run(int messages) {
    fs::path dir = fs::temp_directory_path() / ("lumorel_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    double save_ms = 0, load_ms = 0, serialize_ms = 0, encrypt_ms = 0, read_ms = 0, parse_ms = 0;
    long save_peak = 0, load_peak = 0, resident_loaded = 0;
    std::uintmax_t size = 0;
    std::string key;
    {
        ChatStore store(no_store_owner(), dir);
        store.key = store.retrieve_secret_key();
        store.create_basic_files(false);
        fill(store, 2000, messages);
        store.save_data(store.chats, store.contacts);  // warm-up, sizes the buffer
        reset_peak();
        auto t = Clock::now();
        store.save_data(store.chats, store.contacts);
        save_ms = ms_since(t);
        save_peak = status_kb("VmHWM:");
        size = fs::file_size(store.store_file());
        t = Clock::now();
        std::string text = serialize_store(store.chats, store.contacts, &store.lid_to_phone, &store.unresolvable_lids,
                                           &store.unresolvable_names, &store.status_updates, size);
        serialize_ms = ms_since(t);
        t = Clock::now();
        write_token_file(dir / "copy.dat", std::move(text), store.key);
        encrypt_ms = ms_since(t);
    }
    {
        reset_peak();
        ChatStore store(no_store_owner(), dir);
        auto t = Clock::now();
        store.key = store.retrieve_secret_key();
        store.chats = store.get_chats();
        store.load_local_lid_cache();
        store.contacts = store.get_contacts();
        load_ms = ms_since(t);
        load_peak = status_kb("VmHWM:");
        resident_loaded = status_kb("VmRSS:");
        std::size_t count = 0;
        for (const auto& kv : store.chats) count += kv.second->records().size();
        key = store.key;
        if (count != static_cast<std::size_t>(messages)) std::fprintf(stderr, "loaded %zu messages\n", count);
    }
    {
        // The two halves of a load, on their own.
        auto t = Clock::now();
        bool empty = false;
        std::string text = read_token_file(dir / "messages.dat", key, empty);
        read_ms = ms_since(t);
        t = Clock::now();
        StoreContent parsed = parse_store(text);
        parse_ms = ms_since(t);
    }
    fs::remove_all(dir);
    std::printf("%9d messages  file %7.1f MB  save %7.1f ms  load %7.1f ms  peak RSS save %6.1f MB  load %6.1f MB  "
                "resident after load %6.1f MB\n"
                "          (save = serialise %.1f ms + encrypt and write %.1f ms; load = read and decrypt %.1f ms + parse %.1f ms)\n",
                messages, static_cast<double>(size) / 1e6, save_ms, load_ms, static_cast<double>(save_peak) / 1024,
                static_cast<double>(load_peak) / 1024, static_cast<double>(resident_loaded) / 1024, serialize_ms, encrypt_ms, read_ms, parse_ms);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {20000, 50000, 200000};
    std::printf("2000 chats; targets at 200000 messages: save < 1000 ms, load < 1000 ms, peak RSS < 400 MB\n");
    std::fflush(stdout);
    for (int n : sizes) {
        // Each size in its own process, so its peak memory is its own.
        pid_t pid = ::fork();
        if (pid == 0) std::_Exit(run(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return 0;
}
