/*
 * Steps through a number of statuses that the dialog knows only by index: the caller supplies the
 * count and a function giving the line for an index. Previous and Next go through step, which
 * moves current_, and show_current then displays and speaks the line. With a count of zero the
 * label and both step buttons are never created and their pointers stay null.
 */
#include "ui/dialogs/my_status_dialog.hpp"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "present/status_list.hpp"
#include "ui/accessible.hpp"

namespace lumorel::ui {

// The base class is initialised first, so texts.title is read before the parameter is moved into
// texts_. The body must use texts_, as the parameter has been emptied by then.
MyStatusDialog::MyStatusDialog(wxWindow* parent, Texts texts, std::size_t count,
                               std::function<void(const std::string&)> speak)
    : wxDialog(parent, wxID_ANY, texts.title, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      texts_(std::move(texts)),
      count_(count),
      speak_(std::move(speak)) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    add_ = new wxButton(this, wxID_ANY, texts_.add_status);
    sizer->Add(add_, 0, wxALL, 5);
    // Ends with a result of its own, so the caller can tell this from closing and carry on with
    // adding a status.
    add_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(RC_ADD_STATUS); });
    if (count_ > 0) {
        content_ = new wxStaticText(this, wxID_ANY, "");
        sizer->Add(content_, 0, wxALL | wxEXPAND, 5);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        prev_ = new wxButton(this, wxID_ANY, texts_.previous);
        next_ = new wxButton(this, wxID_ANY, texts_.next);
        AccessibleStatusPrev().attach(prev_);
        AccessibleStatusNext().attach(next_);
        row->Add(prev_, 0, wxALL, 5);
        row->Add(next_, 0, wxALL, 5);
        sizer->Add(row, 0);
        prev_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { step(-1); });
        next_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { step(1); });
    }
    auto* close = new wxButton(this, wxID_CANCEL, texts_.close);
    sizer->Add(close, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
    SetEscapeId(wxID_CANCEL);
    SetSizerAndFit(sizer);
    CentreOnScreen();
    focus_when_shown(this, add_);
    if (count_ > 0) show_current();
}

// Returning on zero also protects show_current, which uses content_ without a test. With three
// statuses, Next from index 2 wraps to 0.
void MyStatusDialog::step(int delta) {
    if (count_ == 0) return;
    current_ = step_status(current_, count_, delta);
    show_current();
}

void MyStatusDialog::show_current() {
    const std::string line = texts_.line ? texts_.line(current_) : std::string();
    content_->SetLabel(wxString::FromUTF8(line));
    // The new line may need a different amount of room than the last, so the sizer is run again.
    Layout();
    if (speak_) speak_(line);
}

}  // namespace lumorel::ui
