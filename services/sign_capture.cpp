// Signature capture: the terminal's request, the application's callback,
// the answer with the image.
#include "services/sign_capture.h"

#include "service/callbacks.h"
#include "service/log.h"
#include "service/manager.h"
#include "services/envelope.h"
#include "services/host_services.h"
#include "services/tlv_value.h"

#include <cerrno>

using namespace ryn::services;

// response_ holds one encoded answer with room for a full image plus the envelope overhead, and
// capture_ receives the status byte and the image behind it.
SignCapture::SignCapture()
    : response_(new unsigned char[kCaptureSize + kResponseOverhead]), capture_(new unsigned char[kCaptureSize]) {}

SignCapture::~SignCapture() { RYN_LOG(OBJ_SIGNCAPTURE, LOG_INFO, "Leaving SignCapture"); }

int SignCapture::decodeRequest(const unsigned char *message, uint32_t length, _SignCap &request) {
    // Reset first, so a failed decode or a request with another root tag leaves all fields at
    // zero.
    request = _SignCap{};
    sTLV_TREE_NODE *tree = nullptr;
    switch (TLVTree_DecodeServiceMsg(message, length, &tree)) {
        case DecodeStatus::Ok: break;
        // -2 for a protocol or size fault and -3 for an empty or unreadable tree; treatRequest
        // returns these codes as they are.
        case DecodeStatus::ProtocolOrSize: return -2;
        case DecodeStatus::EmptyPayload:
        case DecodeStatus::BadTree: return -3;
    }
    // A tree with another root is not refused: the call returns 0 with a zeroed request.
    if (TlvTree_GetTag(tree) == kRequestTag) {
        request.x = childLe16(tree, kTagX);
        request.y = childLe16(tree, kTagY);
        request.width = childLe16(tree, kTagWidth);
        request.height = childLe16(tree, kTagHeight);
        // The wire carries seconds, so 30 becomes 30000 ms.
        request.timeout = uint32_t(childLe16(tree, kTagTimeout)) * 1000u;
        // Only the presence of the child counts, not its value.
        request.noImage = tlvChild(tree, kTagNoImage) ? 1 : 0;
    }
    RYN_LOG(OBJ_SIGNCAPTURE, LOG_INFO, "Get signature x=%d, y=%d, width=%d, height=%d, timeout=%d ms", request.x,
            request.y, request.width, request.height, int(request.timeout));
    TlvTree_Release(tree);
    return 0;
}

bool SignCapture::DoSignatureCapture(const _SignCap &request, unsigned char *buffer, uint32_t capacity,
                                     uint32_t *length) {
    *length = 0;
    RynSignCapCallback callback = g_sCallbacks.signatureCapture.load();
    if (!callback) {
        RYN_LOG(OBJ_SIGNCAPTURE, LOG_INFO, "No callback for capture signature");
        return false;
    }
    // The callback learns how much room it has from *length.
    unsigned int room = capacity;
    // room goes in as the space available and comes back as the bytes written. A value above
    // capacity is cut, so length never points past the buffer.
    const int result = callback(request.width, request.height, request.timeout, buffer, &room);
    if (room > capacity) {
        RYN_LOG(OBJ_SIGNCAPTURE, LOG_WARNING, "Signature callback returned %u bytes for a buffer of %u: cut",
                room, capacity);
        room = capacity;
    }
    *length = room;
    return result != 0;
}

int SignCapture::encodeResponse(uint8_t status, const unsigned char *image, uint32_t length) {
    sTLV_TREE_NODE *tree = TlvTree_New(kResponseTag);
    if (!tree) return -1;
    bool ok = TlvTree_AddChild(tree, kTagStatus, &status, 1) != nullptr;
    // The image child is added only when there is data, so a zero length sends the status alone.
    if (ok && image && length) ok = TlvTree_AddChild(tree, kTagImage, image, length) != nullptr;
    const int written = ok ? encodeEnvelope(tree, response_.get(), kCaptureSize + kResponseOverhead) : -1;
    TlvTree_Release(tree);
    return written;
}

int SignCapture::capture(const _SignCap &request) {
    // An oversized area gets a failure answer without the callback being called.
    if (request.height > maxHeight || request.width > maxWidth) {
        RYN_LOG(OBJ_SIGNCAPTURE, LOG_ERROR, "Signature area %ux%u above %ux%u: refused", unsigned(request.width),
                unsigned(request.height), maxWidth, maxHeight);
        return encodeResponse(kFailed, nullptr, 0);
    }
    uint32_t length = 0;
    // Byte 0 of capture_ is kept for the status, so the image is written from byte 1 and gets one
    // byte less.
    const bool failed = DoSignatureCapture(request, capture_.get() + 1, captureSize - 1, &length);
    capture_[0] = failed ? kFailed : kCaptured;
    if (failed || request.noImage) return encodeResponse(capture_[0], nullptr, 0);
    return encodeResponse(capture_[0], capture_.get() + 1, length);
}

int SignCapture::treatRequest(ServiceConnection &connection, const unsigned char *message, uint32_t length) {
    if (!message) return 0;
    _SignCap request;
    // Decode errors are returned before the service is looked up.
    if (const int rc = decodeRequest(message, length, request); rc != 0) return rc;
    PDA_Manager *manager = gpPDA_Manager.load();
    // Looked up for each request, so a request that arrives after the service stopped is dropped
    // with -1.
    SignCapture *self = manager ? manager->signCapture.load() : nullptr;
    if (!self) {
        RYN_LOG(OBJ_SIGNCAPTURE, LOG_ERROR, "SignCapture: service stopped, request dropped");
        return -1;
    }
    const int size = self->capture(request);
    if (size < 0) {
        RYN_LOG(OBJ_SIGNCAPTURE, LOG_ERROR, "SignCapture: cannot build the answer");
        return -1;
    }
    RYN_LOG(OBJ_SIGNCAPTURE, LOG_INFO, "Signature captured successfull");
    // The return value is the count from sendAll, or negative when sending failed.
    const ssize_t written = sendAll(connection, self->response(), size_t(size));
    if (written < 0) RYN_LOG(OBJ_SIGNCAPTURE, LOG_ERROR, "Can't send bmp   error:%d", errno);
    return int(written);
}
