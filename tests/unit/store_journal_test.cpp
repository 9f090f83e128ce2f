#include "store/store_journal.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "failure_log.hpp"
#include "store/chat_store.hpp"
#include "store_fixture.hpp"

namespace fs = std::filesystem;
using namespace lumorel;
using lumorel::test::read_text;
using lumorel::test::start_store;
using lumorel::test::StoreDir;

namespace {

using Boxes = lumorel::test::FailureLog;

Json text_record(const std::string& jid, const std::string& id, const std::string& text) {
    return Json{{"key", {{"remoteJid", jid}, {"fromMe", false}, {"id", id}}},
                {"pushName", "Ana"},
                {"message", {{"conversation", text}}},
                {"messageTimestamp", 1700000000},
                {"messageType", "conversation"}};
}

std::string jid_of(int n) { return "55119" + std::to_string(80000000 + n) + "@s.whatsapp.net"; }

// Chats of `per_chat` messages each, with a contact and an identity pair for some.
void fill(ChatStore& store, int chats, int per_chat) {
    auto lk = store.lock();
    for (int c = 0; c < chats; ++c) {
        const std::string jid = jid_of(c);
        auto chat = chat_from_json(Json{{"remoteJid", jid}, {"name", "Contato " + std::to_string(c)}, {"unreadCount", 0}});
        auto& page = chat->ensure_page();
        for (int m = 0; m < per_chat; ++m)
            page.records().push_back(make_record(text_record(jid, "B" + std::to_string(c) + "_" + std::to_string(m),
                                                           "mensagem guardada " + std::to_string(m))));
        page.total = per_chat;
        page.pages = 1;
        page.current_page = 1;
        store.chats.set(jid, chat);
        store.contacts.set(jid, make_record(Json{{"id", jid}, {"name", "Contato " + std::to_string(c)}}));
        if (c % 3 == 0) store.lid_to_phone[std::to_string(200000000 + c) + "@lid"] = jid;
    }
    store.rebuild_phone_to_lid();
}

// The whole document of a store's maps, its identity parts (kept in hash maps) in sorted order.
std::string document(ChatStore& store) {
    std::string text;
    {
        auto lk = store.lock();
        text = serialize_store(store.chats, store.contacts, &store.lid_to_phone, &store.unresolvable_lids,
                               &store.unresolvable_names, &store.status_updates);
    }
    Json doc = Json::parse(text);
    nlohmann::json pairs = doc["lid_to_phone"];
    doc["lid_to_phone"] = Json::parse(pairs.dump());
    for (const char* set : {"unresolvable_lids", "unresolvable_names"}) std::sort(doc[set].begin(), doc[set].end());
    return doc.dump();
}

// The document a new process reads from the folder.
std::string document_read(const fs::path& dir, FailureSink& failures = logged_failures()) {
    ChatStore store(failures, no_store_owner(), dir);
    start_store(store);
    return document(store);
}

// Where two documents part, with some text around it.
std::string difference(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    if (i == a.size() && i == b.size()) return "the same";
    const std::size_t from = i < 120 ? 0 : i - 120;
    return "at " + std::to_string(i) + ":\n  " + a.substr(from, 300) + "\n  " + b.substr(from, 300);
}

::testing::AssertionResult same_document(const std::string& a, const std::string& b) {
    if (a == b) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << difference(a, b);
}

std::string file_bytes(const fs::path& p) { return read_text(p); }
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

using Change = std::function<void(ChatStore&)>;

// A change made the way the program makes it: under the lock, noted, then the debounced save.
void change(ChatStore& store, const Change& c) {
    {
        auto lk = store.lock();
        c(store);
    }
    store.do_save();
}

RecordPtr& record_at(ChatStore& store, int chat, std::size_t i) {
    return (*store.chats.find(jid_of(chat)))->ensure_page().records()[i];
}

}  // namespace

// Each kind of change is appended to the journal alone (messages.dat stays as it was) and
// the next start reads the store as it was left; after the end of the store messages.dat alone
// holds it, in the format of a whole write.
TEST(StoreJournal, EachChangeIsAppendedAndReadBack) {
    struct Case {
        const char* name;
        Change change;
    } cases[] = {
        {"a record added",
         [](ChatStore& s) {
             (*s.chats.find(jid_of(1)))->ensure_page().records().push_back(make_record(text_record(jid_of(1), "N1", "nova")));
             (*s.chats.find(jid_of(1)))->fields["unreadCount"] = 1;
             s.note_records(jid_of(1));
         }},
        {"a record changed in place",
         [](ChatStore& s) {
             RecordPtr& r = record_at(s, 2, 3);
             (*r)["MessageUpdate"] = Json::array({Json{{"status", "4"}}});
             s.note_records(jid_of(2), {r.get()});
         }},
        {"a record in the middle replaced and one removed",
         [](ChatStore& s) {
             auto& records = (*s.chats.find(jid_of(3)))->ensure_page().records();
             records[5] = make_record(text_record(jid_of(3), "R5", "trocada"));
             records.erase(records.begin() + 8);
             s.note_records(jid_of(3));
         }},
        {"records reordered",
         [](ChatStore& s) {
             auto& records = (*s.chats.find(jid_of(4)))->ensure_page().records();
             std::reverse(records.begin() + 2, records.begin() + 9);
             s.note_records(jid_of(4));
         }},
        {"a chat's page dropped",
         [](ChatStore& s) {
             (*s.chats.find(jid_of(5)))->messages.reset();
             s.note_records(jid_of(5));
         }},
        {"a chat written whole", [](ChatStore& s) {
             auto& chat = **s.chats.find(jid_of(6));
             chat.fields["name"] = "Outro nome";
             chat.ensure_page().records().clear();
             s.note_chat(jid_of(6));
         }},
        {"a chat added", [](ChatStore& s) {
             s.chats.set("new@g.us", chat_from_json(Json{{"remoteJid", "new@g.us"}, {"messages", {{"messages", {{"records", Json::array({text_record("new@g.us", "G1", "oi")})}}}}}}));
         }},
        {"a chat removed", [](ChatStore& s) { s.chats.erase(jid_of(7)); }},
        {"a chat moved to the end", [](ChatStore& s) {
             ChatPtr chat = *s.chats.find(jid_of(0));
             s.chats.erase(jid_of(0));
             s.chats.set(jid_of(0), chat);
         }},
        {"a chat replaced under its name", [](ChatStore& s) {
             s.chats.set(jid_of(8), chat_from_json(Json{{"remoteJid", jid_of(8)}, {"name", "novo"}}));
         }},
        {"a chat kept under another name", [](ChatStore& s) {
             ChatPtr chat = *s.chats.find(jid_of(9));
             s.chats.erase(jid_of(9));
             s.chats.set("9@lid", chat);
         }},
        {"contacts added, replaced and removed", [](ChatStore& s) {
             s.contacts.set("c1@s.whatsapp.net", make_record(Json{{"name", "C1"}}));
             s.contacts.set(jid_of(1), make_record(Json{{"name", "Renomeado"}}));
             s.contacts.erase(jid_of(2));
         }},
        {"identity pairs and sets", [](ChatStore& s) {
             s.lid_to_phone["77@lid"] = jid_of(1);
             s.lid_to_phone.erase(std::to_string(200000000 + 3) + "@lid");
             s.lid_to_phone[std::to_string(200000000 + 6) + "@lid"] = jid_of(5);
             s.unresolvable_lids.insert("88@lid");
             s.unresolvable_names.insert("99@lid");
             s.rebuild_phone_to_lid();
         }},
        {"a set item removed", [](ChatStore& s) { s.unresolvable_lids.erase("88@lid"); }},
        {"a status added", [](ChatStore& s) {
             s.status_updates.set("p@s.whatsapp.net", {make_record(text_record("status@broadcast", "S1", "estado"))});
             s.note_status("p@s.whatsapp.net");
         }},
        {"a status list removed", [](ChatStore& s) {
             s.status_updates.erase("p@s.whatsapp.net");
             s.note_status("p@s.whatsapp.net");
         }},
    };
    StoreDir dir;
    ChatStore store(no_store_owner(), dir.path);
    start_store(store);
    fill(store, 12, 12);
    store.save_data(store.chats, store.contacts);
    const std::string file = file_bytes(store.store_file());
    const auto wholes = store.whole_save_count();
    std::uintmax_t journal = 0;
    for (const auto& c : cases) {
        change(store, c.change);
        EXPECT_EQ(store.whole_save_count(), wholes) << c.name;
        EXPECT_EQ(file_bytes(store.store_file()), file) << c.name;
        ASSERT_TRUE(fs::exists(store.journal_file())) << c.name;
        EXPECT_GT(fs::file_size(store.journal_file()), journal) << c.name;
        journal = fs::file_size(store.journal_file());
        EXPECT_TRUE(same_document(document_read(dir.path), document(store))) << c.name;
    }
    // A save with nothing changed appends nothing.
    store.do_save();
    EXPECT_EQ(fs::file_size(store.journal_file()), journal);

    std::string expected;
    {
        auto lk = store.lock();
        expected = serialize_store(store.chats, store.contacts, &store.lid_to_phone, &store.unresolvable_lids,
                                   &store.unresolvable_names, &store.status_updates);
    }
    const std::string key = store.key;
    store.flush_pending_save();
    EXPECT_FALSE(fs::exists(store.journal_file()));
    EXPECT_EQ(decrypt_bytes(file_bytes(store.store_file()), key), expected);
}

// A kill while an entry is written leaves a part of it: whatever part it is, the store reads as
// it was before that save, without a box; so does a last entry that cannot be decrypted.
TEST(StoreJournal, TornOrUnreadableLastEntryIsLeftOut) {
    StoreDir dir;
    ChatStore store(no_store_owner(), dir.path);
    start_store(store);
    fill(store, 4, 5);
    store.save_data(store.chats, store.contacts);
    const std::string base = document(store);
    for (int i = 0; i < 3; ++i)
        change(store, [i](ChatStore& s) {
            (*s.chats.find(jid_of(i)))->ensure_page().records().push_back(make_record(text_record(jid_of(i), "T" + std::to_string(i), "x")));
            s.note_records(jid_of(i));
        });
    const std::string before = document(store);
    const std::string prefix = file_bytes(store.journal_file());
    change(store, [](ChatStore& s) {
        (*s.chats.find(jid_of(3)))->ensure_page().records().push_back(make_record(text_record(jid_of(3), "LAST", "y")));
        s.note_records(jid_of(3));
    });
    const std::string after = document(store);
    const std::string whole = file_bytes(store.journal_file());
    const fs::path copy = dir.path / "copy";
    fs::create_directories(copy);
    fs::copy_file(dir.path / "secret.key", copy / "secret.key");
    fs::copy_file(store.store_file(), copy / "messages.dat");
    ASSERT_EQ(whole.compare(0, prefix.size(), prefix), 0);

    std::vector<std::size_t> cuts;
    for (std::size_t n = prefix.size(); n < whole.size(); n += n < prefix.size() + 8 || n + 8 > whole.size() ? 1 : 37)
        cuts.push_back(n);
    for (std::size_t n : cuts) {
        write_bytes(copy / "messages.journal", whole.substr(0, n));
        Boxes boxes;
        EXPECT_EQ(document_read(copy, boxes), before) << n;
        EXPECT_TRUE(boxes.texts().empty()) << n;
    }
    std::string flipped = whole;
    flipped[whole.size() - 10] = flipped[whole.size() - 10] == 'A' ? 'B' : 'A';
    write_bytes(copy / "messages.journal", flipped);
    Boxes boxes;
    EXPECT_EQ(document_read(copy, boxes), before);
    EXPECT_TRUE(boxes.texts().empty());
    write_bytes(copy / "messages.journal", whole);
    EXPECT_EQ(document_read(copy), after);
    // The journal's first line alone, or a part of it: no entry.
    for (std::size_t n : {whole.find('\n') + 1, std::size_t{10}}) {
        write_bytes(copy / "messages.journal", whole.substr(0, n));
        EXPECT_EQ(document_read(copy), base) << n;
    }
}

// An entry before the last that cannot be read: the entries before it are applied, the journal
// is kept aside as it was and the start tells it once; the first save writes the whole file.
TEST(StoreJournal, DamagedEntryBeforeTheLastIsKeptAsideAndTold) {
    StoreDir dir;
    std::string journal, after_first;
    {
        ChatStore store(no_store_owner(), dir.path);
        start_store(store);
        fill(store, 3, 3);
        store.save_data(store.chats, store.contacts);
        for (int i = 0; i < 3; ++i) {
            change(store, [i](ChatStore& s) {
                (*s.chats.find(jid_of(i)))->ensure_page().records().push_back(make_record(text_record(jid_of(i), "D" + std::to_string(i), "z")));
                s.note_records(jid_of(i));
            });
            if (i == 0) after_first = document(store);
        }
        journal = file_bytes(store.journal_file());
        // Not a clean end: the files stay as they are now.
        fs::copy_file(store.journal_file(), dir.path / "kept.journal");
        fs::copy_file(store.store_file(), dir.path / "kept.dat");
    }
    fs::rename(dir.path / "kept.journal", dir.path / "messages.journal");
    fs::rename(dir.path / "kept.dat", dir.path / "messages.dat");
    // The second entry's token altered.
    const std::size_t second = journal.find('\n', journal.find('\n', journal.find('\n') + 1) + 1) + 1;
    std::string damaged = journal;
    damaged[second + 20] = damaged[second + 20] == 'A' ? 'B' : 'A';
    write_bytes(dir.path / "messages.journal", damaged);

    Boxes boxes;
    ChatStore store(boxes, no_store_owner(), dir.path);
    start_store(store);
    EXPECT_EQ(document(store), after_first);
    ASSERT_EQ(boxes.failures().size(), 1u);
    EXPECT_EQ(boxes.failures()[0].key, "store_journal_damaged");
    ASSERT_EQ(boxes.failures()[0].notes.size(), 1u);
    const fs::path kept = boxes.failures()[0].notes[0].detail;
    EXPECT_EQ(kept.parent_path(), dir.path);
    EXPECT_EQ(file_bytes(kept), damaged);
    const auto wholes = store.whole_save_count();
    store.do_save();
    EXPECT_EQ(store.whole_save_count(), wholes + 1);
    EXPECT_FALSE(fs::exists(store.journal_file()));
    EXPECT_EQ(boxes.failures().size(), 1u);
}

// A start after a clean end appends its changes to a journal of its own: the file is not
// written again. A start that read a journal's entries (a kill before the end) writes whole first.
TEST(StoreJournal, AStartAfterACleanEndAppendsAndOneAfterAKillWritesWholeFirst) {
    StoreDir dir;
    {
        ChatStore store(no_store_owner(), dir.path);
        start_store(store);
        fill(store, 6, 6);
        store.save_data(store.chats, store.contacts);
        store.flush_pending_save();
    }
    ASSERT_FALSE(fs::exists(dir.path / "messages.journal"));
    auto add = [](int chat, const std::string& id) {
        return [chat, id](ChatStore& s) {
            (*s.chats.find(jid_of(chat)))->ensure_page().records().push_back(make_record(text_record(jid_of(chat), id, "depois")));
            s.note_records(jid_of(chat));
        };
    };
    const std::string file = file_bytes(dir.path / "messages.dat");
    {
        ChatStore store(no_store_owner(), dir.path);
        start_store(store);
        change(store, add(1, "A1"));
        change(store, add(2, "A2"));
        EXPECT_EQ(store.whole_save_count(), 0u);
        EXPECT_EQ(file_bytes(store.store_file()), file);
        ASSERT_TRUE(fs::exists(store.journal_file()));
        EXPECT_TRUE(same_document(document_read(dir.path), document(store)));
        // Not a clean end: the files stay as they are now.
        fs::copy_file(store.journal_file(), dir.path / "kept.journal");
        fs::copy_file(store.store_file(), dir.path / "kept.dat");
    }
    fs::rename(dir.path / "kept.journal", dir.path / "messages.journal");
    fs::rename(dir.path / "kept.dat", dir.path / "messages.dat");
    ChatStore store(no_store_owner(), dir.path);
    start_store(store);
    EXPECT_EQ(json_str(key_of(*(*store.chats.find(jid_of(2)))->records().back()), "id"), "A2");
    change(store, add(3, "A3"));
    EXPECT_EQ(store.whole_save_count(), 1u);
    EXPECT_FALSE(fs::exists(store.journal_file()));
    EXPECT_TRUE(same_document(document_read(dir.path), document(store)));
}

// A kill after a whole write replaced messages.dat and before the journal was removed: the
// journal follows the file before, and its entries are not applied again.
TEST(StoreJournal, JournalOfAnEarlierWriteIsNotAppliedAgain) {
    StoreDir dir;
    ChatStore store(no_store_owner(), dir.path);
    start_store(store);
    fill(store, 3, 3);
    store.save_data(store.chats, store.contacts);
    change(store, [](ChatStore& s) {
        auto& records = (*s.chats.find(jid_of(1)))->ensure_page().records();
        records.push_back(make_record(text_record(jid_of(1), "G1", "uma vez")));
        records.erase(records.begin());
        s.chats.set("g@g.us", chat_from_json(Json{{"remoteJid", "g@g.us"}}));
        s.note_records(jid_of(1));
    });
    const std::string old_journal = file_bytes(store.journal_file());
    store.save_data(store.chats, store.contacts);
    EXPECT_FALSE(fs::exists(store.journal_file()));
    write_bytes(store.journal_file(), old_journal);
    Boxes boxes;
    EXPECT_EQ(document_read(dir.path, boxes), document(store));
    EXPECT_TRUE(boxes.texts().empty());
    EXPECT_FALSE(fs::exists(store.journal_file()));
}

// The journal is folded into the file once it passes a quarter of it.
TEST(StoreJournal, FileIsWrittenWholeWhenTheJournalPassesAQuarterOfIt) {
    StoreDir dir;
    ChatStore store(no_store_owner(), dir.path);
    start_store(store);
    fill(store, 40, 40);  // some 300 KB
    store.save_data(store.chats, store.contacts);
    const auto wholes = store.whole_save_count();
    const auto file = fs::file_size(store.store_file());
    int saves = 0;
    std::uintmax_t largest = 0;
    while (store.whole_save_count() == wholes && saves < 5000) {
        change(store, [saves](ChatStore& s) {
            const std::string jid = jid_of(saves % 40);
            (*s.chats.find(jid))->ensure_page().records().push_back(
                make_record(text_record(jid, "Q" + std::to_string(saves), std::string(200, 'q'))));
            s.note_records(jid);
        });
        ++saves;
        std::error_code ec;
        largest = std::max(largest, fs::file_size(store.journal_file(), ec) == static_cast<std::uintmax_t>(-1) ? 0 : fs::file_size(store.journal_file(), ec));
    }
    EXPECT_EQ(store.whole_save_count(), wholes + 1);
    EXPECT_FALSE(fs::exists(store.journal_file()));
    EXPECT_GE(largest, std::max<std::uintmax_t>(file / 4, 64 * 1024));
    EXPECT_LT(largest, std::max<std::uintmax_t>(file / 4, 64 * 1024) + 4096);
    EXPECT_EQ(document_read(dir.path), document(store));
}

// A process saving a stream of messages (a save after each, journal entries and whole writes
// by turns) is killed in the middle of an entry's write, of a whole write, and between a
// whole write and the journal's removal: every message whose save had ended is read back, in
// order and once, and nothing else of the store is lost.
TEST(StoreJournal, KillDuringAJournalWriteOrAWholeWriteLosesNoSavedMessage) {
    enum class At { journal_write, whole_write, whole_written, any_time };
    const struct Case {
        const char* name;
        At at;
        int occurrence;
    } cases[] = {
        {"journal write", At::journal_write, 40},
        {"journal write, later", At::journal_write, 400},
        {"whole write", At::whole_write, 2},
        {"whole write, later", At::whole_write, 4},
        {"whole write ended", At::whole_written, 2},
        {"whole write ended, later", At::whole_written, 3},
        {"any time", At::any_time, 0},
    };
    constexpr int kChats = 150, kPerChat = 20, kStreamChats = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreDir dir;
        std::string base;
        {
            ChatStore store(no_store_owner(), dir.path);
            start_store(store);
            fill(store, kChats, kPerChat);  // about 1 MB
            store.save_data(store.chats, store.contacts);
            base = document(store);
        }
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, dir.path.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO), 0);
        pid_t child = ::fork();
        if (child == 0) {
            ::close(progress[0]);
            auto* store = new ChatStore(no_store_owner(), dir.path);
            start_store(*store);
            for (int i = 0;; ++i) {
                const std::string jid = jid_of(i % kStreamChats);
                {
                    auto lk = store->lock();
                    (*store->chats.find(jid))->ensure_page().records().push_back(
                        make_record(text_record(jid, "S" + std::to_string(i), "ao vivo " + std::to_string(i))));
                    store->note_records(jid);
                }
                store->do_save();
                if (::write(progress[1], &i, sizeof i) != sizeof i) std::_Exit(3);
            }
        }
        ::close(progress[1]);
        // The moment of the kill.
        int seen = 0;
        bool reached = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        if (c.at == At::any_time) {
            // Once the stream runs (a slow build loads the store for seconds), at a random moment.
            pollfd p{progress[0], POLLIN, 0};
            reached = ::poll(&p, 1, 60'000) == 1;
            if (reached) std::this_thread::sleep_for(std::chrono::milliseconds(std::random_device()() % 1500));
        } else {
            char buf[4096];
            while (!reached && std::chrono::steady_clock::now() < give_up) {
                pollfd p{watch, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                ssize_t n = ::read(watch, buf, sizeof buf);
                for (ssize_t off = 0; n > 0 && off < n && !reached;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
                    const std::string name = e->len ? e->name : "";
                    bool match = false;
                    switch (c.at) {
                        case At::journal_write: match = (e->mask & IN_MODIFY) && name == "messages.journal"; break;
                        case At::whole_write:
                            match = (e->mask & IN_CREATE) && name.rfind(".messages.dat.", 0) == 0;
                            break;
                        case At::whole_written: match = (e->mask & IN_MOVED_TO) && name == "messages.dat"; break;
                        case At::any_time: break;
                    }
                    if (match && ++seen >= c.occurrence) reached = true;
                    off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(watch);
        ASSERT_TRUE(reached) << "the child never reached the moment";
        ASSERT_TRUE(WIFSIGNALED(status));
        int saved = -1, i = 0;
        while (::read(progress[0], &i, sizeof i) == sizeof i) saved = i;
        ::close(progress[0]);
        ASSERT_GE(saved, 0);

        ChatStore store(no_store_owner(), dir.path);
        start_store(store);
        // The stream's messages, per chat in order, each once: those saved, perhaps one more.
        int last = -1;
        std::vector<int> found;
        for (int chat = 0; chat < kStreamChats; ++chat) {
            const auto& records = (*store.chats.find(jid_of(chat)))->records();
            ASSERT_GE(records.size(), static_cast<std::size_t>(kPerChat));
            int expected = chat;
            for (std::size_t r = kPerChat; r < records.size(); ++r, expected += kStreamChats) {
                EXPECT_EQ(json_str(key_of(*records[r]), "id"), "S" + std::to_string(expected));
                last = std::max(last, expected);
                found.push_back(expected);
            }
        }
        std::sort(found.begin(), found.end());
        for (std::size_t k = 0; k < found.size(); ++k) ASSERT_EQ(found[k], static_cast<int>(k));
        EXPECT_GE(last, saved);
        EXPECT_LE(last, saved + 1);
        // The rest of the store is as it was.
        {
            auto lk = store.lock();
            EXPECT_EQ(store.chats.size(), static_cast<std::size_t>(kChats));
            EXPECT_EQ(store.contacts.size(), static_cast<std::size_t>(kChats));
            for (int chat = kStreamChats; chat < kChats; ++chat)
                EXPECT_EQ((*store.chats.find(jid_of(chat)))->records().size(), static_cast<std::size_t>(kPerChat));
        }
        std::cout << "[ KILLED   ] " << c.name << ": " << saved + 1 << " messages saved" << std::endl;
    }
}

// A store read from its file keeps each page as text until it is used: changes to some chats
// are appended without reading the others, a changed chat's entry keeps its unchanged records
// by place, and what the next start reads is the store as it was left.
TEST(StoreJournal, ChangesToPagesHeldAsTextAreAppendedAndReadBack) {
    StoreDir dir;
    {
        ChatStore first(no_store_owner(), dir.path);
        start_store(first);
        fill(first, 12, 12);
        first.save_data(first.chats, first.contacts);
    }
    ChatStore store(no_store_owner(), dir.path);
    start_store(store);
    auto page_of = [&](int c) { return (*store.chats.find(jid_of(c)))->messages; };
    for (int c = 0; c < 12; ++c) ASSERT_TRUE(page_of(c)->encoded()) << c;
    const std::size_t chat_text = page_of(2)->encoded()->text.size();
    store.flush_pending_save();  // a start with no journal writes nothing whole
    const std::string file = file_bytes(store.store_file());
    struct Case {
        const char* name;
        Change change;
        int left_as_text;  // a chat whose page the change leaves unread, or -1
    } cases[] = {
        {"a chat's fields",
         [](ChatStore& s) {
             (*s.chats.find(jid_of(1)))->fields["unreadCount"] = 3;
             s.note_records(jid_of(1));
         },
         1},
        {"a record added",
         [](ChatStore& s) {
             (*s.chats.find(jid_of(2)))->ensure_page().records().push_back(make_record(text_record(jid_of(2), "N1", "nova")));
             s.note_records(jid_of(2));
         },
         -1},
        {"a record changed in place",
         [](ChatStore& s) {
             RecordPtr& r = record_at(s, 3, 4);
             (*r)["MessageUpdate"] = Json::array({Json{{"status", "4"}}});
             s.note_record(r.get());
         },
         -1},
        {"a chat written whole",
         [](ChatStore& s) {
             (*s.chats.find(jid_of(4)))->fields["name"] = "Outro nome";
             s.note_chat(jid_of(4));
         },
         4},
        {"a chat kept under another name",
         [](ChatStore& s) {
             ChatPtr chat = *s.chats.find(jid_of(5));
             s.chats.erase(jid_of(5));
             s.chats.set("5@lid", chat);
         },
         -1},
    };
    std::uintmax_t journal = 0;
    for (const auto& c : cases) {
        change(store, c.change);
        EXPECT_EQ(file_bytes(store.store_file()), file) << c.name;
        ASSERT_TRUE(fs::exists(store.journal_file())) << c.name;
        const std::uintmax_t grown = fs::file_size(store.journal_file()) - journal;
        journal = fs::file_size(store.journal_file());
        if (std::string(c.name) == "a record added") {
            EXPECT_LT(grown, chat_text) << "the kept records go by place";
        }
        if (c.left_as_text >= 0) {
            EXPECT_TRUE(page_of(c.left_as_text)->encoded()) << c.name;
        }
        EXPECT_TRUE(same_document(document_read(dir.path), document(store))) << c.name;
    }
    for (int c = 6; c < 12; ++c) EXPECT_TRUE(page_of(c)->encoded()) << "chat " << c << " was read";
    const std::string expected = document(store);
    store.flush_pending_save();
    EXPECT_FALSE(fs::exists(store.journal_file()));
    EXPECT_TRUE(same_document(document_read(dir.path), expected));
}
