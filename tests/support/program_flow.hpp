// What the whole-program tests that drive the built window from the keyboard share: waiting,
// the window's lists read over the accessibility bus, a store an earlier run kept and the
// program started speaking into a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "a11y_bus.hpp"
#include "core/crypto.hpp"
#include "program_install.hpp"
#include "tray_host.hpp"

namespace lumorel::test::program {

// Whether `done` comes true within `limit`, asked every 150 ms.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(150ms);
    }
    return done();
}

// The whole test display saved as test-artifacts/`name` in the build folder, to be looked at.
inline void screenshot(const std::string& name) {
    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/" + name);
}

// The program's window as the accessibility bus shows it; an empty object when it cannot be read.
inline nlohmann::json dump() { return atspi_dump("Lumorel").value_or(nlohmann::json::object()); }

// The rows of the window's list named `name`; none when there is no such list.
inline std::vector<std::string> rows_of(const std::string& name) {
    for (const auto& list : dump().value("lists", nlohmann::json::array()))
        if (list.value("name", "") == name) return list.value("rows", std::vector<std::string>{});
    return {};
}

// The store as an earlier run kept it: `chats` and `contacts` encrypted under a new key in the
// install's data folder; the key.
inline std::string keep_store(const Install& install, const nlohmann::json& chats, const nlohmann::json& contacts) {
    const fs::path data = install.dir / "data";
    const std::string key = lumorel::generate_key();
    std::ofstream(data / "secret.key") << key;
    std::ofstream(data / "messages.dat")
        << lumorel::encrypt(nlohmann::json{{"chats", chats}, {"contacts", contacts}}.dump(), key);
    return key;
}

// A text message from Ana in `chat` as the store keeps it (`participant`: its author in a group).
inline nlohmann::json stored_text(const std::string& chat, const std::string& id, std::int64_t t,
                                  const std::string& text, const std::string& participant = "") {
    nlohmann::json key = {{"remoteJid", chat}, {"fromMe", false}, {"id", id}};
    if (!participant.empty()) key["participant"] = participant;
    return {{"key", key},
            {"messageType", "conversation"},
            {"message", {{"conversation", text}}},
            {"messageTimestamp", t},
            {"pushName", "Ana"}};
}

// The program on `bus` in English and UTC, its speech written to speech.log in the install.
struct Started {
    std::unique_ptr<ChildProcess> app;
    std::string window;  // its main window's X id; empty when none came within a minute
};
inline Started start_speaking(const Install& install, const A11yBus& bus) {
    auto env = bus.environment();
    env["TZ"] = "UTC";
    env["LANG"] = "en_US.UTF-8";
    env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
    Started started{install.start({}, env), {}};
    started.window = wait_for_window(started.app->pid(), 60s);
    return started;
}

inline std::string main_window_of(const Started& started) { return lumorel::test::main_window_of(started.app->pid()); }

}  // namespace lumorel::test::program
