#include "store/store_journal.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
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
        store.put_chat(jid, chat);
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
        text = serialize_store(store.chats(), store.contacts, &store.lid_to_phone, &store.unresolvable_lids,
                               &store.unresolvable_names, &store.status_updates);
    }
    Json doc = Json::parse(text);
    nlohmann::json pairs = doc["lid_to_phone"];
    doc["lid_to_phone"] = Json::parse(pairs.dump());
    for (const char* set : {"unresolvable_lids", "unresolvable_names"}) std::sort(doc[set].begin(), doc[set].end());
    return doc.dump();
}

// The document a new process reads from the folder, read from a copy of it (the end of a store
// read with a journal's entries writes the file whole).
std::string document_read(const fs::path& dir, FailureSink& failures = logged_failures()) {
    lumorel::test::StoreCopy copy(dir);
    ChatStore store(failures, no_store_owner(), copy.path);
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
    return (*store.chats().find(jid_of(chat)))->ensure_page().records()[i];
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
             ChatEdit chat = s.edit(jid_of(1));
             chat.append(make_record(text_record(jid_of(1), "N1", "nova")));
             chat.fields()["unreadCount"] = 1;
         }},
        {"a record changed in place",
         [](ChatStore& s) {
             s.edit(jid_of(2)).change(3)["MessageUpdate"] = Json::array({Json{{"status", "4"}}});
         }},
        {"a record changed by way of the record a sync has put a copy in place of",
         [](ChatStore& s) {
             const RecordPtr shown = record_at(s, 10, 6);  // what a view still holds
             s.edit(jid_of(10)).replace(6, make_record(*shown));
             RecordPtr held;
             ChatEdit chat = s.edit_record(*shown, &held);
             ASSERT_TRUE(chat);
             EXPECT_EQ(held, record_at(s, 10, 6));
             chat.change(*held)["MessageUpdate"] = Json::array({Json{{"status", "3"}}});
             chat.touch_keys();
         }},
        {"a record in the middle replaced and one removed",
         [](ChatStore& s) {
             ChatEdit chat = s.edit(jid_of(3));
             chat.replace(5, make_record(text_record(jid_of(3), "R5", "trocada")));
             chat.erase(8);
         }},
        {"records reordered",
         [](ChatStore& s) {
             ChatEdit chat = s.edit(jid_of(4));
             std::vector<RecordPtr> records = chat.records();
             std::reverse(records.begin() + 2, records.begin() + 9);
             chat.set_records(std::move(records));
         }},
        {"a chat's page dropped",
         [](ChatStore& s) {
             s.edit(jid_of(5)).drop_page();
         }},
        {"a chat written whole", [](ChatStore& s) {
             ChatEdit chat = s.edit(jid_of(6));
             chat.fields()["name"] = "Outro nome";
             chat.set_records({});
         }},
        {"a chat added", [](ChatStore& s) {
             s.put_chat("new@g.us", chat_from_json(Json{{"remoteJid", "new@g.us"}, {"messages", {{"messages", {{"records", Json::array({text_record("new@g.us", "G1", "oi")})}}}}}}));
         }},
        {"a chat removed", [](ChatStore& s) { s.remove_chat(jid_of(7)); }},
        {"a chat moved to the end", [](ChatStore& s) {
             ChatPtr chat = *s.chats().find(jid_of(0));
             s.remove_chat(jid_of(0));
             s.put_chat(jid_of(0), chat);
         }},
        {"a chat replaced under its name", [](ChatStore& s) {
             s.put_chat(jid_of(8), chat_from_json(Json{{"remoteJid", jid_of(8)}, {"name", "novo"}}));
         }},
        {"a chat kept under another name", [](ChatStore& s) {
             ChatPtr chat = *s.chats().find(jid_of(9));
             s.remove_chat(jid_of(9));
             s.put_chat("9@lid", chat);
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
             auto lk = s.lock();
             s.change_statuses("p@s.whatsapp.net") = {make_record(text_record("status@broadcast", "S1", "estado"))};
         }},
        {"a status list removed", [](ChatStore& s) {
             auto lk = s.lock();
             s.change_statuses("p@s.whatsapp.net");
             s.status_updates.erase("p@s.whatsapp.net");
         }},
    };
    StoreDir dir;
    ChatStore store(no_store_owner(), dir.path);
    start_store(store);
    fill(store, 12, 12);
    store.save_data(store.chats(), store.contacts);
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
        expected = serialize_store(store.chats(), store.contacts, &store.lid_to_phone, &store.unresolvable_lids,
                                   &store.unresolvable_names, &store.status_updates);
    }
    const std::string key = store.key;
    store.flush_pending_save();
    EXPECT_FALSE(fs::exists(store.journal_file()));
    EXPECT_EQ(decrypt_bytes(file_bytes(store.store_file()), key), expected);
}

// A kill while an entry is written leaves a part of it: whatever part it is, the store reads as
// it was before that save, without a box.
TEST(StoreJournal, CutLastEntryIsLeftOutWithoutABox) {
    StoreDir dir;
    ChatStore store(no_store_owner(), dir.path);
    start_store(store);
    fill(store, 4, 5);
    store.save_data(store.chats(), store.contacts);
    const std::string base = document(store);
    for (int i = 0; i < 3; ++i)
        change(store, [i](ChatStore& s) {
            s.edit(jid_of(i)).append(make_record(text_record(jid_of(i), "T" + std::to_string(i), "x")));
        });
    const std::string before = document(store);
    const std::string prefix = file_bytes(store.journal_file());
    change(store, [](ChatStore& s) {
        s.edit(jid_of(3)).append(make_record(text_record(jid_of(3), "LAST", "y")));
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
    write_bytes(copy / "messages.journal", whole);
    EXPECT_EQ(document_read(copy), after);
    // The journal's first line and first entry are written together: alone, the line holds no entry.
    write_bytes(copy / "messages.journal", whole.substr(0, prefix.find('\n') + 1));
    EXPECT_EQ(document_read(copy), base);
}

namespace {

// Where each entry of a journal's text lies.
struct Entry {
    std::size_t start, token, end;
};
std::vector<Entry> entries_of(const std::string& journal) {
    std::vector<Entry> out;
    for (std::size_t pos = journal.find('\n') + 1; pos < journal.size();) {
        const std::size_t line = journal.find('\n', pos);
        const std::size_t len = std::stoul(journal.substr(pos, line - pos));
        out.push_back({pos, line + 1, line + 1 + len + 1});
        pos = line + 1 + len + 1;
    }
    return out;
}

std::string flipped_at(std::string text, std::size_t at) {
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
}

// A Fernet token of the same text made at another time.
std::string made_at(const std::string& token, const std::string& key, std::int64_t shift) {
    const auto time = stamp_time(token.substr(0, 32));
    return encrypt_with(decrypt_bytes(token, key), key, std::string(16, '\x5a'),
                        static_cast<std::uint64_t>(static_cast<std::int64_t>(*time) + shift));
}

enum class Kept { nothing, copy, moved };

}  // namespace

// A journal the program could not have left (a kill leaves only a cut last entry): each
// entry is applied up to the damage, the journal is kept aside (copied when entries of it were
// applied, since they are in it alone until the first save; moved when none was) and the start
// tells it once. A journal that follows a later messages.dat than the one there (an older file
// put back) is not applied, kept aside and told; one that follows an earlier file (a kill between
// a whole write and the journal's removal) is removed. Whatever is there, the start neither waits
// nor reads more than the program writes, and its end leaves messages.dat alone.
TEST(StoreJournal, DamagedOrOddJournalsAreKeptAsideAndToldOnce) {
    StoreDir made;
    std::vector<std::string> docs;  // after 0, 1, 2, 3 entries
    std::string journal, file, key;
    {
        ChatStore store(no_store_owner(), made.path);
        start_store(store);
        fill(store, 3, 3);
        store.save_data(store.chats(), store.contacts);
        docs.push_back(document(store));
        for (int i = 0; i < 3; ++i) {
            change(store, [i](ChatStore& s) {
                s.edit(jid_of(i)).append(make_record(text_record(jid_of(i), "D" + std::to_string(i), "z")));
            });
            docs.push_back(document(store));
        }
        journal = file_bytes(store.journal_file());
        file = file_bytes(store.store_file());
        key = store.key;
    }
    const std::vector<Entry> at = entries_of(journal);
    ASSERT_EQ(at.size(), 3u);
    const std::string second_token = journal.substr(at[1].token, at[1].end - 1 - at[1].token);
    const std::string third_token = journal.substr(at[2].token, at[2].end - 1 - at[2].token);
    const std::string under_other_key = encrypt(decrypt_bytes(third_token, key), generate_key());

    using Make = std::function<void(const fs::path& journal_path, const fs::path& store_path)>;
    auto text = [](std::string bytes) -> Make {
        return [bytes](const fs::path& j, const fs::path&) { write_bytes(j, bytes); };
    };
    const struct Case {
        const char* name;
        Make make;
        int applied;
        const char* box;  // the failure told, or none
        Kept kept;
        bool removed = false;  // by the start
    } cases[] = {
        {"the last entry cut short", text(journal.substr(0, at[2].token + 30)), 2, nullptr, Kept::nothing},
        {"an empty file", text(""), 0, nullptr, Kept::nothing},
        {"an entry before the last altered", text(flipped_at(journal, at[1].token + 20)), 1, "store_journal_damaged",
         Kept::copy},
        {"an entry's length altered, whole entries after",
         text(journal.substr(0, at[1].start) + std::to_string(second_token.size() + 1) + journal.substr(at[1].token - 1)),
         1, "store_journal_damaged", Kept::copy},
        {"an entry's length line not a number",
         text(journal.substr(0, at[1].start) + "x" + journal.substr(at[1].start + 1)), 1, "store_journal_damaged",
         Kept::copy},
        {"the last entry altered", text(flipped_at(journal, at[2].token + 20)), 2, "store_journal_damaged", Kept::copy},
        {"the last entry under another key",
         text(journal.substr(0, at[2].start) + std::to_string(under_other_key.size()) + "\n" + under_other_key + "\n"), 2,
         "store_journal_damaged", Kept::copy},
        {"zeros after the entries", text(journal + std::string(4096, '\0')), 3, "store_journal_damaged", Kept::copy},
        {"the first line cut short", text(journal.substr(0, 10)), 0, "store_journal_damaged", Kept::moved},
        {"not a journal", text("lumorel\n" + journal), 0, "store_journal_damaged", Kept::moved},
        {"an older messages.dat put back",
         [&](const fs::path& j, const fs::path& f) {
             write_bytes(j, journal);
             write_bytes(f, made_at(file, key, -3600));
         },
         0, "store_journal_later", Kept::moved},
        {"a newer messages.dat, the journal not yet removed",
         [&](const fs::path& j, const fs::path& f) {
             write_bytes(j, journal);
             write_bytes(f, made_at(file, key, 1));
         },
         0, nullptr, Kept::nothing, true},
        {"a FIFO", [](const fs::path& j, const fs::path&) { ASSERT_EQ(::mkfifo(j.c_str(), 0600), 0); }, 0,
         "store_journal_damaged", Kept::moved},
        {"a link to /dev/zero", [](const fs::path& j, const fs::path&) { fs::create_symlink("/dev/zero", j); }, 0,
         "store_journal_damaged", Kept::moved},
        {"a sparse file of 8 GiB",
         [&](const fs::path& j, const fs::path&) {
             write_bytes(j, journal);
             fs::resize_file(j, std::uintmax_t{8} << 30);
         },
         0, "store_journal_damaged", Kept::moved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreDir dir;
        fs::copy_file(made.path / "secret.key", dir.path / "secret.key");
        write_bytes(dir.path / "messages.dat", file);
        const fs::path journal_path = dir.path / "messages.journal";
        c.make(journal_path, dir.path / "messages.dat");
        [&] {
            const fs::file_status made_as = fs::symlink_status(journal_path);
            const std::uintmax_t made_size = fs::is_regular_file(made_as) ? fs::file_size(journal_path) : 0;
            const std::string journal_made = made_size < (1u << 20) && fs::is_regular_file(made_as) ? file_bytes(journal_path) : "";
            Boxes boxes;
            ChatStore store(boxes, no_store_owner(), dir.path);
            // The start never waits for a writer of what it reads.
            auto started = std::async(std::launch::async, [&] { start_store(store); });
            if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                ADD_FAILURE() << "the start waits on the journal";
                const int w = ::open(journal_path.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) ::close(w);
            }
            started.get();
            EXPECT_TRUE(same_document(document(store), docs[static_cast<std::size_t>(c.applied)]));
            const auto failures = boxes.failures();
            if (!c.box) {
                EXPECT_TRUE(failures.empty()) << boxes.texts()[0];
            } else {
                ASSERT_EQ(failures.size(), 1u);
                EXPECT_EQ(failures[0].key, c.box);
                ASSERT_EQ(failures[0].notes.size(), 1u);
                EXPECT_EQ(failures[0].notes[0].key, "store_copy_kept");
                const fs::path kept = failures[0].notes[0].detail;
                EXPECT_EQ(kept.parent_path(), dir.path);
                const fs::file_status kept_as = fs::symlink_status(kept);
                EXPECT_EQ(kept_as.type(), made_as.type());
                if (fs::is_regular_file(kept_as)) {
                    EXPECT_EQ(fs::file_size(kept), made_size);
                    if (made_size < (1u << 20)) {
                        EXPECT_EQ(file_bytes(kept), journal_made);
                    }
                }
            }
            // A copy leaves the journal, whose entries were applied, until the first save.
            EXPECT_EQ(fs::exists(fs::symlink_status(journal_path)), c.kept != Kept::moved && !c.removed);
        }();
        // The end writes the store whole: messages.dat alone holds it, and the next start tells nothing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(journal_path)));
        Boxes again;
        EXPECT_TRUE(same_document(document_read(dir.path, again), docs[static_cast<std::size_t>(c.applied)]));
        EXPECT_TRUE(again.failures().empty());
    }
}

// A page kept as text is copied into an entry as the file holds it: the entry is read by the
// file's rules (lone surrogate escapes, as Python's json.dumps writes them, and bytes that are
// not UTF-8), so the change is there at the next start.
TEST(StoreJournal, AnEntryIsReadByTheRulesOfTheFile) {
    const std::string jid = jid_of(1);
    for (const std::string& text : {std::string("\\ud83d sozinho"), std::string("byte \xff solto"), std::string("\\udc00\xc3")}) {
        SCOPED_TRACE(text);
        StoreDir dir;
        {
            ChatStore store(no_store_owner(), dir.path);
            store.key = store.retrieve_secret_key();
            // Written by another program: the text as it is, in a chat's one record.
            const std::string doc = "{\"chats\": {\"" + jid + "\": {\"remoteJid\": \"" + jid +
                                    "\", \"name\": \"Ana\", \"messages\": {\"messages\": {\"records\": [{\"key\": "
                                    "{\"remoteJid\": \"" + jid + "\", \"fromMe\": false, \"id\": \"U1\"}, "
                                    "\"message\": {\"conversation\": \"" + text + "\"}, \"messageTimestamp\": 1700000000}]}}}}, "
                                    "\"contacts\": {}}";
            write_bytes(store.store_file(), encrypt(doc, store.key));
        }
        auto conversation = [&](ChatStore& store) {
            auto lk = store.lock();
            const auto& records = (*store.chats().find(jid))->records();
            return records.size() == 1 ? (*records[0])["message"]["conversation"].get<std::string>() : "";
        };
        std::string read;
        {
            ChatStore store(no_store_owner(), dir.path);
            start_store(store);
            ASSERT_EQ(store.chats().size(), 1u);
            read = conversation(store);
            ASSERT_FALSE(read.empty());
            store.flush_pending_save();
            EXPECT_FALSE(fs::exists(store.journal_file()));
        }
        {
            ChatStore store(no_store_owner(), dir.path);
            start_store(store);
            ASSERT_TRUE((*store.chats().find(jid))->messages->encoded());
            change(store, [&](ChatStore& s) {
                s.edit(jid).fields()["name"] = "Ana Maria";
            });
            ASSERT_TRUE(fs::exists(store.journal_file()));
            // Not a clean end: the files stay as they are now.
            fs::copy_file(store.journal_file(), dir.path / "kept.journal");
            fs::copy_file(store.store_file(), dir.path / "kept.dat");
        }
        fs::rename(dir.path / "kept.journal", dir.path / "messages.journal");
        fs::rename(dir.path / "kept.dat", dir.path / "messages.dat");
        Boxes boxes;
        ChatStore store(boxes, no_store_owner(), dir.path);
        start_store(store);
        EXPECT_EQ((*store.chats().find(jid))->str("name"), "Ana Maria");
        EXPECT_EQ(conversation(store), read);
        EXPECT_TRUE(boxes.failures().empty());
    }
}

// A start after a clean end appends its changes to a journal of its own: the file is not
// written again. A start that read a journal's entries (a kill before the end) writes whole first,
// at the latest at its end.
TEST(StoreJournal, AStartAfterACleanEndAppendsAndOneAfterAKillWritesWholeFirst) {
    StoreDir dir;
    {
        ChatStore store(no_store_owner(), dir.path);
        start_store(store);
        fill(store, 6, 6);
        store.save_data(store.chats(), store.contacts);
        store.flush_pending_save();
    }
    ASSERT_FALSE(fs::exists(dir.path / "messages.journal"));
    auto add = [](int chat, const std::string& id) {
        return [chat, id](ChatStore& s) {
            s.edit(jid_of(chat)).append(make_record(text_record(jid_of(chat), id, "depois")));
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
    const std::string journal = file_bytes(dir.path / "messages.journal");
    {
        ChatStore store(no_store_owner(), dir.path);
        start_store(store);
        EXPECT_EQ(json_str(key_of(*(*store.chats().find(jid_of(2)))->records().back()), "id"), "A2");
        change(store, add(3, "A3"));
        EXPECT_EQ(store.whole_save_count(), 1u);
        EXPECT_FALSE(fs::exists(store.journal_file()));
        EXPECT_TRUE(same_document(document_read(dir.path), document(store)));
    }
    // A start after a kill that changes nothing: its end leaves messages.dat alone holding the store.
    write_bytes(dir.path / "messages.dat", file);
    write_bytes(dir.path / "messages.journal", journal);
    const std::string read = document_read(dir.path);
    {
        ChatStore store(no_store_owner(), dir.path);
        start_store(store);
    }
    EXPECT_FALSE(fs::exists(dir.path / "messages.journal"));
    EXPECT_NE(file_bytes(dir.path / "messages.dat"), file);
    EXPECT_TRUE(same_document(document_read(dir.path), read));
}

// A kill after a whole write replaced messages.dat and before the journal was removed: the
// journal follows the file before, and its entries are not applied again.
TEST(StoreJournal, JournalOfAnEarlierWriteIsNotAppliedAgain) {
    StoreDir dir;
    ChatStore store(no_store_owner(), dir.path);
    start_store(store);
    fill(store, 3, 3);
    store.save_data(store.chats(), store.contacts);
    change(store, [](ChatStore& s) {
        {
            ChatEdit chat = s.edit(jid_of(1));
            chat.append(make_record(text_record(jid_of(1), "G1", "uma vez")));
            chat.erase(0);
        }
        s.put_chat("g@g.us", chat_from_json(Json{{"remoteJid", "g@g.us"}}));
    });
    const std::string old_journal = file_bytes(store.journal_file());
    store.save_data(store.chats(), store.contacts);
    EXPECT_FALSE(fs::exists(store.journal_file()));
    write_bytes(store.journal_file(), old_journal);
    Boxes boxes;
    {
        ChatStore again(boxes, no_store_owner(), dir.path);
        start_store(again);
        EXPECT_EQ(document(again), document(store));
    }
    EXPECT_TRUE(boxes.texts().empty());
    EXPECT_FALSE(fs::exists(store.journal_file()));
}

// The journal is folded into the file once it passes a quarter of it.
TEST(StoreJournal, FileIsWrittenWholeWhenTheJournalPassesAQuarterOfIt) {
    StoreDir dir;
    ChatStore store(no_store_owner(), dir.path);
    start_store(store);
    fill(store, 40, 40);  // some 300 KB
    store.save_data(store.chats(), store.contacts);
    const auto wholes = store.whole_save_count();
    const auto file = fs::file_size(store.store_file());
    int saves = 0;
    std::uintmax_t largest = 0;
    while (store.whole_save_count() == wholes && saves < 5000) {
        change(store, [saves](ChatStore& s) {
            const std::string jid = jid_of(saves % 40);
            s.edit(jid).append(make_record(text_record(jid, "Q" + std::to_string(saves), std::string(200, 'q'))));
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
// order and once, and nothing else of the store is lost. Killed at a moment drawn from a seed
// (LUMOREL_KILL_SEED replays one) while messages arrive every few milliseconds through the
// debounced save, it loses none older than the save's longest delay, with some room for a busy
// machine.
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
    const char* seed_text = std::getenv("LUMOREL_KILL_SEED");
    const std::uint32_t seed = seed_text ? static_cast<std::uint32_t>(std::stoul(seed_text)) : std::random_device()();
    std::cout << "[ SEED     ] LUMOREL_KILL_SEED=" << seed << std::endl;
    std::mt19937 kill_rng(seed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE("LUMOREL_KILL_SEED=" + std::to_string(seed));
        StoreDir dir;
        std::string base;
        {
            ChatStore store(no_store_owner(), dir.path);
            start_store(store);
            fill(store, kChats, kPerChat);  // about 1 MB
            store.save_data(store.chats(), store.contacts);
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
                    store->edit(jid).append(make_record(text_record(jid, "S" + std::to_string(i), "ao vivo " + std::to_string(i))));
                }
                // Told when saved, or, through the debounced save, when it was handed to it.
                if (c.at == At::any_time) {
                    store->schedule_noted_save();
                } else {
                    store->do_save();
                }
                if (::write(progress[1], &i, sizeof i) != sizeof i) std::_Exit(3);
                if (c.at == At::any_time) std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        }
        ::close(progress[1]);
        // The moment of the kill.
        int seen = 0;
        bool reached = false;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The messages handed to the debounced save, by when the parent heard of them.
        std::vector<std::chrono::steady_clock::time_point> told;
        int last_told = -1;
        auto hear = [&](int timeout_ms) {
            pollfd p{progress[0], POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) != 1) return;
            int got[256];
            const ssize_t n = ::read(progress[0], got, sizeof got);
            for (ssize_t k = 0; k < n / static_cast<ssize_t>(sizeof(int)); ++k) {
                last_told = got[k];
                told.resize(static_cast<std::size_t>(last_told) + 1, std::chrono::steady_clock::now());
            }
        };
        std::chrono::steady_clock::time_point killed_at;
        if (c.at == At::any_time) {
            // Once the stream runs (a slow build loads the store for seconds), at a moment drawn
            // from the seed.
            while (told.empty() && std::chrono::steady_clock::now() < give_up) hear(100);
            reached = !told.empty();
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kill_rng() % 5000);
            while (reached && std::chrono::steady_clock::now() < until) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                hear(static_cast<int>(std::max<std::int64_t>(0, left.count())));
            }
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
        killed_at = std::chrono::steady_clock::now();
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(watch);
        ASSERT_TRUE(reached) << "the child never reached the moment";
        ASSERT_TRUE(WIFSIGNALED(status));
        int saved = -1, i = 0;
        while (::read(progress[0], &i, sizeof i) == sizeof i) saved = i;
        ::close(progress[0]);
        if (c.at == At::any_time) saved = std::max(saved, last_told);
        ASSERT_GE(saved, 0);

        ChatStore store(no_store_owner(), dir.path);
        start_store(store);
        // The stream's messages, per chat in order, each once: those saved, perhaps one more.
        int last = -1;
        std::vector<int> found;
        for (int chat = 0; chat < kStreamChats; ++chat) {
            const auto& records = (*store.chats().find(jid_of(chat)))->records();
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
        if (c.at == At::any_time) {
            // None handed to the save long enough before the kill is lost; none is made up.
            const auto long_before = killed_at - ChatStore::kSaveMaxDelay - std::chrono::milliseconds(1500);
            int due = -1;
            while (due + 1 < static_cast<int>(told.size()) && told[static_cast<std::size_t>(due + 1)] <= long_before) ++due;
            EXPECT_GE(last, due);
            EXPECT_LE(last, saved);
            std::cout << "[ KILLED   ] " << c.name << ": " << due + 1 << " messages due, " << last + 1 << " read back"
                      << std::endl;
        } else {
            EXPECT_GE(last, saved);
            EXPECT_LE(last, saved + 1);
        }
        // The rest of the store is as it was.
        {
            auto lk = store.lock();
            EXPECT_EQ(store.chats().size(), static_cast<std::size_t>(kChats));
            EXPECT_EQ(store.contacts.size(), static_cast<std::size_t>(kChats));
            for (int chat = kStreamChats; chat < kChats; ++chat)
                EXPECT_EQ((*store.chats().find(jid_of(chat)))->records().size(), static_cast<std::size_t>(kPerChat));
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
        first.save_data(first.chats(), first.contacts);
    }
    ChatStore store(no_store_owner(), dir.path);
    start_store(store);
    auto page_of = [&](int c) { return (*store.chats().find(jid_of(c)))->messages; };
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
             s.edit(jid_of(1)).fields()["unreadCount"] = 3;
         },
         1},
        {"a record added",
         [](ChatStore& s) {
             s.edit(jid_of(2)).append(make_record(text_record(jid_of(2), "N1", "nova")));
         },
         -1},
        {"a record changed in place",
         [](ChatStore& s) {
             RecordPtr r = record_at(s, 3, 4);
             ChatEdit chat = s.edit_record(*r);
             chat.change(*r)["MessageUpdate"] = Json::array({Json{{"status", "4"}}});
             chat.touch_keys();
         },
         -1},
        {"a chat written whole",
         [](ChatStore& s) {
             // Another record of the chat, its page still the one held as text.
             ChatPtr renamed;
             {
                 auto lk = s.lock();
                 renamed = std::make_shared<ChatRecord>(**s.chats().find(jid_of(4)));
             }
             renamed->fields["name"] = "Outro nome";
             s.put_chat(jid_of(4), renamed);
         },
         4},
        {"a chat kept under another name",
         [](ChatStore& s) {
             ChatPtr chat = *s.chats().find(jid_of(5));
             s.remove_chat(jid_of(5));
             s.put_chat("5@lid", chat);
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
