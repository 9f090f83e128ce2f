#include "platform/accessibility.hpp"

#include <map>
#include <string_view>

#include <dlfcn.h>

#include <atk/atk.h>
#include <gtk/gtk.h>
#include <gtk/gtk-a11y.h>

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

using ValueTextSource = std::function<std::string()>;

GQuark value_text_quark() {
    static const GQuark quark = g_quark_from_static_string("lumorel-value-text");
    return quark;
}

std::string value_text_of(AtkObject* object) {
    auto* source = static_cast<ValueTextSource*>(g_object_get_qdata(G_OBJECT(object), value_text_quark()));
    return source && *source ? (*source)() : std::string();
}

GQuark no_placeholder_quark() {
    static const GQuark quark = g_quark_from_static_string("lumorel-no-placeholder");
    return quark;
}

// GTK's accessible objects take no value text from outside: the class's queries are wrapped
// once, and answer with the text source of the objects that have one (and without the
// placeholder of those that keep it to themselves).
using GetAttributes = AtkAttributeSet* (*)(AtkObject*);
using GetValueAndText = void (*)(AtkValue*, gdouble*, gchar**);

std::map<GType, GetAttributes>& wrapped_attributes() {
    static std::map<GType, GetAttributes> originals;
    return originals;
}

std::map<AtkValueIface*, GetValueAndText>& wrapped_value_texts() {
    static std::map<AtkValueIface*, GetValueAndText> originals;
    return originals;
}

AtkAttributeSet* attributes_with_value_text(AtkObject* object) {
    GetAttributes original = nullptr;
    for (GType type = G_OBJECT_TYPE(object); type && !original; type = g_type_parent(type))
        if (auto at = wrapped_attributes().find(type); at != wrapped_attributes().end()) original = at->second;
    AtkAttributeSet* attributes = original ? original(object) : nullptr;
    if (g_object_get_qdata(G_OBJECT(object), no_placeholder_quark())) {
        for (AtkAttributeSet* item = attributes; item;) {
            AtkAttributeSet* next = item->next;
            auto* attribute = static_cast<AtkAttribute*>(item->data);
            if (attribute && attribute->name && std::string_view(attribute->name) == "placeholder-text") {
                atk_attribute_set_free(g_slist_prepend(nullptr, attribute));
                attributes = g_slist_delete_link(attributes, item);
            }
            item = next;
        }
    }
    // Orca reads a value's words from this attribute (ARIA's aria-valuetext).
    if (const std::string text = value_text_of(object); !text.empty()) {
        auto* attribute = g_new(AtkAttribute, 1);
        attribute->name = g_strdup("valuetext");
        attribute->value = g_strdup(text.c_str());
        attributes = g_slist_append(attributes, attribute);
    }
    return attributes;
}

void value_and_text_with_value_text(AtkValue* value, gdouble* number, gchar** text) {
    auto* iface = ATK_VALUE_GET_IFACE(value);
    if (auto at = wrapped_value_texts().find(iface); at != wrapped_value_texts().end() && at->second)
        at->second(value, number, text);
    if (const std::string words = value_text_of(ATK_OBJECT(value)); !words.empty() && text) {
        g_free(*text);
        *text = g_strdup(words.c_str());
    }
}

void wrap_value_text_queries(AtkObject* object) {
    auto* klass = ATK_OBJECT_GET_CLASS(object);
    const GType type = G_OBJECT_TYPE(object);
    if (!wrapped_attributes().count(type) && klass->get_attributes != attributes_with_value_text) {
        wrapped_attributes()[type] = klass->get_attributes;
        klass->get_attributes = attributes_with_value_text;
    }
    if (!ATK_IS_VALUE(object)) return;
    auto* iface = ATK_VALUE_GET_IFACE(object);
    if (!wrapped_value_texts().count(iface) && iface->get_value_and_text &&
        iface->get_value_and_text != value_and_text_with_value_text) {
        wrapped_value_texts()[iface] = iface->get_value_and_text;
        iface->get_value_and_text = value_and_text_with_value_text;
    }
}

GQuark kept_name_quark() {
    static const GQuark quark = g_quark_from_static_string("lumorel-kept-name");
    return quark;
}

// A window's accessible turns each change of its title into a name-change event; the classes whose
// windows keep their name have that step wrapped.
using NotifyGtk = void (*)(GObject*, GParamSpec*);

std::map<GType, NotifyGtk>& wrapped_notifies() {
    static std::map<GType, NotifyGtk> originals;
    return originals;
}

void notify_without_title(GObject* widget, GParamSpec* pspec) {
    AtkObject* object = gtk_widget_get_accessible(GTK_WIDGET(widget));
    if (object && g_strcmp0(pspec->name, "title") == 0 && g_object_get_qdata(G_OBJECT(object), kept_name_quark()))
        return;
    NotifyGtk original = nullptr;
    for (GType type = object ? G_OBJECT_TYPE(object) : 0; type && !original; type = g_type_parent(type))
        if (auto at = wrapped_notifies().find(type); at != wrapped_notifies().end()) original = at->second;
    if (original) original(widget, pspec);
}

// Set once the program asks for each focus to be told once.
bool& focus_told_once() {
    static bool on = false;
    return on;
}

// The object last told focused, until it is told to have lost the focus.
GWeakRef& focus_last_told() {
    static GWeakRef object = [] {
        GWeakRef ref;
        g_weak_ref_init(&ref, nullptr);
        return ref;
    }();
    return object;
}

using NotifyStateChange = void (*)(AtkObject*, AtkState, gboolean);

NotifyStateChange toolkit_notify_state_change() {
    static const auto real = reinterpret_cast<NotifyStateChange>(dlsym(RTLD_NEXT, "atk_object_notify_state_change"));
    return real;
}

}  // namespace

void tell_each_focus_once() { focus_told_once() = true; }

void keep_window_name(void* window, const std::string& name) {
    if (!window || !GTK_IS_WINDOW(window)) return;
    AtkObject* object = accessible_of(window);
    if (!object || !GTK_IS_WIDGET_ACCESSIBLE(object)) return;
    auto* klass = GTK_WIDGET_ACCESSIBLE_GET_CLASS(object);
    const GType type = G_OBJECT_TYPE(object);
    if (!wrapped_notifies().count(type) && klass->notify_gtk != notify_without_title) {
        wrapped_notifies()[type] = klass->notify_gtk;
        klass->notify_gtk = notify_without_title;
    }
    g_object_set_qdata(G_OBJECT(object), kept_name_quark(), GINT_TO_POINTER(1));
    if (g_strcmp0(atk_object_get_name(object), name.c_str()) != 0) atk_object_set_name(object, name.c_str());
}

void announce_dialogs_as_dialogs() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, dialog_role_on_map, nullptr, nullptr);
}

void announce_as_dialog(void* window) {
    if (AtkObject* object = accessible_of(window)) atk_object_set_role(object, ATK_ROLE_DIALOG);
}

void announce_as_alert(void* window) {
    if (AtkObject* object = accessible_of(window)) atk_object_set_role(object, ATK_ROLE_ALERT);
}

void drop_focus(void* window) {
    if (window && GTK_IS_WINDOW(window)) gtk_window_set_focus(GTK_WINDOW(window), nullptr);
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

void set_accessible_name_quietly(void* widget, const std::string& name) {
    AtkObject* object = accessible_of(widget);
    if (!object) return;
    g_free(object->name);
    object->name = name.empty() ? nullptr : g_strdup(name.c_str());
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

void set_value_text(void* widget, std::function<std::string()> text) {
    AtkObject* object = accessible_of(widget);
    if (!object) return;
    wrap_value_text_queries(object);
    if (!text) {
        g_object_set_qdata(G_OBJECT(object), value_text_quark(), nullptr);
        return;
    }
    g_object_set_qdata_full(G_OBJECT(object), value_text_quark(), new ValueTextSource(std::move(text)),
                            [](gpointer source) { delete static_cast<ValueTextSource*>(source); });
}

void keep_placeholder_unread(void* widget) {
    AtkObject* object = accessible_of(widget);
    if (!object) return;
    wrap_value_text_queries(object);
    g_object_set_qdata(G_OBJECT(object), no_placeholder_quark(), GINT_TO_POINTER(1));
}

std::string value_text(void* widget) {
    AtkObject* object = accessible_of(widget);
    return object ? value_text_of(object) : std::string();
}

// GTK's range accessible turns each change of the adjustment into a value-changed event; its
// handler is held back while the program moves the slider.
void move_slider_quietly(void* widget, const std::function<void()>& change) {
    GtkAdjustment* adjustment = widget && GTK_IS_RANGE(widget) ? gtk_range_get_adjustment(GTK_RANGE(widget)) : nullptr;
    AtkObject* object = adjustment ? accessible_of(widget) : nullptr;
    struct Held {
        GtkAdjustment* adjustment;
        AtkObject* object;
        ~Held() {
            if (object)
                g_signal_handlers_unblock_matched(adjustment, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, object);
        }
    } held{adjustment, object};
    if (object) g_signal_handlers_block_matched(adjustment, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, object);
    change();
}

}  // namespace lumorel::platform

// GTK tells a widget's focus as the widget takes it, and again from its focus tracking once the
// change settles, with the same object. Every state change of GTK's accessible objects comes
// through here: a focus told again for the object last told focused is dropped.
extern "C" void atk_object_notify_state_change(AtkObject* accessible, AtkState state, gboolean value) {
    using namespace lumorel::platform;
    const NotifyStateChange real = toolkit_notify_state_change();
    if (!real) return;
    if (focus_told_once() && state == ATK_STATE_FOCUSED && ATK_IS_OBJECT(accessible)) {
        auto* last = static_cast<GObject*>(g_weak_ref_get(&focus_last_told()));
        const bool same = last == G_OBJECT(accessible);
        if (last) g_object_unref(last);
        if (value) {
            if (same) return;
            g_weak_ref_set(&focus_last_told(), accessible);
        } else if (same) {
            g_weak_ref_set(&focus_last_told(), nullptr);
        }
    }
    real(accessible, state, value);
}
