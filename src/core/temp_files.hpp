// The names of the temporary files that atomic writes make beside their targets.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lumorel {

// mkstemp's template for a temporary file beside `target`: ".<name>.lumorel-tmp-XXXXXX" in the
// target's folder. Only this program makes such names, so what an interrupted write left can be
// told from the user's own files.
std::string temp_file_template(const std::filesystem::path& target);

// Whether `name` (a file name without its folder) is such a template as mkstemp filled it in.
bool is_temp_file_name(std::string_view name);

}  // namespace lumorel
