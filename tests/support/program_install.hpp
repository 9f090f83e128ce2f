// A private install of the built program with a fake local server, for whole-program tests.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "peer_control.hpp"
#include "server_fixtures.hpp"
#include "test_peer.hpp"

namespace lumorel::test::program {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A built server in `api` that is the test peer, started through the shipped start script: the
// peer gets its secret only from what the program and the script give it.
inline void install_peer_as_server(const fs::path& api) {
    fs::path peer_modules = fs::path(LUMOREL_PEER_DIR) / "node_modules";
    fs::create_directories(api / "dist");
    fs::create_directories(api / "node_modules" / "@ffmpeg-installer" / "ffmpeg");
    fs::create_directories(api / "node_modules" / "@babel" / "runtime");
    fs::create_directories(api / "node_modules" / "@wppconnect-team" / "wppconnect");
    // The packages the start script takes from the server's folder: the peer's own copies.
    for (const char* package : {"socket.io", "bcryptjs"})
        fs::create_directory_symlink(peer_modules / package, api / "node_modules" / package);
    std::ofstream(api / "package.json") << R"({"name": "@wppconnect/server", "version": "2.10.4"})";
    std::ofstream(api / "dist" / "server.js")
        << "require(" << nlohmann::json(std::string(LUMOREL_PEER_DIR) + "/peer.js").dump() << ");\n";
    fs::copy_file(fs::path(LUMOREL_SOURCE_DIR) / "resources" / "api" / "start.js", api / "start.js");
}

// A private install: the built program beside copies of its run-time folders.
struct Install {
    fs::path dir;
    Install() {
        dir = fs::temp_directory_path() / ("lumorel-install-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(counter()++));
        fs::remove_all(dir);
        fs::create_directories(dir / "data");
        fs::path build = LUMOREL_BINARY_DIR;
        // A hard link (or a copy): the program resolves symbolic links to find its folder.
        std::error_code ec;
        fs::create_hard_link(build / "lumorel", dir / "lumorel", ec);
        if (ec) fs::copy_file(build / "lumorel", dir / "lumorel");
        fs::copy(build / "languages", dir / "languages", fs::copy_options::recursive);
        fs::copy(build / "sounds", dir / "sounds", fs::copy_options::recursive);
        fs::copy(build / "data" / "settings_default.json", dir / "data" / "settings_default.json");
        port = lumorel::test::free_loopback_port();
        install_server();
        settings = nlohmann::ordered_json::parse(read_file(dir / "data" / "settings_default.json"));
        settings["general"]["language"] = "en-US";
        settings["general"]["terms_alert_displayed"] = true;
        // The one-time offers and the tip have been made; tests of the first run undo this.
        settings["general"]["first_run"] = false;
        settings["general"]["hotkey_first_run_asked"] = true;
        settings["general"]["quick_tip_shown"] = true;
        // No release check against the real host; tests that want one turn it on.
        settings["general"]["updates_enabled"] = false;
        settings["connection"]["wpp_port"] = port;
        settings["connection"]["wpp_api_key"] = lumorel::test::kPeerSecret;
        write_settings();
    }
    void write_settings() const { std::ofstream(dir / "data" / "settings.json") << settings.dump(4); }
    // A server already running with a connected session whose token the settings hold;
    // `peer_env` is added to the peer's environment.
    void pair(std::map<std::string, std::string> peer_env = {}) {
        peer = std::make_unique<lumorel::test::TestPeer>("peer.js", std::vector<std::string>{}, port, peer_env);
        lumorel::test::PeerControl control(*peer);
        std::string session = "0123456789abcdef0123456789abcdef";
        control.set_session(session, {{"status", "CONNECTED"}});
        settings["privateinfo"]["WA_token"] = control.generate_token(session);
        settings["privateinfo"]["paired"] = true;
        write_settings();
    }
    nlohmann::ordered_json settings;
    std::unique_ptr<lumorel::test::TestPeer> peer;
    void install_server() const { install_peer_as_server(dir / "api"); }
    int port = 0;
    // The HTTP status of the server's root ("000" when nothing answers).
    std::string server_status() const {
        return run_capture("curl -s -m 3 -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/");
    }
    ~Install() {
        if (std::getenv("LUMOREL_KEEP_INSTALL")) return;
        // Never throws: a failed removal leaves a folder under /tmp, not a crashed test.
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) std::fprintf(stderr, "could not remove %s: %s\n", dir.c_str(), ec.message().c_str());
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::map<std::string, std::string> env() const {
        // The program's speech goes to a file: a speech-dispatcher it started would outlive the test and
        // write into the install.
        return {{"LUMOREL_TEST_BOX_LOG", (dir / "boxes.log").string()},
                {"LUMOREL_SPEECH_LOG", (dir / "speech.log").string()},
                {"LUMOREL_INSTANCE_NAME", "lumorel-test-" + dir.filename().string()},
                {"XDG_CONFIG_HOME", (dir / "config").string()},
                {"HOME", dir.string()}};
    }
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args = {},
                                        std::map<std::string, std::string> extra_env = {}) const {
        std::vector<std::string> argv = {(dir / "lumorel").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto environment = env();
        for (auto& [k, v] : extra_env) environment[k] = v;
        return std::make_unique<ChildProcess>(argv, environment, (dir / "output.log").string());
    }
    std::string boxes() const { return read_file(dir / "boxes.log"); }
};

// Raises window `id` and waits until it holds the keyboard: on a busy machine the desktop
// gives it a moment later, and keys sent before then go elsewhere.
inline bool give_keyboard_to(const std::string& id, std::chrono::milliseconds limit = 10s) {
    const std::string wanted = run_capture("echo " + id);
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
        run_capture("xdotool windowactivate --sync " + id + " 2>/dev/null; xdotool windowfocus --sync " + id);
        if (run_capture("xdotool getwindowfocus") == wanted) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
    }
}

// The X window id of a shown top-level window of `pid` whose title begins with `title`.
inline std::string wait_for_window(pid_t pid, std::chrono::seconds timeout, const std::string& title = "Lumorel") {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::istringstream ids(run_capture("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                           " --name . 2>/dev/null"));
        std::string id;
        while (std::getline(ids, id)) {
            if (run_capture("xdotool getwindowname " + id + " 2>/dev/null").starts_with(title)) return id;
        }
        std::this_thread::sleep_for(100ms);
    }
    return {};
}

// Whether X window `id` is mapped and viewable (a hidden window keeps its id; other windows of the
// program, such as a docked icon, do not count).
inline bool window_viewable(const std::string& id) {
    return run_capture("xwininfo -id " + id + " 2>/dev/null").find("IsViewable") != std::string::npos;
}

// `keys` (xdotool's names) pressed on X window `window`, then `settle` for the program to answer.
inline void press_keys(const std::string& window, const std::string& keys, std::chrono::milliseconds settle = 400ms) {
    run_capture("xdotool key --window " + window + " " + keys);
    std::this_thread::sleep_for(settle);
}


}  // namespace lumorel::test::program
