// Software update of the terminal and its management (TMS) parameters:
// the server it reports to (address or host name, port), its identifier and
// TLS profiles. Each function is one operation over the channel (see
// services/operation.h) on the caller's thread; the container is the first
// argument. The pure codecs (request tree, answer into a record) are apart
// so they can be tested on bytes.
#pragma once

#include "ryn_tlv.h"
#include "services/operation.h"

#include <cstddef>
#include <cstdint>

class PDA_Manager;

namespace ryn::terminal {

// The parameter record, zeroed before use; every text NUL-terminated.
struct TmsParameters {
    char identifier[11];      // at most 10 characters
    char port[6];             // decimal text
    char address[17];         // dotted IPv4 text
    char profiles[20][12];    // TLS profile names, 11 characters + NUL
    char hostName[258];       // at most 257 characters
    char currentProfile[12];  // the profile in use
};
static_assert(sizeof(TmsParameters) == 544, "the record is 544 bytes");
static_assert(offsetof(TmsParameters, port) == 11 && offsetof(TmsParameters, address) == 17 &&
                  offsetof(TmsParameters, profiles) == 34 && offsetof(TmsParameters, hostName) == 274 &&
                  offsetof(TmsParameters, currentProfile) == 532,
              "offsets of the record");

namespace tms {
inline constexpr uint32_t kUpdateReq = 0x60010004;
inline constexpr uint32_t kUpdateStatus = 0x40002090;
inline constexpr uint32_t kWriteReq = 0x60010030;
inline constexpr uint32_t kReadReq = 0x60010031;
inline constexpr uint32_t kStatus = 0x61010032;
inline constexpr uint32_t kAddress = 0x40003120;     // IPv4 as LE32 (192.168.1.2 -> 02 01 A8 C0)
inline constexpr uint32_t kPort = 0x40003121;        // LE32
inline constexpr uint32_t kIdentifier = 0x40003122;  // text
inline constexpr uint32_t kProfiles = 0x40003123;    // 11 bytes per name
inline constexpr uint32_t kHostName = 0x40003124;    // text
inline constexpr uint32_t kCurrentProfile = 0x40003125;
inline constexpr size_t kProfileWireLen = 11;
inline constexpr uint32_t kMaxPort = 65535;
}  // namespace tms

// Starts a software update; *status 0 done, 1 failed. True when the
// terminal reported its status (it may take up to an hour).
bool DoSPMUpdate(PDA_Manager *manager, uint64_t *status);
// Writes the record's non-empty fields (host name before address; the
// current profile when withProfile). *status 0 done, 1 failed. True when
// the terminal reported its status.
bool WriteTMSParam(PDA_Manager *manager, const TmsParameters *record, bool withProfile, uint8_t *status);
// Fills the record from the terminal's answer. True when the terminal
// reported its status; *status 0 done, 1 failed.
bool ReadTMSParam(PDA_Manager *manager, TmsParameters *record, uint8_t *status);

// The write request for a record; null when out of memory.
sTLV_TREE_NODE *encodeTmsWrite(const TmsParameters &record, bool withProfile);
// Reads a read answer's children into the record (zeroed first). Values
// that do not fit their field are left empty. True with *status when the
// status child was there.
bool decodeTmsRead(const ryn::services::Answer &answer, TmsParameters &record, uint8_t *status);

}  // namespace ryn::terminal
