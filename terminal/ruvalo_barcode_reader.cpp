// The terminal's barcode reader: its operations and its scan events.
#include "terminal/ruvalo_barcode_reader.h"

#include "service/callbacks.h"
#include "service/log.h"
#include "service/manager.h"
#include "services/envelope.h"
#include "services/operation.h"
#include "services/wire.h"

#include <cstring>
#include <vector>

namespace {

using ryn::services::Answer;
using ryn::services::AnswerChild;
using ryn::services::OperationKind;
using ryn::services::OperationStatus;
using ryn::services::TreePtr;

// All three setting writers share kSettingsReq and differ only in their children. Reads use their
// own tag.
constexpr uint32_t kSettingsReq = 0x6001002A;
constexpr uint32_t kReadReq = 0x6001002B;
constexpr uint32_t kResultChild = 0x6101002D;  // status, or the value read
constexpr uint32_t kPerSymbology = 13;         // one child of 4 bytes in the request

constexpr OperationKind kOpen{"OpenBarcode", 0x60010025, 5000, 100, 100, true};
constexpr OperationKind kClose{"CloseBarcode", 0x60010026, 5000, 100, 100, true};
constexpr OperationKind kWrite{"BCR WriteSetting", kSettingsReq, 5000, 100, 100, true};
// Template only: SetSymbology copies it and replaces requestCapacity according to the list length.
constexpr OperationKind kSymbology{"BCR SetSymbology", kSettingsReq, 5000, 0, 100, true};
constexpr OperationKind kBeep{"BCR SetBeepFreqAndLength", kSettingsReq, 5000, 200, 100, true};
constexpr OperationKind kRead{"BCR ReadSetting", kReadReq, 5000, 256, 256, true};

const char *verdict(bool ok) { return ok ? "TRUE" : "FALSE"; }

using Logs = ryn::services::StatusLogs;
constexpr Logs kOpenLogs{OBJ_BARCODE, "OpenBarcode (timeout = %d) ", "OpenBarcode (status = %d)",
                         "End OpenBarcode (result = %s)"};
constexpr Logs kCloseLogs{OBJ_BARCODE, "CloseBarcode (timeout = %d) ", "CloseBarcode (status = %d)",
                          "End CloseBarcode (result = %s)"};
constexpr Logs kWriteLogs{OBJ_BARCODE, "BCR WriteSetting (timeout = %d) ", "BCR WriteSetting (status = %d)",
                          "BCR WriteSetting (result = %s)"};
constexpr Logs kSymbologyLogs{OBJ_BARCODE, "BCR SetSymbology (timeout = %d) ", nullptr,
                              "BCR SetSymbology (result = %s)"};
constexpr Logs kBeepLogs{OBJ_BARCODE, "BCR SetBeepFreqAndLength (timeout = %d) ", nullptr,
                         "BCR SetBeepFreqAndLength (result = %s)"};

// Most significant byte first: 0x1234 is stored as 0x12, 0x34.
void storeBe16(unsigned char *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

}  // namespace

bool RuvaloBarcodeReader::Open(PDA_Manager *manager, uint32_t inactivityMs, uint8_t *status) {
    RYN_LOG(OBJ_BARCODE, LOG_INFO, "Start OpenBarcode");
    TreePtr root(TlvTree_New(kOpen.requestTag));
    // If the timeout child cannot be added, the tree is dropped and null is passed on instead of a
    // request without its timeout.
    if (root && !ryn::services::addLe32(root.get(), 0x40002900, inactivityMs)) root.reset();
    // Open passes the open flag with true, Close passes it with false, and treatEvent clears the
    // same flag when the terminal reports a close.
    return ryn::services::runLoggedStatusOperation(manager, kOpen, root.get(), 0x40002910, status, kOpenLogs, &open,
                                                   true);
}

bool RuvaloBarcodeReader::Close(PDA_Manager *manager, uint8_t *status) {
    RYN_LOG(OBJ_BARCODE, LOG_INFO, "Start CloseBarcode");
    TreePtr root(TlvTree_New(kClose.requestTag));
    return ryn::services::runLoggedStatusOperation(manager, kClose, root.get(), 0x40002A10, status, kCloseLogs,
                                                   &open, false);
}

bool RuvaloBarcodeReader::WriteSetting(PDA_Manager *manager, uint32_t tag, const unsigned char *value,
                                       uint32_t length, uint8_t *status) {
    RYN_LOG(OBJ_BARCODE, LOG_INFO, "BCR WriteSetting");
    // A null value is accepted only with length 0, giving an empty child.
    if (!value && length) return false;
    TreePtr root(TlvTree_New(kWrite.requestTag));
    if (root && !ryn::services::addBytes(root.get(), tag, value, length)) root.reset();
    return ryn::services::runLoggedStatusOperation(manager, kWrite, root.get(), kResultChild, status, kWriteLogs);
}

bool RuvaloBarcodeReader::SetSymbology(PDA_Manager *manager, uint32_t tag, const int32_t *list, size_t count,
                                       uint8_t *status) {
    RYN_LOG(OBJ_BARCODE, LOG_INFO, "BCR SetSymbology");
    // The count bounds the request buffer below (13 bytes each).
    if (!list || count == 0 || count > kMaxSymbologies) return false;
    TreePtr root(TlvTree_New(kSymbology.requestTag));
    // One 4-byte child per symbology, all under the same tag. The loop stops at the first failed
    // add, with root already reset.
    for (size_t i = 0; root && i < count; ++i)
        if (!ryn::services::addLe32(root.get(), tag, uint32_t(list[i]))) root.reset();
    OperationKind kind = kSymbology;
    // For example, 3 symbologies give 3 × 13 + 100 = 139 bytes.
    kind.requestCapacity = uint32_t(count) * kPerSymbology + 100;
    return ryn::services::runLoggedStatusOperation(manager, kind, root.get(), kResultChild, status, kSymbologyLogs);
}

bool RuvaloBarcodeReader::SetBeepFreqAndLength(PDA_Manager *manager, uint16_t frequency, uint16_t duration,
                                               uint8_t *status) {
    RYN_LOG(OBJ_BARCODE, LOG_INFO, "BCR SetBeepFreqAndLength");
    unsigned char d[2], f[2];
    storeBe16(d, duration);
    storeBe16(f, frequency);
    TreePtr root(TlvTree_New(kBeep.requestTag));
    // If either add fails, the whole tree is dropped. && skips the frequency add once the duration
    // add has failed.
    if (root && !(ryn::services::addBytes(root.get(), kBeepDuration, d, 2) &&
                  ryn::services::addBytes(root.get(), kBeepFrequency, f, 2)))
        root.reset();
    return ryn::services::runLoggedStatusOperation(manager, kBeep, root.get(), kResultChild, status, kBeepLogs);
}

bool RuvaloBarcodeReader::ReadSetting(PDA_Manager *manager, uint32_t tag, unsigned char *destination,
                                      size_t capacity, size_t *length) {
    RYN_LOG(OBJ_BARCODE, LOG_INFO, "BCR ReadSetting");
    // length is zeroed first, so every failure reports 0 bytes.
    if (length) *length = 0;
    if (!destination) return false;
    TreePtr root(TlvTree_New(kRead.requestTag));
    // The request carries the tag with an empty value, and the device's value comes back in a
    // kResultChild.
    if (root && !ryn::services::addBytes(root.get(), tag, nullptr, 0)) root.reset();
    RYN_LOG(OBJ_BARCODE, LOG_INFO, "BCR ReadSetting (timeout = %d) ", int(kRead.timeoutMs));
    Answer answer;
    // A null root, or any status other than Done, fails before the answer is inspected.
    bool ok = root && ryn::services::runOperation(manager, kRead, root.get(), answer) == OperationStatus::Done;
    if (ok) {
        ok = false;
        answer.forEachChild([&](const AnswerChild &c) {
            if (c.tag() != kResultChild) {
                RYN_LOG(OBJ_BARCODE, LOG_WARNING, "Unknown tag (0x%x)", c.tag());
                return;
            }
            // Each result child overwrites destination, so the last one wins. A 300-byte value
            // read into a capacity of 256 reports 256 with no error.
            const size_t n = c.length() < capacity ? c.length() : capacity;
            if (n) memcpy(destination, c.data(), n);
            if (length) *length = n;
            ok = true;
        });
    }
    RYN_LOG(OBJ_BARCODE, LOG_INFO, "BCR ReadSetting (result = %s)", verdict(ok));
    return ok;
}

// Returns 4 for a null message, 2 for a missing header or another protocol, 5 when the envelope is
// not exact, a TlvTree error from unserializing, 7 for no tree, and 0 otherwise. event is reset
// first, so a refused message leaves it empty.
int RuvaloBarcodeReader::decodeEvent(const unsigned char *message, uint32_t length, Event &event) {
    event = Event();
    if (!message) return 4;
    const ryn::services::EnvelopeView view(message, length);
    if (!view.hasHeader() || view.protocol() != ryn::wire::envelope::kProtocol) return 2;
    if (!view.exact()) return 5;
    if (view.payloadLength() == 0) return 0;  // answered, nothing to deliver
    sTLV_TREE_NODE *tree = nullptr;
    const int r =
        TlvTree_Unserialize(&tree, TLV_TREE_SERIALIZER_DEFAULT, view.payload(), view.payloadLength());
    // Ownership is taken before r is checked, so the tree is freed on every return path.
    TreePtr owner(tree);
    if (r != TLV_TREE_OK) return r;
    if (!tree) return 7;
    for (sTLV_TREE_NODE *c = TlvTree_GetFirstChild(tree); c; c = TlvTree_GetNext(c)) {
        const auto *data = static_cast<const char *>(TlvTree_GetData(c));
        // Values are copied with their stored length, so they need no terminator and may hold zero
        // bytes.
        const std::string value = data ? std::string(data, TlvTree_GetLength(c)) : std::string();
        switch (TlvTree_GetTag(c)) {
            case kEventClosed:
                RYN_LOG(OBJ_BARCODE, LOG_INFO, "RuvaloBarcodeReader BARCODE CLOSE");
                event.closed = true;
                break;
            case kEventSymbology:
                event.haveSymbology = true;
                event.symbology = value;
                RYN_LOG(OBJ_BARCODE, LOG_INFO, "RuvaloBarcodeReader Symbology(%d)=%.*s", int(value.size()),
                        int(value.size() > 64 ? 64 : value.size()), value.c_str());
                break;
            case kEventCode:
                // A second code replaces the first; each copy is owned, so
                // nothing is lost track of.
                event.haveCode = true;
                event.code = value;
                RYN_LOG(OBJ_BARCODE, LOG_INFO, "RuvaloBarcodeReader BARCODE(%d)=%.*s", int(value.size()),
                        int(value.size() > 256 ? 256 : value.size()), value.c_str());
                break;
            default: event.unknownChild = true; break;
        }
    }
    return 0;
}

uint8_t RuvaloBarcodeReader::deliverEvent(const Event &event) {
    // Status 0 means some callback consumed the event, 1 that none did. The order of steps
    // matters: an unknown child resets a close's 0 to 1, and a code restarts at 1. For example,
    // close plus code with only the close callback registered answers 1.
    uint8_t status = 1;
    if (event.closed) {
        if (RynBarcodeClosedCallback cb = g_sCallbacks.barcodeClosed.load()) {
            cb();
            status = 0;
        }
    }
    if (event.unknownChild) status = 1;
    if (event.haveCode) {
        status = 1;
        if (RynBarcodeEventCallback cb = g_sCallbacks.barcodeEvent.load()) {
            cb(event.code.c_str(), unsigned(event.code.size()));
            status = 0;
        }
        if (event.haveSymbology) {
            if (RynBarcodeEventExtCallback cb = g_sCallbacks.barcodeEventExt.load()) {
                cb(event.code.c_str(), unsigned(event.code.size()), event.symbology.c_str(),
                   unsigned(event.symbology.size()));
                status = 0;
            }
        }
    }
    return status;
}

int RuvaloBarcodeReader::treatEvent(ryn::services::ServiceConnection &connection, const unsigned char *message,
                                    uint32_t length) {
    RYN_LOG(OBJ_BARCODE, LOG_INFO, "RuvaloBarcodeReader %s", "treatEvent");
    Event event;
    if (const int refused = decodeEvent(message, length, event); refused != 0) {
        RYN_LOG(OBJ_BARCODE, LOG_ERROR, "RuvaloBarcodeReader event refused (%d)", refused);
        return refused;
    }
    // The reader is loaded once, before any callback (services/handler_gate.h):
    // null means the service is being stopped, else it outlives this handler.
    PDA_Manager *manager = gpPDA_Manager.load();
    RuvaloBarcodeReader *self = manager ? manager->barcodeReader.load() : nullptr;
    if (!self) {
        RYN_LOG(OBJ_BARCODE, LOG_ERROR, "RuvaloBarcodeReader: service stopped, event dropped");
        return -1;
    }
    if (event.closed) self->open = false;  // the terminal closed its reader itself
    const uint8_t status = deliverEvent(event);
    // The answer carries only the status byte. It is -1 when the tree, the byte or the
    // serialization fails, and otherwise sendAll's result as an int.
    TreePtr answer(TlvTree_New(kEventAnswer));
    if (!answer || !ryn::services::addByte(answer.get(), kEventStatus, status)) return -1;
    const std::string envelope = ryn::services::serializeTlv(answer.get());
    if (envelope.empty()) return -1;
    return int(ryn::services::sendAll(connection, envelope.data(), envelope.size()));
}
