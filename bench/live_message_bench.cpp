// What one incoming message into a chat that is not open costs, from the event to the chat list's
// rows: the store's handling and save, the list computation and the presenter's update of the
// list control, and the message sound. 100 messages a chat, at 20, 200 and 2,000 chats, at one
// message a second and at ten.
//
// The store is read back from its file first, as a start reads it, and the lists are computed
// and shown once before the clock starts. Time is simulated: the debounced save runs once a
// second (at ten a second it takes ten messages), the list rebuild runs as the scheduler runs it
// (300 ms after the first request, taking the messages that came meanwhile), the sound plays at
// every message and is pulled to its end as the device would. The list control is a stand-in
// holding the row texts: what it is handed is applied as the native list applies it (rows set,
// inserted and removed; a whole list is compared row by row first), without the toolkit.
// CPU is user and system time of all threads (getrusage); "list" is the computation and the
// presenter, "sound" the sound's playing and decoding.
//
// Usage: live_message_bench [chats...]   (default: 20 200 2000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "chat/chat_identity.hpp"
#include "chat/live_events.hpp"
#include "chat/name_resolution.hpp"
#include "core/app_paths.hpp"
#include "core/settings.hpp"
#include "media/sound_system.hpp"
#include "present/chat_list_model.hpp"
#include "present/chat_list_presenter.hpp"
#include "present/list_scheduler.hpp"
#include "present/row_edits.hpp"
#include "own_process.hpp"
#include "quiet_parties.hpp"
#include "store/own_sent_ids.hpp"
#include "store_fill.hpp"

namespace fs = std::filesystem;
using namespace lumorel;
using Clock = std::chrono::steady_clock;

namespace {

using bench::chat_jid;
using bench::cpu_ms;
using bench::words;

Json incoming(std::mt19937& rng, int chat, std::uint64_t n) {
    const std::string jid = chat_jid(chat);
    const std::string server_jid = chat % 10 == 0 ? jid : jid.substr(0, jid.find('@')) + "@c.us";
    Json key = {{"remoteJid", server_jid}, {"fromMe", false}, {"id", "LIVE" + std::to_string(1000000000ull + n)}};
    int sender = chat;
    if (chat % 10 == 0) {
        sender = static_cast<int>(rng() % 500);
        key["participant"] = "55219" + std::to_string(70000000 + sender) + "@c.us";
    }
    return Json{{"key", std::move(key)},
                {"pushName", "Pessoa " + std::to_string(sender)},
                {"messageType", "conversation"},
                {"message", {{"conversation", words(rng)}}},
                {"messageTimestamp", static_cast<std::int64_t>(std::time(nullptr))}};
}

// The list control: its rows as texts, changed as the native list changes them.
struct StandInList : ChatListView {
    std::vector<std::string> rows;
    int focused = -1, selected = -1;
    std::size_t touched = 0;  // rows written, inserted or removed

    void set_items(const std::vector<std::string>& after) override {
        // The native list reads its rows back and applies the difference.
        apply(row_edits(rows, after));
    }
    void edit_rows(const std::vector<RowEdit>& edits, const std::vector<std::string>&) override { apply(edits); }
    void apply(const std::vector<RowEdit>& edits) {
        for (const auto& e : edits) {
            ++touched;
            const auto at = rows.begin() + static_cast<std::ptrdiff_t>(e.row);
            switch (e.kind) {
                case RowEdit::Kind::Set: rows[e.row] = e.text; break;
                case RowEdit::Kind::Insert: rows.insert(at, e.text); break;
                case RowEdit::Kind::Remove: rows.erase(at); break;
            }
        }
    }
    void set_item(std::size_t row, const std::string& text) override {
        ++touched;
        rows.at(row) = text;
    }
    int focused_row() const override { return focused; }
    void set_focused_row(int row) override { focused = row; }
    void clear_focused_state(int) override {}
    bool is_selected(int row) const override { return row == selected; }
    void select_row(int row) override { selected = row; }
    void ensure_visible(int) override {}
    bool has_keyboard_focus() const override { return true; }
    void focus_later() override {}
    std::string open_chat_jid() const override { return {}; }
    std::string last_open_jid() const override { return {}; }
};

struct Window : ChatListWindow {
    bool shown() const override { return true; }
    bool hidden_in_tray() const override { return false; }
    bool allow_focus_changes() const override { return true; }
    bool initial_sync_running() const override { return false; }
    bool search_has_focus() const override { return false; }
    bool nothing_has_focus() const override { return false; }
    bool window_active() const override { return true; }
    bool message_field_shown() const override { return false; }
    void focus_message_field_later() override {}
    void update_title() override {}
    void update_tray_tooltip() override {}
    void restore_window() override {}
    void navigate_to_jid(const std::string&) override {}
    std::string presence_label(const std::string&, bool) const override { return {}; }
};

// The window's rebuild: computed, then applied (the bench's UI thread runs posts at once).
struct Rebuild : ListRebuild {
    ChatListModel& model;
    ChatListPresenter& presenter;
    Rebuild(ChatListModel& m, ChatListPresenter& p) : model(m), presenter(p) {}
    double compute_ms = 0, apply_ms = 0;
    ChatLists compute_lists() override {
        const double t0 = cpu_ms();
        ChatLists lists = model.compute_chat_lists();
        compute_ms += cpu_ms() - t0;
        return lists;
    }
    void apply_lists(ChatLists lists) override {
        const double t0 = cpu_ms();
        presenter.set_texts(model.texts());
        presenter.apply_chat_lists(std::move(lists));
        apply_ms += cpu_ms() - t0;
    }
};

// The device: pulls a playing sound to its end.
class PulledSink : public audio::AudioSink {
public:
    audio::AudioFormat format() const override { return {}; }
    void start(Render render) override { render_ = std::move(render); }
    void stop() override { render_ = nullptr; }
    void drain() {
        std::vector<float> buf(1024 * 2);
        while (render_ && render_(buf.data(), 1024)) {
        }
    }

private:
    Render render_;
};

struct QuietSounds : SoundSwitch {
    bool sounds_enabled() const override { return true; }
};

std::string translate(const std::string& k) { return k == "datetime_fmt" ? std::string("%d/%m/%Y %H:%M") : k; }

int run(int chats, int per_second, const fs::path& sounds) {
    const int messages = chats * 100;
    fs::path dir = fs::temp_directory_path() / ("lumorel_live_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    set_install_dir_override(dir);
    bench::QuietParties parties;
    parties.muted = true;
    {
        ChatStore store(no_store_owner(), dir / "data");
        store.key = store.retrieve_secret_key();
        store.create_basic_files(false);
        bench::fill(store, chats, messages);
        ChatIdentity identity(store, nullptr, nullptr);
        NameResolver names(store, identity);
        SettingsStore settings(logged_failures());
        static_cast<void>(settings.load_settings());
        OwnSentIds own_ids;
        LiveEvents live(store, identity, settings, own_ids, parties.parties());
        {
            auto lk = store.lock();
            for (int c = 0; c < chats; ++c)
                if (c % 10 != 0) store.presence_pushname_map[chat_jid(c)] = "Pessoa " + std::to_string(c);
            for (int p = 0; p < 500; ++p)
                store.presence_pushname_map["55219" + std::to_string(70000000 + p) + "@s.whatsapp.net"] =
                    "Pessoa " + std::to_string(p);
        }
        store.save_data(store.chats(), store.contacts);
        {
            ChatMap read = store.get_chats();
            ContactMap contacts = store.get_contacts();
            auto lk = store.lock();
            store.set_chats(std::move(read));
            store.contacts = std::move(contacts);
        }

        Window window;
        StandInList list, archived;
        ChatListModel model(store, identity, names, settings, translate);
        ChatListPresenter presenter(window, parties, model.texts());
        presenter.set_views(&list, &archived);
        Rebuild rebuild(model, presenter);
        ListScheduler scheduler(rebuild, parties, ListScheduler::kDelay, false);
        rebuild.apply_lists(model.compute_chat_lists());

        auto sink = std::make_shared<PulledSink>();
        QuietSounds on;
        SoundSystem sound_system(sounds, on);
        sound_system.start(audio::AudioOutput::open(sink));
        Sound sound(sound_system, "message_background.ogg");

        std::mt19937 rng(7);
        const int total = std::max(60, per_second * 20);
        Clock::time_point now{};
        const auto gap = std::chrono::milliseconds(1000 / per_second);
        double list_cpu = 0, sound_cpu = 0;
        const std::size_t touched0 = list.touched;
        rebuild.compute_ms = rebuild.apply_ms = 0;
        const double cpu0 = cpu_ms();
        for (int n = 0; n < total; ++n) {
            const int chat = rng() % 4 != 0 ? static_cast<int>(rng() % std::min(20, chats)) : static_cast<int>(rng() % chats);
            live.on_new_message(incoming(rng, chat, static_cast<std::uint64_t>(n) + 1));
            scheduler.schedule_at(now);
            double t0 = cpu_ms();
            sound.play();
            sink->drain();
            sound_cpu += cpu_ms() - t0;
            now += gap;
            // What fell due before the next message.
            t0 = cpu_ms();
            scheduler.run_due(now - std::chrono::milliseconds(1));
            list_cpu += cpu_ms() - t0;
            if ((n + 1) % per_second == 0) store.do_save();
        }
        now += ListScheduler::kDelay;
        double t0 = cpu_ms();
        scheduler.run_due(now);
        list_cpu += cpu_ms() - t0;
        const double cpu = cpu_ms() - cpu0;
        std::printf("%5d chats %7d messages  %2d/s  per message: CPU %6.3f ms  (list %6.3f: computed %6.3f, shown %6.3f; sound %6.3f)  rows touched %5.1f"
                    "   [%d messages, %u rebuilds]\n",
                    chats, messages, per_second, cpu / total, list_cpu / total, rebuild.compute_ms / total, rebuild.apply_ms / total, sound_cpu / total,
                    static_cast<double>(list.touched - touched0) / total, total, scheduler.runs());
        std::fflush(stdout);
    }
    set_install_dir_override({});
    fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path sounds = fs::path(LUMOREL_SOURCE_DIR) / "resources" / "sounds";
    std::printf("targets: at most 5 ms CPU per message, within 2x of the 20-chat figure\n");
    std::fflush(stdout);
    bench::each_in_own_process(argc, argv, {20, 200, 2000}, [&](int n, int rate) { return run(n, rate, sounds); });
    return 0;
}
