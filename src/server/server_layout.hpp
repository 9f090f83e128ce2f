// Where the local server, its runtime and npm live beside the executable.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace lumorel {

struct ServerLayout {
    // `install_dir` empty: the install folder (resource_path).
    explicit ServerLayout(std::filesystem::path install_dir = {});

    std::filesystem::path install_dir;
    std::filesystem::path api_dir;   // api/
    std::filesystem::path node_dir;  // node/

    std::filesystem::path start_js() const { return api_dir / "start.js"; }
    std::filesystem::path dist_server_js() const { return api_dir / "dist" / "server.js"; }
    std::filesystem::path dist_main_js() const { return api_dir / "dist" / "main.js"; }
    std::filesystem::path dist_config_js() const { return api_dir / "dist" / "config.js"; }
    std::filesystem::path package_json() const { return api_dir / "package.json"; }
    std::filesystem::path node_modules() const { return api_dir / "node_modules"; }
    // What the last package repair could not install (the setup's clearing removes it).
    std::filesystem::path repair_record() const { return api_dir / "lumorel_package_repair.json"; }
    std::filesystem::path puppeteer_cache() const { return api_dir / ".cache" / "puppeteer"; }
    std::filesystem::path env_file() const { return install_dir / ".env"; }
};

// The Node.js runtime and npm: the copies beside the executable when present, else the
// ones on the search path.
struct NodeTools {
    std::filesystem::path runtime;  // the bare name "node" when found nowhere
    bool runtime_found = false;
    std::vector<std::string> npm;   // the program (and script) that runs npm

    static NodeTools locate(const ServerLayout& layout);
};

// The environment of npm runs: the program's own, PATH beginning with the runtime's folder
// (when the runtime path is absolute), PUPPETEER_CACHE_DIR, and `extra`.
std::vector<std::string> npm_environment(const NodeTools& tools, const ServerLayout& layout,
                                         const std::vector<std::pair<std::string, std::string>>& extra = {});

// The packages the program needs of the server's, relative to node_modules.
inline const std::vector<std::string> kRequiredPackages = {"@ffmpeg-installer/ffmpeg", "@babel/runtime"};

// The arguments of every package install.
inline const std::vector<std::string> kNpmInstallArgs = {"install", "--no-audit", "--no-fund", "--include=optional",
                                                          "--legacy-peer-deps"};

}  // namespace lumorel
