// The window build, its menus and keys, the views, title and status text, the presence
// keep-alive, and how the window hides, comes back and ends.
#include <algorithm>
#include <span>
#include <thread>

#include <wx/display.h>
#include <wx/gdicmn.h>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "app/gui_app.hpp"
#include "app/main_window.hpp"
#include "core/failure_report.hpp"
#include "core/log.hpp"
#include "core/workers.hpp"
#include "platform/accessibility.hpp"
#include "platform/single_instance.hpp"
#include "present/commands.hpp"
#include "present/key_tables.hpp"
#include "present/text_wrap.hpp"
#include "ui/dialogs/connect.hpp"
#include "ui/dialogs/shortcuts_dialog.hpp"
#include "ui/panels/archived_conversations_panel.hpp"
#include "ui/panels/conversations_panel.hpp"
#include "ui/panels/navigation_panel.hpp"
#include "ui/widgets/row_list.hpp"
#include "ui/widgets/tray_icon.hpp"
#include "ui/widgets/wx_timers.hpp"
#include "ui/wx_text.hpp"

namespace lumorel {

namespace {


// A menu item's id is its command's, after the toolkit's own ids.
int menu_id(FrameCommand command) { return wxID_HIGHEST + 100 + static_cast<int>(command); }

// One row of a menu. The build and the later relabelling walk the same tables, so a new row needs
// no other change here unless its command is new too, which then needs a case in
// run_frame_command.
struct MenuItemSpec {
    FrameCommand command;
    const char* key;  // null: a separator
};

// The empty braces give a separator a zero command that is not used: the loops over the tables
// test the key first, so a separator gets neither an id nor a handler.
const MenuItemSpec kFileItems[] = {{FrameCommand::MarkAllRead, "menu_mark_all_read"},
                                   {{}, nullptr},
                                   {FrameCommand::OpenSettings, "menu_settings"},
                                   {{}, nullptr},
                                   {FrameCommand::Disconnect, "menu_disconnect"},
                                   {{}, nullptr},
                                   {FrameCommand::ExitProgram, "menu_exit"}};
const MenuItemSpec kHelpItems[] = {{FrameCommand::ShowShortcuts, "menu_shortcuts"},
                                   {{}, nullptr},
                                   {FrameCommand::CheckForUpdates, "menu_force_update"},
                                   {{}, nullptr},
                                   {FrameCommand::About, "menu_about"}};

// The label and, after a tab, the frame's key of the command.
wxString item_label(const MainWindow& w, const MenuItemSpec& item) {
    // wxWidgets takes the text after the tab as the item's accelerator. A command with no key in
    // the frame's table gets the bare label, without a tab.
    wxString label = W(w.t(item.key));
    const std::string shortcut = shortcut_text(frame_key_table(), item.command);
    if (!shortcut.empty()) label += "\t" + W(shortcut);
    return label;
}

}  // namespace

// Builds in order of dependence: the panels before the presenter that is given their lists, and
// the tray icon before the window is shown. The services must exist already, as the panels are
// handed references to the store, the settings, the media cache and others.
void MainWindow::init_UI() {
    SetMinSize(wxSize(400, 300));
    main_panel = new wxPanel(this);
    navigation_panel = new NavigationPanel(*this, main_panel);
    content_panel = new wxPanel(main_panel);
    conversations_panel = new ConversationsPanel(*this, {*store, *settings, *identity, *names, *chat_actions, *media, *sound_system, *this}, content_panel);
    archived_conversations_panel = new ArchivedConversationsPanel(*this, *chat_actions, content_panel);
    archived_conversations_panel->Hide();
    status_panel = new StatusPanel(status_links, {*store, *names, *media, *sound_system, *this, *status_posts}, content_panel);
    status_panel->Hide();
    // The three views share one sizer with equal proportions. A hidden child takes no room in it,
    // so the one left visible fills the whole content area; show_view relies on this.
    auto* content_sizer = new wxBoxSizer(wxVERTICAL);
    content_sizer->Add(conversations_panel, 1, wxEXPAND);
    content_sizer->Add(archived_conversations_panel, 1, wxEXPAND);
    content_sizer->Add(status_panel, 1, wxEXPAND);
    content_panel->SetSizer(content_sizer);
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(navigation_panel, 0, wxEXPAND | wxALL, 5);
    sizer->Add(content_panel, 1, wxEXPAND | wxALL, 5);
    main_panel->SetSizer(sizer);
    auto* frame_sizer = new wxBoxSizer(wxVERTICAL);
    frame_sizer->Add(main_panel, 1, wxEXPAND);
    SetSizer(frame_sizer);
    chat_list_presenter->set_views(&conversations_panel->chat_list_view(), &archived_conversations_panel->chat_list_view());
    // GTK's default frame size is too small to show the open chat below the list.
    const wxRect area = wxGetClientDisplayRect();
    // At most 900 by 720, and less where the screen is smaller: a usable area of 1366 by 700 gives
    // a window of 900 by 700.
    SetSize(wxSize(std::min(900, area.width), std::min(720, area.height)));

    create_accelerator_table();
    _build_menubar();

    _presence_timer = std::make_unique<wxTimer>(this);
    Bind(wxEVT_TIMER, &MainWindow::_on_presence_timer, this, _presence_timer->GetId());
    Bind(wxEVT_ACTIVATE, &MainWindow::_on_window_activate, this);

    // A program started in the background counts as hidden from the beginning, so status changes
    // reach the tray tooltip before the window has ever been shown.
    _window_hidden = background_mode;
    notification_manager = std::make_unique<NotificationManager>(ui_thread, notification_links);
    _init_tray();
    _apply_global_hotkey();
    Bind(wxEVT_CLOSE_WINDOW, &MainWindow::_on_close, this);
    // The handler only queues the restore, so the widgets are touched from the event loop
    // whichever thread calls it.
    set_activation_handler([this] { call_after_guarded(this, [this] { restore_window(); }); });
    if (!background_mode) Show();
    set_chats();
    // Told only now, when the panels, the timer and the tray are set up and set_chats has run,
    // because the session start may act on the window as soon as it knows it is ready.
    if (session_start) session_start->set_ui_ready();
    if (_just_paired && !background_mode) ui_thread.post([this] { _check_quick_tip(); });
}

void MainWindow::_build_menubar() {
    auto* bar = new wxMenuBar();
    auto* file = new wxMenu();
    auto* help = new wxMenu();
    // Each item's handler hands its command to run_command, the same entry the window's keys use,
    // so a menu item and its shortcut end in the same code. The command is captured by value,
    // which leaves the handler independent of the loop variable.
    auto fill = [this](wxMenu* menu, std::span<const MenuItemSpec> items) {
        for (const auto& item : items) {
            if (!item.key) {
                menu->AppendSeparator();
                continue;
            }
            menu->Append(menu_id(item.command), item_label(*this, item));
            Bind(wxEVT_MENU, [this, command = item.command](wxCommandEvent&) { run_command(command); },
                 menu_id(item.command));
        }
    };
    fill(file, kFileItems);
    fill(help, kHelpItems);
    bar->Append(file, W(t("menu_file")));
    bar->Append(help, W(t("menu_help")));
    SetMenuBar(bar);
}

void MainWindow::_refresh_menubar() {
    wxMenuBar* bar = GetMenuBar();
    if (!bar) return;
    // The positions follow the Append calls in _build_menubar: 0 is the file menu and 1 the help
    // menu. A menu put in front of them would shift both numbers.
    bar->SetMenuLabel(0, W(t("menu_file")));
    bar->SetMenuLabel(1, W(t("menu_help")));
    // SetLabel finds the item by its id and replaces the whole text, accelerator included, so the
    // key after the tab has to be written again with the translation. item_label does both.
    for (const auto& item : kFileItems)
        if (item.key) bar->SetLabel(menu_id(item.command), item_label(*this, item));
    for (const auto& item : kHelpItems)
        if (item.key) bar->SetLabel(menu_id(item.command), item_label(*this, item));
}

// The keyboard tables are looked up here rather than through toolkit accelerators, which on
// GTK would take editing keys from focused text fields.
void MainWindow::create_accelerator_table() { Bind(wxEVT_CHAR_HOOK, &MainWindow::_on_char_hook, this); }

void MainWindow::_on_char_hook(wxKeyEvent& event) {
    wxWindow* focus = wxWindow::FindFocus();
    // Keys are looked up only while the focus is on a child within this frame. With no focus, with
    // the focus on a top-level window itself, or in a dialog, which is its own top-level parent,
    // the event goes on to its normal handling.
    if (!focus || focus->GetParent() == nullptr || wxGetTopLevelParent(focus) != this) {
        event.Skip();
        return;
    }
    const auto run = [this](const Command& c) { run_command(c); };
    // A true answer means the key was used, and returning without Skip keeps it from the focused
    // control. Every other key must be skipped, or typing in the text fields would stop working.
    if (conversations_panel && conversations_panel->on_window_key(event, focus, run)) return;
    event.Skip();
}

void MainWindow::run_command(const Command& command) {
    // A FrameCommand matches the first lambda exactly; the variant's other alternatives fall to
    // the generic one. While there is no conversations panel, those are dropped.
    std::visit(overloaded{
                   [this](FrameCommand c) { run_frame_command(c); },
                   // The conversations view's.
                   [this](const auto& c) {
                       if (conversations_panel) conversations_panel->run_command(c);
                   },
               },
               command);
}

// The switch has no default case, so the compiler can warn when a new FrameCommand is not handled
// here.
void MainWindow::run_frame_command(FrameCommand command) {
    switch (command) {
        case FrameCommand::ShowConversations: on_alt_1(); break;
        case FrameCommand::ShowArchived: on_alt_4(); break;
        case FrameCommand::ShowStatus: on_alt_5(); break;
        case FrameCommand::JumpToLastMessage: _on_global_alt2(); break;
        case FrameCommand::JumpToUnread: _on_global_alt3(); break;
        case FrameCommand::OpenSettings: on_ctrl_comma(); break;
        case FrameCommand::ShowShortcuts: on_f1(); break;
        case FrameCommand::MarkAllRead: _on_mark_all_read(); break;
        case FrameCommand::Disconnect: connect->on_disconnect(); break;
        case FrameCommand::ExitProgram: real_exit(); break;
        case FrameCommand::CheckForUpdates: _on_force_update(); break;
        case FrameCommand::About: _on_about(); break;
    }
}

// View 2 is the status page and 1 the archived chats; any other number shows the conversations.
// Each path hides the other two panels before Layout, so the sizer gives the whole area to the one
// shown. from_navigation matters only for the conversations: true puts the focus on the list,
// false restores the earlier selection.
void MainWindow::show_view(int view, bool from_navigation) {
    if (!conversations_panel || !archived_conversations_panel) return;
    if (view == 2) {
        if (!status_panel) return;
        conversations_panel->Hide();
        archived_conversations_panel->Hide();
        status_panel->Show();
        content_panel->Layout();
        // Said before the screen reader reads the button the focus comes to.
        output(status_panel->page_text(), false);
        status_panel->_add_status_btn->SetFocus();
        status_panel->on_show();
        return;
    }
    if (view == 1) {
        if (status_panel) status_panel->Hide();
        conversations_panel->Hide();
        archived_conversations_panel->Show();
        content_panel->Layout();
        archived_conversations_panel->conversations_list->set_keyboard_focus();
        return;
    }
    show_conversations_panel();
    if (from_navigation) {
        // The screen reader reads the list and its cursor row as the focus comes to it.
        conversations_panel->conversations_list->set_keyboard_focus();
    } else {
        conversations_panel->_restore_conversation_selection();
    }
}

// Unlike show_view, this moves no focus and leaves that choice to the caller.
void MainWindow::show_conversations_panel() {
    if (archived_conversations_panel) archived_conversations_panel->Hide();
    if (status_panel) status_panel->Hide();
    conversations_panel->Show();
    content_panel->Layout();
}

// The view is switched first, so the chat is opened in a panel that is already visible and laid
// out and can take the focus.
void MainWindow::open_in_conversations(const ChatPtr& chat) {
    show_conversations_panel();
    conversations_panel->navigate_to_conversation(chat);
}

void MainWindow::close_in_conversations(const std::string& jid) { conversations_panel->close_conversation_of(jid); }

void MainWindow::on_alt_1() { show_view(0, false); }
void MainWindow::on_alt_4() { show_view(1, false); }
void MainWindow::on_alt_5() { show_view(2, false); }

// Does nothing without an open chat, as there are no messages to jump in; the same holds for the
// jump to the unread ones below.
void MainWindow::_on_global_alt2() {
    if (conversations_panel && conversations_panel->state.conversation) conversations_panel->_on_accel_jump_last();
}

void MainWindow::_on_global_alt3() {
    if (conversations_panel && conversations_panel->state.conversation) conversations_panel->_on_accel_jump_unread();
}

void MainWindow::on_f1() {
    ui::ShortcutsDialog dialog(this, *this);
    dialog.ShowModal();
}

void MainWindow::on_ctrl_comma() { open_settings(); }

// Registers the combination kept in the settings, at the build and again after each change. A
// value that is not an object, or a vk that is missing, zero or not an integer, means no hotkey. A
// missing mod is read as 0, so {"vk": 75} registers key 75 with modifier 0.
void MainWindow::_apply_global_hotkey() {
    // The old grab ends before the new one, so the same combination is not refused as taken.
    _hotkey_manager.reset();
    const Json stored = settings->get<Json>("general", "global_hotkey", Json());
    if (!stored.is_object()) return;
    auto number = [&stored](const char* key) {
        auto it = stored.find(key);
        return it != stored.end() && it->is_number_integer() ? it->get<int>() : 0;
    };
    const int vk = number("vk");
    const int mod = number("mod");
    if (vk == 0) return;
    std::string failure;
    // The callback posts the restore to the UI thread, since it touches widgets. When the
    // combination is refused, the result is null, failure holds the reason, and the program goes
    // on without a hotkey.
    _hotkey_manager = platform::register_global_hotkey(
        vk, mod, [this] { ui_thread.post([this] { restore_window(); }); }, failure);
    if (!_hotkey_manager) {
        std::printf("[HotkeyManager] RegisterHotKey failed: %s\n", failure.c_str());
        std::fflush(stdout);
    }
}

// A zero vk clears the hotkey by erasing the entry. The settings must be changed before
// _apply_global_hotkey runs, because it takes no arguments and reads the combination back from
// them.
void MainWindow::set_global_hotkey(int vk, int mod) {
    if (vk != 0)
        settings->set("general", "global_hotkey", Json{{"vk", vk}, {"mod", mod}});
    else
        settings->erase("general", "global_hotkey");
    settings->save_settings();
    _apply_global_hotkey();
}

// Returns at once when there is an icon or the setting is off, so it can be called again whenever
// the setting is applied. A tray_icon left null also decides what closing does: _on_close then
// ends the program instead of hiding the window.
void MainWindow::_init_tray() {
    if (tray_icon || !settings->get("general", "show_tray_icon", true)) return;
    // Without an area to show it in, a hidden window could only be found by a second start.
    if (!ui::TrayIcon::area_available()) {
        LOG_WARNING("The desktop has no notification area: no tray icon, and closing the window ends the program");
        return;
    }
    tray_icon = std::make_unique<ui::TrayIcon>(tray_links, ui_thread, [this] { return settings->language(); });
}

TrayState TrayLinks::tray_state() {
    // Put together anew at each call, so the tray keeps no copy that could go stale: the unread
    // chats are worked out from the store as it is at that moment.
    return {w_.app_name, w_.offline_mode.load(), w_._tray_status, unread_chats(*w_.store, *w_.names)};
}
void TrayLinks::restore_window() { w_.restore_window(); }
void TrayLinks::toggle_offline_mode() { w_.toggle_offline_mode(); }
void TrayLinks::real_exit() { w_.real_exit(); }

std::string StatusLinks::t(std::string_view key) const { return w_.t(key); }
void StatusLinks::run_worker(std::string name, std::function<void()> work) { w_.run_worker(std::move(name), std::move(work)); }
bool StatusLinks::send_reaction(const std::string& chat, const Json& key, const std::string& emoji) {
    return w_.send_reaction(chat, key, emoji);
}

// A part that keeps text it got from t() has to be refreshed here, or it would stay in the old
// language. The parts are tested for null because the tray icon can be switched off and the panels
// exist only after init_UI. Layout comes after the new labels, since their widths may differ.
void MainWindow::apply_language_changes() {
    if (navigation_panel) navigation_panel->refresh_labels();
    if (conversations_panel) conversations_panel->refresh_labels();
    // The rows are written in the language too: the chat lists and the open chat's messages.
    set_chats();
    if (conversations_panel) conversations_panel->refresh_active_conversation_messages();
    if (archived_conversations_panel) archived_conversations_panel->refresh_labels();
    if (status_panel) status_panel->refresh_labels();
    _update_title();
    if (main_panel) main_panel->Layout();
    if (tray_icon) tray_icon->refresh_labels();
    _refresh_menubar();
}

// The title changes at once, the tooltip only while the window is hidden. Nothing is lost by that,
// as _on_close updates the tooltip when it hides the window.
void MainWindow::_set_status(const std::string& text) {
    _tray_status = text;
    _update_title();
    if (tray_icon && _window_hidden) tray_icon->update_tooltip();
}

// The status text itself remembers that the user was told: a repeated call finds the same text in
// _tray_status and stays silent, until another status replaces it. In background mode the status
// is set but not spoken.
void MainWindow::_tell_not_connected() {
    const std::string text = t("account_not_connected");
    if (_tray_status == text) return;
    _set_status(text);
    if (!background_mode) output(text, false);
}

// Lets only changes through. While the server answers, _server_unreachable is false, so a further
// up = true equals !false and returns without speaking. A lost link is announced and shown in the
// title; a regained one also restarts the waiting sends.
void MainWindow::on_server_link_changed(bool up) {
    if (up == !_server_unreachable) return;
    _server_unreachable = !up;
    output(t(up ? "server_answering_again" : "server_not_answering"), true);
    _update_title();
    if (!up) return;
    // Sends waited for the session, which the lost channel marked as gone.
    run_worker("check_wa_connection_http", [this] {
        // Both steps share one worker to keep their order: the check has to find the session
        // connected again before the queue is flushed. Two separate workers could run them the
        // other way round.
        check_wa_connection_http();
        if (message_queue) message_queue->flush();
    });
}

// Counts chats with unread messages, not the messages: two chats with 5 and 1 unread add "(2)".
// The other parts follow in a fixed order, each after a bar: offline mode, the unreachable server,
// then the status text.
void MainWindow::_update_title() {
    std::string title = t("app_name");
    std::int64_t unread = 0;
    {
        // The deleted chats are read before the store is locked, and the lock ends with this
        // block, so the translations and window calls below do not hold up other threads that need
        // the store. Entries that are not strings are ignored.
        const auto deleted = settings->get_top("deleted_chats", SettingsStore::Json::array());
        JidSet deleted_set;
        if (deleted.is_array())
            for (const auto& j : deleted)
                if (j.is_string()) deleted_set.insert(j.get<std::string>());
        auto lock = store->lock();
        for (const auto& [jid, chat] : store->chats()) {
            if (deleted_set.count(jid)) continue;
            if (chat && chat->integer("unreadCount", 0) > 0) ++unread;
        }
    }
    if (unread > 0) title += " (" + std::to_string(unread) + ")";
    if (offline_mode) title += " | " + t("tray_offline_mode");
    if (_server_unreachable) title += " | " + t("tray_server_not_answering");
    if (!_tray_status.empty()) title += " | " + _tray_status;
    // The title shows the count and the status; screen readers hear those when they change, from
    // the program's speech and the lists, and read the window by the program's name only.
    platform::keep_window_name(GetHandle(), t("app_name"));
    SetTitle(W(title));
}

// Tells whether the program may move the focus by itself. The window has to be shown, not
// minimised and the active one, or a chat update could pull the user's focus about while they work
// elsewhere.
bool MainWindow::_allow_ui_focus_changes() {
    return !background_mode && !_window_hidden && IsShown() && !IsIconized() && IsActive();
}

// The flag changes before anything else, so the flush runs with offline mode already off.
// Switching offline mode on leaves the queued messages where they are.
void MainWindow::toggle_offline_mode() {
    offline_mode = !offline_mode;
    offline_mode_sound->play();
    if (offline_mode) {
        output(t("offline_mode_enabled"), true);
    } else {
        output(t("offline_mode_disabled"), true);
        if (message_queue) message_queue->flush();
    }
    _update_title();
    if (tray_icon && _window_hidden) tray_icon->update_tooltip();
}

void MainWindow::_on_mark_all_read() {
    // Marking the chats involves the server, so it runs on a worker and the window keeps
    // responding meanwhile.
    run_worker("_on_mark_all_read", [this] { chat_actions->mark_all_as_read(); });
}

void MainWindow::_on_about() {
    wxDialog dialog(this, wxID_ANY, W(t("about_dialog_title")), wxDefaultPosition, wxSize(620, 260),
                    wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    const std::vector<std::string> lines = {
        "Lumorel, um cliente de mensagens acessível para quem usa leitor de tela.",
        "",
        "Agradecimentos especiais:",
        "Tradutora: pela tradução do programa Lumorel para Português de Portugal.",
        "Amigas e amigos do projeto e todos da comunidade que ajudaram, seja testando, implementando melhorias ou "
        "dando sugestões / relatórios de bugs.",
        "",
        "Versão atual: " + std::string(LUMOREL_VERSION) + ".",
    };
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    text = wrap_text(text, 100);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // A read-only text field rather than a label, so that a screen reader's user can move through
    // the text by line and by word. It gets the focus before the dialog opens, which makes the
    // text, not the button, the first thing read.
    auto* field = new wxTextCtrl(&dialog, wxID_ANY, W(text), wxDefaultPosition, wxDefaultSize,
                                 wxTE_MULTILINE | wxTE_READONLY);
    sizer->Add(field, 1, wxEXPAND | wxALL, 10);
    auto* ok = new wxButton(&dialog, wxID_OK, W(t("close")));
    sizer->Add(ok, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    dialog.SetSizer(sizer);
    field->SetFocus();
    dialog.ShowModal();
}

// Presence follows the window's activation: "available" at once and then every 20 seconds while it
// is active, "unavailable" once when it is left. Skip comes before the early return, so the
// toolkit's own activation handling runs in background mode and without a token too.
void MainWindow::_on_window_activate(wxActivateEvent& event) {
    event.Skip();
    if (background_mode || get_token().empty()) return;
    if (event.GetActive()) {
        run_worker("_send_presence", [this] { _send_presence("available"); });
        // A second activation in a row leaves the running timer alone; starting it again would
        // push the next tick back by up to 20 seconds.
        if (!_presence_timer->IsRunning()) _presence_timer->Start(20000);
    } else {
        _presence_timer->Stop();
        run_worker("_send_presence", [this] { _send_presence("unavailable"); });
    }
}

// The token is tested again at each tick, as it may have gone since the activation that started
// the timer.
void MainWindow::_on_presence_timer(wxTimerEvent&) {
    if (get_token().empty()) return;
    run_worker("_send_presence", [this] { _send_presence("available"); });
}

void MainWindow::_send_presence(const std::string& presence) {
    // Without a connected session the server can only refuse it.
    if (get_token().empty() || !_wa_connected.up()) return;
    // Runs on a worker, where waiting up to 5 seconds for the reply does not freeze the window. An
    // exception ends here without a log line; while the window stays active, the next tick tries
    // again.
    try {
        HttpResponse reply =
            rest->post_json("set-online-presence", {{"isOnline", presence == "available"}}, std::chrono::seconds(5));
        if (reply.ok()) {
            // An accepted reply rearms the warning. A refusal sets the flag through exchange,
            // which returns the old value: the first finds false and logs, the following ones find
            // true and stay silent, so a lasting refusal does not add a line every 20 seconds.
            _presence_refusal_logged = false;
        } else if (!_presence_refusal_logged.exchange(true)) {
            LOG_WARNING("[_send_presence] The local server refused the presence: HTTP " + std::to_string(reply.status) +
                        " " + reply.body.substr(0, 200));
        }
    } catch (...) {
    }
}

// With an icon to bring it back by, the window is hidden rather than destroyed, and the veto tells
// wxWidgets to keep the frame. A close that cannot be vetoed goes to real_exit.
void MainWindow::_on_close(wxCloseEvent& event) {
    // Without a notification-area icon, closing ends the program; so it does once the area is
    // gone, as nothing would show the hidden window then.
    if (!tray_icon || !event.CanVeto()) real_exit();
    if (!ui::TrayIcon::area_available()) {
        LOG_WARNING("The notification area is gone: closing the window ends the program");
        real_exit();
    }
    Hide();
    _window_hidden = true;
    // Status changes made while the window was visible skipped the tooltip, so it is brought up to
    // date now.
    tray_icon->update_tooltip();
    event.Veto();
}

// The common way back for the hotkey, the tray and a second start. Both flags are cleared before
// Show and Raise, because these can activate the window: with background_mode still set,
// _on_window_activate would return without sending the presence.
void MainWindow::restore_window() {
    if (IsIconized()) Iconize(false);
    _window_hidden = false;
    background_mode = false;
    if (!IsShown()) Show();
    Raise();
    // Queued, so the window comes up first and the chat list is filled after that.
    if (conversations_panel) call_after_guarded(this, [this] { add_chats_to_ui(); });
}

// The name serves the log and the printed line when the work fails. No exception leaves the task:
// the inner try covers the report too, since building or printing the failure text can throw as
// well. The work runs after this call may have returned, so callers must not capture their locals
// by reference.
void MainWindow::run_worker(std::string name, std::function<void()> work) {
    workers.run([name = std::move(name), work = std::move(work)] {
        try {
            work();
        } catch (...) {
            Workers::log_task_failure(name);
            try {
                std::printf("[%s] error: %s\n", name.c_str(), failure_text().c_str());
                std::fflush(stdout);
            } catch (...) {
            }
        }
    });
}

}  // namespace lumorel
