// In-process answers for the store's server calls, with a log of the operations asked.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/server_api.hpp"

namespace lumorel::test {

class FakeServerApi : public ServerApi {
public:
    HttpResponse get(const std::string& op, Timeout) override {
        std::lock_guard lk(mutex_);
        ops_.push_back(op);
        auto it = replies_.find(op);
        if (it != replies_.end()) return it->second;
        HttpResponse r;
        r.status = 404;
        r.body = "{\"status\": \"error\"}";
        return r;
    }
    void reply(const std::string& op, long status, std::string body) {
        std::lock_guard lk(mutex_);
        HttpResponse r;
        r.status = status;
        r.body = std::move(body);
        replies_[op] = r;
    }
    std::vector<std::string> ops() const {
        std::lock_guard lk(mutex_);
        return ops_;
    }
    std::size_t count_prefix(const std::string& prefix) const {
        std::lock_guard lk(mutex_);
        std::size_t n = 0;
        for (const auto& op : ops_)
            if (op.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    void clear() {
        std::lock_guard lk(mutex_);
        ops_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, HttpResponse> replies_;
    std::vector<std::string> ops_;
};

}  // namespace lumorel::test
