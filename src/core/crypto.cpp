/*
 * Turns bytes into Fernet tokens and back, and creates and loads the key file they depend on. A
 * key decodes to two halves, one for the HMAC and one for AES-128-CBC. Encryption lays out
 * version, time, IV and ciphertext, signs those bytes and encodes the whole; decryption takes this
 * apart and checks the signature before it decrypts. Format and OpenSSL failures surface as
 * CryptoError. The functions share no state, so both directions must be given the same key.
 */
#include "core/crypto.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/temp_files.hpp"

namespace lumorel {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr unsigned char kVersion = 0x80;
constexpr size_t kBlock = 16;
constexpr size_t kMacLen = 32;
constexpr size_t kHeaderLen = 1 + 8 + kBlock;  // version, time stamp, IV

std::string encode(std::string_view in, const char* alphabet) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    // One or two bytes are left over and are padded with zero bits to a full group: "M" (0x4D)
    // gives indexes 19 and 16, hence "TQ==", and "Ma" gives "TWE=".
    size_t rest = in.size() - i;
    if (rest == 1) {
        uint32_t n = byte(i) << 16;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string decode(std::string_view in, const char* alphabet) {
    std::array<int, 256> value;
    // -1 marks bytes outside the alphabet. "=" is among them, so padding anywhere but at the very
    // end is refused as an unexpected character.
    value.fill(-1);
    for (int k = 0; k < 64; ++k) value[static_cast<unsigned char>(alphabet[k])] = k;

    if (in.size() % 4 != 0) throw CryptoError("invalid base64: length is not a multiple of 4");
    size_t pad = 0;
    if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;

    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        bool last = i + 4 == in.size();
        uint32_t n = 0;
        for (size_t k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(in[i + k]);
            // Padding places add zero bits to keep the 24-bit group aligned, and the pushes below
            // drop the bytes they stand for: "TQ==" has pad 2 and yields one byte, "TWE=" yields
            // two.
            if (last && k >= 4 - pad) {
                n <<= 6;
                continue;
            }
            int v = value[c];
            if (v < 0) throw CryptoError("invalid base64: unexpected character");
            n = (n << 6) | static_cast<uint32_t>(v);
        }
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        if (!last || pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (!last || pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

}  // namespace

FernetKey parse_fernet_key(std::string_view key) {
    std::string raw;
    try {
        raw = base64url_decode(key);
    } catch (const CryptoError&) {
        throw CryptoError("malformed key: not URL-safe base64");
    }
    // 44 characters can also decode to 31 or 33 bytes, so the decoded length is what counts. The
    // signing half comes first; swapping the halves would make existing tokens unreadable.
    if (raw.size() != 32) throw CryptoError("malformed key: must be 32 bytes");
    return {raw.substr(0, 16), raw.substr(16)};
}

namespace {

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    // Throwing here keeps the zero-filled buffer from ever being used as a key or IV.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw CryptoError("no random bytes available");
    return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string out(kMacLen, '\0');
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(),
              reinterpret_cast<unsigned char*>(out.data()), &len) ||
        len != kMacLen)
        throw CryptoError("HMAC failed");
    return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs AES-128-CBC with OpenSSL's default PKCS#7 padding, which adds 1 to 16 bytes: 5 bytes become
// 16, and 16 become 32. Hence the extra block in the output buffer, cut to the real length at the
// end. OpenSSL reads 16 bytes each from key and iv without knowing their lengths, so callers must
// have checked them.
std::string aes_cbc(bool encrypting, std::string_view key, std::string_view iv, std::string_view in) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) throw CryptoError("cipher context allocation failed");
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    auto v = reinterpret_cast<const unsigned char*>(iv.data());
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypting ? 1 : 0) != 1)
        throw CryptoError("cipher initialisation failed");
    std::string out(in.size() + kBlock, '\0');
    int len1 = 0;
    int len2 = 0;
    auto o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), o, &len1, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1)
        throw CryptoError(encrypting ? "encryption failed" : "invalid token");
    if (EVP_CipherFinal_ex(ctx.get(), o + len1, &len2) != 1)
        throw CryptoError(encrypting ? "encryption failed" : "invalid token: bad padding");
    out.resize(static_cast<size_t>(len1 + len2));
    return out;
}

// Reads errno when called, so callers that clean up first must save it and put it back, as close
// and unlink may overwrite it.
[[noreturn]] void fail_errno(const std::string& what, const std::filesystem::path& path) {
    throw CryptoError(what + " " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStdAlphabet); }
std::string base64_decode(std::string_view text) { return decode(text, kStdAlphabet); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet); }
std::string base64url_decode(std::string_view text) { return decode(text, kUrlAlphabet); }

std::string generate_key() { return base64url_encode(random_bytes(32)); }

// Writes a temporary file, flushes it, then renames it over `path`. The flush comes before the
// rename so that after a crash the final name does not stand for unwritten data. Up to the rename,
// a failure leaves any former key file as it was. Once replaced, tokens made under the former key
// no longer pass the signature check.
std::string generate_and_save_key(const std::filesystem::path& path) {
    std::string key = generate_key();
    std::filesystem::path dir = path.parent_path();
    std::string tmpl = temp_file_template(path);
    int fd = ::mkstemp(tmpl.data());  // created with mode 0600
    if (fd < 0) fail_errno("cannot create temporary key file beside", path);
    std::filesystem::path tmp = tmpl;
    auto fail = [&](const char* what) {
        int saved = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        errno = saved;
        fail_errno(what, path);
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) fail("cannot set the mode of key file");
    size_t done = 0;
    while (done < key.size()) {
        // write may take only part of the bytes, so the loop goes on from `done`; an interrupted
        // call is simply repeated.
        ssize_t n = ::write(fd, key.data() + done, key.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write key file");
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot flush key file");
    // The `fail` helper is not used from here on because it closes fd, and a second close could
    // hit a descriptor that another thread has just been given.
    if (::close(fd) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        fail_errno("cannot close key file", path);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(tmp.c_str());
        errno = saved;
        fail_errno("cannot replace key file", path);
    }
    // Make the rename itself durable; a failure here leaves a valid key in place.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return key;
}

// Does not check the key: an empty file returns an empty string, which parse_fernet_key later
// rejects for its length. Just one line end is removed; other blanks stay and make the key
// malformed.
std::string retrieve_key(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CryptoError("cannot open key file " + path.string());
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw CryptoError("cannot read key file " + path.string());
    // A line end added by an editor is no part of the key.
    if (data.ends_with("\r\n")) data.resize(data.size() - 2);
    else if (data.ends_with('\n')) data.pop_back();
    return data;
}

std::string encrypt_with(std::string_view data, std::string_view key, std::string_view iv, std::uint64_t timestamp) {
    if (iv.size() != kBlock) throw CryptoError("IV must be 16 bytes");
    FernetKey k = parse_fernet_key(key);
    std::string body;
    body.reserve(kHeaderLen + data.size() + kBlock + kMacLen);
    body.push_back(static_cast<char>(kVersion));
    // Most significant byte first: a time stamp of 258 ends in the bytes 01 02.
    for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<char>((timestamp >> shift) & 0xFF));
    body.append(iv);
    body += aes_cbc(true, k.encryption, iv, data);
    // The HMAC covers everything before it, so it has to come last. For 5 bytes of data the body
    // is 25 + 16 + 32 = 73 bytes, or 100 characters once encoded.
    body += hmac_sha256(k.signing, body);
    return base64url_encode(body);
}

std::string encrypt(std::string_view data, std::string_view key) {
    std::time_t now = std::time(nullptr);
    // A fresh IV on each call makes equal data give different tokens. A clock set before 1970 is
    // stored as 0 rather than wrapping to a huge unsigned value.
    return encrypt_with(data, key, random_bytes(kBlock), now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

std::string decrypt_bytes(std::string_view token, std::string_view key) {
    FernetKey k = parse_fernet_key(key);
    std::string raw;
    try {
        raw = base64url_decode(token);
    } catch (const CryptoError&) {
        throw CryptoError("invalid token: not URL-safe base64");
    }
    if (raw.empty() || static_cast<unsigned char>(raw[0]) != kVersion)
        throw CryptoError("invalid token: unknown version");
    // The minimum is 25 + 32 = 57 bytes. Without this test the subtraction of kMacLen could wrap
    // below zero and the slices could run out of range.
    if (raw.size() < kHeaderLen + kMacLen) throw CryptoError("invalid token: too short");
    std::string_view all(raw);
    std::string_view signed_part = all.substr(0, all.size() - kMacLen);
    std::string expected = hmac_sha256(k.signing, signed_part);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a signature was right.
    if (CRYPTO_memcmp(expected.data(), all.data() + signed_part.size(), kMacLen) != 0)
        throw CryptoError("invalid token: signature does not match");
    std::string_view iv = all.substr(9, kBlock);
    std::string_view ciphertext = signed_part.substr(kHeaderLen);
    // Even empty data encrypts to one full block of padding, so an empty ciphertext cannot come
    // from encrypt_with. A 73-byte token leaves 73 - 32 - 25 = 16 bytes here, one block.
    if (ciphertext.empty() || ciphertext.size() % kBlock != 0)
        throw CryptoError("invalid token: bad ciphertext length");
    return aes_cbc(false, k.encryption, iv, ciphertext);
}

}  // namespace lumorel
