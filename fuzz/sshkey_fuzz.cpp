// The one-time key text comes from the service: PuTTY files are parsed by our own code, the rest by libssh.
#include "SshKey.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <libssh/libssh.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string openssh;
    qv::ConvertPuttyKey(text, openssh);
    // The converter behind the MAC check, fed directly: two leading bytes give the lengths of the algorithm
    // name and (in fours) of the public blob; the rest is the private blob.
    if (size >= 2) {
        std::string rest = text.substr(2);
        std::size_t nameLength = std::min<std::size_t>(data[0], rest.size());
        std::size_t publicLength = std::min<std::size_t>(data[1] * 4u, rest.size() - nameLength);
        qv::PuttyBlobsToOpenSsh(rest.substr(0, nameLength), rest.substr(nameLength, publicLength),
                                rest.substr(nameLength + publicLength), openssh);
    }
    ssh_key key = nullptr;
    qv::ImportPrivateKeyText(text, &key);
    ssh_key_free(key);
    return 0;
}
