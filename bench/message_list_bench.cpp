// Filling the open conversation's message list from a large chat.
// Usage: message_list_bench [messages] [page]   (default: 20000 200)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "chat/presence_tracker.hpp"
#include "core/ui_thread.hpp"
#include "present/conversation_state.hpp"
#include "present/message_kinds.hpp"
#include "present/message_list.hpp"
#include "present/row_list_view.hpp"
#include "store/chat_store.hpp"

using namespace lumorel;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Rows live in a plain vector, so a timing covers the list's own work and string copies, with no
// drawing. Row numbers are not checked: insert takes 0 to count(), while remove, set_item and item
// need a row below count().
class StringList : public RowListView {
public:
    std::vector<std::string> rows;
    int focused = -1;
    std::size_t count() const override { return rows.size(); }
    void set_items(const std::vector<std::string>& r) override { rows = r; }
    void append(const std::string& text) override { rows.push_back(text); }
    void insert(std::size_t row, const std::string& text) override { rows.insert(rows.begin() + row, text); }
    void remove(std::size_t row) override { rows.erase(rows.begin() + row); }
    void set_item(std::size_t row, const std::string& text) override { rows[row] = text; }
    std::string item(std::size_t row) const override { return rows[row]; }
    int focused_row() const override { return focused; }
    void set_focused_row(int row) override { focused = row; }
    bool is_selected(int row) const override { return row == focused; }
    void select_row(int) override {}
    std::vector<int> selected_rows() const override { return {focused}; }
    void ensure_visible(int) override {}
    bool has_keyboard_focus() const override { return false; }
    void set_keyboard_focus() override {}
};

// The list's parties: its rows' texts and the page size; the rest does nothing (nothing here
// posts, starts work or sends).
struct Quiet final : UiThread, WorkerRunner, OneShotTimers, RowTexts, ConversationView, ConversationWindow,
                     ChatServices {
    int page = 200;
    void post(std::function<void()> fn) override { fn(); }
    bool on_ui_thread() const override { return true; }
    void run(std::function<void()> work) override { work(); }
    std::uint64_t start(std::chrono::milliseconds, std::function<void()>) override { return 0; }
    void stop(std::uint64_t) override {}
    // The separator is tested first and gets a fixed text. Other rows get a short one such as "m5
    // audioMessage", which keeps the cost of real row texts out of the timings.
    std::string row_text(const Json& r) const override {
        if (is_separator(r)) return "unread";
        return message_id(r) + " " + json_str(r, "messageType");
    }
    bool audio_loaded() const override { return false; }
    void show_audio_controls(bool) override {}
    void clear_message_field() override {}
    void hide_mention_suggestions() override {}
    void rebuild_mention_pills() override {}
    void cancel_reply() override {}
    void cancel_edit() override {}
    void rows_changed() override {}
    bool allow_focus_changes() const override { return false; }
    void set_chats() override {}
    void edit_refused(const std::string&) override {}
    void play_sent_sound() override {}
    void voice_note_sent() override {}
    int page_size() const override { return page; }
    // With an empty answer here, paging back can draw just on the records already in the chat.
    std::vector<RecordPtr> fetch_older_messages(const std::string&, const Json&) override { return {}; }
    void mark_conversation_as_read(const std::string&) override {}
    void enqueue(PendingMessage) override {}
    SendResult edit_message(const std::string&, const std::string&, const std::string&) override { return true; }
    std::vector<std::string> canonical_mention_jids(const std::vector<std::string>& jids) override { return jids; }
    void sync_if_media(const Json&) override {}
};

// A type is drawn evenly from these nine entries, so repeating one raises its share: about three
// in nine records are plain conversation texts and one in nine is a reaction.
const char* kTypes[] = {"conversation", "conversation", "conversation", "extendedTextMessage", "imageMessage",
                        "audioMessage", "documentMessage", "stickerMessage", "reactionMessage"};

Json record(const std::string& chat, int i, std::int64_t ts, std::mt19937& rng) {
    std::string type = kTypes[rng() % (sizeof kTypes / sizeof *kTypes)];
    Json msg = Json::object();
    // A conversation body is a bare string under its type; the other bodies are objects. A
    // reaction draws the number of its target from 0 to i, and the i + 1 keeps the modulus above
    // zero for the first record.
    if (type == "conversation") msg["conversation"] = "mensagem numero " + std::to_string(i);
    else if (type == "extendedTextMessage") msg[type] = {{"text", "texto longo " + std::to_string(i)}};
    else if (type == "reactionMessage") msg[type] = {{"key", {{"id", "m" + std::to_string(rng() % (i + 1))}}}, {"text", "👍"}};
    else msg[type] = {{"caption", "arquivo"}};
    // With 20000 messages, i = 0, 1 and 19000 all get the id m1, so the list also meets duplicate
    // ids.
    Json key = {{"remoteJid", chat}, {"fromMe", rng() % 3 == 0}, {"id", "m" + std::to_string(i % 19000 == 0 ? 1 : i)}};
    return Json{{"key", key}, {"pushName", "Pessoa"}, {"messageType", type}, {"message", msg}, {"messageTimestamp", ts}};
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int page = argc > 2 ? std::atoi(argv[2]) : 200;
    const auto dir = std::filesystem::temp_directory_path() / ("lumorel_msglist_bench_" + std::to_string(::getpid()));
    {
        ChatStore store(no_store_owner(), dir);
        const std::string jid = "5511911111111@s.whatsapp.net";
        // The fixed seed gives the same types and times for the same message count, so results of
        // two runs can be compared.
        std::mt19937 rng(7);
        auto chat = chat_from_json(Json{{"remoteJid", jid}, {"unreadCount", 0}});
        auto& records = chat->ensure_page().records();
        // Mostly in order, with some late arrivals out of place.
        for (int i = 0; i < n; ++i) {
            // Messages lie 30 seconds apart, and about one in twenty is set back 600 seconds, or
            // 20 places: i = 100 gets 1700003000 or 1700002400, the regular time of i = 80.
            std::int64_t ts = 1700000000 + i * 30 - (rng() % 20 == 0 ? 600 : 0);
            records.push_back(make_record(record(jid, i, ts, rng)));
        }
        store.put_chat(jid, chat);

        ConversationState state;
        state.conversation = chat;
        StringList view;
        Quiet quiet;
        quiet.page = page;
        // The object quiet fills the seven roles besides the time stamps. It is declared before
        // the list, as are state and view, so all three outlive it.
        MessageList list(state, view, store, {quiet, quiet, quiet, system_stamps(), quiet, quiet, quiet, quiet});

        double best = 1e9, total = 0;
        const int runs = 10;
        for (int run = 0; run < runs; ++run) {
            // Even runs pass 0 and odd runs 25, five of each, so the mean covers both cases while
            // the best is simply the fastest run. The reset comes before the clock starts and is
            // not timed. The last run passes 25, and the paging below starts from the state it
            // leaves.
            list.reset_for_open(run % 2 ? 25 : 0);
            auto t = Clock::now();
            list.populate_messages();
            double ms = ms_since(t);
            best = std::min(best, ms);
            total += ms;
        }
        std::printf("populate_messages: %d messages, page %d -> %zu rows, %zu displayable; best %.2f ms, mean %.2f ms "
                    "(target < 50 ms)\n",
                    n, page, view.rows.size(), state.all_sorted_messages.size(), best, total / runs);

        auto t = Clock::now();
        int pages = 0;
        // Focusing row 0 is what makes the list load the page before. The loop ends when
        // messages_offset reaches 0, so it relies on these calls lowering the offset; one that
        // left it unchanged would repeat forever.
        while (state.messages_offset > 0) {
            list.on_message_focused(0);
            ++pages;
        }
        std::printf("load_more_messages: %d pages to the start, %.2f ms in all, %zu rows at the end\n", pages,
                    ms_since(t), view.rows.size());
    }
    std::error_code ec;
    // The store went out of scope with the block above, so it is gone before its directory is. The
    // error_code overload reports a failed removal in ec instead of throwing, and the result stays
    // 0.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
