// Every JSON reader of replies and orders from the service. The first byte picks the reader, the rest is the
// text it is given.
#include "Jsonparser.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Gives ParseConnectReply a fixed, repeatable port predicate. It is true for multiples of 3: 65532
// gives true and 65530 gives false, so both answers occur.
bool SomePortsListen(int port) {
    return port % 3 == 0;
}

// Reads back whatever a parser stored, through the getters and by rebuilding each tunnel's JSON.
void Exercise(const qv::TEndpoint& endpoint) {
    (void)endpoint.GetDisplayKeyId();
    (void)endpoint.GetConnectionCount();
    for (int i = 0; i < endpoint.GetTunnelCount(); ++i)
        (void)qv::BuildTunnelJson(*endpoint.GetTunnel(i));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The selector byte is not part of the text; an empty input returned above because data[0] is
    // needed.
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Five falls to the default case. For example, byte 7 gives 1 and byte 11 gives 5.
    switch (data[0] % 6) {
    case 0: {
        qv::TEndpoints list;
        const bool failed = qv::ParseEndpointList(text, list);
        (void)list.GetRemainingTimeText();
        (void)list.GetRemainingDataPercent();
        for (int i = 0; i < list.GetCount(); ++i) {
            auto& developer = static_cast<qv::TDeveloper&>(*list.GetEndpoint(i));
            Exercise(developer);
            (void)qv::BuildEndpointJson(developer, i % 2 == 0);
        }
        // A second load of a reply that was read completely adds nothing.
        const int count = list.GetCount();
        // The second call's result is ignored. The trap below fires only when the first call
        // returned false and the count changed.
        qv::ParseEndpointList(text, list);
        if (!failed && list.GetCount() != count) __builtin_trap();
        break;
    }
    case 1:
    case 2: {
        qv::TEndpoint endpoint("AB-12345678");
        // True for selector 1 and false for selector 2, so one case covers both values of the
        // flag.
        qv::ParseEndpointReply(text, endpoint, data[0] % 6 == 1);
        Exercise(endpoint);
        break;
    }
    case 3: {
        qv::TTunnel tunnel;
        qv::ParseTunnelReply(text, tunnel);
        (void)qv::BuildTunnelJson(tunnel);
        break;
    }
    case 4: {
        qv::TEndpoint endpoint("AB-12345678");
        // Three tunnels already exist, so the reply has entries it can fill in.
        for (const char* id : {"a", "b", "c"}) {
            auto tunnel = std::make_unique<qv::TTunnel>();
            tunnel->Id = id;
            tunnel->Port = 65530;
            endpoint.AppendTunnel(std::move(tunnel));
        }
        qv::ParseConnectReply(text, endpoint, "api.example", SomePortsListen);
        for (int i = 0; i < endpoint.GetTunnelCount(); ++i) {
            const int port = endpoint.GetTunnel(i)->LocalPort;
            // After a connect reply, LocalPort must be -1 or lie in 1..65535.
            if (port != -1 && (port < 1 || port > 65535)) __builtin_trap();
        }
        Exercise(endpoint);
        break;
    }
    default: {
        qv::TRuntime runtime("AB-12345678");
        qv::ParseRuntimeConnect(text, runtime, "api.example");
        Exercise(runtime);
        runtime.Disconnect();
        break;
    }
    }
    return 0;
}
