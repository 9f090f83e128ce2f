#include "platform/child_lifetime.hpp"

#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/prctl.h>
#include <unistd.h>

namespace lumorel::platform {

namespace {

// The thread the children are forked on; it runs until the program ends.
class LastingThread {
public:
    LastingThread() : owner_(::getpid()), thread_([this] { loop(); }) {}
    ~LastingThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    LastingThread(const LastingThread&) = delete;
    LastingThread& operator=(const LastingThread&) = delete;

    // The process that made it: in a child forked later, the thread does not exist.
    pid_t owner() const { return owner_; }

    pid_t run(const std::function<pid_t()>& work) {
        std::packaged_task<pid_t()> task(work);
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_all();
        return result.get();
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    const pid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<pid_t()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

struct LastingHolder {
    std::mutex mutex;
    std::unique_ptr<LastingThread> thread;
    ~LastingHolder() {
        // Made before a fork of this process: its thread is not ours to join.
        if (thread && thread->owner() != ::getpid()) (void)thread.release();
    }
};

}  // namespace

pid_t fork_on_lasting_thread(const std::function<pid_t()>& fork_child) {
    static LastingHolder holder;
    LastingThread* lasting;
    {
        std::lock_guard lock(holder.mutex);
        if (!holder.thread || holder.thread->owner() != ::getpid()) {
            (void)holder.thread.release();
            holder.thread = std::make_unique<LastingThread>();
        }
        lasting = holder.thread.get();
    }
    return lasting->run(fork_child);
}

bool end_with_parent(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) return false;
    // The parent may have ended before the request was made.
    return ::getppid() == parent;
}

}  // namespace lumorel::platform
