/*
 * Builds ZIP archives, temporary folders, free ports and process checks for tests of the local
 * server. Archives come from two paths: one hands a list of entries to libzip, and the list can be
 * gathered from a folder on disk; the other writes the ZIP and deflate bytes by hand, so a huge
 * file of zeros costs neither its memory nor the time to compress it. That second path works out
 * its checksum by polynomial arithmetic instead of reading data. The waiting helpers poll with
 * short sleeps and build on the same file reader, which gives an empty string for a file it cannot
 * open.
 */
#include "server_fixtures.hpp"

#include <random>
#include <algorithm>
#include <atomic>
#include <memory>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <chrono>
#include <thread>

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace lumorel::test {

namespace fs = std::filesystem;

void write_zip(const fs::path& file, const std::vector<ZipEntry>& entries) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    int error = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) throw std::runtime_error("cannot create " + file.string());
    // libzip reads the data when the archive is closed.
    std::vector<std::unique_ptr<std::string>> keep;
    for (const auto& e : entries) {
        zip_int64_t index;
        if (e.kind == ZipEntry::Kind::Directory) {
            std::string name = e.name;
            // zip_dir_add puts the closing slash on by itself, so "top/" is passed as "top".
            if (!name.empty() && name.back() == '/') name.pop_back();
            index = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The string sits behind a pointer so that its bytes stay put when the vector grows; a
            // short string moved directly would take its inline buffer to a new address while
            // libzip still points at the old one.
            keep.push_back(std::make_unique<std::string>(e.data));
            zip_source_t* src = zip_source_buffer(za, keep.back()->data(), keep.back()->size(), 0);
            index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (e.kind == ZipEntry::Kind::Symlink && index >= 0)
                zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                 static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
            // The Unix mode, file type included, belongs in the upper 16 bits of the external
            // attributes, hence the shift.
            if (e.kind == ZipEntry::Kind::Executable && index >= 0)
                zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                 static_cast<zip_uint32_t>(S_IFREG | 0755) << 16);
        }
        if (index < 0) {
            // The message belongs to the archive, so it is copied before zip_discard frees it.
            std::string why = zip_strerror(za);
            zip_discard(za);
            throw std::runtime_error("cannot add " + e.name + ": " + why);
        }
    }
    // A failed zip_close leaves the archive open, so it still has to be discarded here.
    if (zip_close(za) != 0) {
        std::string why = zip_strerror(za);
        zip_discard(za);
        throw std::runtime_error("cannot write " + file.string() + ": " + why);
    }
}

namespace {

constexpr std::uint32_t kCrcPoly = 0xedb88320u;

// a times b modulo the CRC-32 polynomial (reflected bit order).
std::uint32_t crc_multiply(std::uint32_t a, std::uint32_t b) {
    // Bit 31 stands for x^0 and bit 0 for x^31, so m walks the terms of a from the lowest power
    // up. The loop ends at the last set bit of a, which therefore must not be zero.
    std::uint32_t m = 1u << 31, p = 0;
    for (;;) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        m >>= 1;
        // Multiplies b by x: when the x^31 term is shifted out, the polynomial is folded back in.
        b = b & 1 ? (b >> 1) ^ kCrcPoly : b >> 1;
    }
    return p;
}

// The CRC-32 of `n` zero bytes, without reading them.
std::uint32_t crc_of_zeros(std::uint64_t n) {
    std::uint32_t powers[64];
    powers[0] = 1u << 30;  // x
    // Repeated squaring makes powers[i] equal x to the power 2^i.
    for (int i = 1; i < 64; ++i) powers[i] = crc_multiply(powers[i - 1], powers[i - 1]);
    std::uint32_t shift = 1u << 31;  // x to the power 8n
    // Counting starts at 3 because n bytes are n * 2^3 bits. For n = 5, bits 0 and 2 select
    // powers[3] and powers[5], giving x^8 * x^32 = x^40. n must stay below 2^61 to keep k inside
    // the table.
    for (int k = 3; n != 0; n >>= 1, ++k)
        if (n & 1) shift = crc_multiply(powers[k], shift);
    // Zero bytes only advance the register, which starts as all ones and is inverted at the end; n
    // = 0 gives 0.
    return crc_multiply(shift, 0xffffffffu) ^ 0xffffffffu;
}

// Lowest byte first; bits of the value beyond the given byte count are dropped.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

std::uint64_t write_zeros_zip(const fs::path& file, const std::string& name, std::uint64_t size,
                              std::uint64_t declared) {
    if (size == 0 || size >= (1ull << 32)) throw std::runtime_error("write_zeros_zip: size out of range");
    // A size of 1000 gives 3 matches and becomes 1 + 258 * 3 = 775, the size that is returned.
    const std::uint64_t matches = (size - 1) / 258;
    size = 1 + 258 * matches;
    // One block of fixed codes: a literal zero, then copies of 258 bytes from 1 back.
    std::string data;
    data.reserve(matches * 13 / 8 + 8);
    std::uint64_t acc = 0;
    int bits = 0;
    // Deflate fills bytes from the lowest bit. Fewer than 8 bits remain between calls, so acc has
    // ample room for the next code.
    auto put = [&](std::uint64_t value, int n) {
        acc |= value << bits;
        bits += n;
        while (bits >= 8) {
            data += static_cast<char>(acc & 0xff);
            acc >>= 8;
            bits -= 8;
        }
    };
    put(1, 1);                                                  // last block
    put(1, 2);                                                  // fixed codes
    // Huffman codes are stored from their top bit, so they appear reversed here: literal 0 is
    // 00110000, which becomes 0x0c.
    put(0x0c, 8);                                               // literal 0
    // Length 258 is the 8-bit code 11000101, reversed to 0xa3, with no extra bits; distance 1 is
    // five zero bits, making 13.
    for (std::uint64_t i = 0; i < matches; ++i) put(0xa3, 13);  // length 258, distance 1
    put(0, 7);                                                  // end of block
    if (bits > 0) data += static_cast<char>(acc & 0xff);

    const std::uint32_t crc = crc_of_zeros(size);
    // The local and central headers share this run of fields in the same order; only what stands
    // before and after differs.
    auto common = [&](std::string& out) {
        put_le(out, 20, 2);    // version needed
        put_le(out, 0, 2);     // flags
        put_le(out, 8, 2);     // deflated
        put_le(out, 0, 2);     // time
        put_le(out, 0x21, 2);  // 1980-01-01
        put_le(out, crc, 4);
        put_le(out, data.size(), 4);
        // Only this size field follows `declared`; the checksum and compressed size still describe
        // the real data.
        put_le(out, declared != 0 ? declared : size, 4);
        put_le(out, name.size(), 2);
        put_le(out, 0, 2);  // extra
    };
    std::string local;
    put_le(local, 0x04034b50, 4);
    common(local);
    local += name;
    std::string central;
    put_le(central, 0x02014b50, 4);
    // The Unix mark in the high byte is what makes readers take the attributes below as a file
    // mode.
    put_le(central, (3u << 8) | 20, 2);  // made on Unix
    common(central);
    put_le(central, 0, 2);  // comment
    put_le(central, 0, 2);  // disk
    put_le(central, 0, 2);  // internal attributes
    put_le(central, static_cast<std::uint64_t>(S_IFREG | 0644) << 16, 4);
    put_le(central, 0, 4);  // local header at 0
    central += name;
    std::string end;
    put_le(end, 0x06054b50, 4);
    put_le(end, 0, 4);
    put_le(end, 1, 2);
    put_le(end, 1, 2);
    put_le(end, central.size(), 4);
    // The central directory begins right after the local header and the data, matching the order
    // of writing below.
    put_le(end, local.size() + data.size(), 4);
    put_le(end, 0, 2);
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << local << data << central << end;
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
    return size;
}

// `top` is joined to the names as it is, so it must end in a slash.
std::vector<ZipEntry> folder_entries(const fs::path& dir, const std::string& top) {
    std::vector<ZipEntry> entries{{top, {}, ZipEntry::Kind::Directory}};
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == "node_modules") {
            // Skips the folder's contents as well as its own entry.
            it.disable_recursion_pending();
            continue;
        }
        paths.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the archive repeatable and puts a folder
    // before what it holds.
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        std::string rel = fs::relative(p, dir).generic_string();
        if (fs::is_directory(p))
            entries.push_back({top + rel + "/", {}, ZipEntry::Kind::Directory});
        else
            entries.push_back({top + rel, read_text(p), ZipEntry::Kind::File});
    }
    return entries;
}

fs::path server_package_dir() { return fs::path(LUMOREL_SOURCE_DIR) / "tests" / "fixtures" / "server_package"; }

ScratchDir::ScratchDir(const std::string& prefix) {
    static std::atomic<int> counter{0};
    // The process id separates tests running together, the counter separates folders within one
    // process.
    path_ = fs::temp_directory_path() /
            (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    // The error_code form is used because an exception leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& file, const std::string& text) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string noise(std::size_t n) {
    std::string s(n, '\0');
    // A fixed nonzero seed gives the same bytes on each call; xorshift would stay at zero if
    // started there.
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

bool process_alive(int pid) {
    // kill treats zero and negative ids as process groups, not as one process.
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0) return false;
    // A zombie has ended; only its parent has not collected it yet.
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself contain ")", so the last one is sought; the state letter
    // stands two characters after it. If the file cannot be read, kill's answer stands.
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

bool ends_soon(int pid) {
    for (int i = 0; i < 200 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !process_alive(pid);
}

int wait_for_pid_file(const fs::path& file, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = read_text(file);
        // The newline shows that the line is complete, so a half-written "12" of "1234" is not
        // taken.
        if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// A free port below the kernel's ephemeral range, so that no process binding port 0 (test
// peers of tests running at the same time) can take it before the test uses it.
int free_loopback_port() {
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = pick(random);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return port;
    }
    // Zero means that no try succeeded, not a usable port.
    return 0;
}

namespace {
// curl may deliver the body in several pieces, and a return value other than the piece's size
// would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}
}  // namespace

std::string http_get(const std::string& url) {
    CURL* curl = curl_easy_init();
    if (!curl) return {};
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
    // Keeps curl from using signals for timeouts, which matters in a program with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return body;
}

}  // namespace lumorel::test
