#include "platform/accessibility.hpp"

#include <atk/atk.h>
#include <gtk/gtk.h>

namespace lumorel::platform {

namespace {

AtkObject* accessible_of(void* widget) {
    if (!widget || !GTK_IS_WIDGET(widget)) return nullptr;
    return gtk_widget_get_accessible(GTK_WIDGET(widget));
}

}  // namespace

void set_accessible_name(void* widget, const std::string& name) {
    AtkObject* object = accessible_of(widget);
    if (!object) return;
    if (!name.empty()) {
        atk_object_set_name(object, name.c_str());
        return;
    }
    // ATK has no call to drop a name once set; without one the widget's accessible falls back
    // to what the toolkit derives (label, tooltip).
    if (object->name) {
        g_free(object->name);
        object->name = nullptr;
        g_object_notify(G_OBJECT(object), "accessible-name");
    }
}

void set_accessible_description(void* widget, const std::string& description) {
    if (AtkObject* object = accessible_of(widget)) atk_object_set_description(object, description.c_str());
}

std::string accessible_name(void* widget) {
    AtkObject* object = accessible_of(widget);
    const char* name = object ? atk_object_get_name(object) : nullptr;
    return name ? name : "";
}

std::string accessible_description(void* widget) {
    AtkObject* object = accessible_of(widget);
    const char* description = object ? atk_object_get_description(object) : nullptr;
    return description ? description : "";
}

// AtkAction's key binding comes from the widget class and cannot be set on an existing
// object; Orca speaks the description after the name and role when the control gets focus.
void set_keyboard_shortcut(void* widget, const std::string& shortcut) {
    set_accessible_description(widget, shortcut);
}

}  // namespace lumorel::platform
