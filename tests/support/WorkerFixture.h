#pragma once
// A developer endpoint against a fresh stand-in service, with its worker thread stopped so that a test runs
// the steps itself, one call a step, without waiting for the once-a-second pause.

#include "Connection.h"
#include "Httpinterface.h"
#include "ServiceSim.h"
#include "System.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv {

class TWorkerFixture : public ::testing::Test {
protected:
    using State = TConnectionState;
    using TTunnelPorts = std::vector<std::pair<std::string, int>>; // tunnel id and a port

    static inline const std::string RuntimeKey = TServiceSim::DefaultRuntime;
    static inline const std::string ConnectPath = "/api/v1/endpoint/" + RuntimeKey + "/connect";

    void SetUp() override {
        std::string error;
        ASSERT_FALSE(Http.Login(error, 3)) << error;
    }

    // An endpoint for the stand-in's first runtime, with tunnels of the given ids and target ports.
    std::unique_ptr<TDeveloper> MakeDeveloper(const TTunnelPorts& tunnels, bool stopWorker = true) {
        auto developer = std::make_unique<TDeveloper>(RuntimeKey, "Press 1", "Hall A");
        if (stopWorker) developer->ConnectionThread->Stop();
        for (const auto& [id, port] : tunnels) {
            auto tunnel = std::make_unique<TTunnel>();
            tunnel->Id = id;
            tunnel->Name = "tunnel " + id;
            tunnel->Ip = "192.168.0.10";
            tunnel->Port = port;
            developer->AppendTunnel(std::move(tunnel));
        }
        developer->HttpInterface = &Http;
        return developer;
    }

    // On a worker object of its own that was never started (the endpoint's own one is stopped, and a stopped
    // worker gives its connect call up at once).
    static void Step(TDeveloper& developer) {
        TConnectionThread stepper(developer);
        developer.ConnectionStep(stepper);
    }

    // The next connect call waits delayMs, then answers 200 with this reply (an object, or a text as it is).
    void ForceConnectReply(const nlohmann::json& reply, int delayMs = 0) {
        TServiceSim::TForce force;
        force.Method = "POST";
        force.Path = ConnectPath;
        force.Status = 200;
        force.Body = reply.is_string() ? reply : nlohmann::json(reply.dump());
        force.DelayMs = delayMs;
        Sim.Force(force);
    }

    // A connect reply naming the stand-in's SSH server, a key it accepts, and each tunnel's server-side port.
    nlohmann::json ConnectReply(const TServiceSim::TSshKey& key, const TTunnelPorts& serverPorts) const {
        nlohmann::json tunnels = nlohmann::json::array();
        for (const auto& [id, port] : serverPorts)
            tunnels.push_back({{"id", id}, {"sshPort", std::to_string(port)}});
        return {{"port", std::to_string(Sim.SshPort())},
                {"url", "localhost"},
                {"pubKey", key.PrivateKey},
                {"tunnels", tunnels}};
    }

    // Requests a connection and runs the three steps that lead to Connected.
    static void Connect(TDeveloper& developer) {
        developer.State = State::RequireConnectionData;
        Step(developer);
        ASSERT_EQ(developer.State.load(), State::StartSsh) << developer.ErrorText;
        Step(developer);
        ASSERT_EQ(developer.State.load(), State::OpenTunnels) << developer.ErrorText;
        Step(developer);
        ASSERT_EQ(developer.State.load(), State::Connected);
    }

    TServiceSim Sim;
    THttpInterface Http{TServiceSim::DefaultAccount, Sim.Settings()};
};

} // namespace qv
