/*
 * Shows the stored settings on the four pages of a notebook and writes them back through the host.
 * The constructor builds the controls, loads the values into them and then sizes the window. OK
 * and Apply share apply_values, which checks the two typed fields before it stores anything, then
 * saves and has the host take up the language. OK then closes the dialog, while Apply gives the
 * open dialog its texts again in what may be a new language.
 */
#include "ui/dialogs/settings_dialog.hpp"

#include <algorithm>
#include <iterator>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "core/i18n.hpp"
#include "core/settings.hpp"
#include "platform/accessibility.hpp"
#include "present/settings_values.hpp"
#include "ui/accessible.hpp"
#include "ui/message_box.hpp"
#include "ui/widgets/hotkey_capture.hpp"
#include "ui/wx_text.hpp"

namespace lumorel::ui {
namespace {

using Json = SettingsStore::Json;


// The order of the translation table's language names.
std::string language_code_at(int position) {
    // A choice without a selection gives -1; that and a position past the table become the default
    // language, so a code is returned in either case.
    if (position < 0 || position >= static_cast<int>(std::size(LANGUAGE_NAMES))) return std::string(DEFAULT_LANGUAGE);
    return std::string(LANGUAGE_NAMES[position].first);
}

int language_position(const std::string& code) {
    for (std::size_t i = 0; i < std::size(LANGUAGE_NAMES); ++i)
        if (LANGUAGE_NAMES[i].first == code) return static_cast<int>(i);
    // An unknown code selects the table's first row, whichever language that is.
    return 0;
}

// A group of choices whose title labels its own choices only. The toolkit makes a box's title the
// mnemonic label of the next control beside the box, here the next group's box, which screen
// readers then read with this title before its own.
class GroupBox final : public wxStaticBox {
public:
    GroupBox(wxWindow* parent, const wxString& title) : wxStaticBox(parent, wxID_ANY, title) {}

protected:
#ifdef __WXGTK__
    // Only the GTK port has this hook; elsewhere the class acts as a plain wxStaticBox.
    bool GTKWidgetNeedsMnemonic() const override { return false; }
#endif
};

// A missing section or key gives 1.0, the normal speed, and a value that is not a number gives
// 0.0. load_values has speed_position turn the result into a row of the choice.
double stored_speed(const SettingsStore& settings) {
    const auto section = settings.section("audio_playback");
    if (!section.is_object() || !section.contains("audio_default_speed")) return 1.0;
    const auto& value = section["audio_default_speed"];
    return value.is_number() ? value.get<double>() : 0.0;
}

}  // namespace

SettingsDialog::SettingsDialog(wxWindow* parent, SettingsHost& host)
    : wxDialog(parent, wxID_ANY, W(host.t("settings_title")), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      host_(host) {
    // The order matters: load_values writes into the controls made by build, and fit_content
    // measures the texts that load_values has set, the port's note and the speeds among them.
    build();
    load_values();
    fit_content();
    CentreOnParent();
    // Once shown: the toolkit gives the first control (the page tabs) the focus on showing.
    CallAfter([this] { language_->SetFocus(); });
}

// Controls are created in the order the Tab key visits them, with each label just before its
// field; a new control belongs at its place in that order. The texts set here are set again in
// refresh_labels, so a new label needs a line there too.
void SettingsDialog::build() {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    notebook_ = new wxNotebook(this, wxID_ANY);

    auto* general = new wxPanel(notebook_);
    auto* g = new wxBoxSizer(wxVERTICAL);
    language_label_ = new wxStaticText(general, wxID_ANY, W(host_.t("language_label")));
    g->Add(language_label_, 0, wxLEFT | wxRIGHT | wxTOP, 8);
    language_ = new wxChoice(general, wxID_ANY);
    // Rows follow LANGUAGE_NAMES, so a row's number is its index in the table; language_code_at
    // and language_position rely on this.
    for (const auto& [code, name] : LANGUAGE_NAMES) language_->Append(W(std::string(name)));
    // The name is set again after each change of the selection, here for the user's choice and in
    // load_values for the stored one. Skip lets the event go on to other handlers.
    language_->Bind(wxEVT_CHOICE, [this](wxCommandEvent& event) {
        name_choice(language_, host_.t("language_label"));
        event.Skip();
    });
    g->Add(language_, 0, wxEXPAND | wxALL, 8);
    sounds_ = new wxCheckBox(general, wxID_ANY, W(host_.t("sounds_label")));
    notifications_ = new wxCheckBox(general, wxID_ANY, W(host_.t("notifications_label")));
    autostart_ = new wxCheckBox(general, wxID_ANY, W(host_.t("autostart_label")));
    tray_ = new wxCheckBox(general, wxID_ANY, W(host_.t("tray_show_icon")));
    updates_ = new wxCheckBox(general, wxID_ANY, W(host_.t("updates_label")));
    for (wxCheckBox* box : {sounds_, notifications_, autostart_, tray_, updates_}) g->Add(box, 0, wxALL, 8);
    hotkey_label_ = new wxStaticText(general, wxID_ANY, W(host_.t("global_hotkey_label")));
    g->Add(hotkey_label_, 0, wxLEFT | wxRIGHT | wxTOP, 8);
    hotkey_ = new HotkeyCapture(general, host_.t("global_hotkey_label"), host_.t("global_hotkey_hint"));
    // This only speaks the captured key. It takes effect when apply_values hands it to the host,
    // so Cancel leaves the registered key alone. An empty text means no key, and a text saying so
    // is spoken instead.
    hotkey_->on_key_changed(
        [this](const std::string& text) { host_.say(text.empty() ? host_.t("global_hotkey_none") : text); });
    g->Add(hotkey_, 0, wxEXPAND | wxALL, 8);
    general->SetSizer(g);
    notebook_->AddPage(general, W(host_.t("tab_general")));

    auto* interface = new wxPanel(notebook_);
    auto* i = new wxBoxSizer(wxVERTICAL);
    page_size_label_ = new wxStaticText(interface, wxID_ANY, W(host_.t("ui_messages_page_size_label")));
    i->Add(page_size_label_, 0, wxLEFT | wxRIGHT | wxTOP, 8);
    page_size_ = new wxTextCtrl(interface, wxID_ANY);
    page_size_->SetName(W(host_.t("ui_messages_page_size_label")));
    platform::set_accessible_name(page_size_->GetHandle(), host_.t("ui_messages_page_size_label"));
    i->Add(page_size_, 0, wxEXPAND | wxALL, 8);
    focus_group_ = new wxStaticBoxSizer(new GroupBox(interface, W(host_.t("ui_focus_label"))), wxVERTICAL);
    // wxRB_GROUP starts a group, which the next button joins by not having the flag. Selecting one
    // clears the other, so load_values sets just one of the pair and apply_values reads just one.
    focus_field_ = new wxRadioButton(focus_group_->GetStaticBox(), wxID_ANY, W(host_.t("ui_focus_message_field")),
                                     wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    focus_unread_ = new wxRadioButton(focus_group_->GetStaticBox(), wxID_ANY, W(host_.t("ui_focus_unread_or_last")));
    focus_group_->Add(focus_field_, 0, wxALL, 4);
    focus_group_->Add(focus_unread_, 0, wxALL, 4);
    i->Add(focus_group_, 0, wxEXPAND | wxALL, 8);
    voice_group_ = new wxStaticBoxSizer(new GroupBox(interface, W(host_.t("ui_voice_record_focus_label"))), wxVERTICAL);
    // The flag starts a second group here, so these two buttons are exclusive between themselves
    // only.
    voice_send_ = new wxRadioButton(voice_group_->GetStaticBox(), wxID_ANY, W(host_.t("ui_voice_record_focus_send")),
                                    wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    voice_discard_ =
        new wxRadioButton(voice_group_->GetStaticBox(), wxID_ANY, W(host_.t("ui_voice_record_focus_discard")));
    // Each choice is read after its own group's label, the name of the box it is in: a label of
    // the choice's own would read it a second time.
    voice_group_->Add(voice_send_, 0, wxALL, 4);
    voice_group_->Add(voice_discard_, 0, wxALL, 4);
    i->Add(voice_group_, 0, wxEXPAND | wxALL, 8);
    interface->SetSizer(i);
    notebook_->AddPage(interface, W(host_.t("tab_ui")));

    auto* connection = new wxPanel(notebook_);
    auto* c = new wxBoxSizer(wxVERTICAL);
    port_label_ = new wxStaticText(connection, wxID_ANY, W(host_.t("wpp_port_label")));
    c->Add(port_label_, 0, wxLEFT | wxRIGHT | wxTOP, 8);
    port_ = new wxTextCtrl(connection, wxID_ANY);
    port_->SetName(W(host_.t("wpp_port_label")));
    platform::set_accessible_name(port_->GetHandle(), host_.t("wpp_port_label"));
    c->Add(port_, 0, wxEXPAND | wxALL, 8);
    // Empty until the stored port and the one in use differ; load_values, apply_values and
    // refresh_labels write it.
    port_note_ = new wxStaticText(connection, wxID_ANY, "");
    c->Add(port_note_, 0, wxEXPAND | wxALL, 8);
    connection->SetSizer(c);
    notebook_->AddPage(connection, W(host_.t("tab_connection")));

    auto* audio = new wxPanel(notebook_);
    auto* a = new wxBoxSizer(wxVERTICAL);
    speed_label_ = new wxStaticText(audio, wxID_ANY, W(host_.t("audio_speed_label")));
    a->Add(speed_label_, 0, wxLEFT | wxRIGHT | wxTOP, 8);
    // Left without rows here: fill_speeds adds them, as their texts have to be made again when the
    // language changes.
    speed_ = new wxChoice(audio, wxID_ANY);
    speed_->Bind(wxEVT_CHOICE, [this](wxCommandEvent& event) {
        name_choice(speed_, host_.t("audio_speed_label"));
        event.Skip();
    });
    a->Add(speed_, 0, wxEXPAND | wxALL, 8);
    audio->SetSizer(a);
    notebook_->AddPage(audio, W(host_.t("tab_audio_playback")));

    sizer->Add(notebook_, 1, wxEXPAND | wxALL, 8);
    auto* buttons = new wxStdDialogButtonSizer;
    ok_ = new wxButton(this, wxID_OK, W(host_.t("ok")));
    cancel_ = new wxButton(this, wxID_CANCEL, W(host_.t("cancel")));
    apply_ = new wxButton(this, wxID_APPLY, W(host_.t("apply")));
    buttons->AddButton(ok_);
    buttons->AddButton(cancel_);
    buttons->AddButton(apply_);
    // Realize puts the buttons in the platform's usual order and has to come after the last
    // AddButton.
    buttons->Realize();
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 8);
    SetSizer(sizer);
    ok_->SetDefault();
    SetEscapeId(wxID_CANCEL);
    // These handlers don't skip the event, so wxDialog's own handling of the button doesn't run:
    // OK with a refused value leaves the dialog open.
    ok_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_ok(); });
    apply_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_apply(); });
    cancel_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { on_cancel(); });
}

void SettingsDialog::fit_content() {
    // Labels in another language need other sizes: the cached ones are dropped first.
    for (wxWindow* page : notebook_->GetChildren())
        for (wxWindow* child : page->GetChildren()) child->InvalidateBestSize();
    // The same for the dialog's direct children, the notebook and the buttons.
    for (wxWindow* child : GetChildren()) child->InvalidateBestSize();
    // The minimum set by an earlier call is dropped, or the window could not shrink to shorter
    // labels.
    SetMinSize(wxDefaultSize);
    Layout();
    Fit();
    // Wide enough for the four page tabs side by side.
    const wxSize size = GetSize();
    // A fitted 430x520 becomes 480x520, while 610x520 stays as it is. The result is also the
    // minimum, so the user can enlarge the window but not cut off its content.
    SetMinSize(wxSize(std::max(480, size.GetWidth()), size.GetHeight()));
    SetSize(GetMinSize());
}

// Rebuilds the rows with row i showing SETTINGS_SPEEDS[i], the index apply_values stores from.
// Clear loses the selection, so the caller passes in the row to select; a negative one selects the
// first.
void SettingsDialog::fill_speeds(int position) {
    speed_->Clear();
    for (const double speed : SETTINGS_SPEEDS) speed_->Append(W(format_speed_text(speed, host_)));
    speed_->SetSelection(position < 0 ? 0 : position);
    name_choice(speed_, host_.t("audio_speed_label"));
}

void SettingsDialog::load_values() {
    SettingsStore& settings = host_.settings();
    language_->SetSelection(language_position(settings.get("general", "language", std::string(DEFAULT_LANGUAGE))));
    name_choice(language_, host_.t("language_label"));
    sounds_->SetValue(settings.get("general", "sounds_enabled", true));
    notifications_->SetValue(settings.get("general", "notifications_enabled", true));
    tray_->SetValue(settings.get("general", "show_tray_icon", true));
    updates_->SetValue(settings.get("general", "updates_enabled", true));
    // Read from the host and not from the settings store: the box shows whether the entry really
    // exists, even if it was changed outside the program.
    autostart_->SetValue(host_.autostart_enabled());

    Hotkey hotkey;
    const Json stored = settings.get<Json>("general", "global_hotkey", Json());
    // Without a stored object the field gets a default Hotkey.
    if (stored.is_object()) {
        auto number = [&stored](const char* key) {
            auto it = stored.find(key);
            // A missing member or one that is not an integer counts as 0: an object with only vk
            // 65 gives {65, 0}.
            return it != stored.end() && it->is_number_integer() ? it->get<int>() : 0;
        };
        hotkey = {number("vk"), number("mod")};
    }
    hotkey_->set_hotkey(hotkey);

    // ChangeValue, unlike SetValue, sends no text event, so loading doesn't look like typing.
    page_size_->ChangeValue(std::to_string(settings.get("user_interface", "messages_page_size", 200)));
    // Any stored text other than "unread_or_last" selects the message field, so one of the two
    // buttons is always on. The voice choice below falls back to sending in the same way.
    if (settings.get("user_interface", "focus_on_open", std::string("message_field")) == "unread_or_last")
        focus_unread_->SetValue(true);
    else
        focus_field_->SetValue(true);
    if (settings.get("user_interface", "voice_record_focus", std::string("send")) == "discard")
        voice_discard_->SetValue(true);
    else
        voice_send_->SetValue(true);

    // The stored port: it differs from the one in use after a change waiting for the next start.
    port_->ChangeValue(std::to_string(settings.wpp_port()));
    if (settings.wpp_port() != host_.port_in_use())
        port_note_->SetLabel(W(port_note()));

    fill_speeds(speed_position(stored_speed(settings)));
}

// The note carries the port in use, not the stored one: with 8080 in use and 9000 stored, it is
// given 8080.
std::string SettingsDialog::port_note() const {
    return format(host_.t("settings_port_next_start"), {{"port", std::to_string(host_.port_in_use())}});
}

void SettingsDialog::refused(wxTextCtrl* field, const char* key) {
    message_box(this, W(host_.t(key)), W(host_.error_title()), wxOK | wxICON_ERROR);
    field->SetFocus();
}

// Stops at the first refused field, so the user gets one message at a time, and stores nothing
// itself. A true result also means that both parsers return a value for these texts, which
// apply_values dereferences without another check.
bool SettingsDialog::validate() {
    if (!parse_page_size(page_size_->GetValue().utf8_string())) {
        refused(page_size_, "invalid_messages_page_size");
        return false;
    }
    if (!parse_port(port_->GetValue().utf8_string())) {
        refused(port_, "invalid_port");
        return false;
    }
    return true;
}

bool SettingsDialog::apply_values() {
    // Nothing has been stored at this point, so a refused field leaves the settings as they were.
    if (!validate()) return false;
    SettingsStore& settings = host_.settings();
    settings.set("general", "language", language_code_at(language_->GetSelection()));
    settings.set("user_interface", "messages_page_size", *parse_page_size(page_size_->GetValue().utf8_string()));
    settings.set("user_interface", "focus_on_open", focus_unread_->GetValue() ? "unread_or_last" : "message_field");
    settings.set("user_interface", "voice_record_focus", voice_discard_->GetValue() ? "discard" : "send");

    // The running server keeps its port: the new one is the next start's.
    const int port = *parse_port(port_->GetValue().utf8_string());
    // Read before the new port is stored; afterwards the two would be equal and the message below
    // would never show. With 8080 in use and stored, typing 9000 sets the note and shows the
    // message. Applying 9000 again only sets the note, and going back to 8080 clears it.
    const int stored_port = settings.wpp_port();
    settings.set("connection", "wpp_port", port);
    if (port != host_.port_in_use()) {
        const std::string note = port_note();
        port_note_->SetLabel(W(note));
        if (port != stored_port) message_box(this, W(note), W(host_.t("settings_title")), wxOK | wxICON_INFORMATION);
    } else {
        port_note_->SetLabel("");
    }

    settings.set("general", "sounds_enabled", sounds_->GetValue());
    settings.set("general", "notifications_enabled", notifications_->GetValue());
    // The host is called only when the box and the entry differ. The box is then set from the
    // entry again, so it shows what came of the change and not what was asked for.
    if (autostart_->GetValue() != host_.autostart_enabled()) {
        host_.apply_autostart(autostart_->GetValue());
        autostart_->SetValue(host_.autostart_enabled());
    }
    settings.set("general", "updates_enabled", updates_->GetValue());
    settings.set("general", "show_tray_icon", tray_->GetValue());
    // Has to follow the line above, since the host reads the stored setting.
    host_.apply_tray_icon();
    // Without a selected row the stored speed stays and the player is not told.
    if (const int position = speed_->GetSelection(); position >= 0 && position < static_cast<int>(std::size(SETTINGS_SPEEDS))) {
        settings.set("audio_playback", "audio_default_speed", SETTINGS_SPEEDS[position]);
        host_.apply_playback_speed();
    }
    const Hotkey hotkey = hotkey_->hotkey();
    // Passed on at each apply, changed or not; a vk of 0 removes the key.
    host_.set_global_hotkey(hotkey.vk, hotkey.mod);
    settings.save_settings();
    // Comes after the language was stored, as the host reads it from there. Until this call
    // host_.t still gives the old language, so the port's note set above is in that language and
    // refresh_labels writes it again.
    host_.apply_language();
    return true;
}

void SettingsDialog::refresh_labels() {
    SetTitle(W(host_.t("settings_title")));
    // In the order of the AddPage calls in build, because SetPageText goes by position. A page
    // added or moved there has to be added or moved here too.
    const char* tabs[] = {"tab_general", "tab_ui", "tab_connection", "tab_audio_playback"};
    for (std::size_t page = 0; page < std::size(tabs); ++page) notebook_->SetPageText(page, W(host_.t(tabs[page])));
    sounds_->SetLabel(W(host_.t("sounds_label")));
    notifications_->SetLabel(W(host_.t("notifications_label")));
    autostart_->SetLabel(W(host_.t("autostart_label")));
    tray_->SetLabel(W(host_.t("tray_show_icon")));
    updates_->SetLabel(W(host_.t("updates_label")));
    focus_group_->GetStaticBox()->SetLabel(W(host_.t("ui_focus_label")));
    focus_field_->SetLabel(W(host_.t("ui_focus_message_field")));
    focus_unread_->SetLabel(W(host_.t("ui_focus_unread_or_last")));
    voice_group_->GetStaticBox()->SetLabel(W(host_.t("ui_voice_record_focus_label")));
    voice_send_->SetLabel(W(host_.t("ui_voice_record_focus_send")));
    voice_discard_->SetLabel(W(host_.t("ui_voice_record_focus_discard")));
    language_label_->SetLabel(W(host_.t("language_label")));
    page_size_label_->SetLabel(W(host_.t("ui_messages_page_size_label")));
    port_label_->SetLabel(W(host_.t("wpp_port_label")));
    // A port waiting for the next start: its note, in the new language.
    if (host_.settings().wpp_port() != host_.port_in_use())
        port_note_->SetLabel(W(port_note()));
    hotkey_label_->SetLabel(W(host_.t("global_hotkey_label")));
    // The capture field keeps its hint and name itself, so both are handed over again along with
    // the visible label.
    hotkey_->set_hint(host_.t("global_hotkey_hint"));
    hotkey_->SetAccessibleName(host_.t("global_hotkey_label"));
    ok_->SetLabel(W(host_.t("ok")));
    cancel_->SetLabel(W(host_.t("cancel")));
    apply_->SetLabel(W(host_.t("apply")));
    speed_label_->SetLabel(W(host_.t("audio_speed_label")));
    name_choice(language_, host_.t("language_label"));
    // The accessible names of the two text fields are separate from the labels beside them and
    // would otherwise stay in the old language.
    platform::set_accessible_name(page_size_->GetHandle(), host_.t("ui_messages_page_size_label"));
    platform::set_accessible_name(port_->GetHandle(), host_.t("wpp_port_label"));
    // The selected row is read before fill_speeds clears the choice, so a speed picked by the user
    // survives the new texts.
    fill_speeds(speed_->GetSelection());
    // Last, since the size depends on the labels set above.
    fit_content();
}

void SettingsDialog::on_ok() {
    // No new labels are needed, as the dialog closes. After a refusal it stays open with what was
    // typed.
    if (apply_values()) EndModal(wxID_OK);
}

void SettingsDialog::on_apply() {
    // Labels are refreshed only after a successful apply, when the host already gives the texts of
    // the chosen language.
    if (apply_values()) refresh_labels();
}

// Values stored by an earlier Apply stay; only changes made since then are dropped.
void SettingsDialog::on_cancel() { EndModal(wxID_CANCEL); }

}  // namespace lumorel::ui
