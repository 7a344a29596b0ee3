/*
 * Protects stored passwords, makes generated passwords, and answers bcrypt challenges.
 * ProtectPassword and UnprotectPassword both derive an AES-256-GCM key with HKDF-SHA256 from the
 * machine identity file. The protected text is a prefix followed by base64 of nonce, ciphertext
 * and tag, and the prefix is also authenticated as associated data. GenerateRandomPassword
 * rejection-samples OpenSSL random bytes, and BcryptHash builds a "$2b$" setting for crypt_rn.
 * Every key, identity copy, random buffer and rejected plaintext is wiped with OPENSSL_cleanse
 * before it is released.
 */
#include "Secrets.h"

#include <array>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sstream>
#include <stdexcept>

namespace qv::platform {

namespace {

// Marks a stored text as protected; it is also fed to GCM as associated data, so the tag covers it
// too.
constexpr std::string_view ProtectedPrefix = "qvp1:";
// Binds the derived key to this one use of the machine identity.
constexpr std::string_view KeyInfo = "Quorvantelix stored password protection v1";
constexpr std::string_view KeySalt = "Quorvantelix";
// GCM nonce length in bytes; a fresh random nonce is drawn for every ProtectPassword call, so
// protecting the same password twice gives different texts.
constexpr std::size_t NonceSize = 12;
constexpr std::size_t TagSize = 16;
constexpr std::size_t KeySize = 32;
constexpr const char* DefaultMachineIdFile = "/etc/machine-id";
// Systems without systemd keep the same identity for D-Bus here.
constexpr const char* DbusMachineIdFile = "/var/lib/dbus/machine-id";

using TKey = std::array<unsigned char, KeySize>;

// Wipes the key when it goes out of scope.
struct TKeyHolder {
    // Zero-initialised so the destructor wipes defined bytes even when derivation fails early.
    TKey Key{};
    ~TKeyHolder() { OPENSSL_cleanse(Key.data(), Key.size()); }
};

// Returns an empty string when the file cannot be opened; trailing bytes up to 0x20, such as the
// final newline, are dropped so the same identity derives the same key.
std::string ReadIdentity(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return {};
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string id = bytes.str();
    while (!id.empty() && static_cast<unsigned char>(id.back()) <= 0x20)
        id.pop_back();
    return id;
}

std::string MachineIdentity(const std::string& fileName) {
    std::string id = ReadIdentity(fileName);
    // The fallback applies only when the default path was requested, so a test's own file never
    // silently picks up the system identity.
    if (id.empty() && fileName == DefaultMachineIdFile) id = ReadIdentity(DbusMachineIdFile);
    return id;
}

// Fails on an empty identity rather than deriving a key from no secret; the output length must
// come back as exactly 32 bytes.
bool DeriveKey(const std::string& machineIdFile, TKey& key) {
    std::string id = MachineIdentity(machineIdFile);
    if (id.empty()) return false;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
    std::size_t size = key.size();
    const bool ok =
        ctx && EVP_PKEY_derive_init(ctx.get()) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(KeySalt.data()),
                                    static_cast<int>(KeySalt.size())) > 0 &&
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(id.data()),
                                   static_cast<int>(id.size())) > 0 &&
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(KeyInfo.data()),
                                    static_cast<int>(KeyInfo.size())) > 0 &&
        EVP_PKEY_derive(ctx.get(), key.data(), &size) > 0 && size == key.size();
    // Wipes the local copy of the identity on both the success and failure paths.
    OPENSSL_cleanse(id.data(), id.size());
    return ok;
}

std::string EncodeBase64(const std::string& data) {
    // EVP_EncodeBlock writes a terminating NUL, hence the +1; for example a 38-byte blob needs
    // 4*13+1 = 53 bytes.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    // n excludes the NUL, so the result is 52 characters in that example.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Strict standard base64 with padding, in its canonical form; false on anything else.
bool DecodeBase64(std::string_view text, std::string& out) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Only whole 4-character groups are accepted; padding may appear only in positions 2 and 3 of
    // the final group.
    if (text.size() % 4 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + static_cast<std::size_t>(j)];
            if (c == '=' && last && j >= 2) {
                ++pad;
                v[j] = 0;
                continue;
            }
            if (pad > 0) return false; // data after padding
            v[j] = value(c);
            if (v[j] < 0) return false;
        }
        // Bits below the padding must be zero: one text per value.
        if ((pad == 1 && (v[2] & 3) != 0) || (pad == 2 && (v[1] & 15) != 0)) return false;
        const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                              (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        out += static_cast<char>((bits >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(bits & 0xFF);
    }
    return true;
}

using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

} // namespace

std::string GenerateRandomPassword() {
    constexpr std::string_view alphabet = PasswordAlphabet;
    static_assert(alphabet.size() == 67);
    // The largest multiple of the alphabet's size that fits in a byte: bytes at or above it are drawn again,
    // so every character is equally likely.
    constexpr unsigned limit = 256 / alphabet.size() * alphabet.size();
    std::string password;
    // Draws 32 bytes per round; since about 79% are accepted, one round nearly always fills all
    // ten characters.
    while (password.size() < 10) {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            throw std::runtime_error("No random source for a new password");
        for (unsigned char b : bytes)
            if (b < limit && password.size() < 10) password += alphabet[b % alphabet.size()];
        OPENSSL_cleanse(bytes, sizeof bytes);
    }
    return password;
}

std::string ProtectPassword(const std::string& clear, const std::string& machineIdFile) {
    TKeyHolder key;
    if (!DeriveKey(machineIdFile, key.Key))
        throw std::runtime_error("Cannot protect the password: the machine identity " + machineIdFile +
                                 " cannot be read");
    // Layout: 12-byte nonce, ciphertext of the same length as the clear text (GCM adds no
    // padding), then the 16-byte tag; a 10-character password gives a 38-byte blob.
    std::string blob(NonceSize + clear.size() + TagSize, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(blob.data());
    if (RAND_bytes(bytes, NonceSize) != 1)
        throw std::runtime_error("No random source to protect the password");
    TCipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, tail = 0;
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NonceSize), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.Key.data(), bytes) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &n,
                          reinterpret_cast<const unsigned char*>(ProtectedPrefix.data()),
                          static_cast<int>(ProtectedPrefix.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), bytes + NonceSize, &n,
                          reinterpret_cast<const unsigned char*>(clear.data()),
                          static_cast<int>(clear.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), bytes + NonceSize + n, &tail) == 1 &&
        static_cast<std::size_t>(n + tail) == clear.size() &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TagSize),
                            bytes + NonceSize + clear.size()) == 1;
    // Any OpenSSL failure throws instead of returning a partial or unprotected text.
    if (!ok) throw std::runtime_error("Cannot protect the password");
    // The 10-character example becomes 5 + 52 = 57 characters.
    return std::string(ProtectedPrefix) + EncodeBase64(blob);
}

std::optional<std::string> UnprotectPassword(const std::string& stored, const std::string& machineIdFile) {
    // nullopt covers a wrong prefix, bad base64, a blob under 28 bytes, an unreadable identity,
    // and a tag mismatch such as a different machine or altered text.
    if (!stored.starts_with(ProtectedPrefix)) return std::nullopt;
    std::string blob;
    if (!DecodeBase64(std::string_view(stored).substr(ProtectedPrefix.size()), blob) ||
        blob.size() < NonceSize + TagSize)
        return std::nullopt;
    TKeyHolder key;
    if (!DeriveKey(machineIdFile, key.Key)) return std::nullopt;
    auto* bytes = reinterpret_cast<unsigned char*>(blob.data());
    // A blob of exactly 28 bytes decodes to an empty password.
    const std::size_t size = blob.size() - NonceSize - TagSize;
    std::string clear(size, '\0');
    TCipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int n = 0, tail = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NonceSize), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.Key.data(), bytes) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n,
                          reinterpret_cast<const unsigned char*>(ProtectedPrefix.data()),
                          static_cast<int>(ProtectedPrefix.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &n, bytes + NonceSize,
                          static_cast<int>(size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TagSize),
                            bytes + NonceSize + size) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + n, &tail) == 1;
    if (!ok) {
        // The decrypted bytes are wiped before they are discarded.
        OPENSSL_cleanse(clear.data(), clear.size());
        return std::nullopt;
    }
    return clear;
}

std::string BcryptHash(const std::string& password, int cost, const std::string& salt) {
    // Cost is limited to two digits to fit %02d, and the salt must be the 22 characters bcrypt
    // expects; otherwise the result is empty without calling crypt_rn.
    if (cost < 0 || cost > 99 || salt.size() != 22) return {};
    char setting[64];
    // For example, cost 10 produces "$2b$10$" followed by the salt: 29 characters, well within 64.
    std::snprintf(setting, sizeof setting, "$2b$%02d$%s", cost, salt.c_str());
    auto data = std::make_unique<crypt_data>();
    const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
    // A result starting with '*' is taken as a refusal and returned as empty.
    std::string result = (hash && hash[0] != '*') ? std::string(hash) : std::string();
    // The scratch area may hold password-derived state, so it is wiped before being freed.
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return result;
}

} // namespace qv::platform
