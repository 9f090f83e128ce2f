/*
 * Hands calls to an event handler to run later; with neither a target nor an application object,
 * they are dropped.
 */
#include "ui/wx_ui_thread.hpp"

#include <wx/app.h>
#include <wx/thread.h>

#include "ui/guarded.hpp"

namespace lumorel {

void WxUiThread::post(std::function<void()> fn) {
    wxEvtHandler* target = target_ ? target_ : wxTheApp;
    if (target) call_after_guarded(target, std::move(fn));
}

bool WxUiThread::on_ui_thread() const { return wxIsMainThread(); }

}  // namespace lumorel
