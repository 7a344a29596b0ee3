// Placeholder until the libssh session lands: every operation fails with a clear text.
#include "Ssh.h"

namespace qv {

struct TSSH::Impl {};

TSSH::TSSH() = default;
TSSH::~TSSH() = default;

std::string TSSH::Connect(TEndpoint&) { return "SSH sessions are not available in this build"; }
std::string TSSH::Disconnect() { return {}; }
std::string TSSH::OpenTunnel(TTunnel&, bool) { return "SSH sessions are not available in this build"; }
bool TSSH::Connected() const { return false; }

}  // namespace qv
