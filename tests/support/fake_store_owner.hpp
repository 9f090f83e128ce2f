// The window as the chat store sees it, in tests: calls run at once (or on `ui` when set), texts
// are their keys (or through `translate`), and what the store asks is answered by the members.
#pragma once

#include <functional>
#include <string>

#include "core/ui_thread.hpp"
#include "store/store_hooks.hpp"

namespace lumorel::test {

class FakeStoreOwner : public StoreOwner {
public:
    UiThread* ui = nullptr;
    std::function<std::string(const std::string& key)> translate;
    std::function<void()> on_rebuild, on_rebuild_now, on_refresh;
    // connected(); false when empty.
    std::function<bool()> link_up;
    std::function<bool()> sync_running;
    bool event_client = true;

    void post(std::function<void()> fn) override {
        if (ui)
            ui->post(std::move(fn));
        else
            fn();
    }
    std::string t(const std::string& key) const override { return translate ? translate(key) : key; }
    void rebuild_list() override {
        if (on_rebuild) post(on_rebuild);
    }
    void rebuild_list_now() override {
        if (on_rebuild_now) post(on_rebuild_now);
    }
    void refresh_rows() override {
        if (on_refresh) post(on_refresh);
    }
    bool connected() const override { return link_up ? link_up() : false; }
    bool initial_sync_running() const override { return sync_running ? sync_running() : false; }
    bool event_client_exists() const override { return event_client; }
};

// The conversations view's rows in tests: each change goes to the matching member, if set.
class FakeRowUpdates : public MessageRowUpdates {
public:
    std::function<void(const std::string& local_id, const std::string& server_id)> on_sent;
    std::function<void(const std::string& local_id)> on_failed;
    std::function<void(const std::string& id, double fraction)> on_progress;

    void mark_message_sent(const std::string& local_id, const std::string& server_id) override {
        if (on_sent) on_sent(local_id, server_id);
    }
    void mark_message_failed(const std::string& local_id) override {
        if (on_failed) on_failed(local_id);
    }
    void update_message_download_progress(const std::string& id, double fraction) override {
        if (on_progress) on_progress(id, fraction);
    }
};

}  // namespace lumorel::test
