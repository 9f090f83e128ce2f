// The first start's terms and the offer of a system-wide key to the window.
#pragma once

#include <functional>
#include <string>

#include <wx/dialog.h>

class wxTextCtrl;

#include "present/hotkey_text.hpp"

namespace lumorel {
class Texts;
}

namespace lumorel::ui {

class HotkeyCapture;

// The terms, in a read-only field that has the focus first (a screen reader reads a field, not a
// label): ShowModal gives wxID_OK when accepted, wxID_CANCEL otherwise.
class TermsDialog : public wxDialog {
public:
    TermsDialog(wxWindow* parent, const Texts& texts);
    wxTextCtrl* text_field() const { return text_; }

private:
    wxTextCtrl* text_ = nullptr;
};

// A field that records a combination; OK keeps it, the skip button leaves it. `say` speaks the
// field's new text as a key changes it.
class HotkeyOfferDialog : public wxDialog {
public:
    HotkeyOfferDialog(wxWindow* parent, const Texts& texts, std::function<void(const std::string&)> say);
    Hotkey hotkey() const;
    HotkeyCapture* field() const { return field_; }

private:
    HotkeyCapture* field_ = nullptr;
};

}  // namespace lumorel::ui
