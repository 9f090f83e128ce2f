/*
 * Builds the pairing dialog and the pairing code dialog and handles only what concerns the windows
 * themselves: layout, names for screen readers, first focus and the Escape key. The buttons'
 * actions are bound from outside, through the controls each dialog exposes. The pairing dialog
 * holds the QR and phone modes as two sibling panels, and show_qrcode_panel shows one and hides
 * the other.
 */
#include "ui/dialogs/connect_dialogs.hpp"

#include <gtk/gtk.h>

#include <algorithm>

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "platform/accessibility.hpp"
#include "ui/accessible.hpp"

namespace lumorel::ui {

namespace {

// Connect::display_qrcode_image scales its pictures to 300 by 300 with numbers of its own, so a
// change here has to be made there too.
constexpr int kQrSide = 300;
constexpr int kBorder = 5;  // around each control of the pairing dialog

}  // namespace

ConnectionDialog::ConnectionDialog(const wxString& title, const wxArrayString& country_names,
                                   const wxString& dial_code, const wxString& qrcode_instructions_text,
                                   const wxString& connect_with_phone, const wxString& country_label,
                                   const wxString& enter_phone, const wxString& continue_label,
                                   const wxString& connect_with_qrcode, const wxString& quit_label)
    : wxDialog(nullptr, wxID_ANY, title, wxDefaultPosition, wxSize(400, 500)) {
    auto* main = new wxBoxSizer(wxVERTICAL);

    qrcode_panel = new wxPanel(this);
    auto* qr_sizer = new wxBoxSizer(wxVERTICAL);
    qrcode_instructions = new wxStaticText(qrcode_panel, wxID_ANY, qrcode_instructions_text, wxDefaultPosition,
                                           wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    // GTK wraps the label at the width it is given, so its text (and what screen readers read)
    // holds no line breaks; the sizer is told the height of the wrapped lines.
    const int text_width = GetClientSize().x - 4 * kBorder;
    GtkLabel* label = GTK_LABEL(qrcode_instructions->GetHandle());
    gtk_label_set_line_wrap(label, TRUE);
    // Breaks between words, and inside a word only when it is too long for a line.
    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    // Measuring is done on a copy, so the width set below leaves the label's own layout as it is.
    PangoLayout* lines = pango_layout_copy(gtk_label_get_layout(label));
    // Pango counts in units of 1/PANGO_SCALE pixel. The four borders taken off are the panel's
    // left and right and the text's left and right: a client area 400 wide leaves 380 pixels, or
    // 389120 units.
    pango_layout_set_width(lines, text_width * PANGO_SCALE);
    pango_layout_set_wrap(lines, PANGO_WRAP_WORD_CHAR);
    int text_height = 0;
    pango_layout_get_pixel_size(lines, nullptr, &text_height);
    // The copy belongs to this code and is released here; the layout it was made from stays the
    // label's.
    g_object_unref(lines);
    qrcode_instructions->SetMinSize(wxSize(text_width, text_height));
    // Until the first code comes the image's place shows the panel and nothing else.
    wxImage clear(kQrSide, kQrSide);
    // A new wxImage has no alpha channel, so one is added and then filled with one transparent
    // byte per pixel, 90000 in all.
    clear.InitAlpha();
    std::fill_n(clear.GetAlpha(), kQrSide * kQrSide, wxIMAGE_ALPHA_TRANSPARENT);
    wxBitmap blank(clear);
    qrcode_image = new wxStaticBitmap(qrcode_panel, wxID_ANY, blank, wxDefaultPosition, wxSize(kQrSide, kQrSide));
    switch_to_phone_btn = new wxButton(qrcode_panel, wxID_ANY, connect_with_phone);
    qr_sizer->Add(qrcode_instructions, 0, wxEXPAND | wxALL, kBorder);
    qr_sizer->Add(qrcode_image, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, kBorder);
    qr_sizer->Add(switch_to_phone_btn, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, kBorder);
    qrcode_panel->SetSizer(qr_sizer);

    phone_panel = new wxPanel(this);
    auto* phone_sizer = new wxBoxSizer(wxVERTICAL);
    country_label_ctrl = new wxStaticText(phone_panel, wxID_ANY, country_label);
    country_combo = new wxChoice(phone_panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, country_names);
    // SetSelection sends no choice event, so nothing updates the phone field for this row; the
    // caller passes the matching code as `dial_code`.
    if (!country_names.empty()) country_combo->SetSelection(0);
    name_choice(country_combo, wxControl::RemoveMnemonics(country_label).utf8_string());
    // wx calls the handler bound last first, so the one Connect adds to this control runs before
    // this one and must skip the event for the name to be set again.
    country_combo->Bind(wxEVT_CHOICE, [this, country_label](wxCommandEvent& event) {
        name_choice(country_combo, wxControl::RemoveMnemonics(country_label).utf8_string());
        event.Skip();
    });
    phone_number_label = new wxStaticText(phone_panel, wxID_ANY, enter_phone);
    // Without wxTE_PROCESS_ENTER the field would send no wxEVT_TEXT_ENTER, and Enter would not
    // start the attempt.
    phone_field = new wxTextCtrl(phone_panel, wxID_ANY, "+" + dial_code + " ", wxDefaultPosition, wxDefaultSize,
                                 wxTE_CENTRE | wxTE_DONTWRAP | wxTE_PROCESS_ENTER);
    phone_field->SetInsertionPointEnd();
    name_control(phone_field, wxControl::RemoveMnemonics(enter_phone).utf8_string());
    continue_btn = new wxButton(phone_panel, wxID_ANY, continue_label);
    switch_to_qrcode_btn = new wxButton(phone_panel, wxID_ANY, connect_with_qrcode);
    phone_sizer->Add(country_label_ctrl, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 5);
    phone_sizer->Add(country_combo, 0, wxEXPAND | wxALL, 5);
    phone_sizer->Add(phone_number_label, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 5);
    phone_sizer->Add(phone_field, 0, wxEXPAND | wxALL, 5);
    phone_sizer->Add(continue_btn, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    phone_sizer->Add(switch_to_qrcode_btn, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    phone_panel->SetSizer(phone_sizer);

    // With wxID_CANCEL wx treats this as the dialog's cancel button, so Escape presses it.
    quit_btn = new wxButton(this, wxID_CANCEL, quit_label);

    main->Add(qrcode_panel, 1, wxEXPAND | wxALL, kBorder);
    main->Add(phone_panel, 1, wxEXPAND | wxALL, 5);
    main->Add(quit_btn, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    SetSizer(main);
    // Both panels were added with proportion 1 and would share the height, so one is hidden before
    // the dialog first appears.
    show_qrcode_panel(false);
    // Opens in phone mode, in the phone field.
    focus_when_shown(this, phone_field);
}

void ConnectionDialog::show_qrcode_panel(bool qrcode) {
    qrcode_panel->Show(qrcode);
    phone_panel->Show(!qrcode);
    // A hidden panel gives up its room in the sizer only when the layout is worked out again.
    Layout();
}

PairingCodeDialog::PairingCodeDialog(wxWindow* parent, const wxString& title, const wxString& instructions,
                                     const wxString& code_label, const wxString& code, const wxString& cancel_label)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxSize(300, 150)) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    pairing_instructions = new wxStaticText(this, wxID_ANY, instructions);
    pairing_code_label = new wxStaticText(this, wxID_ANY, code_label);
    // A read-only text field takes the focus, unlike a static text, so the code can be read
    // character by character and copied.
    pairing_code_field = new wxTextCtrl(this, wxID_ANY, code, wxDefaultPosition, wxDefaultSize,
                                        wxTE_READONLY | wxTE_CENTRE | wxTE_DONTWRAP);
    name_control(pairing_code_field, wxControl::RemoveMnemonics(code_label).utf8_string());
    // Not the cancel identifier: closing the window must not close the session.
    cancel_btn = new wxButton(this, wxID_ANY, cancel_label);
    // Escape acts as the button does (the window's close command does not).
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
        // Only Escape alone counts; other keys and combinations go on to the controls.
        if (event.GetKeyCode() != WXK_ESCAPE || event.HasAnyModifiers()) {
            event.Skip();
            return;
        }
        // Sends the button's own event, so that whatever is bound to the button runs just as for a
        // click. The key itself is not skipped, which keeps wxDialog from handling Escape in its
        // own way as well.
        wxCommandEvent click(wxEVT_BUTTON, cancel_btn->GetId());
        click.SetEventObject(cancel_btn);
        cancel_btn->GetEventHandler()->ProcessEvent(click);
    });
    sizer->Add(pairing_instructions, 0, wxEXPAND | wxALL, 4);
    sizer->Add(pairing_code_label, 0, wxEXPAND | wxLEFT | wxRIGHT, 4);
    sizer->Add(pairing_code_field, 0, wxEXPAND | wxALL, 4);
    sizer->Add(cancel_btn, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 4);
    SetSizer(sizer);
    focus_when_shown(this, pairing_code_field);
}

}  // namespace lumorel::ui
