/*
 * Unpacks ZIP archives through libzip without letting an entry write outside the target folder.
 * zip_declared_size adds up the sizes the entries announce, so a caller can judge them before
 * extract_zip_below writes anything. The extraction goes entry by entry: the name is stripped and
 * filtered, the destination is resolved against the canonical root, and the content is copied
 * through one shared buffer. Skipped entries let the loop go on, while an archive or file error
 * ends it; after an error or a cancel the files already written stay.
 */
#include "server/zip_extract.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "core/text.hpp"

namespace lumorel {

namespace fs = std::filesystem;

namespace {

// write() may take fewer bytes than asked or be interrupted by a signal, so it is repeated from
// where it stopped. On false, errno still holds the cause for the caller.
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Compares whole components, so /a/bc is not within /a/b although the text begins alike; root
// itself counts as within. Both paths must be resolved beforehand.
bool is_within(const fs::path& root, const fs::path& path) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text belongs to the error object, so it is copied before zip_error_fini frees it.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

}  // namespace

std::optional<std::uint64_t> zip_declared_size(const fs::path& archive, std::string& error) {
    error.clear();
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (!za) {
        error = zip_error_text(code);
        return std::nullopt;
    }
    std::uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
            error = zip_strerror(za);
            zip_discard(za);
            return std::nullopt;
        }
        total += st.size;
        // An unsigned sum that wraps ends below its last addend: UINT64_MAX - 10 plus 20 gives 9.
        // It is pinned at the maximum, so that it cannot pass for a small archive.
        if (total < st.size) total = UINT64_MAX;
    }
    zip_discard(za);
    return total;
}

bool extract_zip_below(const fs::path& archive, const fs::path& dir, const ZipExtractRules& rules,
                       const std::atomic<bool>& cancelled, std::string& details) {
    details.clear();
    auto fail = [&](const std::string& text) {
        details = text;
        return false;
    };
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (!za) return fail(zip_error_text(code));
    struct Closer {
        zip_t* za;
        ~Closer() { zip_discard(za); }
    } closer{za};

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    fs::path root = fs::canonical(dir, ec);
    if (ec) return fail(ec.message());

    zip_int64_t count = zip_get_num_entries(za, 0);
    if (count <= 0) return fail("the archive holds no files");
    const char* first = zip_get_name(za, 0, ZIP_FL_ENC_GUESS);
    if (!first) return fail(zip_strerror(za));
    std::string top;
    // A first entry "app/bin/run" gives "app/", and the entry "app/" itself is left with an empty
    // name and skipped.
    if (rules.strip_top_folder) top = std::string(first).substr(0, std::string_view(first).find('/')) + "/";

    std::vector<char> buffer(65536);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (cancelled) return false;
        const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!raw) return fail(zip_strerror(za));
        std::string name = raw;
        std::string rel = !top.empty() && name.rfind(top, 0) == 0 ? name.substr(top.size()) : name;
        if (rel.empty()) continue;
        std::string bare = rel;
        // A folder entry "data/" is asked about as "data"; a name that still holds a slash is not
        // top-level.
        if (bare.back() == '/') bare.pop_back();
        if (bare.find('/') == std::string::npos && rules.skip_top_level && rules.skip_top_level(bare)) continue;

        fs::path rel_path(rel);
        bool escapes = rel_path.is_absolute() || rel.front() == '/';
        // One ".." is enough, even where the path would end inside: "a/../b" is passed over too.
        for (const auto& part : rel_path)
            if (part == "..") escapes = true;
        if (escapes) continue;

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // For Unix entries the upper 16 bits hold the file mode: 0120777 is a link, and 0100755
        // has execute bits and so gives 0755 below.
        if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16))
            continue;
        mode_t mode = 0644;
        if (rules.keep_executable && opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0) mode = 0755;

        fs::path dest = (dir / rel_path).lexically_normal();
        // Resolves links in the part of the path that exists, so a linked folder leading outside
        // root is noticed.
        fs::path resolved = fs::weakly_canonical(dest, ec);
        if (ec || !is_within(root, resolved)) continue;

        bool is_dir = name.back() == '/';
        if (is_dir) {
            fs::create_directories(dest, ec);
            if (ec) return fail(dest.string() + ": " + ec.message());
            continue;
        }
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return fail(dest.parent_path().string() + ": " + ec.message());
        // A link in the way is replaced, never followed.
        if (fs::is_symlink(fs::symlink_status(dest, ec))) fs::remove(dest, ec);

        // Without the rule this limit is never exceeded.
        zip_uint64_t declared = UINT64_MAX;
        if (rules.hold_to_declared_sizes) {
            zip_stat_t st;
            zip_stat_init(&st);
            if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
                return fail(name + ": " + zip_strerror(za));
            declared = st.size;
        }
        zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!zf) return fail(name + ": " + zip_strerror(za));
        int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) {
            // Kept first, because zip_fclose may change errno.
            int err = errno;
            zip_fclose(zf);
            return fail(dest.string() + ": " + errno_text(err));
        }
        bool ok = true;
        bool stopped = false;
        std::string error;
        zip_uint64_t written = 0;
        for (;;) {
            if (cancelled) {
                stopped = true;
                break;
            }
            zip_int64_t n = zip_fread(zf, buffer.data(), buffer.size());
            if (n < 0) {
                ok = false;
                error = name + ": " + zip_file_strerror(zf);
                break;
            }
            if (n == 0) break;
            written += static_cast<zip_uint64_t>(n);
            // Checked before the write, so the piece that exceeds the size never reaches the disk.
            if (written > declared) {
                ok = false;
                error = name + ": the file is larger than its entry says";
                break;
            }
            if (!write_all(fd, buffer.data(), static_cast<std::size_t>(n))) {
                ok = false;
                error = dest.string() + ": " + errno_text(errno);
                break;
            }
        }
        zip_fclose(zf);
        // close() can report a write error that came late; an earlier error keeps its own text.
        if (::close(fd) != 0 && ok) {
            ok = false;
            error = dest.string() + ": " + errno_text(errno);
        }
        if (!ok) return fail(error);
        if (stopped) return false;
    }
    return true;
}

}  // namespace lumorel
