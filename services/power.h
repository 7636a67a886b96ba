// Power: a service of the container; created by StartService, deleted by
// CloseService. It marks the terminal as in use around every host
// operation on it: PowerOnSPM before the channel is taken, PowerOffRequest
// by the last channel user when it is done (see ChannelUse in
// services/channel_use.h). Any application thread may call both; only the
// release takes powerOffCS. Its answer to the terminal's power request
// runs on the services receive thread and uses no state.
#pragma once

#include "service/primitives.h"
#include "services/transport.h"

#include <atomic>
#include <cstdint>

extern Mutex powerOffCS;

class Power {
public:
    static constexpr int32_t kInUse = 1;     // an operation is in progress ("on")
    static constexpr int32_t kReleased = 2;  // "off"; also the initial state

    Power() = default;
    virtual ~Power() = default;
    Power(const Power &) = delete;
    Power &operator=(const Power &) = delete;

    void PowerOnSPM();
    void PowerOffRequest();
    void PowerOffSPM();

    // Handler of the terminal's power request (power_answer.cpp): this host
    // reports no battery, all values 0.
    static int treatGetRequest(ryn::services::ServiceConnection &connection, const unsigned char *message,
                               uint32_t length);

    std::atomic<int32_t> state{kReleased};
};
