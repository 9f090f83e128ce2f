/*
 * Turns message ids into file paths and reads and writes files whole. A write fills a private
 * temporary file beside the target and then renames or hard-links it into place, so the target's
 * name never shows half a file. Failures are thrown, while a refused id and a target that already
 * exists are ordinary results.
 */
#include "store/cache_files.hpp"

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/temp_files.hpp"

namespace lumorel {

namespace fs = std::filesystem;

std::optional<fs::path> cache_file_path(const fs::path& dir, std::string_view id, std::string_view extension) {
    if (id.empty() || id == "." || id == "..") return std::nullopt;
    // The length 3 keeps the NUL in the set; without it the literal would end before the NUL.
    if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return std::nullopt;
    // Stricter than a lone parent reference: an id such as a..b is refused too.
    if (id.find("..") != std::string_view::npos) return std::nullopt;
    return dir / (std::string(id) + std::string(extension));
}

void make_cache_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return;
    // Missing parents get the default mode; the folder itself still comes from mkdir with 0700.
    if (errno == ENOENT && !dir.parent_path().empty() && dir.parent_path() != dir) {
        fs::create_directories(dir.parent_path());
        if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return;
    }
    throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
}

fs::path make_temp_file_beside(const fs::path& target) {
    std::string name = temp_file_template(target);
    // mkostemp writes the chosen name into the buffer, so name is the real path afterwards.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file beside " + target.string());
    ::close(fd);
    return name;
}

bool write_file_atomic(const fs::path& target, std::string_view bytes, bool replace) {
    fs::path tmp = make_temp_file_beside(target);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            throw std::runtime_error("cannot write " + tmp.string());
        }
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A full disk may show only here, and it has to show before the file is moved into place.
        out.flush();
        if (!out) {
            out.close();
            std::error_code ec;
            fs::remove(tmp, ec);
            throw std::runtime_error("cannot write " + tmp.string());
        }
    }
    std::error_code ec;
    if (replace) {
        fs::rename(tmp, target, ec);
        if (ec) {
            std::error_code ignored;
            fs::remove(tmp, ignored);
            throw fs::filesystem_error("rename", tmp, target, ec);
        }
        return true;
    }
    // A hard link fails when the target exists, so a finished file is never replaced.
    fs::create_hard_link(tmp, target, ec);
    std::error_code ignored;
    // After a successful link the data lives on under the target's name, so the temporary name
    // goes in either case.
    fs::remove(tmp, ignored);
    if (!ec) return true;
    if (ec == std::errc::file_exists) return false;
    throw fs::filesystem_error("link", tmp, target, ec);
}

std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
    return data;
}

}  // namespace lumorel
