// The receipt printer's commands as a terminal sends them: the input is a
// job, a sequence of requests each prefixed by a one-byte length. Odd
// requests go in raw (envelope and tree checks included); even ones are
// wrapped in a valid request envelope so the command reader itself gets
// the bytes. One printer serves them all, so job state carries over. The
// callbacks touch every byte they are given: a text past its end or an
// image longer than the command lands outside an allocation.
#include "service/callbacks.h"
#include "service/log.h"
#include "services/envelope.h"
#include "services/oka_printer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile unsigned g_sink;

void onText(const char *text, unsigned char, unsigned char, int, int, int, int, unsigned char) {
    g_sink = g_sink + unsigned(std::strlen(text));
}
void onImage(uint64_t, uint64_t, const unsigned char *data, unsigned length, unsigned char) {
    for (unsigned i = 0; i < length; ++i) g_sink = g_sink + data[i];
}
void onFeed(unsigned lines) { g_sink = g_sink + lines; }
void onCut() {}
int onStart(unsigned char type) { return type & 1; }
int onEnd() { return 0; }
void onSignature() {}

std::string wrap(const uint8_t *command, size_t size) {
    sTLV_TREE_NODE *root = TlvTree_New(OKA_Printer::kRequestTag);
    if (size) TlvTree_SetData(root, command, uint32_t(size));
    std::string envelope = ryn::services::serializeTlv(root);
    TlvTree_Release(root);
    return envelope;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool once = [] {
        logDestroy();
        g_sCallbacks.printText = onText;
        g_sCallbacks.printImage = onImage;
        g_sCallbacks.feedPaper = onFeed;
        g_sCallbacks.cutPaper = onCut;
        g_sCallbacks.startReceipt = onStart;
        g_sCallbacks.endReceipt = onEnd;
        g_sCallbacks.addSignature = onSignature;
        return true;
    }();
    (void)once;
    OKA_Printer printer;
    size_t pos = 0;
    for (unsigned index = 0; pos < size; ++index) {
        size_t length = data[pos++];
        if (length > size - pos) length = size - pos;
        // Exact copies: a read past a request is a read past an allocation.
        std::vector<uint8_t> bytes(data + pos, data + pos + length);
        pos += length;
        const std::string message = index % 2 ? std::string(bytes.begin(), bytes.end()) : wrap(bytes.data(), bytes.size());
        std::vector<uint8_t> exact(message.begin(), message.end());
        T_BIN_BUFFER *command = OKA_Printer::decodeRequest(exact.data(), uint32_t(exact.size()));
        if (!command) continue;
        T_BIN_BUFFER *response = printer.treatOkaPrinterCommand(command);
        const uint64_t answered = binbufSize(response);
        // A whole 16-byte record echoing the command code, or nothing for a
        // stream shorter than its header.
        if (answered != 0 && answered != 16) std::abort();
        if ((answered == 16) != (binbufSize(command) >= 16)) std::abort();
        if (answered == 16 && std::memcmp(binbufGet(response), binbufGet(command), 4) != 0) std::abort();
        const std::string envelope = OKA_Printer::encodeResponse(response);
        sTLV_TREE_NODE *tree = nullptr;
        if (ryn::services::TLVTree_DecodeServiceMsg(reinterpret_cast<const unsigned char *>(envelope.data()),
                                                    envelope.size(), &tree) != ryn::services::DecodeStatus::Ok ||
            TlvTree_GetTag(tree) != OKA_Printer::kResponseTag || TlvTree_GetLength(tree) != answered)
            std::abort();
        TlvTree_Release(tree);
        binbufDestroy(&response);
        binbufDestroy(&command);
    }
    return 0;
}
