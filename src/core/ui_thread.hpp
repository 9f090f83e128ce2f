// The one way onto the UI thread: posting a call to it, running work off it and coming back
// with the result, dropping what is late (its owner gone, or a newer result taken), and
// checking that code meant for it runs on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

#include "core/workers.hpp"

namespace lumorel {

class UiThread {
public:
    virtual ~UiThread() = default;
    // Runs `fn` on the UI thread after what is already queued; safe from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // Whether the caller runs on the UI thread.
    virtual bool on_ui_thread() const = 0;
    // What follows once a call of UI-thread code from another thread was logged: the call
    // goes on (an abort in debug builds); a test's queue throws.
    virtual void wrong_thread(const std::string& where) const;

    // Runs `fn` on the UI thread unless `owner` has ended by then; safe from any thread.
    void post_for(std::weak_ptr<const void> owner, std::function<void()> fn);
    // Runs `task` on a thread of `workers`, then `done` (with the task's result, if any) on
    // the UI thread unless `owner` has ended by then. A failure escaping `task` is logged by
    // `workers`, and `done` is not called.
    template <class Task, class Done>
    void run_then(Workers& workers, std::weak_ptr<const void> owner, Task task, Done done);
};

// Checks that the caller runs on `ui`'s thread. When it does not, the call is logged with
// its place, and ui.wrong_thread decides what follows.
void assert_ui_thread(const UiThread& ui, std::source_location where = std::source_location::current());

// The lifetime of an object that no shared pointer holds, as an owner for post_for and
// run_then: what is posted for it is dropped once it has ended. Ends on the UI thread.
class Lifetime {
public:
    Lifetime() = default;
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;
    std::weak_ptr<const void> token() const { return alive_; }

private:
    std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

// Numbers results computed off the UI thread in the order they were begun; any thread.
class ResultTags {
public:
    std::uint64_t next() { return ++last_; }

private:
    std::atomic<std::uint64_t> last_{0};
};

// The UI thread's side of numbered results: they are taken in order, and one numbered before
// the last taken is stale. 0 marks a result without a number, always taken.
class InOrderResults {
public:
    bool take(std::uint64_t tag) {
        if (tag == 0) return true;
        if (tag < taken_) return false;
        taken_ = tag;
        return true;
    }

private:
    std::uint64_t taken_ = 0;
};

template <class Task, class Done>
void UiThread::run_then(Workers& workers, std::weak_ptr<const void> owner, Task task, Done done) {
    workers.run([this, owner = std::move(owner), task = std::move(task), done = std::move(done)]() mutable {
        if constexpr (std::is_void_v<std::invoke_result_t<Task&>>) {
            task();
            post_for(std::move(owner), std::move(done));
        } else {
            auto result = task();
            post_for(std::move(owner),
                     [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
        }
    });
}

}  // namespace lumorel
