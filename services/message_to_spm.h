// MessageToSpm: the host's messages to the terminal's applications, and
// two commands of the same service: launching a numbered shortcut of the
// terminal's menus and typing keys on it. One instance, owned by the
// service container; each method is one operation over the channel
// (services/operation.h) on the caller's thread, marking the terminal in
// use. No state of its own.
#pragma once

#include <cstddef>
#include <cstdint>

class PDA_Manager;

class MessageToSpm {
public:
    static constexpr uint32_t kMessageReq = 0x60010005;
    static constexpr uint32_t kMessageStatus = 0x40002500;
    static constexpr uint32_t kShortcutReq = 0x60010012;
    static constexpr uint32_t kShortcutNumber = 0x40002231;
    static constexpr uint32_t kShortcutStatus = 0x40002230;
    static constexpr uint32_t kInputReq = 0x60010013;
    static constexpr uint32_t kInputKeys = 0x40002240;
    static constexpr uint32_t kInputStatus = 0x40002241;
    // Longest message of one send.
    static constexpr uint32_t kMaxMessage = 1u << 20;

    MessageToSpm() = default;
    virtual ~MessageToSpm() = default;
    MessageToSpm(const MessageToSpm &) = delete;
    MessageToSpm &operator=(const MessageToSpm &) = delete;

    // True when the terminal accepted the message; *sentLength = length then.
    static bool send(PDA_Manager *manager, const unsigned char *data, uint32_t length, uint32_t *sentLength);
    // True when the terminal answered the request with status 0.
    static bool LaunchVornShortcut(PDA_Manager *manager, const char *number);
    // Refused without contacting the terminal when a key is not allowed.
    static bool InputSim(PDA_Manager *manager, const char *keys);
    // "0"-"9", ".", 0x07, 0x16-0x19, 0x20-0x26, 0x28.
    static bool isAllowedKey(unsigned char c);
};
