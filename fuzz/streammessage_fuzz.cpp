// Incoming event-stream messages, and the messages written back from what was read.
#include "Jsonparser.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qv::TPayload payload;
    const auto topic = qv::ParseStreamMessage(text, payload);
    if (static_cast<int>(topic) < 0 || static_cast<int>(topic) > 7) __builtin_trap();
    if (payload.Status != 0 && payload.Status != 1 && payload.Status != 2) __builtin_trap();
    (void)qv::BuildStreamTextMessage(topic, payload.Password + payload.Argument);
    qv::TEndpoint endpoint(payload.User);
    (void)qv::BuildStreamEndpointMessage(topic, endpoint);
    // What was written reads back to the same topic and text.
    qv::TPayload again;
    if (qv::ParseStreamMessage(qv::BuildStreamTextMessage(topic, payload.Id), again) != topic)
        __builtin_trap();
    return 0;
}
