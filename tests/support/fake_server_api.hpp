// In-process answers for the services' server calls, with a log of the calls made.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/server_api.hpp"

namespace lumorel::test {

// A JSON answer, as the server sends it.
inline HttpResponse json_answer(long status, const nlohmann::json& body) {
    HttpResponse r;
    r.status = status;
    r.body = body.dump();
    r.headers["content-type"] = "application/json; charset=utf-8";
    return r;
}

// {"status": "success", "response": ...}, the server's answer to an operation it carried out.
inline HttpResponse success_answer(const nlohmann::json& response, long status = 200) {
    return json_answer(status, {{"status", "success"}, {"response", response}});
}

// A body that is not JSON (or nothing).
inline HttpResponse text_answer(long status, std::string body = {}) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

class FakeServerApi : public ServerApi {
public:
    struct Call {
        std::string method;   // "GET" (also a download) or "POST"
        std::string op;
        nlohmann::json body;  // JSON body; multipart: {fields: {name: value}, files: [{field, path, filename, mimetype, size}]}
        Timeout timeout;
    };
    using Answer = std::function<HttpResponse(const Call& call)>;

    HttpResponse get(const std::string& op, Timeout timeout) override { return answer({"GET", op, nullptr, timeout}); }
    HttpResponse post_json(const std::string& op, const nlohmann::json& body, Timeout timeout) override {
        return answer({"POST", op, body, timeout});
    }
    HttpResponse post_multipart(const std::string& op, const FormFields& fields, const std::vector<MultipartFile>& files,
                                Timeout timeout) override {
        nlohmann::json form = {{"fields", nlohmann::json::object()}, {"files", nlohmann::json::array()}};
        for (const auto& [name, value] : fields) form["fields"][name] = value;
        for (const auto& f : files) {
            std::error_code ec;
            auto size = std::filesystem::file_size(f.path, ec);
            if (ec) throw HttpError("POST " + op + ": cannot read " + f.path, false);
            const std::string name = f.file_name.empty() ? std::filesystem::path(f.path).filename().string() : f.file_name;
            form["files"].push_back({{"field", f.field},
                                     {"path", f.path},
                                     {"filename", name},
                                     {"mimetype", f.mime_type.empty() ? "application/octet-stream" : f.mime_type},
                                     {"size", size}});
        }
        return answer({"POST", op, form, timeout});
    }
    // A 2xx body goes to `on_chunk` in pieces of 64 KiB, each followed by the progress.
    HttpResponse download(const std::string& op, const ChunkCallback& on_chunk, const ProgressCallback& on_progress,
                          Timeout timeout) override {
        HttpResponse r = answer({"GET", op, nullptr, timeout});
        if (r.status / 100 != 2 || !on_chunk) return r;
        std::string body = std::move(r.body);
        r.body.clear();
        for (std::size_t at = 0; at < body.size(); at += kPiece) {
            std::size_t n = std::min(kPiece, body.size() - at);
            if (!on_chunk(body.data() + at, n)) {
                r.cancelled = true;
                return r;
            }
            if (on_progress) on_progress(body.size(), at + n);
        }
        return r;
    }
    // The fake holds no secrets.
    std::string redact(std::string text) const override { return text; }

    // The standing answer of `op` (the whole operation text, query included).
    void reply(const std::string& op, HttpResponse r) {
        answer_with(op, [r = std::move(r)](const Call&) { return r; });
    }
    void reply(const std::string& op, long status, std::string body) { reply(op, text_answer(status, std::move(body))); }
    void answer_with(const std::string& op, Answer a) {
        std::lock_guard lk(mutex_);
        standing_[op] = std::move(a);
    }
    // Answers for the next calls of `op` only, in order, before its standing answer.
    void next(const std::string& op, HttpResponse r, int times = 1) {
        next_with(op, [r = std::move(r)](const Call&) { return r; }, times);
    }
    void next_with(const std::string& op, Answer a, int times = 1) {
        std::lock_guard lk(mutex_);
        for (int i = 0; i < times; ++i) once_[op].push_back(a);
    }
    // The next call of `op` gets no answer within its time-out.
    void next_unanswered(const std::string& op, int times = 1) {
        next_with(op, [](const Call& c) -> HttpResponse { throw HttpError(c.method + " " + c.op + ": timed out", true); },
                  times);
    }
    // No server: every call fails as a refused connection.
    void set_unreachable(bool unreachable) {
        std::lock_guard lk(mutex_);
        unreachable_ = unreachable;
    }

    std::vector<Call> calls() const {
        std::lock_guard lk(mutex_);
        return calls_;
    }
    std::vector<std::string> ops() const {
        std::lock_guard lk(mutex_);
        std::vector<std::string> out;
        for (const auto& c : calls_) out.push_back(c.op);
        return out;
    }
    // The last call of `op`, or an empty call.
    Call last(const std::string& op) const {
        std::lock_guard lk(mutex_);
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
            if (it->op == op) return *it;
        return {};
    }
    std::size_t count_prefix(const std::string& prefix) const {
        std::lock_guard lk(mutex_);
        return static_cast<std::size_t>(
            std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.op.rfind(prefix, 0) == 0; }));
    }
    void clear() {
        std::lock_guard lk(mutex_);
        calls_.clear();
    }

private:
    static constexpr std::size_t kPiece = 65536;

    // An operation given no answer gets 404.
    HttpResponse answer(Call call) {
        Answer a;
        {
            std::lock_guard lk(mutex_);
            calls_.push_back(call);
            if (unreachable_) throw HttpError(call.method + " " + call.op + ": Couldn't connect to server", false);
            if (auto it = once_.find(call.op); it != once_.end() && !it->second.empty()) {
                a = std::move(it->second.front());
                it->second.pop_front();
            } else if (auto st = standing_.find(call.op); st != standing_.end()) {
                a = st->second;
            }
        }
        if (!a) return text_answer(404, "{\"status\": \"error\"}");
        return a(call);
    }

    mutable std::mutex mutex_;
    std::map<std::string, Answer> standing_;
    std::map<std::string, std::deque<Answer>> once_;
    std::vector<Call> calls_;
    bool unreachable_ = false;
};

// An answer that waits until the test lets it go (or `limit` passed, so that a call made where
// the test expected none still ends): the test sees the call come and acts before the answer.
class HeldAnswer {
public:
    explicit HeldAnswer(HttpResponse r, std::chrono::milliseconds limit = std::chrono::seconds(20))
        : state_(std::make_shared<State>()) {
        state_->response = std::move(r);
        state_->limit = limit;
    }
    // Lets a call still waiting go.
    ~HeldAnswer() { release(); }
    HeldAnswer(const HeldAnswer&) = delete;
    HeldAnswer& operator=(const HeldAnswer&) = delete;

    // For FakeServerApi::next_with; it may outlive the hold.
    FakeServerApi::Answer answer() const {
        return [state = state_](const FakeServerApi::Call&) {
            std::unique_lock lk(state->mutex);
            state->called = true;
            state->cv.notify_all();
            state->cv.wait_for(lk, state->limit, [&] { return state->released; });
            state->answered = true;
            return state->response;
        };
    }
    // Whether the call came within `limit`.
    bool wait_called(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lk(state_->mutex);
        return state_->cv.wait_for(lk, limit, [&] { return state_->called; });
    }
    // Whether the answer left (released, or its limit passed).
    bool answered() const {
        std::lock_guard lk(state_->mutex);
        return state_->answered;
    }
    void release() {
        std::lock_guard lk(state_->mutex);
        state_->released = true;
        state_->cv.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        HttpResponse response;
        std::chrono::milliseconds limit{};
        bool called = false, released = false, answered = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace lumorel::test
