/*
 * Keeps a bounded set of ids under one mutex; when an insert passes the limit, an arbitrary id
 * other than the new one goes, not necessarily the oldest.
 */
#include "store/own_sent_ids.hpp"

namespace lumorel {

void OwnSentIds::add(const std::string& id) {
    std::lock_guard lock(mutex_);
    ids_.insert(id);
    if (ids_.size() > limit_) {
        auto victim = ids_.begin();
        if (*victim == id) ++victim;
        ids_.erase(victim);
    }
}

bool OwnSentIds::contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return ids_.count(id) != 0;
}

std::size_t OwnSentIds::size() const {
    std::lock_guard lock(mutex_);
    return ids_.size();
}

}  // namespace lumorel
