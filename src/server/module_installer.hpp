// Reinstalls the server's packages (npm install, then the "db:generate" script when the
// server defines it) on a worker thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "server/npm_runner.hpp"
#include "server/server_layout.hpp"
#include "server/server_setup.hpp"

namespace lumorel {

class ModuleInstaller {
public:
    // `ending` outlives the installer.
    ModuleInstaller(ServerLayout layout, SetupEnding& ending);
    // Ends a running npm and waits for the worker; keeps whatever was installed.
    ~ModuleInstaller();
    ModuleInstaller(const ModuleInstaller&) = delete;
    ModuleInstaller& operator=(const ModuleInstaller&) = delete;

    // Runs run() on a worker thread, which reports its ending except a cancel.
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
    SetupEnding& ending_;
    NpmRunner npm_;
    std::thread worker_;
};

}  // namespace lumorel
