// The pairing dialog (QR panel and phone panel) and the pairing code dialog. They only hold
// controls; Connect binds their events.
#pragma once

#include <wx/dialog.h>

class wxButton;
class wxChoice;
class wxPanel;
class wxStaticBitmap;
class wxStaticText;
class wxTextCtrl;

namespace lumorel::ui {

class ConnectionDialog : public wxDialog {
public:
    // `country_names`: the display texts of the country table, in order; the first is selected.
    ConnectionDialog(const wxString& title, const wxArrayString& country_names, const wxString& dial_code,
                     const wxString& qrcode_instructions, const wxString& connect_with_phone,
                     const wxString& country_label, const wxString& enter_phone, const wxString& continue_label,
                     const wxString& connect_with_qrcode, const wxString& quit_label);

    // Shows one panel, hides the other and lays the dialog out again.
    void show_qrcode_panel(bool qrcode);

    wxPanel* qrcode_panel = nullptr;
    wxStaticText* qrcode_instructions = nullptr;
    wxStaticBitmap* qrcode_image = nullptr;
    wxButton* switch_to_phone_btn = nullptr;

    wxPanel* phone_panel = nullptr;
    wxStaticText* country_label_ctrl = nullptr;
    wxChoice* country_combo = nullptr;
    wxStaticText* phone_number_label = nullptr;
    wxTextCtrl* phone_field = nullptr;
    wxButton* continue_btn = nullptr;
    wxButton* switch_to_qrcode_btn = nullptr;

    wxButton* quit_btn = nullptr;
};

class PairingCodeDialog : public wxDialog {
public:
    PairingCodeDialog(wxWindow* parent, const wxString& title, const wxString& instructions,
                      const wxString& code_label, const wxString& code, const wxString& cancel_label);

    wxStaticText* pairing_instructions = nullptr;
    wxStaticText* pairing_code_label = nullptr;
    wxTextCtrl* pairing_code_field = nullptr;
    wxButton* cancel_btn = nullptr;
};

}  // namespace lumorel::ui
