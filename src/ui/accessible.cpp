#include "ui/accessible.hpp"

#include <cmath>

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

}  // namespace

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
