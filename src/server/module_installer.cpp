/*
 * A worker thread runs the npm steps in order and hands the outcome to `ending_`, unless the run
 * was cancelled. Cancelling goes through the npm runner, whose flag is the one shared sign that
 * both the worker and the owner look at. Both ways of stopping cancel first and then join, so no
 * worker outlives the object.
 */
#include "server/module_installer.hpp"

#include <nlohmann/json.hpp>

#include "server/fs_util.hpp"

namespace lumorel {

ModuleInstaller::ModuleInstaller(ServerLayout layout, SetupEnding& ending)
    : layout_(std::move(layout)), ending_(ending), npm_(layout_) {}

ModuleInstaller::~ModuleInstaller() {
    // Without the cancel, the join would wait for npm to finish by itself. Destroying a thread
    // that is still joinable would end the program.
    npm_.cancel();
    if (worker_.joinable()) worker_.join();
}

void ModuleInstaller::start() {
    // Assigning over a thread that is still joinable ends the program, so a second start needs the
    // first worker joined.
    worker_ = std::thread([this] {
        WorkerOutcome outcome = run();
        // The flag is asked again because a cancel may arrive after run() has returned its
        // outcome.
        if (outcome.kind != WorkerOutcome::Kind::Cancelled && !npm_.cancelled()) ending_.setup_finished(outcome);
    });
}

void ModuleInstaller::cancel_and_clean() {
    npm_.cancel();
    if (worker_.joinable()) worker_.join();
    // npm has ended by now: nothing writes into the folder any more.
    remove_tree_ignoring_errors(layout_.node_modules());
}

bool ModuleInstaller::defines_db_generate(const std::filesystem::path& package_json) {
    std::string text;
    if (!read_whole_file(package_json, text)) return false;
    // The false turns off exceptions: malformed JSON gives a discarded value, and the script step
    // is then skipped.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    auto scripts = doc.find("scripts");
    return scripts != doc.end() && scripts->is_object() && scripts->contains("db:generate");
}

WorkerOutcome ModuleInstaller::run() {
    using Kind = WorkerOutcome::Kind;
    // Gives nothing when the next step may go on, else the outcome to end with. Cancelling is
    // tested before `ok`, since an npm that was ended would otherwise look like a failure.
    auto step = [this](const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) -> std::optional<WorkerOutcome> {
        NpmResult result = npm_.run(args, env);
        if (result.cancelled || npm_.cancelled()) return WorkerOutcome{Kind::Cancelled, {}};
        if (!result.ok) return WorkerOutcome{Kind::Failure, result.text};
        return std::nullopt;
    };
    try {
        if (auto end = step(kNpmInstallArgs, {})) return *end;
        if (defines_db_generate(layout_.package_json())) {
            // The variable is set for this npm run alone.
            if (auto end = step({"run", "db:generate"}, {{"DATABASE_PROVIDER", "postgresql"}})) return *end;
        }
    } catch (const std::exception& e) {
        // An exception leaving the thread function would end the program, so it becomes an outcome
        // here, and a cancel takes precedence over the error.
        if (npm_.cancelled()) return {Kind::Cancelled, {}};
        return {Kind::Failure, e.what()};
    }
    return {Kind::Success, {}};
}

}  // namespace lumorel
