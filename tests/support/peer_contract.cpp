/*
 * Keeps one process-wide set of peer addresses and, as each test ends, asks every peer in it for
 * the breaches it has recorded. A listener registered during static initialisation does the
 * asking, so tests need no call of their own. Breaches are read, cleared at the peer and turned
 * into failures of the test still running.
 */
#include "peer_contract.hpp"

#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/rest_client.hpp"

namespace lumorel::test {

namespace {

// Made on first use, as is the set below, so static initialisers in other files can use them in
// whatever order they run.
std::mutex& watched_mutex() {
    static std::mutex m;
    return m;
}

std::set<std::string>& watched() {
    static std::set<std::string> urls;
    return urls;
}

HttpResponse contract_call(const std::string& base_url, const std::string& method, const std::string& body) {
    RestClient client(base_url);
    HeaderList headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client.request(method, "/__control/contract", body, headers, std::chrono::seconds(3), "");
}

class ContractListener : public ::testing::EmptyTestEventListener {
    // Runs before the result is printed (end events go to the listeners last added first).
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::set<std::string> urls;
        {
            // The set is copied so that the lock isn't held during the HTTP calls, which could
            // keep another thread waiting in watch_contract.
            std::lock_guard lk(watched_mutex());
            urls = watched();
        }
        for (const auto& url : urls) expect_contract_kept(url);
    }
};

// GoogleTest takes ownership of the listener, so nothing here deletes it.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new ContractListener);
    return true;
}();

}  // namespace

void watch_contract(const std::string& base_url) {
    (void)registered;
    std::lock_guard lk(watched_mutex());
    watched().insert(base_url);
}

void unwatch_contract(const std::string& base_url) {
    std::lock_guard lk(watched_mutex());
    watched().erase(base_url);
}

std::vector<std::string> take_contract_breaches(const std::string& base_url) {
    std::vector<std::string> out;
    try {
        HttpResponse reply = contract_call(base_url, "GET", "");
        if (reply.status != 200) return out;
        // With exceptions off, a body that isn't JSON gives a discarded value, which fails the
        // is_object test and so counts as no breaches.
        const nlohmann::json state = nlohmann::json::parse(reply.body, nullptr, false);
        if (!state.is_object() || !state.contains("breaches") || !state["breaches"].is_array()) return out;
        for (const auto& b : state["breaches"])
            if (b.is_string()) out.push_back(b.get<std::string>());
        // Cleared so that the next test isn't blamed for them. Should this call throw, the
        // breaches already read are still returned.
        if (!out.empty()) contract_call(base_url, "DELETE", "");
    } catch (const std::exception&) {
        // Nothing answers there (the peer has ended, or it is no peer).
    }
    return out;
}

void expect_contract_kept(const std::string& base_url) {
    // These failures are not fatal, so every breach is reported and not just the first.
    for (const auto& breach : take_contract_breaches(base_url))
        ADD_FAILURE() << "request the real server reads otherwise: " << breach;
}

void check_contract(const std::string& base_url, bool on) {
    // Nothing is caught here, so an exception from the client reaches the calling test.
    contract_call(base_url, "POST", nlohmann::json{{"check", on}}.dump());
}

}  // namespace lumorel::test
