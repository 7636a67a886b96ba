// SignCapture: the terminal asks the host to capture the cardholder's
// signature (SIGNATURE_CAPTURE_REQ); the application's signature callback
// (slot 1) draws it into the capture buffer as a monochrome bitmap file
// image, and the host answers with a status byte and the image.
//
// One instance, owned by the service container; created and deleted with
// the service, its two buffers allocated once. The handler runs only on
// the services receive thread, inside the handler gate, so the buffers
// need no lock and outlive a callback that is still drawing at a stop.
#pragma once

#include "services/transport.h"

#include <cstdint>
#include <memory>

// The request as handed to DoSignatureCapture.
struct _SignCap {
    uint16_t x;
    uint16_t y;
    uint16_t width;
    uint16_t height;
    uint32_t timeout;  // milliseconds
    uint32_t noImage;  // 1: the terminal wants the status only
};

class SignCapture {
public:
    static constexpr uint32_t kRequestTag = 0x60020002;
    static constexpr uint32_t kResponseTag = 0x61020002;
    // Status byte, then a 480 x 640 1-bit bitmap file image (38462 bytes).
    static constexpr uint32_t kCaptureSize = 38463;
    // The answer's envelope around the largest image.
    static constexpr uint32_t kResponseOverhead = 41;
    static constexpr uint32_t kMaxHeight = 640;
    static constexpr uint32_t kMaxWidth = 480;

    // Request children, each a 16-bit little-endian value.
    static constexpr uint32_t kTagX = 0x40002140;
    static constexpr uint32_t kTagY = 0x40002141;
    static constexpr uint32_t kTagWidth = 0x40002142;
    static constexpr uint32_t kTagHeight = 0x40002143;
    static constexpr uint32_t kTagTimeout = 0x40002144;  // seconds
    static constexpr uint32_t kTagNoImage = 0x40002145;  // presence only
    // Answer children.
    static constexpr uint32_t kTagStatus = 0x40002150;
    static constexpr uint32_t kTagImage = 0x40002151;
    static constexpr uint8_t kCaptured = 0;
    static constexpr uint8_t kFailed = 1;

    SignCapture();
    virtual ~SignCapture();
    SignCapture(const SignCapture &) = delete;
    SignCapture &operator=(const SignCapture &) = delete;

    // Service handler: the bytes written, 0 for a null message, -2 when the
    // envelope does not check, -3 when its tree does not parse, -1 when the
    // answer cannot be built or the service is stopping.
    static int treatRequest(ryn::services::ServiceConnection &connection, const unsigned char *message,
                            uint32_t length);
    // Reads a request: 0, or -2 / -3 as above. Children are read within
    // their own lengths; absent children leave their field 0.
    static int decodeRequest(const unsigned char *message, uint32_t length, _SignCap &request);

    // Calls the signature callback with `capacity` in *length; true when it
    // failed (returned non-zero). *length comes back within capacity.
    // Without a callback: false, *length 0.
    bool DoSignatureCapture(const _SignCap &request, unsigned char *buffer, uint32_t capacity, uint32_t *length);

    // Captures (or refuses) and builds the answer for a decoded request into
    // the response buffer; its length, or -1.
    int capture(const _SignCap &request);
    const unsigned char *response() const { return response_.get(); }

    const uint32_t captureSize = kCaptureSize;
    const uint32_t maxHeight = kMaxHeight;
    const uint32_t maxWidth = kMaxWidth;

private:
    int encodeResponse(uint8_t status, const unsigned char *image, uint32_t length);

    std::unique_ptr<unsigned char[]> response_;
    std::unique_ptr<unsigned char[]> capture_;  // byte 0 status, then the image
};
