// Time: a service of the container (no state). The two time operations of
// the host: set the terminal's clock from the host's local time, and read
// it back. Each is one operation over the channel (services/operation.h)
// on the caller's thread; neither marks the terminal in use.
#pragma once

#include "ryn_terminal.h"

#include <cstdint>
#include <ctime>

class PDA_Manager;

class Time {
public:
    Time() = default;
    virtual ~Time() = default;
    Time(const Time &) = delete;
    Time &operator=(const Time &) = delete;
};

namespace ryn::services::time_tags {
inline constexpr uint32_t kSetReq = 0x60010001;
inline constexpr uint32_t kGetReq = 0x6001000D;
inline constexpr uint32_t kHour = 0x40002050;
inline constexpr uint32_t kMinute = 0x40002051;
inline constexpr uint32_t kSecond = 0x40002052;
inline constexpr uint32_t kDay = 0x40002053;
inline constexpr uint32_t kMonth = 0x40002054;
inline constexpr uint32_t kYear = 0x40002055;  // within the century
inline constexpr uint32_t kResult = 0x40002060;
}  // namespace ryn::services::time_tags

// Sets the terminal's clock from the host's local time: 0 done, 1 failed.
uint8_t SetSPMTime(PDA_Manager *manager);
// The same at a given time (tests; SetSPMTime passes the current time).
uint8_t SetSPMTimeAt(PDA_Manager *manager, std::time_t when);
// Reads the terminal's clock; true when the terminal reported success.
bool GetSPMTime(PDA_Manager *manager, _SYSTEMTIME *time);

namespace ryn::services {
class Answer;
// A get-time answer into the record (every field 0xFFFF first; values that
// are not two digits stay so). True when its status child said 0.
bool decodeTimeAnswer(const Answer &answer, _SYSTEMTIME &time);
}  // namespace ryn::services
