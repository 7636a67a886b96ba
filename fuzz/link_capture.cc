// Frames as the terminal might send them go through the capture writer: the
// record must hold the frame whole, changed only by a run of '*' that runs
// to its end, and a PAP Authenticate-Request must never keep its password.
// The first input byte picks whether the frame is made a PAP request.
#include "link/capture.h"
#include "link/ppp_packet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
class MemorySink final : public ryn::ppp::CaptureSink {
public:
    bool writeAt(uint64_t at, const uint8_t *bytes, size_t length) override {
        data.resize(at);
        data.insert(data.end(), bytes, bytes + length);
        return true;
    }
    void truncate(uint64_t size) override { data.resize(size); }
    std::vector<uint8_t> data;
};
ryn::ppp::CaptureTime fixedTime() { return {1800000000u, 0}; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace ryn::ppp;
    if (size == 0) return 0;
    std::vector<uint8_t> frame(data + 1, data + size);
    if ((data[0] & 1) && frame.size() >= 5) {
        const uint8_t pap[] = {0xFF, 0x03, 0xC0, 0x23, UPAP_AUTHREQ};
        std::memcpy(frame.data(), pap, sizeof pap);
    }
    if (frame.empty()) return 0;
    MemorySink sink;
    PcapWriter w(sink, fixedTime, kCaptureLimit, 0, "fuzz");
    if (!w.begin()) abort();
    w.frame(FrameDirection::kFromTerminal, frame.data(), frame.size());
    if (sink.data.size() < kPcapFileHeaderLen + kPcapRecordHeaderLen) abort();
    const uint8_t *rec = sink.data.data() + kPcapFileHeaderLen + kPcapRecordHeaderLen;
    const size_t kept = sink.data.size() - kPcapFileHeaderLen - kPcapRecordHeaderLen;
    if (kept == 0 || kept > frame.size()) abort();
    size_t firstChange = kept;
    for (size_t i = 0; i < kept; ++i)
        if (rec[i] != frame[i]) {
            firstChange = i;
            break;
        }
    for (size_t i = firstChange; i < kept; ++i)
        if (rec[i] != '*') abort();
    // A well-formed request: its password bytes are gone.
    if (kept == frame.size() && frame.size() > kHeaderLen && getShort(frame.data() + 2) == kProtoPap && frame[4] == UPAP_AUTHREQ) {
        ControlPacket p(frame.data() + kHeaderLen, static_cast<int>(frame.size() - kHeaderLen));
        if (p.valid() && p.bodyLength() >= 2) {
            const size_t user = p.body()[0];
            if (2 + user <= p.bodyLength()) {
                const size_t at = kHeaderLen + kCpHeaderLen + 1 + user + 1;
                const size_t pw = p.body()[1 + user];
                for (size_t i = at; i < at + pw && i < kept; ++i)
                    if (rec[i] != '*') abort();
            }
        }
    }
    return 0;
}
