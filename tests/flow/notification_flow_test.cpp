// Desktop notifications as a user meets them: the program under the test display against the
// test peer, its window behind another one, and a notification service of the tests' own on
// the program's session bus standing for the desktop's.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>

#include "a11y_bus.hpp"
#include "child_process.hpp"
#include "flow_helpers.hpp"
#include "notification_bus.hpp"
#include "peer_control.hpp"
#include "program_install.hpp"
#include "server_messages.hpp"

using namespace lumorel::test::program;
using lumorel::test::ChildProcess;
using lumorel::test::kAna;
using lumorel::test::kBia;
using lumorel::test::NotificationBus;
using lumorel::test::run_capture;
using lumorel::test::wait_for;
using pjson = nlohmann::json;

namespace {

pjson from_ana(const std::string& id, const std::string& text) {
    return lumorel::test::server_text_message(kAna, id, std::time(nullptr), text, false, {"Ana", 0, ""});
}

std::vector<std::string> message_rows() {
    const auto dump = lumorel::test::atspi_dump("Lumorel").value_or(pjson());
    if (dump.is_object())
        for (const auto& list : dump.value("lists", pjson::array()))
            if (list.value("name", "") == "Messages") return list.value("rows", std::vector<std::string>{});
    return {};
}

bool has_row(const std::vector<std::string>& rows, const std::string& text) {
    for (const auto& r : rows)
        if (r.find(text) != std::string::npos) return true;
    return false;
}

// The program paired with Ana and Bia, running with the notification bus as its session bus,
// its window shown but behind a window of another program that has the focus.
struct Running {
    lumorel::test::A11yBus a11y;
    NotificationBus bus;
    Install install;
    std::unique_ptr<lumorel::test::PeerControl> control;
    std::unique_ptr<ChildProcess> app;
    std::unique_ptr<ChildProcess> other;
    std::string window;

    explicit Running(std::optional<std::string> capabilities) : bus(std::move(capabilities)) {
        install.pair();
        control = std::make_unique<lumorel::test::PeerControl>(*install.peer);
        const std::int64_t base = std::time(nullptr) - 3600;
        control->seed(
            {{"chats", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"t", base + 60}},
                                     {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"t", base}}})},
             {"contacts", pjson::array({{{"id", {{"_serialized", kAna}}}, {"name", "Ana"}, {"isMyContact", true}},
                                        {{"id", {{"_serialized", kBia}}}, {"name", "Bia"}, {"isMyContact", true}}})},
             {"messages",
              {{kAna, pjson::array({lumorel::test::server_text_message(kAna, "A1", base + 60, "bom dia", false,
                                                                       {"Ana", 0, ""})})},
               {kBia, pjson::array({lumorel::test::server_text_message(kBia, "B1", base, "oi", false,
                                                                       {"Bia", 0, ""})})}}}});
        auto env = a11y.environment();
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        env["LUMOREL_SPEECH_LOG"] = (install.dir / "speech.log").string();
        app = install.start({}, env);
        window = wait_for_window(app->pid(), 60s);
        if (window.empty()) return;
        // The event channel is up.
        wait_for([&] { return control->emit("noop", pjson::object()) > 0; }, 30s);
        other = std::make_unique<ChildProcess>(std::vector<std::string>{"xmessage", "-title", "Outra janela", "outra"});
        const std::string id = run_capture("xdotool search --sync --name '^Outra janela$' | head -1");
        run_capture("xdotool windowfocus --sync " + id.substr(0, id.find('\n')));
        std::this_thread::sleep_for(500ms);
    }
    ~Running() {
        if (app) {
            app->kill_group(SIGTERM);
            app->wait(10s);
        }
    }
    // What the program wrote: before its store exists, and after (its standard output moves there).
    std::string output() const {
        return read_file(install.dir / "output.log") + read_file(install.dir / "data" / "log" / "stdout.log");
    }
    std::vector<pjson> sends() const {
        std::vector<pjson> out;
        for (const auto& r : control->requests())
            if (r.value("path", "").find("send-message") != std::string::npos) out.push_back(r);
        return out;
    }
};

}  // namespace

// One notification per message, each in place of the one before, silent, its body plain text;
// a reply typed into it goes to the chat and shows there as sent; a blank reply opens the chat.
TEST(NotificationFlow, RepliesFromTheNotificationReachTheChat) {
    Running run("actions,body,body-markup,inline-reply,persistence");
    ASSERT_FALSE(run.window.empty()) << run.output() << run.install.boxes();
    ASSERT_NE(run_capture("xdotool getwindowfocus"), run_capture("echo " + run.window)) << "the window is not in front";

    run.control->emit("received-message", {{"response", from_ana("A2", "chegou agora")}});
    pjson seen = run.bus.wait_for(1, 15s);
    ASSERT_EQ(seen.size(), 1u) << run.output();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(run.bus.notifications().size(), 1u) << "one notification for one message";
    EXPECT_EQ(seen[0]["app_name"], "Lumorel");
    EXPECT_EQ(seen[0]["summary"], "Ana");
    EXPECT_EQ(seen[0]["body"], "chegou agora");
    EXPECT_EQ(seen[0]["hints"]["suppress-sound"], true) << "the program plays its own sound";
    EXPECT_EQ(seen[0]["actions"], (pjson{"default", "", "inline-reply", "Type a reply"}));
    EXPECT_EQ(read_file(run.install.dir / "speech.log").find("chegou agora"), std::string::npos)
        << "a window behind another says nothing";

    run.control->emit("received-message", {{"response", from_ana("A3", "<b>negrito</b> & <a href='x'>link</a>")}});
    seen = run.bus.wait_for(2, 15s);
    ASSERT_EQ(seen.size(), 2u) << run.output();
    EXPECT_EQ(seen[1]["replaces_id"], seen[0]["id"]) << "the second takes the place of the first";
    EXPECT_EQ(seen[1]["body"], "&lt;b&gt;negrito&lt;/b&gt; &amp; &lt;a href='x'&gt;link&lt;/a&gt;");
    const auto id = seen[1]["id"].get<std::uint32_t>();

    run.control->clear_requests();
    run.bus.reply(id, "  já vou  ");
    ASSERT_TRUE(wait_for([&] { return !run.sends().empty(); }, 15s)) << run.output();
    std::this_thread::sleep_for(500ms);
    const auto sends = run.sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0]["body"]["phone"], pjson::array({kAna}));
    EXPECT_EQ(sends[0]["body"]["message"], "já vou");

    // Blanks in the reply box: the window comes forward with Ana's chat open, where the
    // reply is a sent message.
    run.bus.reply(id, "   ");
    std::vector<std::string> rows;
    ASSERT_TRUE(wait_for([&] { return has_row(rows = message_rows(), "já vou"); }, 20s)) << pjson(rows).dump(1);
    for (const auto& r : rows) {
        if (r.find("já vou") == std::string::npos) continue;
        EXPECT_EQ(r.find("pending"), std::string::npos) << r;
        EXPECT_EQ(r.find("failed"), std::string::npos) << r;
    }
    EXPECT_TRUE(has_row(rows, "chegou agora")) << pjson(rows).dump(1);
    EXPECT_EQ(run.sends().size(), 1u) << "blanks are not sent";
    run_capture("mkdir -p " + std::string(LUMOREL_BINARY_DIR) + "/test-artifacts; import -window root " +
                std::string(LUMOREL_BINARY_DIR) + "/test-artifacts/notification_flow.png");
}

// A desktop without reply boxes: activating the notification opens the chat.
TEST(NotificationFlow, ActivationOpensTheChatWithoutReplyBoxes) {
    Running run("actions,body");
    ASSERT_FALSE(run.window.empty()) << run.output() << run.install.boxes();
    run.control->emit("received-message", {{"response", from_ana("A2", "<b>oi</b>")}});
    pjson seen = run.bus.wait_for(1, 15s);
    ASSERT_EQ(seen.size(), 1u) << run.output();
    EXPECT_EQ(seen[0]["actions"], (pjson{"default", ""}));
    EXPECT_EQ(seen[0]["body"], "<b>oi</b>") << "no markup: the text as it is";
    EXPECT_TRUE(message_rows().empty()) << "no chat is open yet";
    run.bus.activate(seen[0]["id"].get<std::uint32_t>());
    std::vector<std::string> rows;
    EXPECT_TRUE(wait_for([&] { return has_row(rows = message_rows(), "<b>oi</b>"); }, 20s)) << pjson(rows).dump(1);
    EXPECT_TRUE(has_row(rows, "bom dia")) << pjson(rows).dump(1);
    EXPECT_NE(run.output().find("[NotificationManager] basic toaster ready"), std::string::npos) << run.output();
}

// No notification service on the bus: the message is still taken, and the program goes on;
// a service that comes up later (a desktop whose daemon starts after the program) is used.
TEST(NotificationFlow, WithoutAServiceNothingBreaksAndALaterOneIsUsed) {
    Running run(std::nullopt);
    ASSERT_FALSE(run.window.empty()) << run.output() << run.install.boxes();
    run.control->emit("received-message", {{"response", from_ana("A2", "sem serviço")}});
    run.control->emit("received-message", {{"response", from_ana("A3", "de novo")}});
    EXPECT_TRUE(wait_for([&] { return run.output().find("no notification service yet") != std::string::npos; }, 15s))
        << run.output();
    ASSERT_TRUE(run.app->running());
    run.bus.start_service("actions,body");
    EXPECT_TRUE(wait_for([&] { return run.output().find("basic toaster ready") != std::string::npos; }, 15s))
        << run.output();
    run.control->emit("received-message", {{"response", from_ana("A4", "agora sim")}});
    const pjson seen = run.bus.wait_for(1, 15s);
    ASSERT_EQ(seen.size(), 1u) << run.output();
    EXPECT_EQ(seen[0]["body"], "agora sim");
    ASSERT_TRUE(run.app->running());
    run_capture("xdotool windowfocus --sync " + run.window + " key --clearmodifiers ctrl+alt+shift+q");
    EXPECT_EQ(run.app->wait(20s), 0);
    EXPECT_FALSE(std::filesystem::exists(run.install.dir / "crash.log"));
}

// Started in the background (no window shown): messages are notified all the same, and
// activating one brings the window with the chat.
TEST(NotificationFlow, ABackgroundStartNotifiesToo) {
    NotificationBus bus("actions,body");
    lumorel::test::A11yBus a11y;
    Install install;
    install.pair();
    lumorel::test::PeerControl control(*install.peer);
    auto env = a11y.environment();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    auto app = install.start({"--background"}, env);
    ASSERT_TRUE(wait_for([&] { return control.emit("noop", pjson::object()) > 0; }, 60s));
    EXPECT_TRUE(wait_for_window(app->pid(), 1s).empty());
    control.emit("received-message", {{"response", from_ana("A9", "em segundo plano")}});
    const pjson seen = bus.wait_for(1, 15s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["body"], "em segundo plano");
    // At once: the chat is new, and its row may not be in the list yet.
    bus.activate(seen[0]["id"].get<std::uint32_t>());
    EXPECT_FALSE(wait_for_window(app->pid(), 15s).empty());
    std::vector<std::string> rows;
    EXPECT_TRUE(wait_for([&] { return has_row(rows = message_rows(), "em segundo plano"); }, 20s))
        << pjson(rows).dump(1);
    app->kill_group(SIGTERM);
    app->wait(10s);
}
