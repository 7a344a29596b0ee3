#pragma once
// One SSH client session to the service's SSH server, with its in-memory key storage, and the port forwards
// of an endpoint's tunnels. Every operation returns an error text (empty = success).

#include <memory>
#include <string>

namespace qv {

class TEndpoint;
class TTunnel;

// One port forward of a tunnel; held by TTunnel::Channel from TTunnel::Open to TTunnel::Close.
class TForwardChannel;

class TSSH {
public:
    TSSH();
    ~TSSH();
    TSSH(const TSSH&) = delete;
    TSSH& operator=(const TSSH&) = delete;

    // Imports the endpoint's key, connects to its SSH server as "ovik" and checks the server's host key.
    std::string Connect(TEndpoint& endpoint);
    // Closes every tunnel of the endpoint, disconnects and removes both keys; runs every step, joins the texts.
    std::string Disconnect();
    // Starts the tunnel's forward: local on the developer side, remote on the runtime side.
    std::string OpenTunnel(TTunnel& tunnel, bool local);
    // True while the session is up; a dropped server reads false at once.
    bool Connected() const;

private:
    struct Impl;
    std::unique_ptr<Impl> Impl_;
};

}  // namespace qv
