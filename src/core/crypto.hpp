// Fernet tokens under the per-installation data key, and the base64 codecs they use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace lumorel {

// Any failure of the helpers below: unreadable key file, malformed key, a token
// that was altered or made under another key, invalid base64, text that is not JSON.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Standard alphabet with "=" padding. Decoding is strict and throws CryptoError.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);
// URL-safe alphabet ("-" and "_") with "=" padding.
std::string base64url_encode(std::string_view bytes);
std::string base64url_decode(std::string_view text);

// A new key: 32 random bytes as 44 characters of URL-safe base64.
std::string generate_key();
// Writes a new key to `path` (replacing the file atomically, mode 0600, no line end) and returns it.
std::string generate_and_save_key(const std::filesystem::path& path);
// The key file's bytes, without a trailing line end.
std::string retrieve_key(const std::filesystem::path& path);

// The token of `data` (bytes taken unchanged) with the current time and a random IV.
std::string encrypt(std::string_view data, std::string_view key);
// Same with a given 16-byte IV and time stamp (seconds since the epoch).
std::string encrypt_with(std::string_view data, std::string_view key, std::string_view iv, std::uint64_t timestamp);
// The plaintext of a token. Tokens never expire: the time stamp is not checked.
std::string decrypt_bytes(std::string_view token, std::string_view key);

// The two halves of a key (throws CryptoError when it is not 32 bytes of URL-safe base64).
struct FernetKey {
    std::string signing;
    std::string encryption;
};
FernetKey parse_fernet_key(std::string_view key);

namespace detail {

template <typename Json>
bool has_binary(const Json& v) {
    if (v.is_binary()) return true;
    if (v.is_object() || v.is_array()) {
        for (const auto& item : v)
            if (has_binary(item)) return true;
    }
    return false;
}

template <typename Json>
void binary_to_base64(Json& v) {
    if (v.is_binary()) {
        const auto& bytes = v.get_binary();
        std::string text = base64_encode(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        v = std::move(text);
    } else if (v.is_object() || v.is_array()) {
        for (auto& item : v) binary_to_base64(item);
    }
}

}  // namespace detail

// The token of a JSON value's ASCII text; byte strings inside it become base64 text first.
template <typename Json>
std::string encrypt_json(const Json& value, std::string_view key) {
    if (!detail::has_binary(value)) return encrypt(dump_ascii_json(value), key);
    Json copy = value;
    detail::binary_to_base64(copy);
    return encrypt(dump_ascii_json(copy), key);
}

// The JSON value inside a token. Base64 texts stay texts.
template <typename Json = nlohmann::json>
Json decrypt_json(std::string_view token, std::string_view key) {
    std::string text = decrypt_bytes(token, key);
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw CryptoError(std::string("token does not hold JSON: ") + e.what());
    }
}

}  // namespace lumorel
