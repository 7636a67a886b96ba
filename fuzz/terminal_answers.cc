// Fuzzes what the host reads from the terminal in its operations: the
// barcode event the terminal sends (decoded and delivered to registered
// callbacks), and the answers that are read field by field (management
// parameters, the clock, the component list). The first byte picks the
// reader; the rest is the message as received.
#include "ryn_callbacks.h"
#include "services/envelope.h"
#include "services/operation.h"
#include "services/time_service.h"
#include "terminal/ruvalo_barcode_reader.h"
#include "terminal/terminal_info.h"
#include "terminal/update.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

size_t g_delivered = 0;
void onCode(const char *code, unsigned length) { g_delivered += length + (code[length] == '\0'); }
void onCodeExt(const char *code, unsigned length, const char *symbology, unsigned symbologyLength) {
    g_delivered += length + symbologyLength + (code[length] == '\0') + (symbology[symbologyLength] == '\0');
}
void onClosed() { ++g_delivered; }

bool parse(const uint8_t *data, size_t size, ryn::services::Answer &answer) {
    sTLV_TREE_NODE *tree = nullptr;
    if (ryn::services::TLVTree_DecodeServiceMsg(data, size, &tree) != ryn::services::DecodeStatus::Ok) return false;
    answer.reset(tree);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool registered = [] {
        registerBarcodeEventCallback(onCode);
        registerBarcodeEventExtCallback(onCodeExt);
        RynCallbacks all{};
        all.barcodeEvent = onCode;
        all.barcodeEventExt = onCodeExt;
        all.barcodeClosed = onClosed;
        registerCallback(all);
        return true;
    }();
    (void)registered;
    if (size < 1) return 0;
    const uint8_t which = data[0] % 4;
    ++data;
    --size;
    ryn::services::Answer answer;
    switch (which) {
        case 0: {
            RuvaloBarcodeReader::Event event;
            if (RuvaloBarcodeReader::decodeEvent(data, uint32_t(size), event) == 0)
                RuvaloBarcodeReader::deliverEvent(event);
            break;
        }
        case 1:
            if (parse(data, size, answer)) {
                ryn::terminal::TmsParameters record;
                uint8_t status = 0;
                ryn::terminal::decodeTmsRead(answer, record, &status);
                // Every text of the record stays terminated within its field.
                if (strnlen(record.hostName, sizeof record.hostName) == sizeof record.hostName ||
                    strnlen(record.identifier, sizeof record.identifier) == sizeof record.identifier ||
                    strnlen(record.port, sizeof record.port) == sizeof record.port)
                    __builtin_trap();
            }
            break;
        case 2:
            if (parse(data, size, answer)) {
                _SYSTEMTIME time;
                ryn::services::decodeTimeAnswer(answer, time);
            }
            break;
        default: {
            char version[5] = "????";
            ryn::terminal::findServiceVersion(std::string(reinterpret_cast<const char *>(data), size), version);
            if (version[4] != '\0') __builtin_trap();
            break;
        }
    }
    return 0;
}
