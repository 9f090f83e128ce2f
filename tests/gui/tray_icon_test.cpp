// The notification-area icon under the test display, docked in a real XEmbed host (trayer):
// its tooltip as the pointer shows it, clicks, the right-click menu as the accessibility bus
// gives it, and the icon image.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/image.h>

#include "a11y_bus.hpp"
#include "child_process.hpp"
#include "core/app_paths.hpp"
#include "flow_helpers.hpp"
#include "post_queue.hpp"
#include "tray_host.hpp"
#include "ui/widgets/tray_icon.hpp"
#include "wx_environment.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumorel::TrayState;
using lumorel::test::run_capture;
using lumorel::ui::TrayIcon;

namespace {

// The bus must exist before the toolkit starts: this environment is registered first.
class A11yEnvironment : public ::testing::Environment {
public:
    void SetUp() override { bus = std::make_unique<lumorel::test::A11yBus>(); }
    void TearDown() override { bus.reset(); }
    std::unique_ptr<lumorel::test::A11yBus> bus;
};

[[maybe_unused]] ::testing::Environment* const g_bus = ::testing::AddGlobalTestEnvironment(new A11yEnvironment);
[[maybe_unused]] ::testing::Environment* const g_wx =
    ::testing::AddGlobalTestEnvironment(new lumorel::test::WxEnvironment("tray_icon_test"));

void pump() {
    wxTheApp->ProcessPendingEvents();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pump();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Runs the xdotool words on another thread while this one runs the event loop.
void xdotool_pumping(const std::string& words) {
    bool done = false;
    std::thread t([&] {
        run_capture("xdotool " + words);
        done = true;
    });
    pump_until([&] { return done; }, 20s);
    t.join();
    for (int i = 0; i < 50; ++i) {
        pump();
        std::this_thread::sleep_for(2ms);
    }
}

std::string label_text(GtkWidget* widget) {
    if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
    std::string text;
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* c = children; c && text.empty(); c = c->next) text = label_text(GTK_WIDGET(c->data));
        g_list_free(children);
    }
    return text;
}

// The text of the tooltip on the screen, or "" when none is shown.
std::string shown_tooltip() {
    std::string text;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        GtkWindow* window = GTK_WINDOW(w->data);
        if (gtk_widget_get_mapped(GTK_WIDGET(window)) && gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_TOOLTIP)
            text = label_text(GTK_WIDGET(window));
    }
    g_list_free(windows);
    return text;
}

// The tooltip that appears when the pointer rests on the docked icon.
std::string tooltip_on_hover(const lumorel::test::DockedWindow& icon) {
    xdotool_pumping("mousemove 600 600");
    pump_until([] { return shown_tooltip().empty(); });
    xdotool_pumping(icon.pointer_on());
    std::string text;
    pump_until([&] { return !(text = shown_tooltip()).empty(); });
    return text;
}

// The toolkit's warnings and criticals go to `sink` (none: to the standard error again). The log's
// writer can be set once in a process: it stays, and looks where to write.
void toolkit_messages_to(std::vector<std::string>* sink) {
    static std::vector<std::string>* current = nullptr;
    static const bool installed = [] {
        g_log_set_writer_func(
            [](GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
                if (current && (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))) {
                    for (gsize i = 0; i < n; ++i)
                        if (std::string_view(fields[i].key) == "MESSAGE")
                            current->emplace_back(static_cast<const char*>(fields[i].value));
                    return G_LOG_WRITER_HANDLED;
                }
                return g_log_writer_default(level, fields, n, nullptr);
            },
            nullptr, nullptr);
        return true;
    }();
    (void)installed;
    current = sink;
}

std::vector<lumorel::test::DockedWindow> docked() { return lumorel::test::docked_windows(::getpid()); }

struct FakeWindow : lumorel::ui::TrayWindow {
    TrayState state{"Lumorel", true, "Sincronizando", {{"Ana", 3}}};
    int restored = 0, toggled = 0, exited = 0;
    TrayState tray_state() override { return state; }
    void restore_window() override { ++restored; }
    void toggle_offline_mode() override { ++toggled; }
    void real_exit() override { ++exited; }
};

class TrayIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The built program's folder, with its language files.
        lumorel::set_install_dir_override(LUMOREL_BINARY_DIR);
        host_ = std::make_unique<lumorel::test::TrayHost>();
        ASSERT_TRUE(TrayIcon::area_available());
    }
    void TearDown() override {
        icon_.reset();
        pump();
        host_.reset();
        lumorel::set_install_dir_override({});
    }
    // The icon, once docked.
    lumorel::test::DockedWindow make_icon(std::string language = "en-US") {
        language_ = std::move(language);
        icon_ = std::make_unique<TrayIcon>(window_, ui_, [this] { return language_; });
        std::vector<lumorel::test::DockedWindow> shown;
        pump_until([&] { return (shown = docked()).size() == 1; });
        // The host places it.
        pump_until([] { return false; }, 300ms);
        return shown.empty() ? lumorel::test::DockedWindow{} : shown[0];
    }

    std::unique_ptr<lumorel::test::TrayHost> host_;
    FakeWindow window_;
    lumorel::test::PostQueue ui_;
    std::string language_;
    std::unique_ptr<TrayIcon> icon_;
};

}  // namespace

TEST_F(TrayIconTest, DockedWithItsTooltipAndAddedAnewWhenTheTooltipChanges) {
    const auto first = make_icon("pt-BR");
    ASSERT_FALSE(first.id.empty()) << "the icon did not dock";
    EXPECT_EQ(first.width, 16);
    const std::string expected = "Lumorel | Modo offline | Sincronizando | 3 mensagens não lidas de Ana";
    EXPECT_EQ(icon_->tooltip(), expected);
    EXPECT_EQ(tooltip_on_hover(first), expected);

    // Read again with the language of the moment; the old icon leaves the area for a new one.
    window_.state = {"Lumorel", false, "", {}};
    language_ = "en-US";
    icon_->update_tooltip();
    std::vector<lumorel::test::DockedWindow> now;
    ASSERT_TRUE(pump_until([&] { return (now = docked()).size() == 1 && now[0].id != first.id; }));
    EXPECT_EQ(tooltip_on_hover(now[0]), "Lumorel | No unread messages");

    // After a language change the text follows.
    language_ = "es-ES";
    icon_->refresh_labels();
    EXPECT_EQ(icon_->tooltip(), "Lumorel | No hay mensajes no leídos");
}

TEST_F(TrayIconTest, TwoClicksCloserThanFourTenthsOfASecondRestoreOnce) {
    const auto icon = make_icon();
    ASSERT_FALSE(icon.id.empty());
    xdotool_pumping(icon.pointer_on() + " mousedown 1 mouseup 1 sleep 0.3 mousedown 1 mouseup 1");
    // Handed to the UI thread, not called from the click.
    EXPECT_EQ(window_.restored, 0);
    ui_.drain();
    EXPECT_EQ(window_.restored, 1);

    xdotool_pumping("sleep 0.5 mousedown 1 mouseup 1 sleep 0.5 mousedown 1 mouseup 1");
    ui_.drain();
    EXPECT_EQ(window_.restored, 3);
    EXPECT_EQ(window_.toggled + window_.exited, 0);
}

TEST_F(TrayIconTest, RightClickMenuIsMadeAnewAndItsChoiceRunsAfterItCloses) {
    const auto icon = make_icon();
    ASSERT_FALSE(icon.id.empty());
    struct Case {
        bool offline;
        const char* keys;  // from the opened menu
        int restored, toggled, exited;
    };
    const Case cases[] = {{true, "Down Return", 1, 0, 0},
                          {false, "Down Down Return", 0, 1, 0},
                          {false, "Up Return", 0, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        window_ = FakeWindow{};
        window_.state.offline_mode = c.offline;
        // The menu runs its own loop until it closes: the user's side is on another thread.
        std::optional<nlohmann::json> menu;
        std::string menu_name;
        bool done = false;
        std::thread user([&] {
            run_capture("xdotool " + icon.pointer_on() + " click 3");
            menu = lumorel::test::atspi_menu("tray_icon_test", {}, std::chrono::seconds(10), &menu_name);
            run_capture(std::string("xdotool key ") + (menu ? c.keys : "Escape"));
            done = true;
        });
        pump_until([&] { return done; }, 30s);
        user.join();
        pump();
        ASSERT_TRUE(menu.has_value()) << "no menu";
        const nlohmann::json expected = nlohmann::json::array(
            {{{"role", "menu item"}, {"name", "Open"}, {"checked", false}},
             {{"role", "check menu item"}, {"name", "Offline mode"}, {"checked", c.offline}},
             {{"role", "separator"}, {"name", ""}, {"checked", false}},
             {{"role", "menu item"}, {"name", "Exit"}, {"checked", false}}});
        EXPECT_EQ(*menu, expected);
        // The tooltip's text is heard as the menu's name: with the window hidden, nothing else tells it.
        EXPECT_EQ(menu_name, icon_->tooltip());
        EXPECT_NE(menu_name, "");
        EXPECT_EQ(window_.restored + window_.toggled + window_.exited, 0);
        ui_.drain();
        EXPECT_EQ(window_.restored, c.restored);
        EXPECT_EQ(window_.toggled, c.toggled);
        EXPECT_EQ(window_.exited, c.exited);
    }
}

TEST(TrayIconImage, GeneratedLetterOnGreenUnlessAnIconFileLoads) {
    const fs::path dir = fs::temp_directory_path() / ("lumorel-tray-icon-" + std::to_string(::getpid()));
    fs::create_directories(dir / "data");
    lumorel::set_install_dir_override(dir);
    auto colour_at = [](const wxIcon& icon, int x, int y) {
        wxImage image = wxBitmap(icon).ConvertToImage();
        return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
    };
    auto write_ico = [](const fs::path& path, const char* colour) {
        run_capture(std::string("convert -size 16x16 xc:") + colour + " " + path.string());
    };

    wxIcon generated = lumorel::ui::generated_icon();
    ASSERT_TRUE(generated.IsOk());
    EXPECT_EQ(generated.GetWidth(), 16);
    EXPECT_EQ(generated.GetHeight(), 16);
    EXPECT_EQ(colour_at(generated, 0, 0), wxColour(37, 211, 102));
    EXPECT_EQ(colour_at(generated, 15, 15), wxColour(37, 211, 102));
    int white = 0;
    for (int x = 4; x < 12; ++x)
        for (int y = 2; y < 14; ++y) white += colour_at(generated, x, y) == *wxWHITE;
    EXPECT_GT(white, 8) << "the letter";

    EXPECT_EQ(colour_at(lumorel::ui::load_tray_icon(), 0, 0), wxColour(37, 211, 102)) << "no file";
    std::ofstream(dir / "Lumorel.ico") << "not an icon";
    EXPECT_EQ(colour_at(lumorel::ui::load_tray_icon(), 0, 0), wxColour(37, 211, 102)) << "a broken file";
    write_ico(dir / "data" / "Lumorel.ico", "blue");
    EXPECT_EQ(colour_at(lumorel::ui::load_tray_icon(), 0, 0), wxColour(0, 0, 255)) << "the data folder's";
    write_ico(dir / "Lumorel.ico", "red");
    EXPECT_EQ(colour_at(lumorel::ui::load_tray_icon(), 0, 0), wxColour(255, 0, 0)) << "the install folder's first";

    lumorel::set_install_dir_override({});
    fs::remove_all(dir);
}

TEST_F(TrayIconTest, AnUpdateWhileTheMenuIsOpenWaitsUntilItCloses) {
    const auto icon = make_icon();
    ASSERT_FALSE(icon.id.empty());
    std::optional<nlohmann::json> menu;
    bool done = false;
    std::thread user([&] {
        run_capture("xdotool " + icon.pointer_on() + " click 3");
        menu = lumorel::test::atspi_menu("tray_icon_test");
        // A status change reaches the icon while its menu is open.
        wxTheApp->CallAfter([this] {
            window_.state = {"Lumorel", false, "", {}};
            icon_->update_tooltip();
        });
        std::this_thread::sleep_for(500ms);
        run_capture("xdotool key Down Return");
        done = true;
    });
    pump_until([&] { return done; }, 30s);
    user.join();
    pump();
    ASSERT_TRUE(menu.has_value()) << "no menu";
    ui_.drain();
    EXPECT_EQ(window_.restored, 1) << "the choice reached the window";
    EXPECT_EQ(icon_->tooltip(), "Lumorel | No unread messages");
    std::vector<lumorel::test::DockedWindow> now;
    EXPECT_TRUE(pump_until([&] { return (now = docked()).size() == 1 && now[0].id != icon.id; }));
    EXPECT_EQ(tooltip_on_hover(now.empty() ? icon : now[0]), "Lumorel | No unread messages");
}

TEST_F(TrayIconTest, ARequestAboutAWindowGoneMeanwhileDoesNotEndTheProgramWhateverItIs) {
    const auto icon = make_icon();
    ASSERT_FALSE(icon.id.empty());
    GdkDisplay* display = gdk_display_get_default();
    Display* x = gdk_x11_display_get_xdisplay(display);
    const Window root = DefaultRootWindow(x);
    const Window gone = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
    XDestroyWindow(x, gone);
    // What the toolkit sends about the area's windows and its own docked one, which the area
    // may have destroyed meanwhile.
    const Atom xembed_info = XInternAtom(x, "_XEMBED_INFO", False);
    const std::pair<const char*, std::function<void()>> requests[] = {
        {"TranslateCoordinates, the tooltip's lookup",
         [&] {
             int root_x = 0, root_y = 0;
             Window child = 0;
             EXPECT_FALSE(XTranslateCoordinates(x, gone, root, 0, 0, &root_x, &root_y, &child));
         }},
        {"ChangeProperty",
         [&] {
             const long info[2] = {0, 1};
             XChangeProperty(x, gone, xembed_info, xembed_info, 32, PropModeReplace,
                             reinterpret_cast<const unsigned char*>(info), 2);
         }},
        {"ChangeWindowAttributes", [&] { XSelectInput(x, gone, StructureNotifyMask | PropertyChangeMask); }},
        {"UnmapWindow", [&] { XUnmapWindow(x, gone); }},
        {"ConfigureWindow", [&] { XMoveWindow(x, gone, 1, 1); }},
        {"DestroyWindow", [&] { XDestroyWindow(x, gone); }},
        {"GetGeometry, a BadDrawable",
         [&] {
             Window r = 0;
             int gx = 0, gy = 0;
             unsigned w = 0, h = 0, border = 0, depth = 0;
             EXPECT_FALSE(XGetGeometry(x, gone, &r, &gx, &gy, &w, &h, &border, &depth));
         }},
    };
    for (const auto& [name, send] : requests) {
        SCOPED_TRACE(name);
        send();
        XSync(x, False);
        pump();
        // Its error may also arrive while the toolkit has pushed a trap for a later request,
        // whose handler would end the program on an error from before the trap.
        send();
        gdk_x11_display_error_trap_push(display);
        XSync(x, False);
        EXPECT_EQ(gdk_x11_display_error_trap_pop(display), 0) << "passed over before the trap";
        pump();
    }
    // Under a trap of the toolkit's, the error still reaches it.
    gdk_x11_display_error_trap_push(display);
    XMapWindow(x, gone);
    EXPECT_EQ(gdk_x11_display_error_trap_pop(display), BadWindow);
    // The icon goes on.
    window_.state = {"Lumorel", false, "", {}};
    icon_->update_tooltip();
    std::vector<lumorel::test::DockedWindow> now;
    EXPECT_TRUE(pump_until([&] { return (now = docked()).size() == 1 && now[0].id != icon.id; }));
}

TEST_F(TrayIconTest, TheIconsWindowDestroyedByAnotherProgramDoesNotEndItWhenTheTooltipChanges) {
    const auto icon = make_icon();
    ASSERT_FALSE(icon.id.empty());
    // The icon's window goes, and this program has not read so when its tooltip changes, which
    // removes the icon (unmapping its window, changing its properties, destroying it) and adds it
    // anew.
    lumorel::test::destroy_window(icon.id);
    window_.state = {"Lumorel", false, "", {}};
    icon_->update_tooltip();
    std::vector<lumorel::test::DockedWindow> now;
    ASSERT_TRUE(pump_until([&] { return (now = docked()).size() == 1 && now[0].id != icon.id; }));
    EXPECT_EQ(tooltip_on_hover(now[0]), "Lumorel | No unread messages");
}

// The area's socket that holds the icon is destroyed by another program: no call reaches the
// toolkit objects that go with it (none of the toolkit's warnings or criticals), and the icon docks
// again by itself.
TEST_F(TrayIconTest, TheSocketHoldingTheIconDestroyedByAnotherProgramLeavesNoCallOnGoneObjects) {
    const auto icon = make_icon();
    ASSERT_FALSE(icon.id.empty());
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    Window root = 0, socket = 0, *children = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(x, std::stoul(icon.id), &root, &socket, &children, &count));
    if (children) XFree(children);
    ASSERT_NE(socket, root) << "the icon sits in no socket";
    std::vector<std::string> logged;
    toolkit_messages_to(&logged);
    lumorel::test::destroy_window(std::to_string(socket));
    std::vector<lumorel::test::DockedWindow> now;
    EXPECT_TRUE(pump_until([&] {
        ui_.drain();
        return (now = docked()).size() == 1 && now[0].id != icon.id;
    }, 10s)) << "the icon did not dock again";
    // Its tooltip changes later: removed and added anew once more.
    window_.state = {"Lumorel", false, "", {}};
    icon_->update_tooltip();
    const std::string again = now.empty() ? "" : now[0].id;
    EXPECT_TRUE(pump_until([&] { return (now = docked()).size() == 1 && now[0].id != again; }));
    icon_.reset();
    pump();
    toolkit_messages_to(nullptr);
    // The toolkit's own notice of the destruction is the only message.
    std::erase_if(logged, [](const std::string& m) { return m.ends_with(" unexpectedly destroyed"); });
    EXPECT_TRUE(logged.empty()) << ::testing::PrintToString(logged);
}

// The area's host ends and comes back again and again while the tooltip keeps changing (each
// change removes the icon and adds it anew): the program stays, and the icon docks in each new
// area. The host is restarted from another thread while this one runs the event loop.
TEST_F(TrayIconTest, TheAreaRestartedWhileTheTooltipChangesDoesNotEndTheProgram) {
    ASSERT_FALSE(make_icon().id.empty());
    // The pointer off the area: the toolkit's look for a tooltip under it walks the windows
    // there, and that walk of the toolkit's frees twice when one of them goes during it.
    xdotool_pumping("mousemove 600 600");
    constexpr int kRounds = 15;
    std::atomic<bool> restarting{true}, held{false};
    std::atomic<int> rounds{0}, docked_again{0}, changes{0};
    std::string failure;
    std::thread restarts([&] {
        try {
            for (; rounds < kRounds; ++rounds) {
                host_.reset();
                host_ = std::make_unique<lumorel::test::TrayHost>();
                // Every other round, the icon docks before the host ends again. The changes stop
                // once the host owns the area: a loaded host handles each icon's request to dock
                // after the icon, which lasts a few milliseconds, is gone (it keeps an empty socket
                // for each), and falls further behind, so that none lives to be embedded. The icon
                // waited on is the one added as the host took the area.
                if (rounds % 2 == 1) {
                    held = true;
                    docked_again += lumorel::test::comes_true([&] { return !docked().empty(); }, 10s, 20ms);
                    const int before = changes;
                    held = false;
                    // The host ends again while the tooltip changes.
                    lumorel::test::comes_true([&] { return changes > before + 1; }, 10s, 5ms);
                }
            }
            // The host ends with the thread that started it: the last one is started by the test.
            host_.reset();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        restarting = false;
    });
    while (restarting) {
        if (!held) {
            window_.state = {"Lumorel", false, "", {{"Ana", changes + 1}}};
            icon_->update_tooltip();
            ++changes;
        }
        pump_until([] { return false; }, 5ms);
    }
    restarts.join();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(docked_again, kRounds / 2);
    host_ = std::make_unique<lumorel::test::TrayHost>();
    std::vector<lumorel::test::DockedWindow> now;
    ASSERT_TRUE(pump_until([&] { return (now = docked()).size() == 1; }, 10s));
    EXPECT_EQ(tooltip_on_hover(now[0]), "Lumorel | " + std::to_string(changes) + " unread messages from Ana");
}
