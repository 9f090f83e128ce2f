// Reinstalls the server's packages (npm install, then the "db:generate" script when the
// server defines it) on a worker thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "server/npm_runner.hpp"
#include "server/server_layout.hpp"
#include "server/server_setup.hpp"

namespace lumorel {

class ModuleInstaller {
public:
    using FinishFn = std::function<void(const WorkerOutcome&)>;

    ModuleInstaller(ServerLayout layout, FinishFn on_finish = {});
    // Ends a running npm and waits for the worker; keeps whatever was installed.
    ~ModuleInstaller();
    ModuleInstaller(const ModuleInstaller&) = delete;
    ModuleInstaller& operator=(const ModuleInstaller&) = delete;

    // Runs run() on a worker thread; on_finish gets every ending except a cancel.
    void start();
    // Ends npm with everything it started, waits until it and the worker are gone, then
    // deletes api/node_modules. Not from the worker thread.
    void cancel_and_clean();
    bool cancelled() const { return npm_.cancelled(); }

    WorkerOutcome run();

    // Whether api/package.json has a "db:generate" member in "scripts".
    static bool defines_db_generate(const std::filesystem::path& package_json);

private:
    ServerLayout layout_;
    FinishFn on_finish_;
    NpmRunner npm_;
    std::thread worker_;
};

}  // namespace lumorel
