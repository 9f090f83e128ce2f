// The UI thread of the toolkit: posted calls run from its event loop, guarded.
#pragma once

#include "core/ui_thread.hpp"

class wxEvtHandler;

namespace lumorel {

class WxUiThread : public UiThread {
public:
    // Calls are posted through `target` (the application object when null); they are dropped
    // with it.
    explicit WxUiThread(wxEvtHandler* target = nullptr) : target_(target) {}
    void post(std::function<void()> fn) override;
    bool on_ui_thread() const override;

private:
    wxEvtHandler* target_;
};

}  // namespace lumorel
