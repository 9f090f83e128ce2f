// What screen readers are told about a control, on its native widget (GtkWidget* on Linux).
// Null handles are ignored. UI thread only.
#pragma once

#include <functional>
#include <string>

namespace lumorel::platform {

// An empty name gives the control back the toolkit's own name.
void set_accessible_name(void* widget, const std::string& name);
// The same without telling screen readers: the next query reads it.
void set_accessible_name_quietly(void* widget, const std::string& name);
void set_accessible_description(void* widget, const std::string& description);
std::string accessible_name(void* widget);
std::string accessible_description(void* widget);

// Screen readers read `name` as the window's name from now on, and the changes of its title (which
// the window still shows) no longer reach them: a screen reader reads a changed title aloud.
void keep_window_name(void* window, const std::string& name);

// Screen readers read `label`'s name as the label of `widget`; as the group's, before the choice,
// for a radio button.
void set_labelled_by(void* widget, void* label);

// The hint a field shows while empty (its placeholder) is not offered to screen readers: for a
// field whose description already reads it.
void keep_placeholder_unread(void* widget);

// The key that reaches the control, e.g. "Ctrl+Shift+D". Screen readers on Linux have no
// settable field for this; it becomes the control's description, which they read on focus.
void set_keyboard_shortcut(void* widget, const std::string& shortcut);

// From now on every top-level window the toolkit makes as a dialog is told to screen readers as
// a dialog (GTK gives a plain window the role frame, whatever its kind). Once, after the toolkit starts.
void announce_dialogs_as_dialogs();
// A window of another kind (a frame) told to screen readers as a dialog.
void announce_as_dialog(void* window);
// A dialog told to screen readers as an alert, whose description they read whole as it opens.
void announce_as_alert(void* window);

// The widget that has the focus in `window` loses it; the caller then gives it again. A screen
// reader has read the widgets of a window before it was shown, and keeps what it read then (not
// focused) until it is told of a focus change in the shown window.
void drop_focus(void* window);

// From now on each focus move reaches screen readers once: GTK tells a widget's focus as it takes
// it and again from the step that follows each focus change, and Orca drops the second as a
// repeat (while what came between, such as a field's text selected on focus, is read alone).
// Once, after the toolkit starts.
void tell_each_focus_once();

// The words a slider's value reads as (its value text), asked of `text` at each query; an empty
// text, or no function, leaves the number.
void set_value_text(void* widget, std::function<std::string()> text);
std::string value_text(void* widget);
// Runs `change`, a move of the slider made by the program, without a value-changed event.
void move_slider_quietly(void* widget, const std::function<void()>& change);

}  // namespace lumorel::platform
