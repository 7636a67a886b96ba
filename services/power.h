// Power: a service of the container; created by StartService, deleted by
// CloseService. It marks the terminal as in use around every host
// operation on it that asks for the mark: enter() before the channel is
// taken, leave() when the operation is done (see ChannelUse in
// services/channel_use.h). The mark is released only by the last operation
// to leave, so no thread clears the mark of an operation still running on
// another. Any application thread may call these; the mark count and the
// release are guarded by powerOffCS. Its answer to the terminal's power
// request runs on the services receive thread and uses no state.
#pragma once

#include "service/primitives.h"
#include "services/transport.h"

#include <atomic>
#include <cstdint>

extern Mutex powerOffCS;
class PDA_Manager;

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

    // One operation's mark: counted, so overlapping operations release the
    // terminal only when the last of them leaves.
    void enter();
    void leave();

    // Sends the reset request (the terminal restarts and does not answer);
    // true when it was sent.
    static bool ResetTerminal(PDA_Manager *manager, uint32_t resetInfo);

    // Handler of the terminal's power request (power_answer.cpp): this host
    // reports no battery, all values 0.
    static int treatGetRequest(ryn::services::ServiceConnection &connection, const unsigned char *message,
                               uint32_t length);

    std::atomic<int32_t> state{kReleased};

private:
    int holders_ = 0;  // guarded by powerOffCS
};
