/*
 * One npm process is started, waited for and turned into a result, while another thread may end it
 * at any moment. The mutex guards `proc_`, the handle through which cancel() reaches the running
 * process. The cancel flag is never reset, so a runner that was cancelled refuses every later run.
 */
#include "server/npm_runner.hpp"

#include <system_error>

#include "core/json_text.hpp"
#include "platform/subprocess.hpp"

namespace lumorel {

std::string trim_text(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(blanks);
    return std::string(s.substr(first, last - first + 1));
}

NpmRunner::NpmRunner(ServerLayout layout) : layout_(std::move(layout)) {}

NpmResult NpmRunner::run(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& extra_env) {
    NpmResult result;
    NodeTools tools = NodeTools::locate(layout_);
    SubprocessOptions options;
    options.argv = tools.npm;
    // `tools.npm` may already hold two entries, the runtime and npm's script, so the arguments go
    // after them.
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = layout_.api_dir;
    options.env = npm_environment(tools, layout_, extra_env);
    options.stdout_mode = SubprocessOptions::Output::Null;
    options.stderr_mode = SubprocessOptions::Output::Pipe;

    std::shared_ptr<Subprocess> proc;
    {
        // The flag test, the start and the storing of `proc_` form one step. Otherwise a cancel
        // between them would find no process to end, and npm would run on.
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            result.cancelled = true;
            return result;
        }
        try {
            proc = Subprocess::spawn(options);
        } catch (const std::system_error& e) {
            result.text = e.what();
            return result;
        }
        proc_ = proc;
    }
    result.started = true;
    std::string err;
    // Waits without the lock, or cancel() could not get in until npm had ended.
    int code = proc->wait(&err);
    {
        std::lock_guard lock(mutex_);
        // From here on a cancel finds nothing to end.
        proc_.reset();
    }
    if (cancelled_) {
        result.cancelled = true;
        return result;
    }
    result.ok = code == 0;
    result.text = trim_text(sanitize_utf8(err));
    return result;
}

void NpmRunner::cancel() {
    std::shared_ptr<Subprocess> proc;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        // The copy keeps the process object alive after the lock is released, even if run() drops
        // its own handle meanwhile.
        proc = proc_;
    }
    if (proc) proc->terminate_tree();
}

}  // namespace lumorel
