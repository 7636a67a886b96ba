// What the simulated terminal can ask the host for on its services
// connection besides receipts: a signature, a message for the host
// application, power, PDA and add-on information, the communication state,
// a preferred channel, and name look-ups both ways; plus raw bytes, to
// show that the host survives requests it cannot read.
//
// parseHostRequest reads the operator's words ("signature 300x100 30"),
// encodeHostRequest builds the envelope, describeAnswer checks the host's
// answer against the message layout and turns it into one event line. The
// signature's image is checked as a monochrome bitmap file (BitmapView).
// Pure functions; any thread.
#pragma once

#include "tools/terminal/message.h"

#include <cstdint>
#include <optional>
#include <string>

namespace simterm {

enum class Ask { Signature, Message, Power, PdaInfo, AddonInfo, ComState, SetChannel, HostByName, DomainName, Raw };

struct HostRequest {
    Ask kind = Ask::Power;
    // Signature: the area and the time the host may take.
    uint16_t x = 0, y = 0, width = 0, height = 0;
    uint16_t timeoutSeconds = 0;
    bool noImage = false;
    // Message bytes, host name, address text, or raw bytes.
    std::string bytes;
    uint8_t channel = 0;  // set-channel
};

// The words after "ask": KIND [ARGS]. Kinds and arguments:
//   signature [WxH] [TIMEOUT_S] [noimage]   (default 300x100, 30 s)
//   message TEXT | message-hex HEX
//   power | pda-info | addon-info | com-state
//   set-channel 0|1|N
//   host-by-name NAME | domain-name ADDRESS
//   raw HEX                                 (sent as is; no answer awaited)
std::optional<HostRequest> parseHostRequest(const std::string &words, std::string *error);

// The request's envelope (raw: its bytes as given).
std::string encodeHostRequest(const HostRequest &request);
// The root tag of the answer awaited; 0 for raw (none awaited).
uint32_t answerTagOf(const HostRequest &request);
// The event word of a kind ("SIGNATURE", "HOST-BY-NAME", ...).
const char *eventName(Ask kind);

struct Verdict {
    std::string event;   // e.g. "POWER ac=0 flag=0 ...", "SIGNATURE bad-answer ..."
    std::string image;   // a checked signature bitmap, when one came
};
// Checks an answer (null: none came in time) and describes it.
Verdict describeAnswer(const HostRequest &request, const Tree *answer);

// Read-only view of a bitmap file image, 1 bit per pixel, uncompressed.
// check() validates every header field against the bytes' length; the
// getters are meaningful only after it succeeded.
class BitmapView {
public:
    explicit BitmapView(const std::string &bytes) : b_(bytes) {}
    bool check(std::string *why) const;
    int32_t width() const;
    int32_t height() const;  // rows, whatever their order
    // Pixel (x, y), y counted from the top; true for ink (palette index 0,
    // the darker entry of a black-and-white palette).
    bool ink(int32_t x, int32_t y) const;

private:
    uint32_t le32(size_t at) const;
    uint16_t le16(size_t at) const;
    const std::string &b_;
};

}  // namespace simterm
