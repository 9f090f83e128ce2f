// Server ids of the messages this client sent, so that the server's echoes of them are
// dropped. Holds at most `limit` ids: past it, one of them goes. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>

namespace lumorel {

class OwnSentIds {
public:
    static constexpr std::size_t kMaxIds = 500;
    explicit OwnSentIds(std::size_t limit = kMaxIds) : limit_(limit) {}
    void add(const std::string& id);
    bool contains(const std::string& id) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> ids_;
    std::size_t limit_;
};

}  // namespace lumorel
