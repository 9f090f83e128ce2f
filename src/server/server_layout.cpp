/*
 * The folders of an installation are worked out from one root, and from them the commands that
 * start Node and npm. A copy inside the installation is preferred, then a program found by
 * find_program, and last the bare name. The environment for npm is built afterwards from the
 * runtime that was chosen, so locate comes before npm_environment.
 */
#include "server/server_layout.hpp"

#include <cstdlib>
#include <system_error>

#include "core/app_paths.hpp"
#include "platform/subprocess.hpp"

namespace lumorel {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

ServerLayout::ServerLayout(fs::path dir) {
    if (dir.empty()) dir = resource_path();
    std::error_code ec;
    // npm runs with api_dir as its working folder, where a relative path would point elsewhere.
    // Normalising works on the text alone: "/srv/a/../b" becomes "/srv/b". If this fails, `dir` is
    // kept as given.
    fs::path abs = fs::absolute(dir, ec);
    install_dir = ec ? dir : abs.lexically_normal();
    api_dir = install_dir / "api";
    node_dir = install_dir / "node";
}

NodeTools NodeTools::locate(const ServerLayout& layout) {
    NodeTools tools;
    // Node may lie directly in the folder or under "bin"; the first that exists is taken.
    for (const fs::path& candidate : {layout.node_dir / "node", layout.node_dir / "bin" / "node"}) {
        if (is_file(candidate)) {
            tools.runtime = candidate;
            tools.runtime_found = true;
            break;
        }
    }
    if (!tools.runtime_found) {
        fs::path found = find_program("node");
        tools.runtime_found = !found.empty() && is_file(found);
        // The bare name is still a usable command to try, but `runtime_found` stays false.
        tools.runtime = tools.runtime_found ? found : fs::path("node");
    }

    for (const fs::path& cli : {layout.node_dir / "node_modules" / "npm" / "bin" / "npm-cli.js",
                                layout.node_dir / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js"}) {
        if (is_file(cli)) {
            // npm's script is started through the chosen runtime, so the command has two parts,
            // against one for an npm program.
            tools.npm = {tools.runtime.string(), cli.string()};
            return tools;
        }
    }
    fs::path npm = find_program("npm");
    tools.npm = {npm.empty() ? std::string("npm") : npm.string()};
    return tools;
}

std::vector<std::string> npm_environment(const NodeTools& tools, const ServerLayout& layout,
                                         const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::pair<std::string, std::string>> set;
    // A bare "node" has no folder, and an empty entry at the front of PATH would mean the current
    // directory.
    if (tools.runtime.is_absolute()) {
        const char* old = std::getenv("PATH");
        std::string path = tools.runtime.parent_path().string();
        // The runtime's folder goes first, so that scripts calling "node" by name get the same
        // one: "/srv/node/bin" before "/usr/bin" gives "/srv/node/bin:/usr/bin".
        if (old) path += std::string(":") + old;
        set.emplace_back("PATH", path);
    }
    set.emplace_back("PUPPETEER_CACHE_DIR", layout.puppeteer_cache().string());
    for (const auto& e : extra) set.push_back(e);
    return environment_with(set);
}

}  // namespace lumorel
