// One-time key import; see SshKey.h.
#include "SshKey.h"

#include <cstdint>
#include <cstring>
#include <libssh/libssh.h>
#include <map>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <string_view>
#include <vector>

namespace qv {

namespace {

const char* const KeyEmptyText = "The private key is empty";
const char* const KeyUnreadableText = "The private key cannot be read";
const char* const DsaRefusedText = "DSA keys are not supported by this SSH client";
const char* const PuttyDamagedText = "The PuTTY key file is damaged";
const char* const PuttyMacText = "The PuTTY key file failed its MAC check";
const char* const PuttyEncryptedText = "Encrypted PuTTY key files are not supported";

// A byte buffer that is wiped when it goes away: it holds key material.
struct TSecret {
    std::string Data;
    ~TSecret() { Wipe(); }
    void Wipe() {
        if (!Data.empty()) OPENSSL_cleanse(Data.data(), Data.size());
        Data.clear();
    }
};

void Wipe(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool DecodeBase64(std::string_view text, std::string& out) {
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
    if (clean.size() % 4 != 0) return false;
    out.assign(clean.size() / 4 * 3, '\0');
    int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    OPENSSL_cleanse(clean.data(), clean.size());
    if (n < 0) return false;
    std::size_t pad = 0;
    if (!clean.empty() && text.find('=') != std::string_view::npos) {
        for (auto it = text.rbegin(); it != text.rend(); ++it) {
            if (*it == '=')
                ++pad;
            else if (*it != '\n' && *it != '\r' && *it != ' ' && *it != '\t')
                break;
        }
    }
    if (pad > 2) return false;
    out.resize(static_cast<std::size_t>(n) - pad);
    return true;
}

std::string EncodeBase64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(n);
    return out;
}

// Reads SSH wire strings (uint32 length, bytes) from a blob.
class TWireReader {
public:
    explicit TWireReader(std::string_view data) : Data(data) {}
    bool ReadString(std::string_view& out) {
        if (Data.size() < 4) return false;
        auto b = reinterpret_cast<const unsigned char*>(Data.data());
        std::uint32_t len =
            (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
        if (Data.size() - 4 < len) return false;
        out = Data.substr(4, len);
        Data.remove_prefix(4 + len);
        return true;
    }
    bool Empty() const { return Data.empty(); }

private:
    std::string_view Data;
};

void PutUint32(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value >> 24);
    out += static_cast<char>(value >> 16);
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value);
}

void PutString(std::string& out, std::string_view value) {
    PutUint32(out, static_cast<std::uint32_t>(value.size()));
    out.append(value);
}

// The fields of a PuTTY key file.
struct TPuttyFile {
    int Version = 0;
    std::string Algorithm, Encryption, Comment, Mac;
    std::string Public;
    TSecret Private;
};

std::string ParsePutty(const std::string& text, TPuttyFile& file) {
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        lines.push_back(Trim(rest.substr(0, end)));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    std::map<std::string, std::string> headers;
    std::string publicText;
    TSecret privateText;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) {
            if (lines[i].empty()) continue;
            return PuttyDamagedText;
        }
        std::string key(lines[i].substr(0, colon));
        std::string_view value = Trim(lines[i].substr(colon + 1));
        if (key == "Public-Lines" || key == "Private-Lines") {
            int count = 0;
            for (char c : value) {
                if (c < '0' || c > '9' || count > 10000) return PuttyDamagedText;
                count = count * 10 + (c - '0');
            }
            if (value.empty() || lines.size() - i - 1 < static_cast<std::size_t>(count))
                return PuttyDamagedText;
            std::string& target = key == "Public-Lines" ? publicText : privateText.Data;
            for (int n = 0; n < count; ++n)
                target.append(lines[++i]);
            continue;
        }
        headers[key] = std::string(value);
    }
    if (headers.count("PuTTY-User-Key-File-2"))
        file.Version = 2;
    else if (headers.count("PuTTY-User-Key-File-3"))
        file.Version = 3;
    else
        return PuttyDamagedText;
    file.Algorithm = headers[file.Version == 2 ? "PuTTY-User-Key-File-2" : "PuTTY-User-Key-File-3"];
    file.Encryption = headers["Encryption"];
    file.Comment = headers["Comment"];
    file.Mac = headers["Private-MAC"];
    if (file.Encryption != "none") return PuttyEncryptedText;
    if (!DecodeBase64(publicText, file.Public) || !DecodeBase64(privateText.Data, file.Private.Data))
        return PuttyDamagedText;
    return {};
}

std::string CheckPuttyMac(const TPuttyFile& file) {
    TSecret data;
    PutString(data.Data, file.Algorithm);
    PutString(data.Data, file.Encryption);
    PutString(data.Data, file.Comment);
    PutString(data.Data, file.Public);
    PutString(data.Data, file.Private.Data);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (file.Version == 2) {
        // The v2 MAC key is SHA-1 of a fixed text followed by the (here empty) pass phrase.
        static const char label[] = "putty-private-key-file-mac-key";
        unsigned char key[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(label), sizeof(label) - 1, key);
        HMAC(EVP_sha1(), key, sizeof key, reinterpret_cast<const unsigned char*>(data.Data.data()),
             data.Data.size(), mac, &macLen);
    } else {
        // v3 without encryption: an empty MAC key.
        static const unsigned char none = 0;
        HMAC(EVP_sha256(), &none, 0, reinterpret_cast<const unsigned char*>(data.Data.data()),
             data.Data.size(), mac, &macLen);
    }
    static const char hex[] = "0123456789abcdef";
    std::string expected;
    for (unsigned int i = 0; i < macLen; ++i) {
        expected += hex[mac[i] >> 4];
        expected += hex[mac[i] & 15];
    }
    std::string given = file.Mac;
    for (char& c : given)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0)
        return PuttyMacText;
    return {};
}

// Builds the key-specific private fields of the OpenSSH form from PuTTY's public and private blobs.
std::string PrivateFields(const TPuttyFile& file, std::string& out) {
    TWireReader pub(file.Public), priv(file.Private.Data);
    std::string_view type;
    if (!pub.ReadString(type) || type != file.Algorithm) return PuttyDamagedText;
    std::string_view a, b, c, d, e;
    if (type == "ssh-rsa") {
        std::string_view exp, mod;
        if (!pub.ReadString(exp) || !pub.ReadString(mod)) return PuttyDamagedText;
        if (!priv.ReadString(a) || !priv.ReadString(b) || !priv.ReadString(c) || !priv.ReadString(d))
            return PuttyDamagedText;
        // OpenSSH order: n, e, d, iqmp, p, q; PuTTY holds d, p, q, iqmp.
        for (auto field : {mod, exp, a, d, b, c})
            PutString(out, field);
    } else if (type == "ssh-dss") {
        if (!pub.ReadString(a) || !pub.ReadString(b) || !pub.ReadString(c) || !pub.ReadString(d))
            return PuttyDamagedText;
        if (!priv.ReadString(e)) return PuttyDamagedText;
        for (auto field : {a, b, c, d, e})
            PutString(out, field);
    } else if (type.substr(0, 11) == "ecdsa-sha2-") {
        if (!pub.ReadString(a) || !pub.ReadString(b) || !priv.ReadString(c)) return PuttyDamagedText;
        for (auto field : {a, b, c})
            PutString(out, field);
    } else if (type == "ssh-ed25519") {
        if (!pub.ReadString(a) || !priv.ReadString(b) || a.size() != 32 || b.size() != 32)
            return PuttyDamagedText;
        PutString(out, a);
        TSecret both;
        both.Data.append(b).append(a);
        PutString(out, both.Data);
    } else {
        return "Unsupported key type in the PuTTY key file";
    }
    return {};
}

bool IsDsaText(const std::string& text) {
    if (text.find("-----BEGIN DSA PRIVATE KEY-----") != std::string::npos) return true;
    if (text.rfind("PuTTY-User-Key-File-", 0) == 0) return text.find("ssh-dss") < text.find('\n');
    if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string::npos) {
        auto start = text.find('\n');
        auto end = text.find("-----END");
        TSecret blob;
        if (start == std::string::npos || end == std::string::npos || end < start) return false;
        if (!DecodeBase64(std::string_view(text).substr(start + 1, end - start - 1), blob.Data)) return false;
        return blob.Data.find("ssh-dss") != std::string::npos;
    }
    if (text.find("-----BEGIN PRIVATE KEY-----") != std::string::npos) {
        BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
        bool dsa = pkey && EVP_PKEY_base_id(pkey) == EVP_PKEY_DSA;
        EVP_PKEY_free(pkey);
        BIO_free(bio);
        return dsa;
    }
    return false;
}

} // namespace

std::string PuttyBlobsToOpenSsh(const std::string& algorithm, const std::string& publicBlob,
                                const std::string& privateBlob, std::string& openssh) {
    TPuttyFile file;
    file.Algorithm = algorithm;
    file.Public = publicBlob;
    file.Private.Data = privateBlob;

    TSecret section;
    std::uint32_t check = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) return "No random source";
    PutUint32(section.Data, check);
    PutUint32(section.Data, check);
    PutString(section.Data, file.Algorithm);
    if (auto error = PrivateFields(file, section.Data); !error.empty()) return error;
    PutString(section.Data, ""); // comment
    for (char pad = 1; section.Data.size() % 8 != 0; ++pad)
        section.Data += pad;

    TSecret blob;
    blob.Data.assign("openssh-key-v1", sizeof("openssh-key-v1")); // with its terminating zero
    PutString(blob.Data, "none");
    PutString(blob.Data, "none");
    PutString(blob.Data, "");
    PutUint32(blob.Data, 1);
    PutString(blob.Data, file.Public);
    PutString(blob.Data, section.Data);

    std::string encoded = EncodeBase64(blob.Data);
    Wipe(openssh);
    openssh = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < encoded.size(); i += 70)
        openssh.append(encoded, i, 70).append("\n");
    openssh += "-----END OPENSSH PRIVATE KEY-----\n";
    Wipe(encoded);
    return {};
}

std::string ConvertPuttyKey(const std::string& text, std::string& openssh) {
    TPuttyFile file;
    if (auto error = ParsePutty(text, file); !error.empty()) return error;
    if (auto error = CheckPuttyMac(file); !error.empty()) return error;
    return PuttyBlobsToOpenSsh(file.Algorithm, file.Public, file.Private.Data, openssh);
}

void WipeKeyText(std::string& text) {
    Wipe(text);
}

std::string ImportPrivateKeyText(const std::string& text, ssh_key_struct** key) {
    *key = nullptr;
    if (Trim(text).empty() || text.find_first_not_of(" \t\r\n") == std::string::npos) return KeyEmptyText;
    TSecret converted;
    const std::string* source = &text;
    if (text.rfind("PuTTY-User-Key-File-", 0) == 0) {
        if (auto error = ConvertPuttyKey(text, converted.Data); !error.empty()) return error;
        source = &converted.Data;
    }
    ssh_key imported = nullptr;
    if (ssh_pki_import_privkey_base64(source->c_str(), nullptr, nullptr, nullptr, &imported) != SSH_OK ||
        imported == nullptr) {
        ssh_key_free(imported);
        return IsDsaText(text) ? DsaRefusedText : KeyUnreadableText;
    }
    if (ssh_key_type(imported) == SSH_KEYTYPE_DSS) {
        // This libssh reads DSA keys but knows no ssh-dss signature for a login: say so before connecting.
        ssh_key_free(imported);
        return DsaRefusedText;
    }
    *key = imported;
    return {};
}

} // namespace qv
