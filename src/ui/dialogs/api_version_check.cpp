/*
 * A modal message with two version texts filled in and three buttons, each ending the dialog with
 * its own result; the close command gives the same result as the exit button.
 */
#include "ui/dialogs/api_version_check.hpp"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace lumorel::ui {

namespace {

std::string fill(std::string text, std::string_view name, const std::string& value) {
    std::string placeholder = "{" + std::string(name) + "}";
    // The search resumes after the inserted value, so a value that contains the placeholder is not
    // expanded again. For "v{current}" and "1.2", the 9 characters at 1 are replaced and the
    // search goes on at 1 + 3 = 4.
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

}  // namespace

ApiVersionOutdatedDialog::ApiVersionOutdatedDialog(wxWindow* parent, const Translator& t, const std::string& current,
                                                   const std::string& required)
    : wxDialog(parent, wxID_ANY, utf8(t("api_update_outdated_title")), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE & ~wxCLOSE_BOX) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    std::string message = fill(fill(t("api_update_outdated_message"), "current", current), "required", required);
    auto* text = new wxStaticText(this, wxID_ANY, utf8(message));
    text->Wrap(480);
    sizer->Add(text, 0, wxALL, 15);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    const std::pair<const char*, int> buttons[] = {
        {"api_update_now", RESULT_UPDATE}, {"api_update_exit", RESULT_EXIT}, {"api_update_continue", RESULT_CONTINUE}};
    for (const auto& [key, result] : buttons) {
        auto* button = new wxButton(this, wxID_ANY, utf8(t(key)));
        button->Bind(wxEVT_BUTTON, [this, result = result](wxCommandEvent&) { EndModal(result); });
        row->Add(button, 0, wxALL, 5);
    }
    sizer->Add(row, 0, wxALIGN_CENTER_HORIZONTAL);

    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
        if (IsModal()) EndModal(RESULT_EXIT);
    });
    SetSizerAndFit(sizer);
    wxSize size = GetSize();
    // The fitted height is kept and the width raised to at least 520: a fitted 500 by 180 becomes
    // 520 by 180, which is then also the minimum size.
    if (size.x < 520) SetSize(wxSize(520, size.y));
    SetMinSize(wxSize(520, size.y));
    Centre();
}

}  // namespace lumorel::ui
