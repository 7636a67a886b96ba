// Cnx: the host's communication state for the terminal. GET_COM_STATE
// answers four peripherals (WLAN, GPRS, LAN, BT), of which only the LAN can
// be on here: the host's first broadcast-capable, non-loopback IPv4
// interface with a readable Ethernet address. SET_COM_CHANNEL asks for a
// preferred channel, which this host never has connected.
//
// A service of the container, created by StartService and deleted by
// CloseService; it holds no state. Handlers run on the services receive
// thread; listInterfaces is a seam tests may replace before the service
// runs.
#pragma once

#include "services/transport.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class Cnx {
public:
    static constexpr uint32_t kGetStateReq = 0x60020003;
    static constexpr uint32_t kGetStateAnswer = 0x61020003;
    static constexpr uint32_t kSetChannelReq = 0x60020004;
    static constexpr uint32_t kSetChannelAnswer = 0x61020004;
    // Containers of the state answer, in the order they are sent.
    static constexpr uint32_t kTagWlan = 0x40002171;
    static constexpr uint32_t kTagLan = 0x40002173;
    static constexpr uint32_t kTagBt = 0x40002172;
    static constexpr uint32_t kTagGprs = 0x40002170;
    static constexpr uint32_t kTagState = 0x40002270;    // 1 byte: 0 on, 1 off
    static constexpr uint32_t kTagAddress = 0x40002271;  // 6 bytes
    static constexpr uint32_t kTagChannel = 0x40002180;  // 1 byte: 0 GPRS, 1 WLAN
    static constexpr uint32_t kTagStatus = 0x40002190;   // 1 byte
    static constexpr uint8_t kOn = 0;
    static constexpr uint8_t kOff = 1;
    // Set-channel status.
    static constexpr uint8_t kBestMetric = 0;
    static constexpr uint8_t kNotConnected = 1;
    static constexpr uint8_t kInternalError = 2;
    // Channel children of one set-channel request that are looked at.
    static constexpr size_t kMaxChannels = 16;

    // Peripheral entries, in the order of the connectivity table.
    enum Peripheral { kWlan = 0, kGprs = 1, kLan = 2, kBt = 3, kPeripherals = 4 };
    struct Entry {
        uint32_t state = kOff;
        std::array<uint8_t, 6> mac{};
    };
    using Table = std::array<Entry, kPeripherals>;

    // One host interface as the state query sees it.
    struct Interface {
        std::string name;
        bool ipv4 = false;
        bool broadcast = false;
        bool loopback = false;
        bool hasMac = false;
        std::array<uint8_t, 6> mac{};
    };
    using InterfaceLister = bool (*)(std::vector<Interface> &out);

    Cnx() = default;
    virtual ~Cnx() = default;
    Cnx(const Cnx &) = delete;
    Cnx &operator=(const Cnx &) = delete;

    static int treatGetRequest(ryn::services::ServiceConnection &connection, const unsigned char *message,
                               uint32_t length);
    // Handler of the set-channel request: the write result, or without an
    // answer 4 (null message), 2 (protocol), 5 (length), the tree's error
    // code, 7 (no tree).
    static int treatSetRequest(ryn::services::ServiceConnection &connection, const unsigned char *message,
                               uint32_t length);

    // Always 1 (disconnected): channels 0 and 1 are known, others logged.
    static int GetCommunicationPeripheralState(int channel);
    // Always 0; channels above 1 are logged as unknown.
    static int SetPreferredCommunicationChannel(int channel);

    // The connectivity table from the host's interfaces.
    static Table hostTable();
    // The answer status for a set-channel request's channel values (empty:
    // no channel child).
    static uint8_t setChannelStatus(const std::vector<int> &channels);

    // The host's interfaces (getifaddrs, SIOCGIFHWADDR); false when they
    // cannot be listed.
    static bool listHostInterfaces(std::vector<Interface> &out);
    static std::atomic<InterfaceLister> listInterfaces;
};
