#pragma once
// Secrets of the runtime installation: the protected form of the stored password (AES-256-GCM, key derived
// with HKDF-SHA256 from /etc/machine-id), generated passwords from a cryptographically strong source, and the
// bcrypt answer to the service's password challenge. No Qt.

#include <optional>
#include <string>

namespace qv::platform {

// The 67-character alphabet of generated passwords.
inline constexpr const char* PasswordAlphabet =
    "0123456789!@#$%abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Ten characters, each uniformly from PasswordAlphabet (rejection sampling over OpenSSL's RAND_bytes).
std::string GenerateRandomPassword();

// The protected text form of a password: "qvp1:" and base64 of nonce, ciphertext and tag. machineIdFile is
// overridable for tests (the default falls back to /var/lib/dbus/machine-id). Throws std::runtime_error when
// the machine identity cannot be read: a password is never stored in clear instead.
std::string ProtectPassword(const std::string& clear, const std::string& machineIdFile = "/etc/machine-id");
// The clear password of a protected text; nullopt when the text is not in the protected form or cannot be
// unprotected (the caller then takes the text as a clear password).
std::optional<std::string> UnprotectPassword(const std::string& stored,
                                             const std::string& machineIdFile = "/etc/machine-id");

// bcrypt of password with the given cost and 22-character salt, in the "$2b$" form (60 characters); empty
// when bcrypt refuses the cost or salt.
std::string BcryptHash(const std::string& password, int cost, const std::string& salt);

} // namespace qv::platform
