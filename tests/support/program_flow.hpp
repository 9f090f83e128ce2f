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

// `text` typed into the file picker `picker` (X id; its title begins with `title`), which is given the
// keyboard first; whether a shown field of the picker then begins with it. The picker's location field
// completes names as they are typed and now and then swallows a letter typed meanwhile: the field is
// read back, and typed again (Ctrl+A) when it does not hold the text. `home`: typed before the name
// already in the field, which is kept.
inline bool type_into_picker(const std::string& picker, const std::string& title, const std::string& text,
                             bool home = false) {
    auto holds = [&] {
        const auto d = atspi_dump(title).value_or(nlohmann::json::object());
        for (const auto& field : d.value("field_texts", std::vector<std::string>{}))
            if (home ? field.starts_with(text) : field == text) return true;
        return false;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!give_keyboard_to(picker)) return false;
        if (home) run_capture("xdotool key Home");
        if (attempt > 0) run_capture("xdotool key ctrl+a");
        run_capture("xdotool type --delay 40 '" + text + "'");
        if (eventually(holds, 3s)) return true;
        if (home) return false;  // what was typed cannot be taken back from the kept name
    }
    return false;
}

inline std::string main_window_of(const Started& started) { return lumorel::test::main_window_of(started.app->pid()); }

}  // namespace lumorel::test::program
