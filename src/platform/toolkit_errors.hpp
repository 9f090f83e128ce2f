// The toolkit's handling of errors the display reports.
#pragma once

namespace lumorel::platform {

// From now on an error about a window that no longer exists (another program destroyed it: the
// notification area its own, or the icon's window docked in a socket it took down) is passed
// over, whatever the request, instead of ending the program, unless the request was made under
// one of the toolkit's traps, which still sees it. Every other display error still goes to the
// toolkit. Call on the UI thread once the toolkit is up; again does nothing.
void pass_over_errors_of_gone_windows();

}  // namespace lumorel::platform
