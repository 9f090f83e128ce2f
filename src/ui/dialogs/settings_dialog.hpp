// The settings: language, sounds, notifications, autostart, tray icon, release checks and the
// global key; the message page size and the two focus choices; the server port; the playback
// speed. OK and Apply check, store and apply every value at once; Cancel applies nothing more.
#pragma once

#include <string>

#include <wx/dialog.h>

#include "present/message_rows.hpp"

class wxCheckBox;
class wxChoice;
class wxNotebook;
class wxRadioButton;
class wxStaticBoxSizer;
class wxStaticText;
class wxTextCtrl;
class wxButton;

namespace lumorel {
class SettingsStore;
}

namespace lumorel::ui {

class HotkeyCapture;

// What the dialog needs of the window.
class SettingsHost : public Texts {
public:
    virtual SettingsStore& settings() = 0;
    virtual std::string error_title() const = 0;
    // The port the running server listens on.
    virtual int port_in_use() const = 0;
    // Whether the autostart entry exists.
    virtual bool autostart_enabled() const = 0;
    // Writes or removes the entry, stores the choice and shows its box.
    virtual void apply_autostart(bool enable) = 0;
    // The notification-area icon made or removed to follow the stored setting.
    virtual void apply_tray_icon() = 0;
    // The open chat's player follows the stored speed.
    virtual void apply_playback_speed() = 0;
    // Stores (vk 0 removes), saves and registers the key again.
    virtual void set_global_hotkey(int vk, int mod) = 0;
    // Reads the stored language again and re-labels the window.
    virtual void apply_language() = 0;
    // Speech through the screen reader.
    virtual void say(const std::string& text) = 0;
};

class SettingsDialog : public wxDialog {
public:
    SettingsDialog(wxWindow* parent, SettingsHost& host);

    // The button handlers (tests press them too).
    void on_ok();
    void on_apply();
    void on_cancel();

    wxNotebook* notebook() const { return notebook_; }
    wxChoice* language_choice() const { return language_; }
    wxTextCtrl* page_size_field() const { return page_size_; }
    wxTextCtrl* port_field() const { return port_; }
    HotkeyCapture* hotkey_field() const { return hotkey_; }
    wxChoice* speed_choice() const { return speed_; }
    wxCheckBox* tray_box() const { return tray_; }
    wxCheckBox* autostart_box() const { return autostart_; }
    wxRadioButton* focus_unread_button() const { return focus_unread_; }
    wxRadioButton* voice_discard_button() const { return voice_discard_; }

private:
    void build();
    void load_values();
    bool validate();
    bool apply_values();
    void refresh_labels();
    // What the port's note says while the stored port waits for the next start.
    std::string port_note() const;
    void fill_speeds(int position);
    void fit_content();
    void refused(wxTextCtrl* field, const char* key);

    SettingsHost& host_;
    wxNotebook* notebook_ = nullptr;
    wxChoice* language_ = nullptr;
    wxCheckBox* sounds_ = nullptr;
    wxCheckBox* notifications_ = nullptr;
    wxCheckBox* autostart_ = nullptr;
    wxCheckBox* tray_ = nullptr;
    wxCheckBox* updates_ = nullptr;
    wxStaticText* language_label_ = nullptr;
    wxStaticText* hotkey_label_ = nullptr;
    wxStaticText* page_size_label_ = nullptr;
    wxStaticText* port_label_ = nullptr;
    HotkeyCapture* hotkey_ = nullptr;
    wxTextCtrl* page_size_ = nullptr;
    wxStaticBoxSizer* focus_group_ = nullptr;
    wxRadioButton* focus_field_ = nullptr;
    wxRadioButton* focus_unread_ = nullptr;
    wxStaticBoxSizer* voice_group_ = nullptr;
    wxRadioButton* voice_send_ = nullptr;
    wxRadioButton* voice_discard_ = nullptr;
    wxTextCtrl* port_ = nullptr;
    wxStaticText* port_note_ = nullptr;
    wxStaticText* speed_label_ = nullptr;
    wxChoice* speed_ = nullptr;
    wxButton* ok_ = nullptr;
    wxButton* cancel_ = nullptr;
    wxButton* apply_ = nullptr;
};

}  // namespace lumorel::ui
