// The user's own statuses, one at a time: Add status, the shown status with Previous and Next
// (wrapping), and Close.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wx/dialog.h>

class wxButton;
class wxStaticText;

namespace lumorel::ui {

class MyStatusDialog : public wxDialog {
public:
    // The dialog's result when Add status was pressed.
    static constexpr int RC_ADD_STATUS = wxID_HIGHEST + 100;

    struct Texts {
        wxString title, add_status, previous, next, close;
        // The line of the status at an index ("1 of 3: text").
        std::function<std::string(std::size_t index)> line;
    };
    // `count`: the own statuses; `speak` says a shown line, interrupting.
    MyStatusDialog(wxWindow* parent, Texts texts, std::size_t count, std::function<void(const std::string&)> speak);

    std::size_t current() const { return current_; }
    wxButton* add_button() const { return add_; }
    wxButton* previous_button() const { return prev_; }
    wxButton* next_button() const { return next_; }
    wxStaticText* content() const { return content_; }
    // Previous (-1) or Next (+1).
    void step(int delta);

private:
    void show_current();

    Texts texts_;
    std::size_t count_;
    std::size_t current_ = 0;
    std::function<void(const std::string&)> speak_;
    wxButton* add_ = nullptr;
    wxButton* prev_ = nullptr;
    wxButton* next_ = nullptr;
    wxStaticText* content_ = nullptr;
};

}  // namespace lumorel::ui
