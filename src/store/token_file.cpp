/*
 * Writes and reads a whole file as one Fernet token in chunks. Writing encrypts the plaintext
 * piece by piece; each ciphertext chunk goes to the HMAC and through Base64Writer into a temporary
 * file, which replaces the target once it is complete and flushed. Reading decodes the base64 as
 * it arrives into one buffer, checks the signature there, and then decrypts towards the front of
 * the same buffer. Both directions rely on one layout, header then ciphertext then tag, and the
 * tag is computed over the raw bytes before base64.
 */
#include "store/token_file.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.hpp"
#include "core/temp_files.hpp"

namespace lumorel {

namespace {

// ---- Fernet pieces ----

constexpr unsigned char kVersion = 0x80;
// The AES block size, which is also the length of the initialisation vector in the header.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kMacLen = 32;
// Version byte, 8-byte time and initialisation vector: 25 bytes, so the vector starts at offset 9
// and the ciphertext at offset 25.
constexpr std::size_t kHeaderLen = 1 + 8 + kBlock;
// Has to fit an int, because the OpenSSL cipher calls take their input length as one.
constexpr std::size_t kChunk = 1 << 20;

struct MacDeleter {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct MacAlgDeleter {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// HMAC-SHA256 fed in pieces: construct with the signing key, call update() for each run of bytes
// in token order, then final() once for the 32-byte tag. Each failure throws CryptoError.
class Hmac {
public:
    explicit Hmac(const std::string& key) {
        mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!mac_) throw CryptoError("HMAC unavailable");
        ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
        // A writable array because the parameter builder takes a non-const pointer. The parameter
        // points at it rather than copying it, so it must live until EVP_MAC_init returns; the
        // length 0 makes OpenSSL measure the text.
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (!ctx_ || EVP_MAC_init(ctx_.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                                  params) != 1)
            throw CryptoError("HMAC failed");
    }
    void update(const void* data, std::size_t n) {
        // An empty run is skipped: the cipher may give no output for a short piece, and that must
        // not count as a failure.
        if (n && EVP_MAC_update(ctx_.get(), static_cast<const unsigned char*>(data), n) != 1)
            throw CryptoError("HMAC failed");
    }
    std::string final() {
        std::string out(kMacLen, '\0');
        std::size_t len = 0;
        if (EVP_MAC_final(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) != 1 ||
            len != kMacLen)
            throw CryptoError("HMAC failed");
        return out;
    }

private:
    std::unique_ptr<EVP_MAC, MacAlgDeleter> mac_;
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx_;
};

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// URL-safe base64 of a byte stream given in pieces, written to a file descriptor.
class Base64Writer {
public:
    explicit Base64Writer(int fd) : fd_(fd) { buf_.reserve(kChunk + 8); }
    // Base64 turns 3 bytes into 4 characters, so up to 2 bytes wait in carry_ for the next call.
    // The 25-byte header gives 8 groups and leaves 1 byte, which the first 2 bytes of ciphertext
    // complete.
    void put(const unsigned char* p, std::size_t n) {
        std::size_t i = 0;
        while (carry_len_ > 0 && carry_len_ < 3 && i < n) carry_[carry_len_++] = p[i++];
        if (carry_len_ == 3) {
            emit3(carry_);
            carry_len_ = 0;
        }
        // If the carry is still short of 3 bytes here, the input is used up and this loop does not
        // run, so groups stay in stream order.
        for (; i + 3 <= n; i += 3) {
            emit3(p + i);
            if (buf_.size() >= kChunk) flush();
        }
        while (i < n) carry_[carry_len_++] = p[i++];
    }
    // Call once after the last put(): it pads the remaining 1 or 2 bytes and writes out what is
    // buffered. A lone byte 0x80 gives indexes 32 and 0, hence "gA==".
    void finish() {
        if (carry_len_ == 1) {
            std::uint32_t v = static_cast<std::uint32_t>(carry_[0]) << 16;
            buf_.push_back(kUrlAlphabet[(v >> 18) & 63]);
            buf_.push_back(kUrlAlphabet[(v >> 12) & 63]);
            buf_ += "==";
        } else if (carry_len_ == 2) {
            std::uint32_t v = (static_cast<std::uint32_t>(carry_[0]) << 16) | (static_cast<std::uint32_t>(carry_[1]) << 8);
            buf_.push_back(kUrlAlphabet[(v >> 18) & 63]);
            buf_.push_back(kUrlAlphabet[(v >> 12) & 63]);
            buf_.push_back(kUrlAlphabet[(v >> 6) & 63]);
            buf_.push_back('=');
        }
        carry_len_ = 0;
        flush();
    }
    // Counts characters already handed to the descriptor, so it is the token's full length only
    // after finish().
    std::size_t written() const { return written_; }

private:
    void emit3(const unsigned char* p) {
        std::uint32_t v = (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
        char q[4] = {kUrlAlphabet[(v >> 18) & 63], kUrlAlphabet[(v >> 12) & 63], kUrlAlphabet[(v >> 6) & 63],
                     kUrlAlphabet[v & 63]};
        buf_.append(q, 4);
    }
    void flush() {
        write_all(fd_, buf_.data(), buf_.size());
        written_ += buf_.size();
        buf_.clear();
    }
    int fd_;
    std::string buf_;
    unsigned char carry_[3] = {0, 0, 0};
    std::size_t carry_len_ = 0;
    std::size_t written_ = 0;
};

// Closes the descriptor on each way out of the scope; -1 means there is nothing to close. A copy
// would close the same descriptor a second time.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void write_all(int fd, const char* p, std::size_t n) {
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped; one
    // interrupted by a signal is simply tried again.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write failed");
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

std::size_t write_token_file(const std::filesystem::path& path, std::string plaintext, std::string_view key) {
    std::vector<std::string> pieces;
    // Moved in, since building the vector from a braced list would copy the whole plaintext.
    pieces.push_back(std::move(plaintext));
    return write_token_file(path, std::move(pieces), key);
}

std::size_t write_token_file(const std::filesystem::path& path, std::vector<std::string> pieces, std::string_view key) {
    // The key, random bytes, cipher and HMAC are set up before the temporary file exists, so a
    // failure in any of them leaves nothing to remove.
    FernetKey k = parse_fernet_key(key);
    unsigned char header[kHeaderLen];
    header[0] = kVersion;
    std::time_t now = std::time(nullptr);
    std::uint64_t ts = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    // The time goes in big-endian: b = 0 takes the top byte into header[1], b = 7 the lowest into
    // header[8].
    for (int b = 0; b < 8; ++b) header[1 + b] = static_cast<unsigned char>((ts >> (56 - 8 * b)) & 0xFF);
    // A fresh vector for each token: under CBC, reusing one with the same key would show where two
    // plaintexts begin alike.
    if (RAND_bytes(header + 9, static_cast<int>(kBlock)) != 1) throw CryptoError("no random bytes available");

    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                   reinterpret_cast<const unsigned char*>(k.encryption.data()), header + 9) != 1)
        throw CryptoError("AES initialisation failed");
    Hmac mac(k.signing);

    std::filesystem::path dir = path.parent_path();
    std::string tmpl = temp_file_template(path);
    // mkstemp writes the chosen name into its argument, so it needs a writable, null-terminated
    // copy.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    FdCloser fd{::mkstemp(name.data())};
    if (fd.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + dir.string());
    std::string tmp_path(name.data());
    try {
        if (::fchmod(fd.fd, 0600) != 0) throw std::system_error(errno, std::generic_category(), "chmod failed");
        Base64Writer out(fd.fd);
        mac.update(header, kHeaderLen);
        out.put(header, kHeaderLen);
        // One block of spare room: the cipher can add bytes held back from the previous call to
        // the output of this one.
        std::vector<unsigned char> chunk(kChunk + kBlock);
        for (auto& plaintext : pieces) {
            const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
            // The cipher context carries on from piece to piece, so the pieces encrypt as one
            // joined plaintext and their borders leave no trace in the token. An empty piece adds
            // nothing.
            for (std::size_t off = 0; off < plaintext.size(); off += kChunk) {
                std::size_t n = std::min(kChunk, plaintext.size() - off);
                int len = 0;
                if (EVP_EncryptUpdate(ctx.get(), chunk.data(), &len, in + off, static_cast<int>(n)) != 1)
                    throw CryptoError("AES failed");
                mac.update(chunk.data(), static_cast<std::size_t>(len));
                out.put(chunk.data(), static_cast<std::size_t>(len));
            }
            // The swap frees the piece's memory at once, where clear() would keep its capacity
            // until the end.
            std::string().swap(plaintext);
        }
        int len = 0;
        // Adds the padded last block, a whole one even for an empty plaintext, so the ciphertext
        // is at least 16 bytes long, as the reader requires.
        if (EVP_EncryptFinal_ex(ctx.get(), chunk.data(), &len) != 1) throw CryptoError("AES failed");
        mac.update(chunk.data(), static_cast<std::size_t>(len));
        out.put(chunk.data(), static_cast<std::size_t>(len));
        // The tag covers the header and all ciphertext, so it is taken after the final block and
        // is written without being fed to the HMAC itself.
        std::string tag = mac.final();
        out.put(reinterpret_cast<const unsigned char*>(tag.data()), tag.size());
        out.finish();
        // Flushed before the rename, so that after a crash the target's name does not lead to
        // contents that had not reached the disk.
        if (::fsync(fd.fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync failed");
        int raw_fd = fd.fd;
        // Given up before the close, so that FdCloser does not close the same number again if the
        // close fails.
        fd.fd = -1;
        if (::close(raw_fd) != 0) throw std::system_error(errno, std::generic_category(), "close failed");
        if (::rename(tmp_path.c_str(), path.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot replace " + path.string());
        // Flushing the folder makes the rename itself lasting. A failure here is not reported, as
        // the target already holds the new file.
        FdCloser dfd{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (dfd.fd >= 0) ::fsync(dfd.fd);
        return out.written();
    } catch (...) {
        ::unlink(tmp_path.c_str());
        throw;
    }
}

namespace {

// The token file `path`, open as `fd`: its size, or 0 for an empty file.
std::size_t token_file_size(int fd, const std::filesystem::path& path) {
    // Callers pass the result of open() straight in, so errno still belongs to it here.
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    return static_cast<std::size_t>(st.st_size);
}

// Room for the decoded token of a file of `file_size` bytes.
std::size_t decoded_room(std::size_t file_size) { return file_size / 4 * 3 + 3; }

// Decodes the token in `fd` into `dst` (decoded_room bytes) and decrypts it in place; gives
// the plaintext's length.
std::size_t read_token_into(int fd, const std::filesystem::path& path, std::string_view key, unsigned char* dst) {
    FernetKey k = parse_fernet_key(key);

    // Maps each byte to its 6-bit value, or -1 outside the alphabet; built once, on first use.
    static const std::array<int, 256> value = [] {
        std::array<int, 256> v;
        v.fill(-1);
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kUrlAlphabet[i])] = i;
        return v;
    }();
    // Decode while reading, so the token text is never held whole.
    std::size_t w = 0;
    std::vector<unsigned char> buf(kChunk);
    // These three outlive each read, so a group of four characters split between two reads is
    // decoded correctly.
    std::uint32_t acc = 0;
    int nbits = 0;
    bool padding = false;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
        }
        if (n == 0) break;
        const unsigned char* p = buf.data();
        const unsigned char* e = p + n;
        while (p < e) {
            // Four characters at a time while they are all of the alphabet.
            if (nbits == 0 && !padding && e - p >= 4) {
                int a = value[p[0]], b = value[p[1]], c = value[p[2]], d = value[p[3]];
                // A single -1 makes the combined value negative, so one test covers all four
                // characters; such a group goes through the one-by-one path below.
                if ((a | b | c | d) >= 0) {
                    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                      (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
                    dst[w] = static_cast<unsigned char>(v >> 16);
                    dst[w + 1] = static_cast<unsigned char>(v >> 8);
                    dst[w + 2] = static_cast<unsigned char>(v);
                    w += 3;
                    p += 4;
                    continue;
                }
            }
            unsigned char ch = *p++;
            int v = value[ch];
            if (v < 0) {
                if (ch == '=') {
                    padding = true;
                    continue;
                }
                // Blanks and line breaks are skipped, even inside a group. Once the group
                // completes, nbits is 0 again and the fast path resumes.
                if (ch == '\n' || ch == '\r' || ch == ' ' || ch == '\t') continue;
                throw CryptoError("invalid token: not URL-safe base64");
            }
            // After the first '=' just further padding and blanks may follow.
            if (padding) throw CryptoError("invalid token: not URL-safe base64");
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
            nbits += 6;
            // Over one group nbits goes 6, 12, 10, 8 and a byte leaves at each of the last three,
            // ending at 0. A last group of two characters gives one byte and leaves 4 unused bits.
            if (nbits >= 8) {
                nbits -= 8;
                dst[w++] = static_cast<unsigned char>((acc >> nbits) & 0xFF);
            }
            if (nbits == 0) acc = 0;
        }
    }
    const std::size_t raw_size = w;
    if (raw_size == 0 || dst[0] != kVersion) throw CryptoError("invalid token: unknown version");
    // At least 25 + 32 = 57 bytes, which keeps the subtractions below from wrapping around.
    if (raw_size < kHeaderLen + kMacLen) throw CryptoError("invalid token: too short");
    std::size_t signed_len = raw_size - kMacLen;
    Hmac mac(k.signing);
    mac.update(dst, signed_len);
    std::string expected = mac.final();
    // Compared in constant time, and before any decryption, so a wrong key or a damaged token ends
    // here and its ciphertext is not processed.
    if (CRYPTO_memcmp(expected.data(), dst + signed_len, kMacLen) != 0)
        throw CryptoError("invalid token: signature does not match");
    std::size_t clen = signed_len - kHeaderLen;
    // The smallest token is 73 bytes: 73 - 32 = 41 signed, less the 25 of the header leaves one
    // block of 16.
    if (clen == 0 || clen % kBlock != 0) throw CryptoError("invalid token: bad ciphertext length");

    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    unsigned char iv[kBlock];
    std::memcpy(iv, dst + 9, kBlock);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                   reinterpret_cast<const unsigned char*>(k.encryption.data()), iv) != 1)
        throw CryptoError("AES initialisation failed");
    // Decrypt chunk by chunk into the front of the same buffer: the output never passes
    // the input already consumed.
    std::vector<unsigned char> out(kChunk + kBlock);
    unsigned char* data = dst;
    w = 0;
    for (std::size_t off = 0; off < clen; off += kChunk) {
        std::size_t n = std::min(kChunk, clen - off);
        int len = 0;
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, data + kHeaderLen + off, static_cast<int>(n)) != 1)
            throw CryptoError("invalid token: cannot decrypt");
        // The cipher holds back the last block it has seen, as that may be the padding, so w
        // trails the input by more than the header's length.
        std::memcpy(data + w, out.data(), static_cast<std::size_t>(len));
        w += static_cast<std::size_t>(len);
    }
    int len = 0;
    // Checks and strips the padding. A 20-byte plaintext was padded to 32: the loop gave 16 bytes
    // and this gives the other 4.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data(), &len) != 1) throw CryptoError("invalid token: bad padding");
    std::memcpy(data + w, out.data(), static_cast<std::size_t>(len));
    w += static_cast<std::size_t>(len);
    return w;
}

}  // namespace

std::string read_token_file(const std::filesystem::path& path, std::string_view key, bool& empty) {
    empty = false;
    FdCloser fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    const std::size_t size = token_file_size(fd.fd, path);
    if (size == 0) {
        // Tells a zero-byte file from a token whose plaintext is empty: both return "", but the
        // latter leaves the flag false.
        empty = true;
        return {};
    }
    std::string raw(decoded_room(size), '\0');
    // Decoding and decryption finish before the resize, which then cuts the string from the
    // decoded room to the plaintext's length.
    raw.resize(read_token_into(fd.fd, path, key, reinterpret_cast<unsigned char*>(raw.data())));
    return raw;
}

TokenText read_token_text(const std::filesystem::path& path, std::string_view key, bool& empty) {
    empty = false;
    FdCloser fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    const std::size_t size = token_file_size(fd.fd, path);
    TokenText out;
    if (size == 0) {
        empty = true;
        return out;
    }
    out.buffer = platform::PageBuffer(decoded_room(size));
    // The buffer stays at its decoded size; size marks how much of its front is plaintext, and
    // what lies behind it is left over from the token.
    out.size = read_token_into(fd.fd, path, key, reinterpret_cast<unsigned char*>(out.buffer.data()));
    return out;
}

}  // namespace lumorel
