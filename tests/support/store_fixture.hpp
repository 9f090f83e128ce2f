// A chat store in a temporary data folder, started like the window starts it.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include "store/chat_store.hpp"

namespace lumorel::test {

struct StoreDir {
    std::filesystem::path path;
    StoreDir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() /
               ("lumorel_store_" + std::to_string(rd()) + "_" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
    }
    ~StoreDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The store files of `data_dir` in a folder of their own: what a new process would read there,
// read without touching the folder (a store read with a journal's entries writes the file whole
// at its end).
struct StoreCopy : StoreDir {
    explicit StoreCopy(const std::filesystem::path& data_dir) {
        for (const char* name : {"secret.key", "messages.dat", "messages.journal"}) {
            std::error_code ec;
            std::filesystem::copy_file(data_dir / name, path / name, ec);
        }
    }
};

// Adds `chat` as a load would: no save is asked for.
inline void seed_chat(ChatStore& store, const std::string& jid, ChatPtr chat) {
    ChatMap all = store.chats();
    all.set(jid, std::move(chat));
    store.set_chats(std::move(all));
}

inline void start_store(ChatStore& store) {
    store.key = store.retrieve_secret_key();
    store.create_basic_files(false);
    store.set_chats(store.get_chats());
    store.load_local_lid_cache();
    store.contacts = store.get_contacts();
}

inline Json msg_record(const std::string& remote, const std::string& id, bool from_me = false, const std::string& alt = "",
                       const std::string& participant = "", const std::string& push_name = "") {
    Json key = {{"remoteJid", remote}, {"fromMe", from_me}, {"id", id}};
    if (!alt.empty()) key["remoteJidAlt"] = alt;
    if (!participant.empty()) key["participant"] = participant;
    return Json{{"key", key}, {"pushName", push_name}, {"message", {{"conversation", "hi"}}}, {"messageTimestamp", 1700000000}};
}

inline ChatPtr chat_with(const std::string& jid, std::vector<Json> records, int unread = 0) {
    auto chat = chat_from_json(Json{{"remoteJid", jid}, {"unreadCount", unread}});
    auto& page = chat->ensure_page();
    for (auto& r : records) page.records().push_back(make_record(std::move(r)));
    return chat;
}

// Whether `read` waits while another thread holds the store lock (it must not touch the
// store's maps or chats without it).
template <typename Read>
bool waits_for_store_lock(ChatStore& store, Read read) {
    std::promise<void> locked, release;
    std::thread holder([&] {
        auto lk = store.lock();
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    auto reading = std::async(std::launch::async, read);
    const bool waited = reading.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
    release.set_value();
    holder.join();
    reading.get();
    return waited;
}

}  // namespace lumorel::test
