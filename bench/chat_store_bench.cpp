// Chat store load and save at 2,000 chats with a growing number of messages, and the parse of
// a store with many chats and contacts.
// Usage: chat_store_bench [messages...] [--parse chats...]
//   (default: 20000 50000 200000 messages; 1000 10000 40000 chats and as many contacts)
// The load is measured in a fresh process, as the program's start pays it: this program run
// again with --load DIR.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/chat_store.hpp"
#include "store_fill.hpp"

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

// /proc's kB (KiB) as MB.
double kb_to_mb(long kb) { return static_cast<double>(kb) * 1024 / 1e6; }

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }


double cpu_ms() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

long minor_faults() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

// The child of a fresh load: the store in `dir` loaded as the program's start does, in a
// process that has done nothing else.
int load_child(const fs::path& dir) {
    const long faults0 = minor_faults();
    const double cpu0 = cpu_ms();
    auto t = Clock::now();
    ChatStore store(no_store_owner(), dir);
    store.key = store.retrieve_secret_key();
    store.set_chats(store.get_chats());
    store.load_local_lid_cache();
    store.contacts = store.get_contacts();
    const double load_ms = ms_since(t);
    const double load_cpu = cpu_ms() - cpu0;
    const long faults = minor_faults() - faults0;
    std::size_t count = 0;
    for (const auto& kv : store.chats()) count += kv.second->record_count();
    std::printf("%.1f %.1f %ld %ld %ld %zu\n", load_ms, load_cpu, faults, status_kb("VmHWM:"), status_kb("VmRSS:"), count);
    std::fflush(stdout);
    std::_Exit(0);
}

// The two halves of a load, each in the same fresh process: read and decrypt, then parse (on
// `workers` threads, 0: as the store does).
int halves_child(const fs::path& dir, unsigned workers) {
    ChatStore store(no_store_owner(), dir);
    const std::string key = store.retrieve_secret_key();
    auto t = Clock::now();
    bool empty = false;
    std::string text = read_token_file(dir / "messages.dat", key, empty);
    const double read_ms = ms_since(t);
    const long faults0 = minor_faults();
    t = Clock::now();
    StoreContent parsed = parse_store(text, {}, workers);
    const double parse_ms = ms_since(t);
    std::printf("%.1f %.1f %ld\n", read_ms, parse_ms, minor_faults() - faults0);
    std::fflush(stdout);
    std::_Exit(0);
}

// Runs this program again with `args` and gives what it printed.
std::string run_self(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        static char self[] = "/proc/self/exe";
        argv.push_back(self);
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(self, argv.data());
        std::_Exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

int run(int messages) {
    fs::path dir = fs::temp_directory_path() / ("lumorel_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    double first_save_ms = 0, save_ms = 0, serialize_ms = 0, encrypt_ms = 0;
    long save_peak = 0;
    std::uintmax_t size = 0;
    {
        ChatStore store(no_store_owner(), dir);
        store.key = store.retrieve_secret_key();
        store.create_basic_files(false);
        bench::fill(store, 2000, messages);
        // The first save of a run has no size to go by; the later ones reserve the last size.
        auto t = Clock::now();
        store.save_data(store.chats(), store.contacts);
        first_save_ms = ms_since(t);
        reset_peak();
        t = Clock::now();
        store.save_data(store.chats(), store.contacts);
        save_ms = ms_since(t);
        save_peak = status_kb("VmHWM:");
        size = fs::file_size(store.store_file());
        // The halves of the save as save_data makes it: the text in pieces, then each piece
        // encrypted and written.
        t = Clock::now();
        std::vector<std::string> pieces;
        {
            auto lk = store.lock();
            pieces = serialize_store_pieces(store.chats(), store.contacts, &store.lid_to_phone, &store.unresolvable_lids,
                                            &store.unresolvable_names, &store.status_updates, size);
        }
        serialize_ms = ms_since(t);
        t = Clock::now();
        write_token_file(dir / "copy.dat", std::move(pieces), store.key);
        encrypt_ms = ms_since(t);
    }
    double load_ms = 0, load_cpu = 0, read_ms = 0, parse_ms = 0, one_core_ms = 0, ignored = 0;
    long faults = 0, load_peak = 0, resident = 0, parse_faults = 0;
    std::size_t count = 0;
    if (std::sscanf(run_self({"--load", dir.string()}).c_str(), "%lf %lf %ld %ld %ld %zu", &load_ms, &load_cpu, &faults,
                    &load_peak, &resident, &count) != 6)
        std::fprintf(stderr, "the load failed\n");
    if (std::sscanf(run_self({"--halves", dir.string()}).c_str(), "%lf %lf %ld", &read_ms, &parse_ms, &parse_faults) != 3)
        std::fprintf(stderr, "the read failed\n");
    if (std::sscanf(run_self({"--halves", dir.string(), "1"}).c_str(), "%lf %lf", &ignored, &one_core_ms) != 2)
        std::fprintf(stderr, "the read failed\n");
    if (count != static_cast<std::size_t>(messages)) std::fprintf(stderr, "loaded %zu messages\n", count);
    fs::remove_all(dir);
    std::printf("%9d messages  file %7.1f MB  save %7.1f ms (first %7.1f ms)  peak RSS save %6.1f MB\n"
                "          save = serialise %.1f ms + encrypt and write %.1f ms\n"
                "          fresh load %7.1f ms (CPU %.1f ms, %ld page faults)  peak RSS %6.1f MB  resident after %6.1f MB\n"
                "          load = read and decrypt %.1f ms + parse %.1f ms (%ld page faults; on one core %.1f ms)\n",
                messages, static_cast<double>(size) / 1e6, save_ms, first_save_ms, kb_to_mb(save_peak), serialize_ms,
                encrypt_ms, load_ms, load_cpu, faults, kb_to_mb(load_peak), kb_to_mb(resident), read_ms, parse_ms,
                parse_faults, one_core_ms);
    std::fflush(stdout);
    return 0;
}

// A store text of `n` chats and `n` contacts without messages.
std::string many_chats_text(int n) {
    std::string out = "{\"chats\": {";
    for (int i = 0; i < n; ++i) {
        const std::string jid = "55119" + std::to_string(80000000 + i) + "@s.whatsapp.net";
        if (i) out += ", ";
        out += "\"" + jid + "\": {\"id\": \"" + jid + "\", \"remoteJid\": \"" + jid + "\", \"name\": \"Contato " +
               std::to_string(i) + "\", \"unreadCount\": 0, \"t\": " + std::to_string(1700000000 + i) + "}";
    }
    out += "}, \"contacts\": {";
    for (int i = 0; i < n; ++i) {
        const std::string jid = "55119" + std::to_string(80000000 + i) + "@s.whatsapp.net";
        if (i) out += ", ";
        out += "\"" + jid + "\": {\"id\": \"" + jid + "\", \"name\": \"Contato " + std::to_string(i) +
               "\", \"pushName\": \"P" + std::to_string(i) + "\", \"type\": \"contact\"}";
    }
    out += "}}";
    return out;
}

int run_parse(int n) {
    const std::string text = many_chats_text(n);
    auto t = Clock::now();
    StoreContent parsed = parse_store(text);
    const double ms = ms_since(t);
    std::printf("%9d chats and %d contacts  text %6.1f MB  parse %8.1f ms\n", n, n, static_cast<double>(text.size()) / 1e6, ms);
    if (parsed.chats.size() != static_cast<std::size_t>(n) || parsed.contacts.size() != static_cast<std::size_t>(n))
        std::fprintf(stderr, "parsed %zu chats and %zu contacts\n", parsed.chats.size(), parsed.contacts.size());
    std::fflush(stdout);
    return 0;
}

// Each run in its own process, so that its peak memory is its own.
template <typename F>
void in_child(F&& f) {
    pid_t pid = ::fork();
    if (pid == 0) std::_Exit(f());
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--load") == 0) return load_child(argv[2]);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--halves") == 0)
        return halves_child(argv[2], argc == 4 ? static_cast<unsigned>(std::atoi(argv[3])) : 0u);
    std::vector<int> sizes, chat_counts;
    bool parse = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--parse") == 0) parse = true;
        else (parse ? chat_counts : sizes).push_back(std::atoi(argv[i]));
    }
    if (argc == 1) {
        sizes = {20000, 50000, 200000};
        chat_counts = {1000, 10000, 40000};
    }
    if (!sizes.empty())
        std::printf("2000 chats; targets at 200000 messages: save < 1000 ms, fresh load < 600 ms, peak RSS of the load < 250 MB\n");
    std::fflush(stdout);
    for (int n : sizes) in_child([n] { return run(n); });
    for (int n : chat_counts) in_child([n] { return run_parse(n); });
    return 0;
}
