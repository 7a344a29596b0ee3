/*
 * Builds the reply as one JSON string: the consumption block first, then each endpoint with its
 * tunnels nested inside, with a comma before every element but the first.
 */
#pragma once
// An endpoint list as the service sends it: `endpoints` endpoints of `tunnels` tunnels each, with the
// consumption block in front.

#include <cstdio>
#include <string>

inline std::string EndpointListReply(int endpoints, int tunnels) {
    std::string reply = R"({"consumption":{"data":{"total":"1000.5","remaining":250},)"
                        R"("time":{"total":6000,"remaining":"1234.5"}},"endpoints":[)";
    char buffer[256];
    for (int e = 0; e < endpoints; ++e) {
        std::snprintf(buffer, sizeof buffer,
                      R"(%s{"runtime":"AB-%08d","name":"Machine %d","password":%s,"location":"Hall %d",)"
                      R"("status":"%d","tunnels":[)",
                      e ? "," : "", e, e, e % 2 ? "true" : "\"false\"", e % 40, e % 3);
        reply += buffer;
        for (int t = 0; t < tunnels; ++t) {
            std::snprintf(buffer, sizeof buffer,
                          R"(%s{"id":"%d-%d","name":"Service %d","ip":"192.168.%d.%d","port":%d})",
                          t ? "," : "", e, t, t, t, e % 250, 80 + t);
            reply += buffer;
        }
        reply += "]}";
    }
    reply += "]}";
    return reply;
}
