#include "ui/accessible.hpp"

#include <cmath>

#include <gtk/gtk.h>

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
        if (length > 0 && std::isfinite(position)) played = std::floor(position / length * now.duration);
    }
    if (played < 0) played = 0;
    const std::string of = panel_.of_text ? panel_.of_text() : "";
    return panel_.format_duration(played) + " " + of + " " + panel_.format_duration(now.duration);
}

void AccessibleAudioSlider::attach(wxWindow* slider) {
    slider_ = slider;
    refresh();
}

void AccessibleAudioSlider::refresh() {
    if (slider_) platform::set_accessible_name(native_widget(slider_.get()), GetName());
}

}  // namespace lumorel::ui
