// LXTP3 frames over the transport layer: whole frames in and out, the
// sticky link error, and acknowledgement frames.
#include "filetransfer/lxtp3.h"
#include "filetransfer/lxtp3_wire.h"

#include <algorithm>
#include <cstring>

namespace ryn::lxtp3 {

namespace {

// Codes a transport may hand up unchanged; every other failure is a
// communication error.
int transportFailure(int r) { return r == LXTP3_ERR_INTERRUPTED ? r : LXTP3_ERR_COMMUNICATION; }

// Collects exactly n bytes into out through the receive buffer; the
// time-out applies to each receive call. A large remainder is received
// straight into out once the buffer is empty.
int receiveBytes(T_LXTP3_TRANSPORT_LAYER *layer, uint8_t *out, size_t n, uint32_t timeoutMs) {
    // Serves buffered bytes first; once the buffer is empty it is refilled by one receive, unless
    // the remainder is at least the buffer's capacity. For example, with capacity 4096 and 10000
    // bytes still needed, the receive goes straight into out (at most 1 GiB per call), skipping a
    // copy.
    size_t got = 0;
    while (got < n) {
        if (layer->readPos < layer->fill) {
            const size_t take = std::min<size_t>(n - got, layer->fill - layer->readPos);
            std::memcpy(out + got, layer->buffer + layer->readPos, take);
            layer->readPos += uint32_t(take);
            got += take;
            continue;
        }
        // A direct receive asks for no more than the remainder, so it never reads bytes of the
        // next frame; those stay for the buffered path.
        const bool direct = n - got >= layer->capacity;
        uint8_t *dst = direct ? out + got : layer->buffer;
        const uint32_t cap = direct ? uint32_t(std::min<size_t>(n - got, 1u << 30)) : layer->capacity;
        const int r = layer->receive(layer->user_data, dst, cap, timeoutMs);
        if (r < 0) {
            LXTP3_Debug_Trace(1, "%s - Error [%d]", "LXTP3_Transport_Receive", r);
            return transportFailure(r);
        }
        // A transport returns 0 when its wait ran out with nothing received.
        if (r == 0) return LXTP3_ERR_TIMEOUT;
        if (uint32_t(r) > cap) return LXTP3_ERR_COMMUNICATION;  // a transport that overran our buffer
        layer->bytes_received += uint32_t(r);
        // Direct bytes count straight toward got; buffered bytes are copied out on the next pass
        // of the loop.
        if (direct) {
            got += size_t(r);
        } else {
            layer->readPos = 0;
            layer->fill = uint32_t(r);
        }
    }
    return LXTP3_OK;
}

// A poll: true when at least one byte is waiting (buffered or received
// now); *error set on a failure.
bool pollOneByte(T_LXTP3_TRANSPORT_LAYER *layer, int *error) {
    *error = LXTP3_OK;
    // Bytes left over from an earlier receive already count as waiting, so the transport is not
    // asked.
    if (layer->readPos < layer->fill) return true;
    // A zero time-out makes this a single check rather than a wait.
    const int r = layer->receive(layer->user_data, layer->buffer, layer->capacity, 0);
    if (r < 0) {
        LXTP3_Debug_Trace(1, "%s - Error [%d]", "LXTP3_Transport_Receive", r);
        *error = transportFailure(r);
        return false;
    }
    if (r == 0) return false;
    if (uint32_t(r) > layer->capacity) {
        *error = LXTP3_ERR_COMMUNICATION;
        return false;
    }
    layer->bytes_received += uint32_t(r);
    layer->readPos = 0;
    layer->fill = uint32_t(r);
    return true;
}

}  // namespace

// connect, send, receive and disconnect are required; error_details may be null.
int LXTP3_Transport_Connect(T_LXTP3_TRANSPORT_LAYER *layer) {
    if (!layer || !layer->connect || !layer->send || !layer->receive || !layer->disconnect)
        return LXTP3_ERR_INVALID_PARAMETER;
    // A new connection starts with an empty buffer, no sticky error and zeroed counters. Only this
    // call clears link_error.
    layer->readPos = layer->fill = 0;
    layer->link_error = 0;
    layer->bytes_sent = layer->bytes_received = 0;
    return layer->connect(layer->user_data);
}

void LXTP3_Transport_Disconnect(T_LXTP3_TRANSPORT_LAYER *layer) {
    if (layer && layer->disconnect) layer->disconnect(layer->user_data);
}

int LXTP3_Transport_SendFrame(T_LXTP3_TRANSPORT_LAYER *layer, const T_LXTP3_FRAME *frame) {
    if (!layer || !frame) return LXTP3_ERR_INVALID_PARAMETER;
    // After any failed send or receive, every later frame call returns the same error without
    // touching the transport.
    if (layer->link_error) return layer->link_error;
    const uint32_t length = wire::loadLe32(frame->bytes + wire::kLengthOffset);
    // The length field counts the type and payload. For example, an acknowledgement with an empty
    // message has length 9 (type 2, related type 2, status 4, prefix 1), so 13 bytes are sent.
    if (length < wire::kMinFrameLength || length > wire::kMaxFrameLength) return LXTP3_ERR_INVALID_PARAMETER;
    const uint32_t total = uint32_t(wire::kLengthFieldSize) + length;
    uint32_t sent = 0;
    while (sent < total) {
        const int r = layer->send(layer->user_data, frame->bytes + sent, total - sent, layer->send_timeout_ms);
        // A zero return or a count larger than asked both end the link, because the stream's
        // position is then unknown.
        if (r <= 0 || uint32_t(r) > total - sent) {
            LXTP3_Debug_Trace(1, "%s error [%d]", "LXTP3_Transport_SendFrame", r);
            layer->link_error = transportFailure(r);
            return layer->link_error;
        }
        sent += uint32_t(r);
        layer->bytes_sent += uint32_t(r);
    }
    return LXTP3_OK;
}

int LXTP3_Transport_ReceiveFrame(T_LXTP3_TRANSPORT_LAYER *layer, T_LXTP3_FRAME *frame, uint32_t timeoutMs,
                                 int /*ackWait*/) {
    static const char *const kWho = "LXTP3_Transport_ReceiveFrame";
    if (!layer || !frame) return LXTP3_ERR_INVALID_PARAMETER;
    if (layer->link_error) {
        LXTP3_Debug_Trace(1, "%s - Link broken - [%d/%s]", kWho, layer->link_error,
                          LXTP3_Debug_GetErrorString(layer->link_error));
        return layer->link_error;
    }
    // A non-zero time-out applies to each receive call, so a slow frame may take longer in total.
    uint32_t wait = timeoutMs;
    if (timeoutMs == 0) {
        // A poll: nothing waiting is no failure. Once a frame's first byte
        // is here the rest is read under the normal time-out, so the
        // stream never loses its framing.
        int error;
        if (!pollOneByte(layer, &error)) {
            if (error == LXTP3_OK) return LXTP3_ERR_TIMEOUT;
            layer->link_error = error;
            return error;
        }
        wait = layer->receive_timeout_ms;
    }
    // Every failure below makes the link sticky, including a time-out partway through a frame,
    // since the next byte would no longer start a frame.
    uint32_t length = 0;
    int r = receiveBytes(layer, frame->bytes, wire::kLengthFieldSize, wait);
    if (r == LXTP3_OK) {
        length = wire::loadLe32(frame->bytes + wire::kLengthOffset);
        // The length is checked before the body is read, so the body always fits the frame buffer.
        if (length > wire::kMaxFrameLength) {
            LXTP3_Debug_Trace(1, "%s - Frame overflow [%u] vs [%lu]", kWho, length,
                              static_cast<unsigned long>(wire::kMaxFrameLength));
            r = LXTP3_ERR_PROTOCOL;
        } else if (length < wire::kMinFrameLength) {
            LXTP3_Debug_Trace(1, "%s - Frame too short [%u]", kWho, length);
            r = LXTP3_ERR_PROTOCOL;
        } else {
            r = receiveBytes(layer, frame->bytes + wire::kLengthFieldSize, length, wait);
        }
    }
    if (r != LXTP3_OK) {
        LXTP3_Debug_Trace(1, "%s - Length [%u] - [%d/%s]", kWho, length, r, LXTP3_Debug_GetErrorString(r));
        layer->link_error = r;
    }
    return r;
}

// The text is emptied first and the last byte is forced to NUL afterwards. The result is a
// terminated string even if the callback is absent or writes no terminator.
int LXTP3_Transport_GetErrorDetails(T_LXTP3_TRANSPORT_LAYER *layer, int *code, char *text, size_t size) {
    if (!layer || !code || !text || size == 0) return LXTP3_ERR_INVALID_PARAMETER;
    *code = 0;
    text[0] = '\0';
    if (layer->error_details) layer->error_details(layer->user_data, code, text, size);
    text[size - 1] = '\0';
    return LXTP3_OK;
}

// The payload is the related type, the status, then the prefixed message. finish() fails, and
// nothing is sent, when the message pushes the frame past its largest size.
int LXTP3_Ack_Send(T_LXTP3_TRANSPORT_LAYER *layer, T_LXTP3_FRAME *frame, uint16_t relatedType, uint32_t status,
                   const char *message) {
    if (!layer || !frame) return LXTP3_ERR_INVALID_PARAMETER;
    wire::FrameWriter w(frame->bytes, sizeof frame->bytes, wire::kAck);
    w.u16(relatedType).u32(status).varString(message ? message : "");
    if (!w.finish()) return LXTP3_ERR_INVALID_PARAMETER;
    return LXTP3_Transport_SendFrame(layer, frame);
}

// The frame is judged by its own length field within the whole buffer. A wrong type or a payload
// too short for the related type and status breaks the link.
int LXTP3_Ack_Parse(T_LXTP3_TRANSPORT_LAYER *layer, const T_LXTP3_FRAME *frame, uint32_t *status,
                    std::string *message) {
    const wire::FrameView view(frame->bytes, sizeof frame->bytes);
    wire::Reader in = view.payload();
    uint16_t related;
    uint32_t st;
    if (!view.valid() || view.type() != wire::kAck || !in.u16(related) || !in.u32(st)) {
        LXTP3_Debug_Trace(1, "%s - Invalid message type [0x%04X]", "LXTP3_Ack_Receive",
                          view.valid() ? unsigned(view.type()) : 0u);
        // The answer we waited for is not this one: the exchange is out of step.
        layer->link_error = LXTP3_ERR_PROTOCOL;
        return LXTP3_ERR_PROTOCOL;
    }
    std::string_view text;
    // The message is optional: with no bytes after the status, or a malformed prefix, it is empty.
    if (in.remaining() > 0 && !in.varBytes(text)) text = {};  // a cut message is only a message
    // status and message may each be null when the caller does not need them.
    if (status) *status = st;
    if (message) message->assign(text);
    return LXTP3_OK;
}

int LXTP3_Ack_Receive(T_LXTP3_TRANSPORT_LAYER *layer, T_LXTP3_FRAME *frame, uint32_t *status, std::string *message) {
    if (!layer || !frame) return LXTP3_ERR_INVALID_PARAMETER;
    // The wait is the layer's receive time-out, so any failure here is already sticky before
    // parsing.
    const int r = LXTP3_Transport_ReceiveFrame(layer, frame, layer->receive_timeout_ms, 1);
    if (r != LXTP3_OK) return r;
    return LXTP3_Ack_Parse(layer, frame, status, message);
}

}  // namespace ryn::lxtp3
