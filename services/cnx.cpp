// The host's communication state and the terminal's channel preference.
#include "services/cnx.h"

#include "service/log.h"
#include "services/envelope.h"
#include "services/host_services.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

using namespace ryn::services;

// Starts as the real host lister. hostTable loads it atomically on each call, so a replacement
// installed before the service runs takes effect on the next query.
std::atomic<Cnx::InterfaceLister> Cnx::listInterfaces{&Cnx::listHostInterfaces};

namespace {

// kOn is 0, so a state of 0 prints "On " and any other value prints "Off", both three characters
// wide so the log columns line up.
const char *onOff(uint32_t state) { return state == Cnx::kOn ? "On " : "Off"; }

void logEntry(const char *label, const Cnx::Entry &e) {
    const auto &m = e.mac;
    RYN_LOG(OBJ_CNX, LOG_INFO, "%s %s mac=%02X:%02X:%02X:%02X:%02X:%02X", label, onOff(e.state), m[0], m[1], m[2],
            m[3], m[4], m[5]);
}

// Builds one peripheral container holding a 1-byte state and the 6-byte address. The && chain
// stops at the first node that cannot be added and reports false; the caller releases the partial
// tree together with its root.
bool addPeripheral(sTLV_TREE_NODE *root, uint32_t tag, const Cnx::Entry &e) {
    sTLV_TREE_NODE *container = TlvTree_AddChild(root, tag, nullptr, 0);
    const uint8_t state = uint8_t(e.state);
    return container && TlvTree_AddChild(container, Cnx::kTagState, &state, 1) &&
           TlvTree_AddChild(container, Cnx::kTagAddress, e.mac.data(), uint32_t(e.mac.size()));
}

}  // namespace

// Only AF_INET entries with a name are kept, so an interface carrying several IPv4 addresses is
// listed once per address. A failed socket or ioctl still lists the interface, just with hasMac
// false.
bool Cnx::listHostInterfaces(std::vector<Interface> &out) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (const ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
        Interface i;
        i.name = a->ifa_name;
        i.ipv4 = true;
        i.broadcast = (a->ifa_flags & IFF_BROADCAST) != 0;
        i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        if (i.broadcast && !i.loopback && i.name.size() < IFNAMSIZ) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                RYN_LOG(OBJ_CNX, LOG_ERROR, "Error to create socket for determine mac address");
            } else {
                ifreq req{};
                // Copies the terminator as well; the size < IFNAMSIZ check above keeps this inside
                // ifr_name.
                std::memcpy(req.ifr_name, i.name.c_str(), i.name.size() + 1);
                if (::ioctl(fd, SIOCGIFHWADDR, &req) == 0) {
                    // Takes the first six bytes of the hardware address.
                    std::memcpy(i.mac.data(), req.ifr_hwaddr.sa_data, i.mac.size());
                    i.hasMac = true;
                }
                ::close(fd);
            }
        }
        out.push_back(std::move(i));
    }
    freeifaddrs(list);
    return true;
}

// Every entry starts off with a zeroed address, and only the LAN entry can be switched on. The
// first qualifying interface wins: with lo (loopback) and then eth0 (broadcast, MAC read), lo is
// skipped and eth0's MAC fills the LAN entry.
Cnx::Table Cnx::hostTable() {
    Table table{};
    std::vector<Interface> interfaces;
    const InterfaceLister list = listInterfaces.load();
    // A missing lister or a listing failure yields the all-off table, which is still answered.
    if (!list || !list(interfaces)) {
        RYN_LOG(OBJ_CNX, LOG_ERROR, "Error to get if address");
        return table;
    }
    for (const Interface &i : interfaces) {
        if (!i.ipv4 || !i.broadcast || i.loopback || !i.hasMac) continue;
        table[kLan].state = kOn;
        table[kLan].mac = i.mac;
        const auto &m = i.mac;
        RYN_LOG(OBJ_CNX, LOG_INFO, "%s:MAC[%02X:%02X:%02X:%02X:%02X:%02X]\n", i.name.c_str(), m[0], m[1], m[2], m[3],
                m[4], m[5]);
        break;
    }
    return table;
}

// The request body is not read. Containers are added in the order WLAN, LAN, BT, GPRS, which
// differs from the enum order. If any node fails, -1 is returned and nothing is sent.
int Cnx::treatGetRequest(ServiceConnection &connection, const unsigned char *, uint32_t) {
    const Table table = hostTable();
    RYN_LOG(OBJ_CNX, LOG_INFO, "Send response");
    logEntry("WLAN", table[kWlan]);
    logEntry("LAN ", table[kLan]);
    logEntry("BT  ", table[kBt]);
    logEntry("GPRS", table[kGprs]);
    sTLV_TREE_NODE *root = TlvTree_New(kGetStateAnswer);
    const bool ok = root && addPeripheral(root, kTagWlan, table[kWlan]) && addPeripheral(root, kTagLan, table[kLan]) &&
                    addPeripheral(root, kTagBt, table[kBt]) && addPeripheral(root, kTagGprs, table[kGprs]);
    const int written = ok ? answerTree(connection, root) : -1;
    TlvTree_Release(root);
    return written;
}

// Returns 1 for every channel, so no channel is ever reported connected.
int Cnx::GetCommunicationPeripheralState(int channel) {
    if (channel == 0 || channel == 1)
        RYN_LOG(OBJ_CNX, LOG_INFO, "GetCommunicationPeripheralState(%d) %s", channel, "DISCONNECTED");
    else
        RYN_LOG(OBJ_CNX, LOG_WARNING, "GetCommunicationPeripheralState: unknown channel (%d)", channel);
    return 1;
}

// Returns 0 even for an unknown channel.
int Cnx::SetPreferredCommunicationChannel(int channel) {
    if (channel < 0 || channel > 1)
        RYN_LOG(OBJ_CNX, LOG_WARNING, "setPreferredCommunicationChannel: unknown channel (%d)", channel);
    return 0;
}

// Each channel overwrites the status, so the last one decides. Since the peripheral state is
// always 1, the result is always kNotConnected: {0, 1} logs GPRS, then WLAN, and gives 1.
uint8_t Cnx::setChannelStatus(const std::vector<int> &channels) {
    uint8_t status = kNotConnected;  // also when the request names no channel
    for (int channel : channels) {
        RYN_LOG(OBJ_CNX, LOG_INFO, "%s",
                channel == 0 ? "GPRS selected" : channel == 1 ? "WLAN selected" : "No connection selected");
        SetPreferredCommunicationChannel(channel);
        status = GetCommunicationPeripheralState(channel) == 0 ? kBestMetric : kNotConnected;
    }
    if (status == kNotConnected) RYN_LOG(OBJ_CNX, LOG_INFO, "Not connected");
    return status;
}

// Checks run in order (null, header and protocol, exact length), and each failure returns its code
// without answering.
int Cnx::treatSetRequest(ServiceConnection &connection, const unsigned char *message, uint32_t length) {
    if (!message) return 4;
    const EnvelopeView view(message, length);
    if (!view.hasHeader() || view.protocol() != ryn::wire::envelope::kProtocol) return 2;
    if (!view.exact()) return 5;
    sTLV_TREE_NODE *tree = nullptr;
    const int rc = TlvTree_Unserialize(&tree, TLV_TREE_SERIALIZER_DEFAULT, view.payload(), view.payloadLength());
    // A partly built tree is released before its error code is returned.
    if (rc != TLV_TREE_OK) {
        TlvTree_Release(tree);
        return rc;
    }
    if (!tree) return 7;
    std::vector<int> channels;
    // Only direct children tagged kTagChannel are used, and at most 16 of them.
    for (const sTLV_TREE_NODE *c = TlvTree_GetFirstChild(tree); c; c = TlvTree_GetNext(c)) {
        if (TlvTree_GetTag(c) != kTagChannel) continue;
        if (channels.size() == kMaxChannels) {
            // Each costs log lines; a request naming more is not a real one.
            RYN_LOG(OBJ_CNX, LOG_WARNING, "SET_COM_CHANNEL_REQ: channels after the first %zu ignored", kMaxChannels);
            break;
        }
        const auto *value = static_cast<const uint8_t *>(TlvTree_GetData(c));
        // A child with no data is recorded as -1, which is logged as "No connection selected" and
        // warned about as unknown.
        channels.push_back(value && TlvTree_GetLength(c) >= 1 ? value[0] : -1);
    }
    TlvTree_Release(tree);
    const uint8_t status = setChannelStatus(channels);
    sTLV_TREE_NODE *answer = TlvTree_New(kSetChannelAnswer);
    // Answers a single status byte, or returns -1 without sending when the answer tree cannot be
    // built.
    const int written = answer && TlvTree_AddChild(answer, kTagStatus, &status, 1) ? answerTree(connection, answer) : -1;
    TlvTree_Release(answer);
    return written;
}
