// The terminal's transaction answer and its pushed result, decoded as the
// payment and the services thread do, then translated into the caller's
// 512-byte record. The first input byte sizes the caller's extended-data
// buffer (an exact allocation); the rest is the message. Checked: the
// extended data never exceeds the buffer or the size reported, a failed
// decode reports none, and the output record holds only what the
// translation writes.
#include "service/log.h"
#include "terminal/transaction.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace ryn::terminal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool once = [] {
        logDestroy();
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    const uint32_t capacity = uint32_t(data[0]) * 3;
    std::vector<uint8_t> message(data + 1, data + size);
    std::unique_ptr<unsigned char[]> ext(new unsigned char[capacity ? capacity : 1]);
    auto output = std::make_unique<char[]>(kOutputRecordSize);

    for (const uint32_t root : {kTagTransactionRsp, kTagPushedResultReq}) {
        transactionCONCERTResp_t resp;
        uint32_t extSize = capacity;
        const bool withExt = root == kTagTransactionRsp && (data[0] & 1);
        const int ok = decodeTransactionResponse(message.data(), message.size(), root, resp,
                                                 withExt ? ext.get() : nullptr, withExt ? &extSize : nullptr);
        if (ok != 0 && ok != 1) std::abort();
        if (withExt && (extSize > capacity || (!ok && extSize != 0))) std::abort();
        translationFromCONCERTtoKx(resp, output.get());
        // The Kx error is always written, and as one of its two values.
        if (std::memcmp(output.get() + 34, "0000", 4) != 0 && std::memcmp(output.get() + 34, "0001", 4) != 0)
            std::abort();
    }
    return 0;
}
