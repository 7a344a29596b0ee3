#pragma once
// Import of the one-time private key that the service hands out: PEM (RSA, DSA, EC), OpenSSH, or a PuTTY key
// file (v2 and v3, unencrypted). PuTTY files are checked against their MAC and converted in memory to the
// OpenSSH form; nothing is written to disk and no key material is logged.

#include <string>

struct ssh_key_struct;

namespace qv {

// Reads the key text into a new libssh key (owned by the caller, free with ssh_key_free). Returns an error
// text (empty = success); on failure *key is null.
std::string ImportPrivateKeyText(const std::string& text, ssh_key_struct** key);

// Overwrites the key text's bytes, then empties it: the one-time key must not outlive its session in memory.
void WipeKeyText(std::string& text);

// The PuTTY key file's private key in the OpenSSH private key form ("-----BEGIN OPENSSH PRIVATE KEY-----").
// Returns an error text; the output is wiped by the caller when it is no longer needed.
std::string ConvertPuttyKey(const std::string& text, std::string& openssh);

// The conversion after the MAC check: a PuTTY key's algorithm name and its public and private blobs.
std::string PuttyBlobsToOpenSsh(const std::string& algorithm, const std::string& publicBlob,
                                const std::string& privateBlob, std::string& openssh);

} // namespace qv
