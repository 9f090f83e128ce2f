// Small accessibility adapters: the keyboard shortcut a control announces, and the spoken
// name of the voice-note playback slider. attach() hands the text to the control's
// accessible object, which the screen reader queries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <wx/choice.h>
#include <wx/toplevel.h>
#include <wx/weakref.h>
#include <wx/window.h>

class wxMenu;

namespace lumorel::ui {

// The name a screen reader reads for `control`, on the native widget that takes the focus (a
// multi-line field's text view, a list box's tree view); wxWindow::SetName reaches no screen reader.
void name_control(wxWindow* control, const std::string& name);

// Gives `target` the focus now and again once `window` is first active on the screen: a focus given
// before the window is shown, or while another window is active, is not read by a screen reader
// (it keeps the window as the object of focus and the target's text goes unheard).
void focus_when_shown(wxTopLevelWindow* window, wxWindow* target);

// `window` is read by screen readers as a box that says `text` as it opens (an alert whose
// description is the text, its lines joined by spaces), before the control that has the focus.
void tell_as_box(wxTopLevelWindow* window, const std::string& text);

// The name a screen reader reads as a pop-up menu opens, before its first item.
void name_menu(wxMenu* menu, const std::string& name);

// A context menu opened from the keyboard: named for what it acts on, and its first item chosen
// once it shows, so that the screen reader reads that item at once (the toolkit chooses none).
void name_context_menu(wxMenu* menu, const std::string& name);

// Screen readers meet a drop-down list's button, which has no name of its own: it gets the
// label and the chosen row, so that a choice made with the arrows is heard; the list is named by
// the label. Called again when the choice changes.
void name_choice(wxChoice* choice, const std::string& label);

// A control whose keyboard shortcut is a fixed text.
class AccessibleShortcut {
public:
    explicit AccessibleShortcut(std::string shortcut) : shortcut(std::move(shortcut)) {}
    virtual ~AccessibleShortcut() = default;

    std::string GetKeyboardShortcut() const { return shortcut; }
    void attach(wxWindow* control) const;

    std::string shortcut;
};

#define LUMOREL_FIXED_SHORTCUT(Name, text)                        \
    class Name : public AccessibleShortcut {                      \
    public:                                                       \
        Name() : AccessibleShortcut(text) {}                      \
    }

LUMOREL_FIXED_SHORTCUT(AccessibleSearchInConversation, "Ctrl+Shift+F");
LUMOREL_FIXED_SHORTCUT(AccessibleSearchNextResult, "Enter");
LUMOREL_FIXED_SHORTCUT(AccessibleSearchPrevResult, "Shift+Enter");
LUMOREL_FIXED_SHORTCUT(AccessibleStatusPrev, "Ctrl+Left");
LUMOREL_FIXED_SHORTCUT(AccessibleStatusNext, "Ctrl+Right");
LUMOREL_FIXED_SHORTCUT(AccessibleSaveAs, "Ctrl+Shift+S");
LUMOREL_FIXED_SHORTCUT(AccessibleConversationDataButton, "Ctrl+Shift+D");
LUMOREL_FIXED_SHORTCUT(AccessibleAddAttachmentButton, "Ctrl+Shift+A");
LUMOREL_FIXED_SHORTCUT(AccessibleDiscardVoiceMessage, "Ctrl+Shift+D");
LUMOREL_FIXED_SHORTCUT(AccessiblePauseResumeRecording, "Ctrl+Shift+P");
LUMOREL_FIXED_SHORTCUT(AccessibleSendVoiceMessage, "Ctrl+R");
LUMOREL_FIXED_SHORTCUT(AccessibleNewConversationButton, "Ctrl+N");

#undef LUMOREL_FIXED_SHORTCUT

// Shortcuts the view chooses ("Ctrl+F", "Ctrl+R").
class AccessibleSearchConversations : public AccessibleShortcut {
public:
    explicit AccessibleSearchConversations(std::string shortcut) : AccessibleShortcut(std::move(shortcut)) {}
};

class AccessibleRecordVoiceMessage : public AccessibleShortcut {
public:
    explicit AccessibleRecordVoiceMessage(std::string shortcut) : AccessibleShortcut(std::move(shortcut)) {}
};

// Names the playback slider with how far the loaded voice note has played:
// "<played> <of> <duration>", both through the panel's duration formatter; empty with no note.
class AccessibleAudioSlider {
public:
    struct Playback {
        bool has_stream = false;
        double duration = 0;  // seconds
        // Position and length read from the stream itself (not its tempo effect), in the
        // stream's units; nullopt when reading failed.
        std::optional<std::pair<double, double>> position_and_length;
    };
    // What the conversations panel gives.
    struct Panel {
        std::function<Playback()> playback;
        std::function<std::string(double seconds)> format_duration;
        std::function<std::string()> of_text;  // text of the key "of"
    };

    explicit AccessibleAudioSlider(Panel conversations_panel) : panel_(std::move(conversations_panel)) {}
    ~AccessibleAudioSlider();
    AccessibleAudioSlider(const AccessibleAudioSlider&) = delete;
    AccessibleAudioSlider& operator=(const AccessibleAudioSlider&) = delete;

    std::string GetName() const;
    // The name also becomes the slider's value text, read at each query.
    void attach(wxWindow* slider);
    // Puts the current name on the slider, with an event (a note loaded, ended, shown).
    void refresh();
    // The player's own move of the slider (`move`, its tick): no value-changed event, and the name
    // follows without one, so nothing is announced while the user rests; the focus coming to the
    // slider puts the name with an event again.
    void follow_playback(const std::function<void()>& move);
    // The user moved it: the value-changed event already reads the value text.
    void follow_user_move();

private:
    void put_name(bool quietly);
    void on_slider_focus(wxFocusEvent& event);

    Panel panel_;
    wxWeakRef<wxWindow> slider_;
    std::string shown_;
};

}  // namespace lumorel::ui
