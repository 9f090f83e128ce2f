#include "platform/accessibility.hpp"

#include <atk/atk.h>
#include <gtk/gtk.h>

namespace lumorel::platform {

namespace {

AtkObject* accessible_of(void* widget) {
    if (!widget || !GTK_IS_WIDGET(widget)) return nullptr;
    return gtk_widget_get_accessible(GTK_WIDGET(widget));
}

// Run for every widget that is mapped: a dialog window still called a frame becomes a dialog.
gboolean dialog_role_on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    GObject* instance = static_cast<GObject*>(g_value_get_object(&params[0]));
    if (!GTK_IS_WINDOW(instance)) return TRUE;
    GtkWindow* window = GTK_WINDOW(instance);
    if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL ||
        gtk_window_get_type_hint(window) != GDK_WINDOW_TYPE_HINT_DIALOG)
        return TRUE;
    AtkObject* object = gtk_widget_get_accessible(GTK_WIDGET(window));
    if (object && atk_object_get_role(object) == ATK_ROLE_FRAME) atk_object_set_role(object, ATK_ROLE_DIALOG);
    return TRUE;
}

}  // namespace

void announce_dialogs_as_dialogs() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, dialog_role_on_map, nullptr, nullptr);
}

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

void set_labelled_by(void* widget, void* label) {
    AtkObject* object = accessible_of(widget);
    AtkObject* target = accessible_of(label);
    if (!object || !target) return;
    atk_object_add_relationship(object, ATK_RELATION_LABELLED_BY, target);
    atk_object_add_relationship(target, ATK_RELATION_LABEL_FOR, object);
}

// AtkAction's key binding comes from the widget class and cannot be set on an existing
// object; Orca speaks the description after the name and role when the control gets focus.
void set_keyboard_shortcut(void* widget, const std::string& shortcut) {
    set_accessible_description(widget, shortcut);
}

}  // namespace lumorel::platform
