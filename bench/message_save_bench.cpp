// What one incoming message costs the store: bytes written and CPU per message, at 2,000 chats
// holding a growing number of messages, at one message a second and at ten.
//
// The store is read back from its file first, as a start reads it. Messages arrive as the server's events do (LiveEvents::on_new_message, into chats that are not
// open) and are saved as the debounced save does it: at one a second each message has its own
// save, at ten a second one save takes ten messages (the save comes at most a second after the
// first request). The timer's wait is left out, not its work. Measured over one whole cycle of the
// journal: from a whole write of messages.dat to the next, so the whole write is paid its share.
// Bytes are those handed to write(2) (/proc/self/io wchar; "disk" is what reached the block layer),
// CPU is user and system time of all threads (getrusage), of which "saves" is what the saves took;
// the rest is the handling of the arrival itself.
//
// Usage: message_save_bench [messages...]   (default: 2000 20000 200000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "chat/chat_identity.hpp"
#include "chat/live_events.hpp"
#include "chat/live_host.hpp"
#include "core/app_paths.hpp"
#include "core/feedback.hpp"
#include "core/settings.hpp"
#include "core/ui_thread.hpp"
#include "store/chat_store.hpp"
#include "store/own_sent_ids.hpp"
#include "own_process.hpp"
#include "quiet_parties.hpp"
#include "store_fill.hpp"

namespace fs = std::filesystem;
using namespace lumorel;

namespace {


using bench::chat_jid;
using bench::cpu_ms;
using bench::words;

std::string participant(int p) { return "55219" + std::to_string(70000000 + p) + "@c.us"; }
std::string sender_name(int n) { return "Pessoa " + std::to_string(n); }

// An incoming text as the server's event hands it over.
Json incoming(std::mt19937& rng, int chat, std::uint64_t n) {
    const std::string jid = chat_jid(chat);
    const std::string server_jid = chat % 10 == 0 ? jid : jid.substr(0, jid.find('@')) + "@c.us";
    Json key = {{"remoteJid", server_jid}, {"fromMe", false}, {"id", "LIVE" + std::to_string(1000000000ull + n)}};
    int sender = chat;
    if (chat % 10 == 0) {
        sender = static_cast<int>(rng() % 500);
        key["participant"] = participant(sender);
    }
    return Json{{"key", std::move(key)},
                {"pushName", sender_name(sender)},
                {"messageType", "conversation"},
                {"message", {{"conversation", words(rng)}}},
                {"messageTimestamp", static_cast<std::int64_t>(std::time(nullptr))}};
}

long long written_bytes(const char* field) {
    std::ifstream in("/proc/self/io");
    std::string name;
    long long value = 0;
    while (in >> name >> value)
        if (name == field) return value;
    return -1;
}

double system_ms() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3;
}

int run(int messages, int per_second) {
    fs::path dir = fs::temp_directory_path() / ("lumorel_save_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    set_install_dir_override(dir);
    bench::QuietParties parties;
    parties.muted = true;
    std::uintmax_t file_size = 0;
    {
        ChatStore store(no_store_owner(), dir / "data");
        store.key = store.retrieve_secret_key();
        store.create_basic_files(false);
        bench::fill(store, 2000, messages);
        ChatIdentity identity(store, nullptr, nullptr);
        SettingsStore settings(logged_failures());
        static_cast<void>(settings.load_settings());
        OwnSentIds own_ids;
        LiveEvents live(store, identity, settings, own_ids, parties.parties());
        // The people who write are known already: their names are no news to the settings.
        {
            auto lk = store.lock();
            for (int c = 0; c < 2000; ++c)
                if (c % 10 != 0) store.presence_pushname_map[chat_jid(c)] = sender_name(c);
            for (int p = 0; p < 500; ++p)
                store.presence_pushname_map[ChatIdentity::normalize_jid(participant(p))] = sender_name(p);
        }
        std::mt19937 rng(7);
        store.save_data(store.chats(), store.contacts);
        file_size = fs::file_size(store.store_file());
        // The store as a start holds it: read back from its file, each page as its text.
        {
            ChatMap chats = store.get_chats();
            ContactMap contacts = store.get_contacts();
            auto lk = store.lock();
            store.set_chats(std::move(chats));
            store.contacts = std::move(contacts);
        }

        const auto wholes = store.whole_save_count();
        const long long wchar0 = written_bytes("wchar:"), disk0 = written_bytes("write_bytes:");
        const double cpu0 = cpu_ms(), sys0 = system_ms();
        double worst_save = 0, save_cpu = 0;
        std::uint64_t n = 0, saves = 0;
        std::uintmax_t largest_journal = 0;
        // Most messages go to a few busy chats, the rest anywhere.
        while (store.whole_save_count() == wholes && n < 400000) {
            for (int i = 0; i < per_second; ++i, ++n) {
                int chat = rng() % 4 != 0 ? static_cast<int>(rng() % 20) : static_cast<int>(rng() % 2000);
                live.on_new_message(incoming(rng, chat, n + 1));
            }
            const double before = cpu_ms();
            store.do_save();
            const double spent = cpu_ms() - before;
            save_cpu += spent;
            worst_save = std::max(worst_save, spent);
            ++saves;
            std::error_code ec;
            const auto size = fs::file_size(store.journal_file(), ec);
            if (!ec) largest_journal = std::max(largest_journal, size);
        }
        const double cpu = cpu_ms() - cpu0, sys = system_ms() - sys0;
        const long long wchar = written_bytes("wchar:") - wchar0, disk = written_bytes("write_bytes:") - disk0;
        std::printf("%7d messages  %2d/s  file %6.1f MB  per message: written %7.1f KB  (disk %7.1f KB)  CPU %6.3f ms (system %5.3f, saves %5.3f)"
                    "   [%llu messages, %llu saves, journal up to %.1f MB, costliest save %.1f ms CPU]\n",
                    messages, per_second, static_cast<double>(file_size) / 1e6,
                    static_cast<double>(wchar) / 1024.0 / static_cast<double>(n),
                    disk < 0 ? -1.0 : static_cast<double>(disk) / 1024.0 / static_cast<double>(n),
                    cpu / static_cast<double>(n), sys / static_cast<double>(n), save_cpu / static_cast<double>(n),
                    static_cast<unsigned long long>(n), static_cast<unsigned long long>(saves),
                    static_cast<double>(largest_journal) / 1e6, worst_save);
        std::fflush(stdout);
    }
    set_install_dir_override({});
    fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("2000 chats; targets per message: at most 64 KB written and 5 ms CPU, each within 2x of the 2000 figure\n");
    std::fflush(stdout);
    bench::each_in_own_process(argc, argv, {2000, 20000, 200000}, run);
    return 0;
}
