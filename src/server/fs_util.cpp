/*
 * These helpers report file system trouble through their return value, using the error_code forms
 * of the library calls or the stream's state. Deletion works depth first and judges its success by
 * looking at the path again at the end.
 */
#include "server/fs_util.hpp"

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace lumorel {

namespace fs = std::filesystem;

bool remove_tree_ignoring_errors(const fs::path& path) {
    std::error_code ec;
    // Looks at the entry itself, so a link to a directory is not descended into.
    auto status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) return !fs::exists(fs::symlink_status(path, ec));
    if (status.type() == fs::file_type::directory) {
        // Listed in full first, so that nothing is deleted while the iterator is still walking the
        // directory.
        std::vector<fs::path> children;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        // A child's result can be ignored: if it stays, its parent is not empty and stays too.
        for (const auto& child : children) remove_tree_ignoring_errors(child);
    }
    fs::remove(path, ec);
    return !fs::exists(fs::symlink_status(path, ec));
}

bool read_whole_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file sets the fail state on `ss`, not on `in`, and so still counts as read. `out`
    // changes only on success.
    if (in.bad()) return false;
    out = ss.str();
    return true;
}

bool is_regular_file_noexcept(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_directory_noexcept(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace lumorel
