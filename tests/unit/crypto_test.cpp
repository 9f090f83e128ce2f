/*
 * Checks base64 coding, Fernet encryption, encrypted JSON and key files. Fernet is tested from
 * three sides: against a published vector with fixed IV and time, by round trips with generated
 * keys, and against a separate implementation run through Node in a shell. The JSON tests build on
 * the byte functions, decrypting the same token once as raw text and once as a document. Key file
 * tests work in a temporary directory that the KeyFile fixture creates and removes around each
 * test. Rejected input is expected to surface as CryptoError throughout.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.hpp"

using namespace lumorel;
namespace fs = std::filesystem;

namespace {

// Published Fernet test vector.
const std::string kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
const std::string kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::uint64_t kVectorTime = 499162800;  // 1985-10-26T01:20:00-07:00

// The published vector was made with the IV bytes 0 to 15, so reproducing its token needs exactly
// these.
std::string iv_0_to_15() {
    std::string iv;
    for (int i = 0; i < 16; ++i) iv.push_back(static_cast<char>(i));
    return iv;
}

std::string to_hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Iterating as unsigned char keeps bytes from 0x80 up from becoming negative indexes into
    // digits.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Each pair of digits becomes one byte, "68" giving 'h'. A single digit left at the end is
// ignored, and a pair that does not start with a hex digit makes stoi throw.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The status stays -1 when the pipe cannot be opened; otherwise it is the raw pclose result, where
// 0 means the command ended successfully.
struct Shell {
    int status = -1;
    std::string out;
};

// Output is appended by length, so zero bytes survive. The pipe is read to its end before pclose,
// which waits for the command and returns its status.
Shell run(const std::string& command) {
    Shell r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.status = ::pclose(p);
    return r;
}

bool have_node() { return run("node --version 2>/dev/null").status == 0; }

// A separate Fernet implementation on Node's crypto module (argv: key, plaintext hex).
const char* kNodeEncrypt = R"JS(
const c = require("crypto");
const [key, hex] = process.argv.slice(1);
const k = Buffer.from(key.replace(/-/g, "+").replace(/_/g, "/"), "base64");
const iv = c.randomBytes(16);
const ci = c.createCipheriv("aes-128-cbc", k.subarray(16), iv);
const ct = Buffer.concat([ci.update(Buffer.from(hex, "hex")), ci.final()]);
const ts = Buffer.alloc(8);
ts.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 1000)));
const body = Buffer.concat([Buffer.from([0x80]), ts, iv, ct]);
const mac = c.createHmac("sha256", k.subarray(0, 16)).update(body).digest();
process.stdout.write(Buffer.concat([body, mac]).toString("base64").replace(/\+/g, "-").replace(/\//g, "_"));
)JS";

// argv: key, token; prints the plaintext as hex, exits 1 on a bad signature.
const char* kNodeDecrypt = R"JS(
const c = require("crypto");
const [key, token] = process.argv.slice(1);
const k = Buffer.from(key.replace(/-/g, "+").replace(/_/g, "/"), "base64");
const raw = Buffer.from(token.replace(/-/g, "+").replace(/_/g, "/"), "base64");
const body = raw.subarray(0, raw.length - 32);
const mac = c.createHmac("sha256", k.subarray(0, 16)).update(body).digest();
if (raw[0] !== 0x80 || !c.timingSafeEqual(mac, raw.subarray(raw.length - 32))) process.exit(1);
const de = c.createDecipheriv("aes-128-cbc", k.subarray(16), body.subarray(9, 25));
process.stdout.write(Buffer.concat([de.update(body.subarray(25)), de.final()]).toString("hex"));
)JS";

// The script sits inside single quotes, so it must not contain one itself. With -e there is no
// script path in process.argv, which is why the scripts take their arguments from slice(1). An
// empty argument would vanish, as neither is quoted.
std::string node_command(const char* script, const std::string& a, const std::string& b) {
    // Arguments are base64url or hex: nothing the shell would interpret. A key may
    // begin with '-', so "--" ends node's own options.
    return "node -e '" + std::string(script) + "' -- " + a + " " + b;
}

class KeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "lumorel-crypto-XXXXXX").string();
        // A fatal failure in SetUp skips the test body, so no test runs without its directory.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

}  // namespace

TEST(Base64, EncodesAndDecodesBothAlphabets) {
    struct Case {
        std::string bytes, standard, url;
    };
    // The row with fb ff bf splits into the six-bit values 62, 63, 62, 63, the two positions where
    // the alphabets differ: "+/+/" against "-_-_". The rows from "f" to "foob" go through the
    // padding lengths.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg=="},
        {"fo", "Zm8=", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg=="},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
        {std::string("\x00\x01\x02\xff", 4), "AAEC/w==", "AAEC_w=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.standard);
        EXPECT_EQ(base64url_encode(c.bytes), c.url);
        EXPECT_EQ(base64_decode(c.standard), c.bytes);
        EXPECT_EQ(base64url_decode(c.url), c.bytes);
    }
}

TEST(Base64, RejectsInvalidText) {
    // These cover missing or misplaced padding, foreign characters, blanks, joined texts and the
    // other alphabet's symbols; none of them may be decoded in part.
    for (std::string bad : {"Zg", "Zg=", "Z===", "====", "Zm9v!A==", "Zg==Zg==", "-_-_", "Zm 9v"})
        EXPECT_THROW(base64_decode(bad), CryptoError) << bad;
    for (std::string bad : {"Zg", "+/+/", "Zg=A"}) EXPECT_THROW(base64url_decode(bad), CryptoError) << bad;
}

TEST(Fernet, PublishedVectorGeneratesAndVerifies) {
    // Encryption is deterministic once IV and time are given, so the whole token can be compared.
    EXPECT_EQ(encrypt_with("hello", kVectorKey, iv_0_to_15(), kVectorTime), kVectorToken);
    EXPECT_EQ(decrypt_bytes(kVectorToken, kVectorKey), "hello");
}

TEST(Fernet, InvalidTokensAndKeysAreRejected) {
    // The decoded token has one version byte, eight bytes of time, sixteen of IV, then the
    // ciphertext and a 32-byte signature. That is why position 3 falls in the time, 12 in the IV
    // and 30 in the ciphertext.
    std::string raw = base64url_decode(kVectorToken);
    auto altered = [&](size_t pos) {
        std::string r = raw;
        // Flipping one bit and encoding again keeps the base64 valid, so the rejection has to come
        // from checking the contents.
        r[pos] = static_cast<char>(r[pos] ^ 0x01);
        return base64url_encode(r);
    };
    std::string wrong_version = raw;
    wrong_version[0] = static_cast<char>(0x81);
    struct Case {
        const char* what;
        std::string token, key;
    };
    // Version, time, IV and signature alone take 57 bytes: the 40-byte token is too short for
    // them, and the one cut to nothing has exactly 57 with no ciphertext. The last key has the
    // right length of 44 characters but an invalid alphabet.
    const Case cases[] = {
        {"wrong key", kVectorToken, generate_key()},
        {"altered time stamp", altered(3), kVectorKey},
        {"altered IV", altered(12), kVectorKey},
        {"altered ciphertext", altered(30), kVectorKey},
        {"altered signature", altered(raw.size() - 1), kVectorKey},
        {"bad base64", "gAAAAAAdwJ6w!AECAwQF", kVectorKey},
        {"unpadded", kVectorToken.substr(0, kVectorToken.size() - 2), kVectorKey},
        {"short token", base64url_encode(raw.substr(0, 40)), kVectorKey},
        {"empty token", "", kVectorKey},
        {"wrong version", base64url_encode(wrong_version), kVectorKey},
        {"ciphertext cut to nothing", base64url_encode(raw.substr(0, 25) + raw.substr(raw.size() - 32)), kVectorKey},
        {"key too short", kVectorToken, base64url_encode(std::string(16, 'k'))},
        {"key not base64", kVectorToken, std::string(44, '*')},
    };
    for (const auto& c : cases) EXPECT_THROW(decrypt_bytes(c.token, c.key), CryptoError) << c.what;
    EXPECT_THROW(encrypt("x", "not a key"), CryptoError);
    // The IV must be sixteen bytes; this one has eight.
    EXPECT_THROW(encrypt_with("x", kVectorKey, "short iv", 0), CryptoError);
}

TEST(Fernet, OldTokensNeverExpire) {
    // The vector's time stamp is decades old and one far in the future is accepted too.
    EXPECT_EQ(decrypt_bytes(encrypt_with("x", kVectorKey, iv_0_to_15(), 0), kVectorKey), "x");
    EXPECT_EQ(decrypt_bytes(encrypt_with("y", kVectorKey, iv_0_to_15(), 1ull << 40), kVectorKey), "y");
}

TEST(Fernet, RoundTripsBinaryAndEmptyDataWithFreshIvs) {
    std::string key = generate_key();
    // 32 key bytes fill eleven groups of three, the last one padded, and each group takes four
    // characters: 44 in all.
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(base64url_decode(key).size(), 32u);
    EXPECT_NE(key, generate_key());

    std::string binary;
    // 7 and 256 share no factor, so the first 256 steps already produce each byte value once,
    // including zero.
    for (int i = 0; i < 1000; ++i) binary.push_back(static_cast<char>(i * 7 % 256));
    // Sixteen zero bytes fill one AES block exactly, the case where padding adds a whole further
    // block. Empty data likewise still needs a block of padding.
    for (const std::string& data : {std::string(), binary, std::string(16, '\0'), std::string("ol\xc3\xa1")}) {
        std::string token = encrypt(data, key);
        EXPECT_EQ(static_cast<unsigned char>(base64url_decode(token)[0]), 0x80);
        EXPECT_EQ(decrypt_bytes(token, key), data);
    }
    // The same data and key must give different tokens, because each call draws a new IV.
    EXPECT_NE(encrypt(binary, key), encrypt(binary, key));
    EXPECT_THROW(decrypt_bytes(encrypt(binary, key), generate_key()), CryptoError);
}

TEST(Fernet, InteroperatesWithAnotherImplementation) {
    if (!have_node()) GTEST_SKIP() << "node is not installed";
    std::string key = generate_key();
    // The length is given explicitly, since the zero byte would otherwise end the string after
    // "bin".
    std::string data = std::string("bin\x00\xff\x80 \xc3\xa7", 9);

    // The data holds a zero byte and a blank, so it goes to the shell as hex.
    Shell made = run(node_command(kNodeEncrypt, key, to_hex(data)));
    ASSERT_EQ(made.status, 0);
    EXPECT_EQ(decrypt_bytes(made.out, key), data);

    Shell read = run(node_command(kNodeDecrypt, key, encrypt(data, key)));
    ASSERT_EQ(read.status, 0);
    EXPECT_EQ(from_hex(read.out), data);

    // Node decrypting the published vector confirms that the script itself follows the format,
    // apart from the tokens made here.
    Shell vector = run(node_command(kNodeDecrypt, kVectorKey, kVectorToken));
    ASSERT_EQ(vector.status, 0);
    EXPECT_EQ(from_hex(vector.out), "hello");
}

TEST(FernetJson, ByteStringsBecomeBase64TextAndStayText) {
    std::string key = generate_key();
    // Byte strings are placed at the top level, in a list and in an object within that list, to
    // show that the conversion reaches nested values. The bytes 00 ff 10 become "AP8Q", and an
    // empty byte string becomes "".
    nlohmann::json value = {
        {"name", "Jo\xc3\xa3o"},
        {"blob", nlohmann::json::binary({0x00, 0xff, 0x10})},
        {"list", {1, nlohmann::json::binary({'h', 'i'}), {{"deep", nlohmann::json::binary({})}}}},
    };
    std::string token = encrypt_json(value, key);

    std::string text = decrypt_bytes(token, key);
    EXPECT_EQ(text, R"({"blob": "AP8Q", "list": [1, "aGk=", {"deep": ""}], "name": "Jo\u00e3o"})");

    // Nothing marks the former byte strings, so they come back as base64 text and a reader has to
    // decode them itself.
    nlohmann::json back = decrypt_json(token, key);
    EXPECT_EQ(back["blob"], "AP8Q");
    EXPECT_EQ(back["list"][1], "aGk=");
    EXPECT_EQ(back["list"][2]["deep"], "");
    EXPECT_EQ(back["name"], "Jo\xc3\xa3o");
    EXPECT_THROW(decrypt_json(token, generate_key()), CryptoError);
}

TEST(FernetJson, OrderedDocumentsKeepTheirKeyOrder) {
    std::string key = generate_key();
    nlohmann::ordered_json value = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
    std::string token = encrypt_json(value, key);
    EXPECT_EQ(decrypt_bytes(token, key), R"({"z": 1, "a": {"y": true, "b": null}})");
    // The document type has to be named here; the default type would sort the keys and lose the
    // order.
    EXPECT_EQ(decrypt_json<nlohmann::ordered_json>(token, key), value);
}

// The tokens are valid and made with the right key, so the failure arises when the decrypted bytes
// are parsed. It is still reported as CryptoError, and callers need to handle one type.
TEST(FernetJson, NonJsonAndInvalidUtf8AreReported) {
    std::string key = generate_key();
    EXPECT_THROW(decrypt_json(encrypt("not json", key), key), CryptoError);
    EXPECT_THROW(decrypt_json(encrypt("\"\xff\"", key), key), CryptoError);
    EXPECT_THROW(decrypt_json(encrypt("", key), key), CryptoError);
}

TEST_F(KeyFile, KeyFileHoldsExactlyTheKeyWithOwnerOnlyAccess) {
    fs::path file = dir / "secret.key";
    std::string key = generate_and_save_key(file);
    EXPECT_EQ(key.size(), 44u);
    EXPECT_EQ(retrieve_key(file), key);

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Exactly 44 bytes means that no line end is written after the key.
    EXPECT_EQ(st.st_size, 44);

    std::string token = encrypt("data", retrieve_key(file));
    EXPECT_EQ(decrypt_bytes(token, key), "data");

    // A second key replaces the file and leaves no temporary files behind.
    std::string second = generate_and_save_key(file);
    EXPECT_NE(second, key);
    EXPECT_EQ(retrieve_key(file), second);
    // One directory entry is left, the key file itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(KeyFile, KeyFileLineEndIsLeftOutAndFailuresReported) {
    fs::path file = dir / "secret.key";
    struct Case {
        std::string bytes, key;
    };
    // A final \n or \r\n is dropped, but a trailing blank stays part of the key, and an empty file
    // gives an empty key without an error. The key's form is not checked at this stage.
    for (const Case& c : {Case{kVectorKey, kVectorKey}, Case{kVectorKey + "\n", kVectorKey},
                          Case{kVectorKey + "\r\n", kVectorKey}, Case{kVectorKey + " ", kVectorKey + " "},
                          Case{"", ""}}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(retrieve_key(file), c.key) << c.bytes;
    }
    EXPECT_THROW(retrieve_key(dir / "missing.key"), CryptoError);
    // The parent folder is not created on demand; its absence is an error.
    EXPECT_THROW(generate_and_save_key(dir / "no-such-folder" / "secret.key"), CryptoError);
}
