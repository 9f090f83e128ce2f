// What screen readers are told about a control, on its native widget (GtkWidget* on Linux).
// Null handles are ignored. UI thread only.
#pragma once

#include <string>

namespace lumorel::platform {

// An empty name gives the control back the toolkit's own name.
void set_accessible_name(void* widget, const std::string& name);
void set_accessible_description(void* widget, const std::string& description);
std::string accessible_name(void* widget);
std::string accessible_description(void* widget);

// Screen readers read `label`'s name as the label of `widget`; as the group's, before the choice,
// for a radio button.
void set_labelled_by(void* widget, void* label);

// The key that reaches the control, e.g. "Ctrl+Shift+D". Screen readers on Linux have no
// settable field for this; it becomes the control's description, which they read on focus.
void set_keyboard_shortcut(void* widget, const std::string& shortcut);

// From now on every top-level window the toolkit makes as a dialog is told to screen readers as
// a dialog (GTK gives a plain window the role frame, whatever its kind). Once, after the toolkit starts.
void announce_dialogs_as_dialogs();

}  // namespace lumorel::platform
