// Reader of the activated-terminal file: the pairs of activation_file.h,
// walked in ascending byte order of their keys.
#include "service/config.h"

#include "service/log.h"

CompanionInfo g_CompanionInfo = {};
// Set only when the file was read and accepted with Type 3; startService chooses IP mode over
// serial mode from it.
std::atomic<bool> g_isIpCompanion{false};

namespace ryn::config {

int parseActivation(std::string_view text, CompanionInfo &info, bool &isIp) {
    isIp = false;
    const unsigned refused = decodeActivation(text, info);
    // In the order the keys are walked, one line per refused key.
    static constexpr struct {
        unsigned key;
        const char *words;
    } kRefusals[] = {
        {kRefusedAddrIP, "IP Address size too long"},
        {kRefusedAddrMAC, "MAC Address size too long"},
        {kRefusedName, "Name terminal size too long"},
        {kRefusedType, "Type value is not a 32-bit number"},
        {kRefusedUseSsl, "UseSsl value is not a 32-bit number"},
    };
    // Each set bit logs its own line: refused == kRefusedName | kRefusedType (4 | 8 = 12) logs the
    // name line, then the type line.
    for (const auto &r : kRefusals)
        if (refused & r.key) RYN_LOG(OBJ_SERVICE, LOG_ERROR, "%s", r.words);
    // Any refusal fails the whole file, so a Type of 3 next to an overlong name still leaves isIp
    // false.
    if (refused) return 0;
    isIp = info.type == kCompanionIp;
    RYN_LOG(OBJ_SERVICE, LOG_INFO, "GetActivatedCompanion %s Type:%d", info.name, info.type);
    return 1;
}

}  // namespace ryn::config

int getActivatedDevice() {
    using namespace ryn::config;
    std::string path = activationFilePath();
    // Cleared before reading, so a missing or refused file leaves an empty record and serial mode
    // rather than the previous start's values.
    g_CompanionInfo = CompanionInfo{};
    g_isIpCompanion = false;

    std::string text;
    const bool readable = readActivationFile(path, text);
    if (!readable) {
        RYN_LOG(OBJ_SERVICE, LOG_ERROR, "Unable to read file KestovaLinux, maybe file don't exists");
        return 0;
    }
    bool isIp = false;
    int result = parseActivation(text, g_CompanionInfo, isIp);
    g_isIpCompanion = result == 1 && isIp;
    return result;
}
