// The terminal's printer: eight operations of one shape (request, one
// status byte back), described once in a table.
#include "terminal/ruvalo_printer.h"

#include "service/log.h"
#include "services/operation.h"
#include "services/wire.h"

#include <cstring>

namespace {

using ryn::services::OperationKind;
using ryn::services::TreePtr;

// One row of the printer table: the operation kind handed to the runner (its requestTag and
// requestCapacity are read in this file), the tag of the answer child that carries the status
// byte, the method's start-log format and the status logs forwarded unchanged to
// runLoggedStatusOperation.
struct PrinterOp {
    OperationKind kind;
    uint32_t statusTag;
    const char *start;  // "%s" or "%d" (size), as the method logs it
    ryn::services::StatusLogs logs;
};

// Answers are read into 100 bytes; the variable requests get data + 100.
constexpr uint32_t kAnswer = 100;
// Each row's status tag is the child read from that request's answer. StoreLogo and PrintBitmap
// are always run with a kind from sizedFor, which sets requestCapacity from the data size instead
// of taking it from the row.
const PrinterOp kOpen{{"OpenPrinter", 0x60010020, 15000, 100, kAnswer, true}, 0x40002410, "Start OpenPrinter%s ",
                      {OBJ_PRINTER, "OpenPrinter (timeout = %d) ", "OpenPrinter (status = %d) ",
                       "End OpenPrinter (result = %s)"}};
const PrinterOp kClose{{"ClosePrinter", 0x60010021, 5000, 100, kAnswer, true}, 0x40002510, "Start ClosePrinter%s",
                       {OBJ_PRINTER, "ClosePrinter (timeout = %d) ", "ClosePrinter (status = %d)",
                        "End ClosePrinter (result = %s)"}};
const PrinterOp kStatus{{"GetPrinterStatus", 0x60010024, 5000, 100, kAnswer, true}, 0x40002810,
                        "Start GetPrinterStatus%s",
                        {OBJ_PRINTER, nullptr, "GetPrinterStatus (status = %d)", "End GetPrinterStatus (result = %s)"}};
const PrinterOp kStoreLogo{{"StoreLogo", 0x60010022, 5000, 0, kAnswer, true}, 0x40002610, "Start StoreLogo (size=%d)",
                           {OBJ_PRINTER, "StoreLogo (timeout = %d) ", "StoreLogo (status = %d)",
                            "End StoreLogo (result = %s)"}};
const PrinterOp kPrintLogo{{"PrintLogo", 0x60010023, 30000, 600, kAnswer, true}, 0x40002710, "Start PrintLogo%s",
                           {OBJ_PRINTER, "PrintLogo (timeout = %d) ", "PrintLogo (status = %d)",
                            "End PrintLogo (result = %s)"}};
const PrinterOp kPrintText{{"PrintText", 0x60020001, 30000, 600, kAnswer, true}, 0x40002120, "Start PrintText%s",
                           {OBJ_PRINTER, "PrintText (timeout = %d) ", "PrintText (status = %d)", nullptr}};
const PrinterOp kPrintBitmap{{"PrintBitmap", 0x6001000A, 30000, 0, kAnswer, true}, 0x40002310,
                             "Start PrintBitmap (size=%d)",
                             {OBJ_PRINTER, "PrintBitmap (timeout = %d) ", "PrintBitmap (status = %d)",
                              "End PrintBitmap (result = %s)"}};
const PrinterOp kSetFont{{"SetFont", 0x60010027, 30000, 600, kAnswer, true}, 0x40003610, "Start SetFont%s",
                         {OBJ_PRINTER, "SetFont (timeout = %d) ", "SetFont (status = %d)", "End SetFont (result = %s)"}};

// SetFont refuses names longer than 512 characters; strnlen's bound of 513 detects that without
// reading past byte 513 of an unterminated name.
constexpr size_t kMaxFontFile = 512;
// Added to a data size to size the request buffer, and taken off the envelope's payload limit for
// kMaxData, so the largest accepted data leaves this many bytes of the payload for the rest of the
// request.
constexpr uint32_t kVariableOverhead = 100;
// Data that cannot fit one message is refused before it is read: a size
// beyond this is a caller's mistake, and reading it would run past the
// caller's buffer.
constexpr uint32_t kMaxData = ryn::wire::envelope::kMaxPayload - kVariableOverhead;

// Runs one printer operation with its logs. `kind` may differ from op.kind
// in its request buffer (sized by the data).
bool run(const PrinterOp &op, const OperationKind &kind, PDA_Manager *manager, sTLV_TREE_NODE *request,
         uint8_t *status, std::atomic<bool> *flag = nullptr, bool flagValue = false) {
    // flag and flagValue let Open and Close set or clear the printer's open flag through the
    // runner; the other methods leave flag null.
    return ryn::services::runLoggedStatusOperation(manager, kind, request, op.statusTag, status, op.logs, flag,
                                                   flagValue);
}

// For fixed-size requests: the row's own kind, request capacity included, is used as it stands.
bool run(const PrinterOp &op, PDA_Manager *manager, sTLV_TREE_NODE *request, uint8_t *status,
         std::atomic<bool> *flag = nullptr, bool flagValue = false) {
    return run(op, op.kind, manager, request, status, flag, flagValue);
}

// Request root with one 32-bit zero child (open, close, status).
TreePtr withZero(const PrinterOp &op, uint32_t childTag) {
    // A failure to allocate the root or to add its child leaves an empty pointer, so the caller
    // runs a null tree rather than a partial request. The caller's temporary TreePtr frees the
    // tree at the end of its full expression, after run returns.
    TreePtr root(TlvTree_New(op.kind.requestTag));
    if (root && !ryn::services::addLe32(root.get(), childTag, 0)) root.reset();
    return root;
}

TreePtr withText(const PrinterOp &op, uint32_t childTag, const char *text) {
    // Same contract as withZero, with a text child in place of the zero.
    TreePtr root(TlvTree_New(op.kind.requestTag));
    if (root && !ryn::services::addText(root.get(), childTag, text)) root.reset();
    return root;
}

// Requests carrying data get a buffer of the data's size plus 100.
OperationKind sizedFor(const PrinterOp &op, uint32_t size) {
    OperationKind kind = op.kind;
    // Saturates instead of wrapping: size 1000 gives 1100, while UINT32_MAX - 50 gives UINT32_MAX
    // rather than 49. Callers already keep size within kMaxData.
    kind.requestCapacity = size > UINT32_MAX - kVariableOverhead ? UINT32_MAX : size + kVariableOverhead;
    return kind;
}

}  // namespace

const char *RuvaloPrinter::fontFile(int font) {
    // Only 1, 2, 3, 5, 6, 7 and 15 have a file; 4, 8 to 14 and any other number yield null, which
    // setPrinterFont turns into a parameter error before any request.
    switch (font) {
        case 1: return "/SYSTEM/ISO1.SGN";
        case 2: return "/SYSTEM/ISO2.SGN";
        case 3: return "/SYSTEM/ISO3.SGN";
        case 5: return "/SYSTEM/ISO5.SGN";
        case 6: return "/SYSTEM/ISO6.SGN";
        case 7: return "/SYSTEM/ISO7.SGN";
        case 15: return "/SYSTEM/ISO15.SGN";
        default: return nullptr;
    }
}

bool RuvaloPrinter::Open(PDA_Manager *manager, uint8_t *status) {
    RYN_LOG(OBJ_PRINTER, LOG_INFO, kOpen.start, "");
    RYN_LOG(OBJ_PRINTER, LOG_INFO, "OpenPrinter calls %s ", "GetConnection");
    // Passing &open with true lets the runner set the flag, which happens only when the answer's
    // status is 0.
    return run(kOpen, manager, withZero(kOpen, 0x40002400).get(), status, &open, true);
}

bool RuvaloPrinter::Close(PDA_Manager *manager, uint8_t *status) {
    RYN_LOG(OBJ_PRINTER, LOG_INFO, kClose.start, "");
    // Same flag as Open, passed with false, so a close answered with status 0 clears it.
    return run(kClose, manager, withZero(kClose, 0x40002500).get(), status, &open, false);
}

bool RuvaloPrinter::GetStatus(PDA_Manager *manager, uint8_t *status) {
    RYN_LOG(OBJ_PRINTER, LOG_INFO, kStatus.start, "");
    return run(kStatus, manager, withZero(kStatus, 0x40002800).get(), status);
}

bool RuvaloPrinter::StoreLogo(PDA_Manager *manager, const char *name, uint64_t type, const unsigned char *data,
                              uint32_t size, uint8_t *status) {
    // Logged before validation, so a refused call still leaves its start line; size is narrowed to
    // int only for the log.
    RYN_LOG(OBJ_PRINTER, LOG_INFO, kStoreLogo.start, int(size));
    // Refused without a request and with *status untouched: null name, null data with a nonzero
    // size, or size above kMaxData. Null data with size 0 passes and sends an empty byte child.
    if (!name || (!data && size) || size > kMaxData) return false;
    TreePtr root(TlvTree_New(kStoreLogo.kind.requestTag));
    // Children go in order name, 64-bit type, data; if any add fails the whole root is dropped and
    // a null tree is run.
    if (root && !(ryn::services::addText(root.get(), 0x40002600, name) &&
                  ryn::services::addLe64(root.get(), 0x40002601, type) &&
                  ryn::services::addBytes(root.get(), 0x40002602, data, size)))
        root.reset();
    // A 5000-byte logo gets a request buffer of 5100.
    return run(kStoreLogo, sizedFor(kStoreLogo, size), manager, root.get(), status);
}

bool RuvaloPrinter::PrintLogo(PDA_Manager *manager, const char *name, uint8_t *status) {
    RYN_LOG(OBJ_PRINTER, LOG_INFO, kPrintLogo.start, "");
    if (!name) return false;
    return run(kPrintLogo, manager, withText(kPrintLogo, 0x40002700, name).get(), status);
}

bool RuvaloPrinter::PrintText(PDA_Manager *manager, const char *text, uint8_t *status) {
    RYN_LOG(OBJ_PRINTER, LOG_INFO, kPrintText.start, "");
    if (!text) return false;
    return run(kPrintText, manager, withText(kPrintText, 0x40002110, text).get(), status);
}

bool RuvaloPrinter::PrintBitmap(PDA_Manager *manager, const unsigned char *data, uint32_t size, uint8_t *status) {
    RYN_LOG(OBJ_PRINTER, LOG_INFO, kPrintBitmap.start, int(size));
    // Same input rules as StoreLogo; the first child is always the 32-bit value 1, then the bitmap
    // bytes.
    if ((!data && size) || size > kMaxData) return false;
    TreePtr root(TlvTree_New(kPrintBitmap.kind.requestTag));
    if (root && !(ryn::services::addLe32(root.get(), 0x40002300, 1) &&
                  ryn::services::addBytes(root.get(), 0x40002301, data, size)))
        root.reset();
    return run(kPrintBitmap, sizedFor(kPrintBitmap, size), manager, root.get(), status);
}

bool RuvaloPrinter::SetFont(PDA_Manager *manager, const char *fontFile, uint8_t *status) {
    RYN_LOG(OBJ_PRINTER, LOG_INFO, kSetFont.start, "");
    if (!fontFile || strnlen(fontFile, kMaxFontFile + 1) > kMaxFontFile) return false;
    return run(kSetFont, manager, withText(kSetFont, 0x40003600, fontFile).get(), status);
}
