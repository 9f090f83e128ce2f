// What several whole-program tests share: the people of their chats, waiting, the window's lists
// read over the accessibility bus, the requests the test peer received and the clipboard.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "peer_control.hpp"

namespace lumorel::test {

// Ana's chat as the server names it, and as the store keeps it.
inline const std::string kAna = "5511911110001@c.us";
inline const std::string kAnaStored = "5511911110001@s.whatsapp.net";
// Bia's chat as the server names it.
inline const std::string kBia = "5511911110002@c.us";
// Bia under the number 11 92222-0002: as the server names her chat, and as the store keeps it.
inline const std::string kBia2222 = "5511922220002@c.us";
inline const std::string kBia2222Stored = "5511922220002@s.whatsapp.net";
// A group as the server names it.
inline const std::string kGroup = "120363000000000001@g.us";

// Whether `done` comes true before `timeout` has passed, asked every 100 ms.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    using namespace std::chrono_literals;
    for (auto deadline = std::chrono::steady_clock::now() + timeout; !done();) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Whether `done` comes true within `limit`, asked every `every` (100 ms).
inline bool comes_true(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(every);
    }
    return done();
}

// The list named `name` in the accessibility dump `d`; an empty object when there is none.
inline nlohmann::json list_of(const nlohmann::json& d, const std::string& name) {
    for (const auto& list : d.value("lists", nlohmann::json::array()))
        if (list.value("name", "") == name) return list;
    return nlohmann::json::object();
}

// The rows of the list named `name` in the accessibility dump `dump`; none when there is no such list.
inline std::vector<std::string> rows_of(const nlohmann::json& dump, const std::string& name) {
    if (!dump.is_object()) return {};
    for (const auto& list : dump.value("lists", nlohmann::json::array()))
        if (list.value("name", "") == name) return list.value("rows", std::vector<std::string>{});
    return {};
}

// Whether `texts` (a JSON array) holds the string `text`.
inline bool has(const nlohmann::json& texts, const std::string& text) {
    for (const auto& t : texts)
        if (t.is_string() && t.get<std::string>() == text) return true;
    return false;
}

// Whether `texts` holds `text`.
inline bool has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// How often `part` occurs in `text`, the occurrences not overlapping.
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The requests the peer received whose path ends in "/`op`".
inline std::vector<nlohmann::json> requests_to(PeerControl& control, const std::string& op) {
    std::vector<nlohmann::json> out;
    for (const auto& r : control.requests())
        if (r.value("path", "").ends_with("/" + op)) out.push_back(r);
    return out;
}

// The text on the clipboard, as another program reads it.
inline std::string clipboard_text() {
    return run_capture(
        "timeout 10 /usr/bin/python3 -c \"import gi; gi.require_version('Gtk', '3.0'); "
        "from gi.repository import Gtk, Gdk; import sys; "
        "sys.stdout.write(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text() or '')\"");
}

}  // namespace lumorel::test
