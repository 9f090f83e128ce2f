/*
 * Holds the settings document in memory and writes it to disk whole, through a temporary file and
 * a rename. load_settings seeds, parses and migrates the file; a failed load sets a flag that
 * makes save_settings refuse to write. The document is guarded by mutex_, while write_mutex_ keeps
 * file writes in order and is taken first. Delayed saves go through one timer thread, started on
 * the first request, with its own mutex and flags. Setters change memory only, so a caller has to
 * save or schedule a save afterwards.
 */
#include "core/settings.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "core/app_paths.hpp"
#include "core/i18n.hpp"
#include "core/json_text.hpp"
#include "core/temp_files.hpp"

namespace lumorel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppName = "Lumorel";
constexpr int kOldWppPort = 3417;

std::string errno_text(int err, const fs::path& path) {
    return std::string(std::strerror(err)) + ": '" + path.string() + "'";
}

// On failure `error` is set and `out` may hold the part read so far, so callers use `out` only
// after true.
bool read_whole_file(const fs::path& path, std::string& out, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno_text(errno, path);
        return false;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the call before any data arrived; the read is simply repeated.
            if (errno == EINTR) continue;
            error = errno_text(errno, path);
            ::close(fd);
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// Writes a temporary file beside `path` (mode 0600), syncs it and renames it over `path`,
// so a reader or a crash sees either the old or the new content, never a mix.
bool write_file_atomically(const fs::path& path, const std::string& content, std::string& error) {
    fs::path dir = path.parent_path();
    // Has to be a writable string, because mkostemp puts the chosen name into it in place.
    std::string tmpl = temp_file_template(path);
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errno_text(errno, path);
        return false;
    }
    // Takes the error number as an argument, because close and unlink can overwrite errno.
    auto fail = [&](int err) {
        error = errno_text(err, path);
        ::close(fd);
        ::unlink(tmpl.c_str());
        return false;
    };
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    size_t done = 0;
    // write may accept only part of the data, so the loop goes on from `done` until everything is
    // out.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    // The content must reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    if (::fsync(fd) != 0) return fail(errno);
    // Handled apart from fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        error = errno_text(errno, path);
        ::unlink(tmpl.c_str());
        return false;
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        error = errno_text(errno, path);
        ::unlink(tmpl.c_str());
        return false;
    }
    // Make the rename itself durable.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced does not count as a failure: the new content is
    // already in place.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

// The data folder is private to the user.
void ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    // An existing folder keeps the mode it has; 0700 applies only to one created here.
    if (fs::exists(dir, ec)) return;
    // mkdir makes a single level, so the parents come first. Errors are dropped here and show up
    // when a file in the folder is opened.
    fs::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
}

// Sixteen random bytes become 32 hex characters, high half first: 0x3f gives "3f". Throws when no
// random bytes are available.
std::string random_hex_key() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random source for the API key");
    static const char digits[] = "0123456789abcdef";
    std::string key;
    key.reserve(sizeof bytes * 2);
    for (unsigned char b : bytes) {
        key.push_back(digits[b >> 4]);
        key.push_back(digits[b & 0xF]);
    }
    return key;
}

}  // namespace

SettingsStore::SettingsStore(FailureSink& failures, std::chrono::milliseconds save_delay)
    : failures_(failures), save_delay_(save_delay) {}

// Flushing comes first because timer_loop leaves without saving once it sees the stop flag. The
// flag is set under the mutex so the loop cannot miss it between its test and its wait, and the
// join happens unlocked because the loop needs that mutex to finish.
SettingsStore::~SettingsStore() {
    flush();
    {
        std::lock_guard lock(timer_mutex_);
        timer_stop_ = true;
    }
    timer_cv_.notify_all();
    if (timer_thread_.joinable()) timer_thread_.join();
}

fs::path SettingsStore::file_path() { return data_path("settings.json"); }

fs::path SettingsStore::seed_path() { return resource_path("data", "settings_default.json"); }

SettingsStore::LoadResult SettingsStore::load_settings() {
    const fs::path file = file_path();
    const fs::path seed = seed_path();
    std::error_code ec;
    if (!fs::exists(file, ec) && fs::exists(seed, ec)) {
        ensure_private_dir(file.parent_path());
        std::string content, error;
        // A failed copy leaves no file; the read below then reports it.
        if (read_whole_file(seed, content, error)) write_file_atomically(file, content, error);
    }

    std::string text, error;
    if (!read_whole_file(file, text, error)) return load_failure(error);
    // Parsed into a local value, so a broken file leaves the document in memory untouched.
    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return load_failure(e.what());
    }
    if (!doc.is_object()) return load_failure("the settings document is not a JSON object: '" + file.string() + "'");
    {
        std::lock_guard lock(mutex_);
        doc_ = std::move(doc);
        load_failed_ = false;
    }
    // Called after the lock is released, since migrate_settings takes the same non-recursive
    // mutex.
    migrate_settings();
    return {};
}

SettingsStore::LoadResult SettingsStore::load_failure(const std::string& detail) {
    {
        std::lock_guard lock(mutex_);
        // From here save_settings returns false before it touches the file, until a later load
        // succeeds.
        load_failed_ = true;
    }
    // No translator exists yet: the Brazilian Portuguese table is read directly.
    auto table = I18n::load_translations(std::string(DEFAULT_LANGUAGE));
    // Uses the built-in text when the table lacks the key, so the message is complete either way.
    auto text = [&](const char* key, const char* fallback) {
        auto it = table->find(key);
        return it != table->end() ? it->second : std::string(fallback);
    };
    std::string message = text("settings_load_failed", "Erro ao carregar o arquivo de configuração:");
    std::string title = format(text("error", "{app_name} Erro"), {{"app_name", std::string(kAppName)}});
    return {LoadFailure{std::move(message), std::move(title), detail}};
}

bool SettingsStore::migrate_locked() {
    bool changed = false;
    auto general = doc_.find("general");
    if (general != doc_.end() && general->is_object() && general->contains("audio_default_speed")) {
        // The value is taken out and erased before section_locked runs: that call may add a key to
        // the document, which can move its elements and leave `general` dangling.
        Json speed = (*general)["audio_default_speed"];
        general->erase("audio_default_speed");
        section_locked("audio_playback")["audio_default_speed"] = std::move(speed);
        changed = true;
    }
    // When both names exist, "user_interface" wins and "ui" stays as it is.
    if (doc_.contains("ui") && !doc_.contains("user_interface")) {
        Json ui = doc_["ui"];
        doc_.erase("ui");
        doc_["user_interface"] = std::move(ui);
        changed = true;
    }
    return changed;
}

bool SettingsStore::migrate_settings() {
    bool changed;
    {
        std::lock_guard lock(mutex_);
        changed = migrate_locked();
    }
    // The return value tells whether the document changed, not whether this save succeeded.
    if (changed) save_settings();
    return changed;
}

bool SettingsStore::save_settings() {
    std::string error;
    {
        // Held from taking the text until the rename, so an older state cannot land on top of a
        // newer one. mutex_ is held only while the text is made, so readers do not wait for the
        // disk.
        std::lock_guard write_lock(write_mutex_);
        std::string content;
        {
            std::lock_guard lock(mutex_);
            // The file could not be read: it is left exactly as it is.
            if (load_failed_) return false;
            content = dump_ascii_json(doc_, 4);
        }
        if (write_file_atomically(file_path(), content, error)) {
            ++write_count_;
            return true;
        }
    }
    // Reported after both locks are released, so a sink that reads the store does not deadlock.
    failures_.report(Failure{"settings_save_failed", error});
    return false;
}

void SettingsStore::schedule_save_settings() {
    {
        std::lock_guard lock(timer_mutex_);
        if (timer_stop_) return;
        // Each request moves the deadline: with a 2000 ms delay, requests at 0 and 1500 ms lead to
        // one write at about 3500 ms.
        timer_deadline_ = std::chrono::steady_clock::now() + save_delay_;
        timer_pending_ = true;
        if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { timer_loop(); });
    }
    timer_cv_.notify_all();
}

// Every wake-up, spurious or not, goes back to the top and tests the flags again, so a wait ending
// proves nothing by itself.
void SettingsStore::timer_loop() {
    std::unique_lock lock(timer_mutex_);
    while (!timer_stop_) {
        if (!timer_pending_) {
            timer_cv_.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < timer_deadline_) {
            // A later request moves the deadline; the loop then waits again.
            timer_cv_.wait_until(lock, timer_deadline_);
            continue;
        }
        // Cleared before the save, so a request that arrives during the write sets it again and
        // gets a write of its own.
        timer_pending_ = false;
        timer_saving_ = true;
        lock.unlock();
        save_settings();
        lock.lock();
        timer_saving_ = false;
        // Wakes a flush that is waiting for timer_saving_ to drop.
        timer_cv_.notify_all();
    }
}

void SettingsStore::flush() {
    bool pending;
    {
        std::unique_lock lock(timer_mutex_);
        pending = timer_pending_;
        // Takes the pending save over from the timer thread, so it is not written twice.
        timer_pending_ = false;
        if (!pending) {
            timer_cv_.wait(lock, [this] { return !timer_saving_; });
            return;
        }
    }
    timer_cv_.notify_all();
    // If the timer thread is writing at this moment, write_mutex_ makes this save wait and then
    // write the newest state.
    save_settings();
}

bool SettingsStore::save_pending() const {
    std::lock_guard lock(timer_mutex_);
    // Both flags count, because the pending one is already cleared while the write is running.
    return timer_pending_ || timer_saving_;
}

SettingsStore::Json SettingsStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return doc_;
}

SettingsStore::Json SettingsStore::section(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const Json* s = find_top_locked(name);
    return s && s->is_object() ? *s : Json::object();
}

bool SettingsStore::contains(std::string_view section, std::string_view key) const {
    std::lock_guard lock(mutex_);
    // A key that holds null counts as present.
    return find_locked(section, key) != nullptr;
}

// The pointer leads into doc_, so it is valid only while mutex_ is held and the document is not
// changed.
const SettingsStore::Json* SettingsStore::find_top_locked(std::string_view key) const {
    auto it = doc_.find(std::string(key));
    return it != doc_.end() ? &*it : nullptr;
}

const SettingsStore::Json* SettingsStore::find_locked(std::string_view section, std::string_view key) const {
    const Json* s = find_top_locked(section);
    if (!s || !s->is_object()) return nullptr;
    auto it = s->find(std::string(key));
    return it != s->end() ? &*it : nullptr;
}

// The caller holds mutex_. A value that is not an object is replaced by an empty one, and the
// reference holds only until the next key is added to the document.
SettingsStore::Json& SettingsStore::section_locked(std::string_view name) {
    Json& s = doc_[std::string(name)];
    if (!s.is_object()) s = Json::object();
    return s;
}

void SettingsStore::set(std::string_view section, std::string_view key, Json value) {
    std::lock_guard lock(mutex_);
    section_locked(section)[std::string(key)] = std::move(value);
}

void SettingsStore::set_top(std::string_view key, Json value) {
    std::lock_guard lock(mutex_);
    doc_[std::string(key)] = std::move(value);
}

void SettingsStore::erase(std::string_view section, std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = doc_.find(std::string(section));
    // A missing section is left missing, and a section that loses its last key stays as an empty
    // object.
    if (it != doc_.end() && it->is_object()) it->erase(std::string(key));
}

void SettingsStore::erase_top(std::string_view key) {
    std::lock_guard lock(mutex_);
    doc_.erase(std::string(key));
}

void SettingsStore::update(const std::function<void(Json&)>& change) {
    std::lock_guard lock(mutex_);
    change(doc_);
    // Restores the rule that the document is an object, which the key lookups depend on.
    if (!doc_.is_object()) doc_ = Json::object();
}

std::string SettingsStore::language() const { return get("general", "language", ""); }

std::string SettingsStore::wpp_server() const {
    return get("connection", "wpp_server", std::string(DEFAULT_WPP_SERVER));
}

int SettingsStore::wpp_port() const {
    int port = get<int>("connection", "wpp_port", DEFAULT_WPP_PORT);
    // Only the value handed out changes; the document keeps the stored port.
    return port == kOldWppPort ? DEFAULT_WPP_PORT : port;
}

std::string SettingsStore::wpp_ws_server() const {
    return get("connection", "wpp_ws_server", std::string(DEFAULT_WPP_WS_SERVER));
}

std::string SettingsStore::ensure_api_key() {
    std::string key;
    {
        // Looking up and storing happen under one lock, so two callers at once get the same key. A
        // stored number 12345 is returned as "12345"; an empty list or object counts as no key.
        std::lock_guard lock(mutex_);
        const Json* v = find_locked("connection", "wpp_api_key");
        if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
        // A value of another type is still the installation's key (the server and the
        // stored token were made with it): its text is used and the setting left as it is.
        if (v && !v->is_string() && !v->is_null() && !v->empty()) return v->dump();
        key = random_hex_key();
        section_locked("connection")["wpp_api_key"] = key;
    }
    // Runs after the lock is released, because saving takes it again. The key is returned even if
    // the write fails, and memory keeps it.
    save_settings();
    return key;
}

}  // namespace lumorel
