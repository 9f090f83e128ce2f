// Runs npm in the server folder on a worker thread, one run at a time, cancellable from
// another thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/server_layout.hpp"

namespace lumorel {

class Subprocess;

struct NpmResult {
    bool ok = false;
    bool cancelled = false;  // cancel() came before or during the run
    bool started = false;    // npm could be started
    std::string text;        // standard error (UTF-8, trimmed), or the error text when npm could not start
};

class NpmRunner {
public:
    explicit NpmRunner(ServerLayout layout);

    // npm with `args` in api/, standard output discarded, standard error captured.
    NpmResult run(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& extra_env = {});

    // Sets the cancel flag and ends the running npm with everything it started; returns
    // once that process has ended. No run starts afterwards.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

private:
    ServerLayout layout_;
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::shared_ptr<Subprocess> proc_;
};

// Leading and trailing blanks removed.
std::string trim_text(std::string_view s);

}  // namespace lumorel
