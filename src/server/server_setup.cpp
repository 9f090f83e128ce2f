/*
 * Installs the server in one run on a worker thread: pick an archive, download it to a temporary
 * file, clear the API folder, unpack, then let npm install, fetch a browser and build. The folder
 * is touched only once the download is complete, so a failed download leaves the old install as it
 * was. One atomic flag carries a cancel: the curl callbacks and the extraction get it, and run()
 * checks it between steps. Steps report failure through a false return and a text, which run()
 * turns into the outcome given to the progress interface.
 */
#include "server/server_setup.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "server/close_session.hpp"
#include "server/fs_util.hpp"
#include "server/zip_extract.hpp"

namespace lumorel {

namespace fs = std::filesystem;

namespace {

// The size of the full disk writes, and so of the steps between progress reports; only the last
// write of a download is shorter. Curl is also asked for a receive buffer of this size.
constexpr std::size_t kChunk = 524'288;

// Marks "not in this file" apart from an empty value.
constexpr std::string_view kAbsent = "\x01";

// A write may take only part of the bytes: if 200,000 of 524,288 go through, the loop continues
// with the other 324,288. On false, errno still holds the reason for the caller.
bool write_archive_bytes(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            // A signal came before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// What download_zip shares with the two curl callbacks. It lives on the stack of download_zip, and
// curl calls back on the thread that performs the transfer, so only the cancel flag has to be
// atomic.
struct Download {
    CURL* curl = nullptr;
    int fd = -1;
    const std::atomic<bool>* cancelled = nullptr;
    std::function<void(std::uint64_t, std::uint64_t)> progress;
    std::string buffer;
    // Bytes written to the file, not bytes received: what still waits in the buffer is not
    // counted.
    std::uint64_t done = 0;
    std::chrono::milliseconds read_timeout{0};
    // Starts at construction, so the wait for the first byte counts against the read time-out too.
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    bool timed_out = false;
    bool started = false;
    bool write_failed = false;
    int write_errno = 0;

    // Writes the whole buffer and reports the new total. False means a cancel or a failed write;
    // only the second sets write_failed, which is how download_zip tells them apart.
    bool flush() {
        if (buffer.empty()) return true;
        if (cancelled->load()) return false;
        if (!write_archive_bytes(fd, buffer.data(), buffer.size())) {
            write_failed = true;
            // Kept at once, since the curl cleanup and the close that follow may change errno.
            write_errno = errno;
            return false;
        }
        done += buffer.size();
        buffer.clear();
        // Curl gives -1 when the length is not known; it is passed on as 0, which makes the status
        // text leave out the total.
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        progress(done, length > 0 ? static_cast<std::uint64_t>(length) : 0);
        return true;
    }
};

// Collects the body until a full chunk is there. With 500,000 bytes waiting and 100,000 arriving,
// 524,288 are written and 75,712 stay. Returning another number than was received makes curl end
// the transfer with a write error.
size_t on_archive_body(char* data, size_t size, size_t n, void* user) {
    auto* d = static_cast<Download*>(user);
    d->started = true;
    d->last_data = std::chrono::steady_clock::now();
    std::size_t bytes = size * n;
    d->buffer.append(data, bytes);
    while (d->buffer.size() >= kChunk) {
        // flush() writes everything in the buffer, so what exceeds one chunk is set aside first
        // and put back afterwards.
        std::string rest = d->buffer.substr(kChunk);
        d->buffer.resize(kChunk);
        if (!d->flush()) return 0;
        d->buffer = std::move(rest);
    }
    return bytes;
}

// Curl calls this also while no data arrives, so a cancel or a stalled connection is noticed
// without a body callback. A result other than 0 aborts the transfer.
int on_archive_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* d = static_cast<Download*>(user);
    if (d->cancelled->load()) return 1;
    // No byte for the whole read time-out.
    if (std::chrono::steady_clock::now() - d->last_data > d->read_timeout) {
        d->timed_out = true;
        return 1;
    }
    return 0;
}

}  // namespace

// An MB here is 1,048,576 bytes: 1,572,864 of 3,145,728 is shown as 1.5 of 3.0.
std::string download_status_text(std::uint64_t done, std::uint64_t total) {
    char text[128];
    double mb_down = static_cast<double>(done) / 1048576.0;
    if (total > 0)
        std::snprintf(text, sizeof text, "Baixando WPPConnect Server... %.1f MB / %.1f MB", mb_down,
                      static_cast<double>(total) / 1048576.0);
    else
        std::snprintf(text, sizeof text, "Baixando WPPConnect Server... %.1f MB", mb_down);
    return text;
}

// Used twice: the clearing keeps these names and the extraction skips them, so the archive's own
// copies do not replace the installed ones.
bool ServerSetup::is_preserved(std::string_view name) {
    return name == ".env" || name == "start.js" || name == "config.json";
}

// Only the clearing asks this. The extraction does not skip these names.
bool ServerSetup::is_kept_runtime(std::string_view name) {
    // The server's token store is tokens/ (the archive's wppconnect_tokens/ is not used by it).
    return name == "userDataDir" || name == "tokens" || name == "wppconnect.log";
}

// npm_ is built from the member, as the parameter has been moved from by then; this needs layout_
// to stay declared before npm_.
ServerSetup::ServerSetup(ServerLayout layout, ServerSetupOptions options, SetupProgress& progress)
    : layout_(std::move(layout)), options_(std::move(options)), progress_(progress), npm_(layout_) {}

// The worker uses the members, so it has to end before they are destroyed. The cancel comes first,
// or the join would wait for the rest of the download or build.
ServerSetup::~ServerSetup() {
    cancel();
    join();
}

// An earlier worker must have been joined before: assigning to a thread that is still joinable
// terminates the program.
void ServerSetup::start() {
    worker_ = std::thread([this] {
        WorkerOutcome outcome = run();
        // The flag is read again for a cancel that came after run() had made its outcome.
        if (outcome.kind != WorkerOutcome::Kind::Cancelled && !cancelled_) progress_.setup_finished(outcome);
    });
}

// The flag goes up before npm is ended, so the worker finds a cancel and not an npm failure.
// Nothing lowers it again: a cancelled setup cannot be run anew.
void ServerSetup::cancel() {
    cancelled_ = true;
    npm_.cancel();
}

void ServerSetup::join() {
    if (worker_.joinable()) worker_.join();
}

void ServerSetup::set_status(const std::string& text) {
    progress_.setup_status(text);
}

// The first source that has a value decides: the forced tag, then the .env of the install folder,
// then the one in its parent. An empty value counts, so an empty entry in the first file keeps the
// second from being read.
std::string ServerSetup::choose_tag() const {
    if (options_.forced_tag) return *options_.forced_tag;
    for (const fs::path& env : {layout_.install_dir / ".env", layout_.install_dir.parent_path() / ".env"}) {
        std::string value = read_env_value(env, "WPPCONNECT_TAG_VERSION", kAbsent);
        if (value != kAbsent) return value;
    }
    return {};
}

std::string ServerSetup::archive_url() const {
    // The paths below begin with a slash, so those at the end of the host are dropped.
    std::string host = options_.archive_host;
    while (!host.empty() && host.back() == '/') host.pop_back();
    std::string tag = choose_tag();
    if (tag.empty()) return host + "/wppconnect-team/wppconnect-server/archive/refs/heads/main.zip";
    return host + "/wppconnect-team/wppconnect-server/archive/refs/tags/" + encode_path_segment(tag) + ".zip";
}

// A false return with empty details stands for a cancel, hence the clearing at the start.
bool ServerSetup::download_zip(const std::string& url, const fs::path& target, std::string& details) {
    details.clear();
    Download d;
    d.cancelled = &cancelled_;
    d.read_timeout = options_.read_timeout;
    d.progress = [this](std::uint64_t done, std::uint64_t total) { set_status(download_status_text(done, total)); };
    // The file normally exists already, made by run(); it is emptied and reused. O_NOFOLLOW makes
    // the open fail if the name has become a symbolic link.
    d.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (d.fd < 0) {
        details = "Falha ao iniciar o download:\n\n" + errno_text(errno);
        return false;
    }
    d.curl = curl_easy_init();
    if (!d.curl) {
        ::close(d.fd);
        details = "Falha ao iniciar o download:\n\ncurl could not be initialised";
        return false;
    }
    // Curl keeps the pointer, so the buffer must last until the handle is cleaned up.
    char error[CURL_ERROR_SIZE] = {0};
    bool secure = url.rfind("https://", 0) == 0;
    curl_easy_setopt(d.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(d.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(d.curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(d.curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https download never continues over plain http.
    curl_easy_setopt(d.curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    // Without this, the page sent with a 404 would be saved as the archive and the transfer would
    // count as successful.
    curl_easy_setopt(d.curl, CURLOPT_FAILONERROR, 1L);
    // Limits connecting only. The whole transfer has no limit: a slow one may go on as long as
    // bytes keep coming, which on_archive_progress watches.
    curl_easy_setopt(d.curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(d.curl, CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
    curl_easy_setopt(d.curl, CURLOPT_WRITEFUNCTION, on_archive_body);
    curl_easy_setopt(d.curl, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(d.curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(d.curl, CURLOPT_XFERINFOFUNCTION, on_archive_progress);
    curl_easy_setopt(d.curl, CURLOPT_XFERINFODATA, &d);
    curl_easy_setopt(d.curl, CURLOPT_ERRORBUFFER, error);
    // Keeps curl from using signals for its time-outs, which does not go together with worker
    // threads.
    curl_easy_setopt(d.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(d.curl, CURLOPT_USERAGENT, "Lumorel");

    CURLcode rc = curl_easy_perform(d.curl);
    // The last part, shorter than a chunk, is still in the buffer: of 1,200,000 bytes the callback
    // wrote 1,048,576, leaving 151,424.
    if (rc == CURLE_OK && !d.flush()) rc = CURLE_WRITE_ERROR;
    curl_easy_cleanup(d.curl);
    bool closed = ::close(d.fd) == 0;
    if (cancelled_) return false;
    if (rc == CURLE_OK && !closed) {
        details = "Erro durante o download:\n\n" + errno_text(errno);
        return false;
    }
    if (rc == CURLE_OK) return true;

    // Our own reasons come first: for a failed write or a time-out curl only knows that a callback
    // stopped it.
    std::string text;
    if (d.write_failed)
        text = errno_text(d.write_errno);
    else if (d.timed_out)
        text = "Read timed out (no data for " + std::to_string(options_.read_timeout.count() / 1000) + " s)";
    else
        text = *error ? error : curl_easy_strerror(rc);
    if (rc == CURLE_HTTP_RETURNED_ERROR) text += " for url: " + url;
    details = (d.started ? "Erro durante o download:\n\n" : "Falha ao iniciar o download:\n\n") + text;
    return false;
}

void ServerSetup::clear_api_folder() {
    std::error_code ec;
    std::vector<fs::path> entries;
    // The names are collected before anything is removed, so the iterator does not walk a folder
    // that is changing. A missing folder gives an empty list.
    for (fs::directory_iterator it(layout_.api_dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    for (const auto& entry : entries) {
        std::string name = entry.filename().string();
        if (is_preserved(name) || is_kept_runtime(name)) continue;
        try {
            remove_tree_ignoring_errors(entry);
        } catch (...) {
        }
    }
}

bool ServerSetup::extract_zip(const fs::path& archive, const fs::path& api_dir, std::string& details) {
    details.clear();
    ZipExtractRules rules;
    // The archive wraps its files in one folder; without this, package.json would land one level
    // too deep for the layout.
    rules.strip_top_folder = true;
    rules.skip_top_level = [](std::string_view name) { return is_preserved(name); };
    std::string error;
    if (extract_zip_below(archive, api_dir, rules, cancelled_, error)) return true;
    if (!error.empty()) details = "Falha ao extrair o arquivo ZIP:\n\n" + error;
    return false;
}

WorkerOutcome ServerSetup::run() {
    using Kind = WorkerOutcome::Kind;
    auto cancelled = [] { return WorkerOutcome{Kind::Cancelled, {}}; };
    // An error that shows up after a cancel may be its result, so it is reported as the cancel.
    auto failure = [this](std::string details) {
        if (cancelled_) return WorkerOutcome{Kind::Cancelled, {}};
        return WorkerOutcome{Kind::Failure, std::move(details)};
    };
    try {
        std::string url = archive_url();

        // The name is made (and the file created) at once, so no one else can take it.
        std::string pattern = (fs::temp_directory_path() / "lumorel_api_XXXXXX.zip").string();
        // The 4 is the length of the .zip ending after the placeholder. The real name is written
        // into pattern, which is why the path is taken from it afterwards.
        int tmp_fd = ::mkstemps(pattern.data(), 4);
        if (tmp_fd < 0) return failure("Falha ao iniciar o download:\n\n" + errno_text(errno));
        ::close(tmp_fd);
        fs::path archive = pattern;
        // Deletes the archive on every way out of this block, so also before npm begins. The
        // error_code form keeps the destructor from throwing.
        struct Remover {
            fs::path path;
            ~Remover() {
                std::error_code ec;
                fs::remove(path, ec);
            }
        } remover{archive};

        std::string details;
        if (!download_zip(url, archive, details)) return failure(details);
        if (cancelled_) return cancelled();

        set_status("Preparando pasta da API...");
        clear_api_folder();
        if (cancelled_) return cancelled();

        set_status("Extraindo arquivos da API...");
        if (!extract_zip(archive, layout_.api_dir, details)) return failure(details);
        if (cancelled_) return cancelled();
    } catch (const std::exception& e) {
        // An exception that left the worker's thread function would end the program.
        return failure(e.what());
    }
    try {
        set_status("Instalando dependências (npm install)...");
        // Has to come before the next two steps, which use the packages it installs.
        NpmResult install = npm_.run(kNpmInstallArgs);
        if (install.cancelled || cancelled_) return cancelled();
        if (!install.ok) return failure("Falha em npm install:\n\n" + install.text);

        set_status("Baixando executável do Chrome (puppeteer)...");
        NpmResult browser = npm_.run({"exec", "puppeteer", "browsers", "install", "chrome"});
        if (browser.cancelled || cancelled_) return cancelled();
        // Not fatal, unlike the other npm steps: the build goes on without the browser.
        if (!browser.ok) LOG_WARNING("Failed to install Chrome browser via Puppeteer CLI: " + browser.text);

        set_status("Compilando o WPPConnect Server (npm run build) — isso pode levar alguns minutos...");
        NpmResult build = npm_.run({"run", "build"});
        if (build.cancelled || cancelled_) return cancelled();
        if (!build.ok) return failure("Falha em npm run build:\n\n" + build.text);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    return {Kind::Success, {}};
}

}  // namespace lumorel
