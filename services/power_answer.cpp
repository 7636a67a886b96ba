// The host's answer to the terminal's power request.
#include "service/log.h"
#include "services/host_services.h"
#include "services/power.h"

namespace {

// Root tag of the answer. The request's own tag is not read here, and the request message and
// length are ignored.
constexpr uint32_t kAnswerTag = 0x6101000C;
constexpr uint32_t kTagStatus = 0x40002190;
constexpr uint32_t kTagAcLine = 0x40002191;
constexpr uint32_t kTagBatteryFlag = 0x40002192;
constexpr uint32_t kTagLifePercent = 0x40002193;
constexpr uint32_t kTagVoltage = 0x40002194;
constexpr uint32_t kTagCurrent = 0x40002195;
constexpr uint32_t kTagTemperature = 0x40002196;

}  // namespace

int Power::treatGetRequest(ryn::services::ServiceConnection &connection, const unsigned char *, uint32_t) {
    // This host reads no battery: every value is 0.
    const uint8_t acLine = 0, batteryFlag = 0, lifePercent = 0, status = 0;
    const uint32_t voltage = 0, current = 0, temperature = 0;
    RYN_LOG(OBJ_POWER, LOG_INFO, "Power ACLineStatus = %d", acLine);
    RYN_LOG(OBJ_POWER, LOG_INFO, "Power BatteryFlag = 0x%x", batteryFlag);
    RYN_LOG(OBJ_POWER, LOG_INFO, "Power BatteryLifePercent = %d", lifePercent);
    RYN_LOG(OBJ_POWER, LOG_INFO, "Power BatteryVoltage = %d", int(voltage));
    RYN_LOG(OBJ_POWER, LOG_INFO, "Power BatteryCurrent = %d", int(current));
    RYN_LOG(OBJ_POWER, LOG_INFO, "Power BatteryTemperature = %d", int(temperature));
    // Every value logged here is one of the constants above; no power reading takes place.
    RYN_LOG(OBJ_POWER, LOG_INFO, "Power Request Status = %d (PowerReqRet = %d)", status, -1);

    sTLV_TREE_NODE *root = TlvTree_New(kAnswerTag);
    // The && chain stops at the first failed add and leaves ok false. AC line, battery flag, life
    // percent and status are 1-byte integers, the other three are 4-byte, and the status child
    // goes last.
    const bool ok = root && TlvTree_AddChildInteger(root, kTagAcLine, acLine, 1) &&
                    TlvTree_AddChildInteger(root, kTagBatteryFlag, batteryFlag, 1) &&
                    TlvTree_AddChildInteger(root, kTagLifePercent, lifePercent, 1) &&
                    TlvTree_AddChildInteger(root, kTagVoltage, voltage, 4) &&
                    TlvTree_AddChildInteger(root, kTagCurrent, current, 4) &&
                    TlvTree_AddChildInteger(root, kTagTemperature, temperature, 4) &&
                    TlvTree_AddChildInteger(root, kTagStatus, status, 1);
    // Returns what answerTree reports, or -1 when the tree could not be built. The tree is
    // released here on both paths.
    const int written = ok ? ryn::services::answerTree(connection, root) : -1;
    TlvTree_Release(root);
    return written;
}
