// Files sent from the keyboard against the test peer: Ctrl+Shift+A, the photo picker driven by
// typing each file's path, a caption and Enter; a video above the limit refused with one box and
// three photos sent as three messages with that caption; a file the server refuses still shown
// as failed after the chat was closed and opened again; a contact chosen in the contact dialog
// while replying sent as a card without the quote (the server sends none); a photo sent to a group;
// files chosen after a notification opened another chat refused, the first chat's name said.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>

#include "a11y_bus.hpp"
#include "flow_helpers.hpp"
#include "notification_bus.hpp"
#include "program_flow.hpp"
#include "program_install.hpp"
#include "server_messages.hpp"
#include "tray_host.hpp"

using namespace lumorel::test::program;
using lumorel::test::kAna;
using lumorel::test::kBia;
using lumorel::test::run_capture;
using lumorel::test::wait_for;
using pjson = nlohmann::json;

namespace {

const std::string kPhotoGroup = "120363000000000055@g.us";

// A sparse file of `size` bytes, as `truncate -s` makes it.
fs::path sparse_file(const fs::path& path, std::uintmax_t size) {
    run_capture("truncate -s " + std::to_string(size) + " '" + path.string() + "'");
    return path;
}

std::vector<pjson> sent_files(lumorel::test::PeerControl& control) {
    std::vector<pjson> out;
    for (const auto& r : control.requests())
        if (r.value("method", "") == "POST" && r.value("path", "").ends_with("/send-file")) out.push_back(r);
    return out;
}

}  // namespace

TEST(AttachmentsFlow, PhotosWithACaptionReachThePeerAndARefusedFileStaysFailed) {
    lumorel::test::A11yBus bus;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t base = std::time(nullptr) - 3600;
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"t", base + 60}},
                                          {{"id", {{"_serialized", kPhotoGroup}}}, {"name", "Turma"}, {"isGroup", true},
                                           {"t", base}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}}})},
                  {"messages",
                   {{kAna, pjson::array({lumorel::test::server_text_message(kAna, "A1", base + 60, "manda as fotos",
                                                                            false, {"Ana", 0, ""})})},
                    {kPhotoGroup, pjson::array({lumorel::test::server_text_message(kPhotoGroup, "G1", base, "oi, turma",
                                                                                   false, {"Ana", 0, kAna})})}}}});
    const fs::path folder = install.dir / "fotos";
    fs::create_directories(folder);
    const fs::path video = sparse_file(folder / "video.mp4", 80'000'000);
    std::vector<fs::path> photos;
    for (const char* name : {"um.jpg", "dois.jpg", "tres.png"}) photos.push_back(sparse_file(folder / name, 2000));
    const fs::path report = sparse_file(folder / "relatorio.pdf", 3000);

    auto env = bus.environment();
    auto app = install.start({}, env);
    const std::string window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    ASSERT_TRUE(wait_for([] { return rows_of("Chats").size() == 2; }, 30s)) << read_file(install.dir / "output.log");

    auto key = [&](const std::string& keys) {
        run_capture("xdotool key --window " + window + " " + keys);
        std::this_thread::sleep_for(400ms);
    };
    auto open_ana = [&](std::size_t rows) {
        give_keyboard_to(window);
        key("alt+1");
        key("Return");
        return wait_for([&] { return rows_of("Messages").size() == rows; }, 15s);
    };
    ASSERT_TRUE(open_ana(1));

    // Ctrl+Shift+A, the menu's entry (it opens on the first, the photo picker; Down goes to the
    // second, the document one), the picker's path typed in and Enter: the file is staged.
    auto attach = [&](const fs::path& file, int entry, const std::string& title, const std::string& shot) {
        run_capture("xdotool key --window " + window + " ctrl+shift+a");
        if (!lumorel::test::atspi_menu("Lumorel", {}, 10s).has_value()) return false;
        for (int i = 0; i < entry; ++i) run_capture("xdotool key Down");
        if (!shot.empty()) screenshot("menu_" + shot);
        run_capture("xdotool key Return");
        const std::string dialog = wait_for_window(app->pid(), 15s, title);
        if (dialog.empty() || !type_into_picker(dialog, title, file.string())) return false;
        if (!shot.empty()) screenshot("picker_" + shot);
        run_capture("xdotool key Return");
        const bool closed = wait_for([&] { return wait_for_window(app->pid(), 1s, title).empty(); }, 10s);
        run_capture("xdotool windowfocus --sync " + window);
        std::this_thread::sleep_for(300ms);
        return closed;
    };
    ASSERT_TRUE(attach(video, 0, "Photos and videos", "photos.png")) << read_file(install.dir / "output.log");
    for (const auto& photo : photos) ASSERT_TRUE(attach(photo, 0, "Photos and videos", ""));
    screenshot("staged_photos.png");

    // The caption field has the focus: the caption, Enter.
    run_capture("xdotool type --delay 20 'na praia'");
    key("Return");
    ASSERT_TRUE(wait_for([&] { return sent_files(control).size() == 3; }, 20s))
        << control.requests().dump() << install.boxes();
    const std::string boxes = install.boxes();
    EXPECT_EQ(boxes, "[Lumorel]\nThe file is too large. The limit is 70 MB.\n---\n") << "one box, for the video";
    const auto files = sent_files(control);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const pjson& body = files[i]["body"];
        EXPECT_EQ(body["fields"].value("caption", ""), "na praia");
        EXPECT_EQ(body["fields"].value("phone", "").substr(0, 14), "5511911110001@");
        EXPECT_EQ(body["fields"].value("filename", ""), photos[i].filename().string());
        ASSERT_EQ(body["files"].size(), 1u);
        EXPECT_EQ(body["files"][0].value("size", 0), 2000);
    }
    ASSERT_TRUE(wait_for([&] { return rows_of("Messages").size() == 4; }, 10s));
    for (const auto& row : rows_of("Messages")) std::cout << row << "\n";

    // The server refuses the next file: its row turns failed, one box says why.
    control.add_rule({{"method", "POST"}, {"op", "send-file"}, {"status", 500},
                      {"body", {{"status", "error"}, {"message", "Error on send file"}}}});
    ASSERT_TRUE(attach(report, 1, "Document", "document.png"));
    key("Return");
    ASSERT_TRUE(wait_for([&] { return sent_files(control).size() == 4; }, 20s));
    ASSERT_TRUE(wait_for([&] { return install.boxes().find("could not be sent") != std::string::npos; }, 15s))
        << install.boxes();
    auto failed_row = [&] {
        const auto rows = rows_of("Messages");
        return rows.size() == 5 && rows.back().find("relatorio.pdf") != std::string::npos &&
               rows.back().find("failed") != std::string::npos;
    };
    EXPECT_TRUE(wait_for(failed_row, 10s)) << rows_of("Messages").back();

    // Escape closes the chat; opened again, the refused file is still there, failed.
    run_capture("xdotool key --window " + window + " alt+2");
    std::this_thread::sleep_for(400ms);
    key("Escape");
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(open_ana(5)) << rows_of("Messages").size();
    EXPECT_TRUE(failed_row()) << rows_of("Messages").back();
    screenshot("failed_attachment_reopened.png");

    // Replying to Ana's message, the menu's fourth entry: the contact dialog, Enter sends its first
    // contact as a card. The server sends a card without a quote: the card's row shows none.
    key("alt+2");
    key("Home");
    key("alt+r");
    key("ctrl+shift+a");
    for (int i = 0; i < 3; ++i) run_capture("xdotool key Down");
    run_capture("xdotool key Return");
    const std::string dialog = wait_for_window(app->pid(), 15s, "Send contact");
    ASSERT_FALSE(dialog.empty());
    std::this_thread::sleep_for(800ms);
    run_capture("xdotool windowfocus --sync " + dialog);
    std::this_thread::sleep_for(300ms);
    screenshot("contact_dialog.png");
    run_capture("xdotool key Return");
    pjson card;
    ASSERT_TRUE(wait_for([&] {
        for (const auto& r : control.requests())
            if (r.value("path", "").ends_with("/contact-vcard")) card = r["body"];
        return !card.is_null();
    }, 15s)) << control.requests().dump();
    EXPECT_EQ(card["contactsId"], pjson::array({kAna}));
    EXPECT_FALSE(card.contains("quotedMessageId")) << card.dump();
    EXPECT_TRUE(wait_for([&] {
        const auto rows = rows_of("Messages");
        // The card names the contact's push name, and Ana has none: her number.
        return rows.size() == 6 && rows.back().find("+55 11 91111-0001") != std::string::npos;
    }, 10s)) << rows_of("Messages").back();
    EXPECT_EQ(rows_of("Messages").back().find("replying to"), std::string::npos) << rows_of("Messages").back();
    EXPECT_EQ(rows_of("Messages").back().find("quoted message"), std::string::npos) << rows_of("Messages").back();

    // The group, below Ana's chat: a photo goes to it, named as a group.
    key("alt+1");
    key("Down");
    key("Return");
    ASSERT_TRUE(wait_for([&] {
        const auto rows = rows_of("Messages");
        return rows.size() == 1 && rows[0].find("oi, turma") != std::string::npos;
    }, 10s)) << pjson(rows_of("Messages")).dump();
    ASSERT_TRUE(attach(photos[0], 0, "Photos and videos", ""));
    key("Return");
    ASSERT_TRUE(wait_for([&] { return sent_files(control).size() == 5; }, 20s)) << control.requests().dump();
    const pjson to_group = sent_files(control).back();
    EXPECT_EQ(to_group["body"]["fields"].value("phone", ""), kPhotoGroup);
    EXPECT_EQ(to_group["body"]["fields"].value("isGroup", ""), "true");
    EXPECT_EQ(to_group.value("status", 0), 201) << to_group.dump();
    EXPECT_EQ(to_group["acted"]["to"], pjson::array({kPhotoGroup}));

    app->kill_group(SIGTERM);
    app->wait(10s);
}

// The picker opened in Nino's chat; meanwhile a message from Marta raises a notification, which
// the user activates: her chat opens. The files then chosen belong to Nino's chat, which is no
// longer open: nothing is staged or sent, and the refusal names Nino.
TEST(AttachmentsFlow, FilesChosenAfterANotificationOpenedAnotherChatAreRefused) {
    lumorel::test::A11yBus bus;
    lumorel::test::NotificationBus notifications("actions,body");
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    const std::int64_t base = std::time(nullptr) - 3600;
    control.seed({{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Nino"}, {"t", base + 60}},
                                          {{"id", {{"_serialized", kBia}}}, {"name", "Marta"}, {"t", base}}})},
                  {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Nino"}, {"isMyContact", true}},
                                             {{"id", {{"_serialized", kBia}}}, {"name", "Marta"}, {"isMyContact", true}}})},
                  {"messages",
                   {{kAna, pjson::array({lumorel::test::server_text_message(kAna, "N1", base + 60, "manda a foto",
                                                                            false, {"Nino", 0, ""})})},
                    {kBia, pjson::array({lumorel::test::server_text_message(kBia, "M1", base, "oi", false,
                                                                            {"Marta", 0, ""})})}}}});
    const fs::path photo = sparse_file(install.dir / "praia.jpg", 2000);

    auto env = bus.environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = notifications.address();
    auto app = install.start({}, env);
    const std::string window = wait_for_window(app->pid(), 60s);
    ASSERT_FALSE(window.empty()) << read_file(install.dir / "output.log") << install.boxes();
    ASSERT_TRUE(wait_for([] { return rows_of("Chats").size() == 2; }, 30s)) << read_file(install.dir / "output.log");
    ASSERT_TRUE(wait_for([&] { return control.emit("noop", pjson::object()) > 0; }, 30s)) << "the event channel is up";
    auto shows = [](const std::string& text) {
        for (const auto& row : rows_of("Messages"))
            if (row.find(text) != std::string::npos) return true;
        return false;
    };

    // Nino's chat, the first row.
    give_keyboard_to(window);
    press_keys(window, "alt+1");
    press_keys(window, "Return");
    ASSERT_TRUE(wait_for([&] { return shows("manda a foto"); }, 15s)) << pjson(rows_of("Messages")).dump();

    // Ctrl+Shift+A: the menu is heard by its name as it opens; the photo picker, the file's path typed in.
    press_keys(window, "ctrl+shift+a");
    std::string menu_name;
    ASSERT_TRUE(lumorel::test::atspi_menu("Lumorel", {}, 10s, &menu_name).has_value()) << install.boxes();
    EXPECT_EQ(menu_name, "Add attachment");
    run_capture("xdotool key Return");
    const std::string picker = wait_for_window(app->pid(), 15s, "Photos and videos");
    ASSERT_FALSE(picker.empty()) << install.boxes();
    // The picker has the keyboard (the desktop gives a new window the focus).
    auto focus_picker = [&] {
        return wait_for([&] {
            run_capture("xdotool windowfocus --sync " + picker);
            return run_capture("xdotool getwindowfocus") == run_capture("echo " + picker);
        }, 10s);
    };
    ASSERT_TRUE(focus_picker());
    ASSERT_TRUE(type_into_picker(picker, "Photos and videos", photo.string()));

    // Meanwhile Marta writes; her notification, activated, opens her chat behind the picker.
    control.emit("received-message", {{"response", lumorel::test::server_text_message(kBia, "M2", std::time(nullptr),
                                                                                       "olha isso", false,
                                                                                       {"Marta", 0, ""})}});
    const pjson seen = notifications.wait_for(1, 15s);
    ASSERT_EQ(seen.size(), 1u) << read_file(install.dir / "output.log");
    EXPECT_EQ(seen[0]["summary"], "Marta");
    notifications.activate(seen[0]["id"].get<std::uint32_t>());
    ASSERT_TRUE(wait_for([&] { return shows("olha isso"); }, 20s)) << pjson(rows_of("Messages")).dump();

    // The file chosen: it is not staged for Marta, nothing goes, and the refusal names Nino.
    ASSERT_FALSE(wait_for_window(app->pid(), 1s, "Photos and videos").empty()) << "the picker is still open";
    ASSERT_TRUE(focus_picker());
    run_capture("xdotool key Return");
    ASSERT_TRUE(wait_for([&] { return install.boxes().find("Nothing was attached") != std::string::npos; }, 15s))
        << install.boxes();
    EXPECT_EQ(install.boxes(),
              "[Lumorel]\nNothing was attached: another chat opened meanwhile. Open Nino and attach it again.\n---\n");
    EXPECT_TRUE(wait_for_window(app->pid(), 1s, "Photos and videos").empty());
    EXPECT_TRUE(sent_files(control).empty()) << control.requests().dump();
    EXPECT_FALSE(shows("praia.jpg")) << pjson(rows_of("Messages")).dump();
    screenshot("attachment_chat_changed.png");

    app->kill_group(SIGTERM);
    app->wait(10s);
}
