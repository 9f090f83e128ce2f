#include "server/server_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumorel {

namespace {

constexpr std::string_view kBrowserTag = ":browser] ";
// The library's words when the browser did not start (launched here, or reached at an address).
constexpr std::string_view kFailures[] = {"Error no open browser", "Error when try to connect"};
// A line longer than this is none of the library's browser steps: its start is dropped.
constexpr std::size_t kLongestLine = 1 << 16;

// The session and the text after it of a line of the library's browser steps; false for other lines.
bool browser_line(std::string_view line, std::string_view& session, std::string_view& text) {
    const auto tag = line.find(kBrowserTag);
    if (tag == std::string_view::npos || tag == 0) return false;
    const auto open = line.rfind('[', tag - 1);
    if (open == std::string_view::npos || open + 1 == tag) return false;
    session = line.substr(open + 1, tag - open - 1);
    if (session.find_first_of(" \t]") != std::string_view::npos) return false;
    text = line.substr(tag + kBrowserTag.size());
    return true;
}

}  // namespace

void BrowserStartLog::take_line(std::string_view line) const {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view session;
    std::string_view text;
    if (!browser_line(line, session, text)) return;
    for (std::string_view failure : kFailures) {
        if (text.starts_with(failure)) {
            auto it = failures_.find(session);
            if (it == failures_.end()) it = failures_.emplace(std::string(session), 0).first;
            ++it->second;
            return;
        }
    }
}

void BrowserStartLog::read_new_output() const {
    const int fd = ::open(log_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        const auto size = static_cast<std::uintmax_t>(st.st_size);
        if (size < offset_) {
            // A new start of the server: its output begins again.
            offset_ = 0;
            partial_.clear();
            failures_.clear();
        }
        char buffer[65536];
        while (offset_ < size) {
            const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset_));
            if (n <= 0) break;
            offset_ += static_cast<std::uintmax_t>(n);
            std::string_view chunk(buffer, static_cast<std::size_t>(n));
            for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
                if (partial_.empty()) {
                    take_line(chunk.substr(0, end));
                } else {
                    partial_.append(chunk.substr(0, end));
                    take_line(partial_);
                    partial_.clear();
                }
                chunk.remove_prefix(end + 1);
            }
            partial_.append(chunk);
            if (partial_.size() > kLongestLine) partial_.clear();
        }
    }
    ::close(fd);
}

int BrowserStartLog::failed_browser_starts(const std::string& session) const {
    std::lock_guard lock(mutex_);
    read_new_output();
    auto it = failures_.find(session);
    return it == failures_.end() ? 0 : it->second;
}

}  // namespace lumorel
