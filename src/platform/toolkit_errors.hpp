// The toolkit's handling of errors the display reports.
#pragma once

namespace lumorel::platform {

// From now on a lookup of a window that another program destroyed meanwhile (the notification
// area's socket of an icon added anew) is passed over instead of ending the program; every other
// display error still goes to the toolkit. Call on the UI thread once the toolkit is up; again does
// nothing.
void pass_over_lookups_of_gone_windows();

}  // namespace lumorel::platform
