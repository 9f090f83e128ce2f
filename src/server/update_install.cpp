/*
 * Downloads a release archive, unpacks it within size limits, and leaves the copy into the install
 * folder to a shell script that runs on after the program has ended. During the download a
 * Transfer is the state shared with the libcurl callbacks, which write pieces, report progress and
 * end the transfer on a cancel or a long silence. The script waits for the old process to go, then
 * runs itself a second time with --copy, through the elevating program when one is set. When that
 * copy fails it can leave a note, which take_failed_install_note() reads and deletes.
 */
#include "server/update_install.hpp"

#include <cctype>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/text.hpp"
#include "platform/subprocess.hpp"
#include "server/release_check.hpp"
#include "server/zip_extract.hpp"

namespace lumorel {

namespace fs = std::filesystem;

namespace {

// Bytes per write to the file, and the receive buffer size asked of libcurl. Progress is reported
// once per piece.
constexpr std::size_t kPiece = 65'536;

bool lower_prefix_is(const std::string& text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// State of one download, used by download_release_archive() and the callbacks, which
// curl_easy_perform() runs on the calling thread; `cancelled` is atomic so that another thread can
// set it. The pointers must stay valid until the transfer ends. The failure flags are kept because
// curl's own code tells only that a callback broke off, not why.
struct Transfer {
    CURL* curl = nullptr;
    int fd = -1;
    const std::atomic<bool>* cancelled = nullptr;
    const std::function<void(std::uint64_t, std::uint64_t)>* progress = nullptr;
    std::string buffer;
    std::uint64_t done = 0;
    std::chrono::milliseconds read_timeout{0};
    // Starts with the object, so the time spent connecting counts towards the read timeout as
    // well.
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    bool timed_out = false;
    bool write_failed = false;
    int write_errno = 0;

    // Writes the first `n` bytes of the buffer, which must hold at least that many. False means a
    // cancel or a failed write; only the latter sets write_failed.
    bool write_piece(std::size_t n) {
        if (cancelled->load()) return false;
        std::size_t at = 0;
        while (at < n) {
            ssize_t w = ::write(fd, buffer.data() + at, n - at);
            if (w < 0) {
                // An interrupted call wrote nothing, so the same range is tried again. A short
                // write moves `at` on: after 40,000 of 65,536 bytes, the next call writes the
                // other 25,536.
                if (errno == EINTR) continue;
                write_failed = true;
                write_errno = errno;
                return false;
            }
            at += static_cast<std::size_t>(w);
        }
        buffer.erase(0, n);
        done += n;
        // curl gives -1 for an unknown length; it is passed on as 0, for which download_percent()
        // returns 0.
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (*progress) (*progress)(done, length > 0 ? static_cast<std::uint64_t>(length) : 0);
        return true;
    }
};

// Collects data until a full piece is there. With 60,000 bytes waiting and 16,000 arriving, one
// piece of 65,536 is written and 10,464 stay for later. Returning 0 for a non-empty block makes
// curl end the transfer with a write error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_data = std::chrono::steady_clock::now();
    t->buffer.append(data, size * n);
    while (t->buffer.size() >= kPiece)
        if (!t->write_piece(kPiece)) return 0;
    return size * n;
}

// curl calls this while no data arrives too, so a cancel or a silent server is noticed without
// on_body(). Any value but 0 ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancelled->load()) return 1;
    if (std::chrono::steady_clock::now() - t->last_data > t->read_timeout) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

// A path as one single-quoted shell word.
std::string quoted(const std::string& text) {
    // Within single quotes the shell takes every character literally except the quote itself, so
    // the word is closed, an escaped quote added and the word opened again: it's becomes
    // 'it'\''s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The copy, run as `sh script --copy <new files> <install folder>` (through the elevating
// program when there is one). A file it replaces is first put aside, by a rename into a folder
// of the install's own. When one cannot be copied (or a folder of the new files is a file in the
// install, or the other way round), every file put aside goes back and every one added goes.
// Exit 0: copied; 1: the install as it was; 3: not all could be put back, and the folder that
// holds the rest is written out.
constexpr const char* kCopyStep = R"(if [ "${1-}" = --copy ]; then
    src=$2 dst=$3
    [ -d "$src" ] && [ -d "$dst" ] || exit 1
    aside=$(mktemp -d -- "$dst/.lumorel-previous.XXXXXX") || exit 1
    mkdir -- "$aside/made" "$aside/old" "$aside/new" || { rm -rf -- "$aside"; exit 1; }
    # The entries of the new files' folder $1 ("" or "a/b/"), hidden ones too. A folder the
    # install has not is copied whole and marked by a file in made/, one it has by a folder there.
    copy_in() {
        for e in "$src/$1"* "$src/$1".[!.]* "$src/$1"..?*; do
            [ -e "$e" ] || [ -L "$e" ] || continue
            r=$1${e##*/}
            if [ -d "$e" ]; then
                if [ -d "$dst/$r" ]; then
                    mkdir -- "$aside/made/$r" && mkdir -- "$aside/old/$r" "$aside/new/$r" && (copy_in "$r/") || return 1
                elif [ -e "$dst/$r" ] || [ -L "$dst/$r" ]; then
                    return 1
                else
                    : > "$aside/made/$r" && cp -R -- "$e" "$dst/$r" || return 1
                fi
            elif [ -d "$dst/$r" ] && [ ! -L "$dst/$r" ]; then
                return 1
            elif [ -e "$dst/$r" ] || [ -L "$dst/$r" ]; then
                mv -f -- "$dst/$r" "$aside/old/$r" && cp -f -- "$e" "$dst/$r" || return 1
            else
                : > "$aside/new/$r" && cp -f -- "$e" "$dst/$r" || return 1
            fi
        done
    }
    put_back() {
        whole=0
        for e in "$src/$1"* "$src/$1".[!.]* "$src/$1"..?*; do
            [ -e "$e" ] || [ -L "$e" ] || continue
            r=$1${e##*/}
            if [ -f "$aside/made/$r" ]; then
                rm -rf -- "$dst/$r" || whole=1
            elif [ -d "$aside/made/$r" ]; then
                (put_back "$r/") || whole=1
            elif [ -e "$aside/old/$r" ] || [ -L "$aside/old/$r" ]; then
                mv -f -- "$aside/old/$r" "$dst/$r" || whole=1
            elif [ -e "$aside/new/$r" ]; then
                rm -f -- "$dst/$r" || whole=1
            fi
        done
        return $whole
    }
    if (copy_in ""); then rm -rf -- "$aside"; exit 0; fi
    if (put_back ""); then rm -rf -- "$aside"; exit 1; fi
    printf '%s\n' "$aside"
    exit 3
fi
)";

}  // namespace

// Returns true only when the whole archive is written and the file closed. A cancel returns false
// with `error` empty, which is how a caller tells it from a failure. What was written before
// either stays in `target`; the next download there truncates it.
bool download_release_archive(const std::string& url, const fs::path& target, const std::atomic<bool>& cancelled,
                              const std::function<void(std::uint64_t, std::uint64_t)>& progress, std::string& error,
                              std::chrono::milliseconds read_timeout) {
    error.clear();
    const bool secure = lower_prefix_is(url, "https://");
    if (!secure && !is_loopback_http(url)) {
        error = "the update is not downloaded over https: " + url;
        return false;
    }
    Transfer t;
    t.cancelled = &cancelled;
    t.progress = &progress;
    t.read_timeout = read_timeout;
    // O_NOFOLLOW makes the open fail when `target` is a symbolic link, so nothing is written
    // through one to another file.
    t.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (t.fd < 0) {
        error = target.string() + ": " + errno_text(errno);
        return false;
    }
    t.curl = curl_easy_init();
    if (!t.curl) {
        ::close(t.fd);
        error = "curl could not be initialised";
        return false;
    }
    char text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http,https");
    // Plain http goes to the loopback address first named and nowhere else.
    curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Without this, the body of a 404 reply would be saved as if it were the archive.
    curl_easy_setopt(t.curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(read_timeout.count()));
    curl_easy_setopt(t.curl, CURLOPT_BUFFERSIZE, static_cast<long>(kPiece));
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default; without this line on_progress() would not run, and
    // neither its cancel nor its timeout would work.
    curl_easy_setopt(t.curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(t.curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, text);
    // Keeps libcurl from using signals for its timeouts, which is needed in a program with several
    // threads.
    curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.curl, CURLOPT_USERAGENT, "Lumorel/" LUMOREL_VERSION);

    CURLcode rc = curl_easy_perform(t.curl);
    // Writes the rest that is smaller than a piece; an archive of 10,000 bytes is written entirely
    // here. It must come before the cleanup, because write_piece() still asks the handle for the
    // length.
    if (rc == CURLE_OK && !t.buffer.empty() && !t.write_piece(t.buffer.size())) rc = CURLE_WRITE_ERROR;
    curl_easy_cleanup(t.curl);
    // A write error can show up as late as the close, so a download counts as good only when this
    // succeeds too.
    const bool closed = ::close(t.fd) == 0;
    // A cancel goes before every other outcome, even a finished download.
    if (cancelled) return false;
    if (rc == CURLE_OK && !closed) {
        error = target.string() + ": " + errno_text(errno);
        return false;
    }
    if (rc == CURLE_OK) return true;
    // The flags are looked at first, since curl's text for these two cases would only name the
    // broken-off callback.
    if (t.write_failed)
        error = target.string() + ": " + errno_text(t.write_errno);
    else if (t.timed_out)
        error = "Read timed out (no data for " + std::to_string(read_timeout.count() / 1000) + " s)";
    else
        error = *text ? text : curl_easy_strerror(rc);
    if (rc == CURLE_HTTP_RETURNED_ERROR) error += " for url: " + url;
    return false;
}

// Stays at 99 even when everything has arrived: 50 of 200 gives 25, 200 of 200 gives 99. An
// unknown total gives 0.
int download_percent(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0;
    const std::uint64_t percent = done >= total ? 100 : done * 100 / total;
    return static_cast<int>(percent > 99 ? 99 : percent);
}

// Checks the declared size against the ceiling, then against the free space, before anything is
// unpacked. For TooLarge and NoSpace, `room` holds the limit that was exceeded.
ReleaseExtraction extract_release_archive(const fs::path& archive, const fs::path& folder,
                                          const std::atomic<bool>& cancelled, std::uint64_t ceiling) {
    using Kind = ReleaseExtraction::Kind;
    ReleaseExtraction out;
    auto declared = zip_declared_size(archive, out.error);
    if (!declared) return out;
    out.declared = *declared;
    if (*declared > ceiling) {
        out.kind = Kind::TooLarge;
        out.room = ceiling;
        return out;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The folder has to exist for this query, so one that could not be created fails here and the
    // single test of `ec` covers both calls.
    const fs::space_info space = fs::space(folder, ec);
    if (ec) {
        out.error = folder.string() + ": " + ec.message();
        return out;
    }
    if (*declared > space.available) {
        out.kind = Kind::NoSpace;
        out.room = space.available;
        return out;
    }
    ZipExtractRules rules;
    rules.keep_executable = true;
    // Both checks above rest on the declared sizes, so the extraction is told to hold the entries
    // to them.
    rules.hold_to_declared_sizes = true;
    if (extract_zip_below(archive, folder, rules, cancelled, out.error))
        out.kind = Kind::Done;
    else if (cancelled)
        out.kind = Kind::Cancelled;
    return out;
}

// Finds where the new files begin, going down at most two levels: into a folder that is the only
// entry not starting with a dot, then into a folder named Lumorel. An archive holding
// release/Lumorel/ gives the inner folder. Symbolic links are not followed at either step, and a
// plain file named Lumorel changes nothing.
fs::path release_source_folder(const fs::path& extracted) {
    fs::path source = extracted;
    std::error_code ec;
    std::vector<fs::directory_entry> counted;
    for (fs::directory_iterator it(extracted, ec), end; !ec && it != end; it.increment(ec))
        if (!it->path().filename().string().starts_with(".")) counted.push_back(*it);
    if (counted.size() == 1 && counted.front().is_directory(ec) && !counted.front().is_symlink(ec))
        source = counted.front().path();
    if (fs::is_directory(fs::symlink_status(source / "Lumorel", ec))) source /= "Lumorel";
    return source;
}

// Tries a real write instead of reading permission bits, so a read-only file system or an access
// list is taken into account too. Creating, writing, closing and removing the probe must all work;
// one failure means true.
bool folder_needs_admin(const fs::path& folder) {
    const fs::path probe = folder / ".lumorel_write_test";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    const bool written = ::write(fd, "x", 1) == 1;
    const bool closed = ::close(fd) == 0;
    const bool removed = ::unlink(probe.c_str()) == 0;
    return !(written && closed && removed);
}

std::string install_script_text(const InstallScript& s) {
    // Every path and text put into the script goes through quoted(), so that a space or a quote in
    // it cannot split or end the shell word.
    const std::string source = quoted(s.source.string());
    const std::string target = quoted(s.install_dir.string());
    const std::string program = quoted((s.install_dir / s.exe_name).string());
    const std::string elevate = s.elevate.empty() ? std::string() : quoted(s.elevate) + " ";
    const std::string leftovers =
        s.leftovers.empty() ? std::string("    :\n") : "    rm -rf -- " + quoted(s.leftovers.string()) + "\n";
    std::string text;
    text += "#!/bin/sh\n";
    text += "# Installs a new version of Lumorel once the running one has ended.\n";
    // Must stand first: the second run, with --copy, does its work in this block and exits there,
    // while the first run has no argument and passes it by.
    text += kCopyStep;
    // Makes the script's own path absolute, so the second run finds it whatever folder the
    // elevating program starts in.
    text += "case $0 in /*) self=$0 ;; *) self=$(pwd)/$0 ;; esac\n";
    // kill -0 sends no signal and only tells whether the process can be signalled; the loop ends
    // once it cannot.
    text += "while kill -0 " + std::to_string(s.pid) + " 2>/dev/null; do sleep 1; done\n";
    text += "sleep 1\n";
    // `kept` takes what the copy prints, which is the folder's path on exit 3. The status has to
    // be read on the very next line, before another command replaces it.
    text += "kept=$(" + elevate + "/bin/sh \"$self\" --copy " + source + " " + target + " 2>/dev/null)\n";
    text += "copied=$?\n";
    text += "if [ \"$copied\" -eq 0 ]; then\n";
    text += leftovers;
    text += "    if [ -f " + program + " ]; then\n";
    // Started without the elevating prefix, so the new version runs as the user who ran the
    // script. It goes to the background, so the script can finish and delete itself.
    text += "        " + program + " </dev/null >/dev/null 2>&1 &\n";
    text += "    fi\n";
    text += "else\n";
    text += leftovers;
    if (!s.failure_note.empty()) {
        // The version, then, when not all of the previous one could be put back, where the rest is.
        const std::string note = quoted(s.failure_note.string());
        // The note has one line, the version, or on exit 3 a second one with the folder;
        // take_failed_install_note() reads the same layout.
        text += "    if [ \"$copied\" -eq 3 ]; then\n";
        text += "        printf '%s\\n%s\\n' " + quoted(s.version) + " \"$kept\" > " + note + "\n";
        text += "    else\n";
        text += "        printf '%s\\n' " + quoted(s.version) + " > " + note + "\n";
        text += "    fi\n";
    }
    text += "fi\n";
    text += "rm -f -- \"$0\"\n";
    return text;
}

// Reading removes the note, so a failed install is told once. `kept` is set only when there is a
// second line; an empty note still counts as a failure, with an empty version.
std::optional<FailedInstall> take_failed_install_note(const fs::path& note) {
    std::ifstream in(note, std::ios::binary);
    if (!in) return std::nullopt;
    FailedInstall failed;
    std::getline(in, failed.version);
    std::string kept;
    if (std::getline(in, kept)) failed.kept = kept;
    in.close();
    std::error_code ec;
    fs::remove(note, ec);
    return failed;
}

void launch_install_script(const InstallScript& script, const fs::path& file) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << install_script_text(script);
        // Closed before the test, so an error that shows only when the buffer is flushed is
        // caught, and the shell finds the whole script.
        out.close();
        if (!out) throw std::runtime_error(file.string() + ": the script could not be written");
    }
    const auto env = environment_with({});
    const auto setsid = find_program("setsid", env);
    if (setsid.empty()) throw std::runtime_error("setsid was not found");
    SubprocessOptions options;
    // With -f setsid forks and returns at once, leaving the shell in a session of its own, apart
    // from the program's terminal and process group. The wait below therefore tells only whether
    // the launch worked, not how the install went.
    options.argv = {setsid.string(), "-f", "/bin/sh", file.string()};
    options.env = env;
    if (Subprocess::spawn(options)->wait() != 0) throw std::runtime_error("the installer script could not be started");
}

}  // namespace lumorel
