// Info: host information the terminal asks for (the PDA's serial number,
// a host name's address, an address's name); RynPdaVersion: the add-on
// information (type and version). Info is a service of the container,
// created by StartService and deleted by CloseService; both hold no state,
// and their handlers run on the services receive thread.
#pragma once

#include "services/host_services.h"
#include "services/transport.h"

#include <atomic>
#include <cstdint>
#include <string>

class Info {
public:
    static constexpr uint32_t kPdaInfoReq = 0x60020009;
    static constexpr uint32_t kPdaInfoAnswer = 0x61020009;
    static constexpr uint32_t kTagSerialNumber = 0x40002080;
    static constexpr uint32_t kHostByNameReq = 0x6002000F;
    static constexpr uint32_t kHostByNameAnswer = 0x6102000F;
    static constexpr uint32_t kDomainNameReq = 0x60020010;
    static constexpr uint32_t kDomainNameAnswer = 0x61020010;
    static constexpr uint32_t kTagHostName = 0x40003000;  // text
    static constexpr uint32_t kTagAddress = 0x40003010;   // dotted IPv4 text
    // Longest name the terminal may ask about, and longest address text.
    static constexpr size_t kMaxHostName = 1024;
    static constexpr size_t kMaxAddressText = 16;

    Info() = default;
    virtual ~Info() = default;
    Info(const Info &) = delete;
    Info &operator=(const Info &) = delete;

    static int treatRequest(ryn::services::ServiceConnection &connection, const unsigned char *message,
                            uint32_t length);
    static int treatGetHostByNameRequest(ryn::services::ServiceConnection &connection,
                                         const unsigned char *message, uint32_t length);
    static int treatGetDomainNameRequest(ryn::services::ServiceConnection &connection,
                                         const unsigned char *message, uint32_t length);

    // The name the terminal asks to resolve; empty when the request does not
    // decode or the name is too long.
    static std::string decodeHostByName(const unsigned char *message, uint32_t length);
    // The address text of a reverse look-up; empty likewise.
    static std::string decodeDomainName(const unsigned char *message, uint32_t length);
    // The host's name for a dotted IPv4 address (the system's reverse
    // look-up); empty when it has none.
    static std::string nameOfAddress(const std::string &address);

    // The resolver for host names (registerHostServiceHandlers sets it);
    // null: names are not resolved.
    static std::atomic<ryn::services::NameResolver> resolver;
    // The reverse look-up used by the handler: nameOfAddress, or a
    // replacement in tests.
    static std::atomic<std::string (*)(const std::string &)> reverseResolver;
};

class RynPdaVersion {
public:
    static constexpr uint32_t kRequestTag = 0x6002000E;
    static constexpr uint32_t kAnswerTag = 0x6102000E;
    static constexpr uint32_t kTagType = 0x40002F10;     // 1 byte
    static constexpr uint32_t kTagVersion = 0x40002F11;  // text with its NUL
    static constexpr uint8_t kType = 5;
    static constexpr const char *kVersion = "99.99.00";
    static constexpr size_t kMaxAnswer = 1023;

    // 0 for a null message, -2 when the envelope does not check, else the
    // write result.
    static int treatRequest(ryn::services::ServiceConnection &connection, const unsigned char *message,
                            uint32_t length);
};
