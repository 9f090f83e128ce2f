#include "ui/accessible.hpp"

#include <cmath>
#include <memory>

#include <gtk/gtk.h>
#include <wx/menu.h>
#include <wx/textentry.h>

#include "platform/accessibility.hpp"

namespace lumorel::ui {

namespace {

// The native widget that takes the focus and carries the accessible object.
void* native_widget(wxWindow* window) {
    if (!window) return nullptr;
#ifdef __WXGTK__
    return window->GetConnectWidget();
#else
    return window->GetHandle();
#endif
}

// The part of a GTK drop-down list that takes the focus: its toggle button, inside a box.
void find_choice_toggle(GtkWidget* widget, gpointer found) {
    if (*static_cast<GtkWidget**>(found)) return;
    if (GTK_IS_TOGGLE_BUTTON(widget))
        *static_cast<GtkWidget**>(found) = widget;
    else if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), find_choice_toggle, found);
}

void choose_first_item(GtkMenuShell* menu) {
    if (gtk_widget_get_mapped(GTK_WIDGET(menu)) && !gtk_menu_shell_get_selected_item(menu))
        gtk_menu_shell_select_first(menu, TRUE);
}

gboolean choose_first_item_later(gpointer shell) {
    choose_first_item(GTK_MENU_SHELL(shell));
    g_object_unref(shell);
    return G_SOURCE_REMOVE;
}

// Before any key reaches the menu; again once the toolkit's popping up, which runs on from the
// map, is done, should it have let the choice go.
void on_context_menu_map(GtkWidget* menu, gpointer) {
    choose_first_item(GTK_MENU_SHELL(menu));
    g_idle_add(choose_first_item_later, g_object_ref(menu));
}

}  // namespace

void name_choice(wxChoice* choice, const std::string& label) {
    if (!choice) return;
    std::string name = label;
    if (choice->GetSelection() != wxNOT_FOUND) name += " " + choice->GetStringSelection().utf8_string();
    GtkWidget* combo = choice->GetHandle();
    platform::set_accessible_name(combo, label);
    GtkWidget* toggle = nullptr;
    if (GTK_IS_CONTAINER(combo)) gtk_container_forall(GTK_CONTAINER(combo), find_choice_toggle, &toggle);
    platform::set_accessible_name(toggle, name);
}

namespace {

// The focus given again to a control that may hold what the user typed meanwhile: a text field
// keeps its insertion point and selection (the toolkit selects the whole text of a field it
// focuses, and the next key would replace it).
void focus_again_keeping_text(wxWindow* target, wxTopLevelWindow* window, bool drop) {
    auto* entry = dynamic_cast<wxTextEntry*>(target);
    long from = 0, to = 0;
    if (entry) entry->GetSelection(&from, &to);
    if (drop) platform::drop_focus(window->GetHandle());
    target->SetFocus();
    if (entry) entry->SetSelection(from, to);
}

}  // namespace

void focus_when_shown(wxTopLevelWindow* window, wxWindow* target) {
    if (!window || !target) return;
    target->SetFocus();
    wxWeakRef<wxWindow> to(target);
    // A focus given before the window is shown does not always hold: given again once it is,
    // unless it has moved to another control of the window meanwhile.
    window->CallAfter([window, to] {
        wxWindow* target = to.get();
        wxWindow* focus = wxWindow::FindFocus();
        if (!target || (focus && focus != target && wxGetTopLevelParent(focus) == window)) return;
        focus_again_keeping_text(target, window, false);
    });
    auto done = std::make_shared<bool>(false);
    window->Bind(wxEVT_ACTIVATE, [window, to, done](wxActivateEvent& event) {
        event.Skip();
        if (*done || !event.GetActive()) return;
        *done = true;
        // After the activation has been told: the focus leaves the target and comes back, in the
        // shown and active window.
        window->CallAfter([window, to] {
            wxWindow* target = to.get();
            if (!target || !target->IsShownOnScreen() || !window->IsActive()) return;
            // Unless the focus has moved on meanwhile.
            if (wxWindow* focus = wxWindow::FindFocus(); focus && focus != target) return;
            focus_again_keeping_text(target, window, true);
        });
    });
}

void tell_as_box(wxTopLevelWindow* window, const std::string& text) {
    if (!window) return;
    platform::announce_as_alert(window->GetHandle());
    // One utterance: the paragraphs joined by a space (a speech service given line breaks reads
    // the lines apart, and loses what comes after them).
    std::string said;
    bool gap = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            gap = !said.empty();
            continue;
        }
        if (gap && c != ' ') said += ' ';
        gap = false;
        said += c;
    }
    platform::set_accessible_description(window->GetHandle(), said);
}

void name_menu(wxMenu* menu, const std::string& name) {
    if (!menu) return;
#ifdef __WXGTK__
    platform::set_accessible_name(menu->m_menu, name);
#endif
}

void name_context_menu(wxMenu* menu, const std::string& name) {
    if (!menu) return;
    name_menu(menu, name);
#ifdef __WXGTK__
    g_signal_connect(menu->m_menu, "map", G_CALLBACK(on_context_menu_map), nullptr);
#endif
}

void name_control(wxWindow* control, const std::string& name) {
    platform::set_accessible_name(native_widget(control), name);
}

void AccessibleShortcut::attach(wxWindow* control) const {
    platform::set_keyboard_shortcut(native_widget(control), shortcut);
}

std::string AccessibleAudioSlider::GetName() const {
    if (!panel_.playback || !panel_.format_duration) return {};
    const Playback now = panel_.playback();
    if (!now.has_stream || !(now.duration > 0)) return {};
    double played = 0;
    if (now.position_and_length) {
        const auto [position, length] = *now.position_and_length;
        // A place the user moved to reads as itself, not as the second before it (the stream
        // lands on a whole frame at or below the place asked for).
        if (length > 0 && std::isfinite(position)) played = std::floor(position / length * now.duration + 1e-3);
    }
    if (played < 0) played = 0;
    const std::string of = panel_.of_text ? panel_.of_text() : "";
    return panel_.format_duration(played) + " " + of + " " + panel_.format_duration(now.duration);
}

AccessibleAudioSlider::~AccessibleAudioSlider() {
    if (!slider_) return;
    slider_->Unbind(wxEVT_SET_FOCUS, &AccessibleAudioSlider::on_slider_focus, this);
    platform::set_value_text(native_widget(slider_.get()), {});
}

void AccessibleAudioSlider::attach(wxWindow* slider) {
    slider_ = slider;
    platform::set_value_text(native_widget(slider), [this] { return GetName(); });
    // Before the toolkit tells the focus: a screen reader that kept an older name reads this one.
    slider->Bind(wxEVT_SET_FOCUS, &AccessibleAudioSlider::on_slider_focus, this);
    refresh();
}

void AccessibleAudioSlider::on_slider_focus(wxFocusEvent& event) {
    if (GetName() != shown_) refresh();
    event.Skip();
}

void AccessibleAudioSlider::put_name(bool quietly) {
    if (!slider_) return;
    shown_ = GetName();
    if (quietly) platform::set_accessible_name_quietly(native_widget(slider_.get()), shown_);
    else platform::set_accessible_name(native_widget(slider_.get()), shown_);
}

void AccessibleAudioSlider::refresh() { put_name(false); }

void AccessibleAudioSlider::follow_playback(const std::function<void()>& move) {
    if (!slider_) {
        move();
        return;
    }
    platform::move_slider_quietly(native_widget(slider_.get()), move);
    if (GetName() != shown_) put_name(true);
}

void AccessibleAudioSlider::follow_user_move() { put_name(true); }

}  // namespace lumorel::ui
