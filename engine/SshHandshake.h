#pragma once
// The start of a client SSH session: its options, the TCP connect, the key exchange with the pinned host key
// and the public-key login. It runs without blocking, each wait polled together with a wake descriptor, so
// that a cancel from another thread ends it at once wherever the server went silent.

#include "SshForwarding.h"

#include <atomic>
#include <libssh/libssh.h>
#include <netdb.h>
#include <string>

namespace qv {

// What a cancelled handshake reports.
extern const char* const AbandonedText;

// The name lookup of the SSH host, getaddrinfo's shape; what it returns is freed with freeaddrinfo. It runs
// on a helper thread of its own that the handshake does not wait for once cancelled or out of time, so it may
// outlive the connect. Program-wide; tests put in one that they can hold. Null puts getaddrinfo back.
using THostLookup = int (*)(const char* host, const char* service, const addrinfo* hints, addrinfo** result);
void SetHostLookup(THostLookup lookup);

// Host, port, user, ciphers, and only the host-key algorithms that the pinned keys can match.
void ConfigureSession(ssh_session session, const TSshClientSettings& settings);

// Looks the host name up where the cancel and the timeout reach it (libssh gets the address; the host key is
// still checked for the name), connects the configured session, checks the server's host key against the
// settings' trusted keys and logs in, all within the settings' timeout; leaves the session non-blocking.
// Returns "" or the error text. A write to wakeFd with cancel set ends it with AbandonedText. hostKey
// receives the key the server showed (the caller frees it) once it proved trusted.
std::string RunHandshake(ssh_session session, const TSshClientSettings& settings, int wakeFd,
                         const std::atomic<bool>& cancel, ssh_key* hostKey);

} // namespace qv
