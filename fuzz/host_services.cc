// Every host-service request decoder, fed with terminal bytes: signature
// capture, message, power, PDA and add-on info, communication state and
// channel, both name look-ups. Input: byte 0 picks the handler, byte 1 how
// the rest arrives (bit 0: as a whole message, else as the payload of a
// correct envelope header) and how the signature callback behaves (bits
// 1-7: the length it claims, scaled, sometimes beyond the buffer). Each
// answer must be one whole envelope written in one write, with the answer
// tag of its handler; a queued message must come back byte for byte.
#include "service/callbacks.h"
#include "service/log.h"
#include "service/manager.h"
#include "services/cnx.h"
#include "services/envelope.h"
#include "services/info.h"
#include "services/message_to_pda.h"
#include "services/power.h"
#include "services/sign_capture.h"
#include "services/wire.h"
#include "tests/services/memory_transport.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace ryn::services;

namespace {

using Handler = int (*)(ServiceConnection &, const unsigned char *, uint32_t);

struct Entry {
    Handler handler;
    uint32_t answerTag;
};

const Entry kEntries[] = {
    {&SignCapture::treatRequest, SignCapture::kResponseTag},
    {&MessageToPda::treatRequest, MessageToPda::kAnswerTag},
    {&Power::treatGetRequest, 0x6101000C},
    {&Info::treatRequest, Info::kPdaInfoAnswer},
    {&RynPdaVersion::treatRequest, RynPdaVersion::kAnswerTag},
    {&Cnx::treatGetRequest, Cnx::kGetStateAnswer},
    {&Cnx::treatSetRequest, Cnx::kSetChannelAnswer},
    {&Info::treatGetHostByNameRequest, Info::kHostByNameAnswer},
    {&Info::treatGetDomainNameRequest, Info::kDomainNameAnswer},
};

unsigned g_claim;  // what the signature callback says it wrote

int signature(unsigned short, unsigned short, unsigned int, unsigned char *buffer, unsigned int *length) {
    const unsigned room = *length;
    std::memset(buffer, 0x5A, room);  // it may use all the room it was told of
    *length = g_claim;
    return g_claim % 7 == 3 ? 1 : 0;
}

// No network: names resolve to a fixed address, or not at all, both ways.
char *resolve(const char *name) {
    char *out = static_cast<char *>(std::malloc(16));
    std::strcpy(out, name[0] == 'a' ? "10.0.0.1" : "");
    return out;
}

std::string reverse(const std::string &address) { return address == "127.0.0.1" ? "localhost" : ""; }

bool noInterfaces(std::vector<Cnx::Interface> &out) {
    out.clear();
    return true;
}

bool setUp() {
    logDestroy();
    ryn::createManager();
    PDA_Manager *m = gpPDA_Manager.load();
    m->signCapture = new SignCapture();
    m->messageToPda = new MessageToPda();
    Info::resolver = &resolve;
    Info::reverseResolver = &reverse;
    Cnx::listInterfaces = &noInterfaces;
    registerSignCapCallback(&signature);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size < 2) return 0;
    const Entry &entry = kEntries[data[0] % (sizeof kEntries / sizeof kEntries[0])];
    const bool whole = data[1] & 1;
    const unsigned scale = data[1] >> 1;
    g_claim = scale == 127 ? 0xFFFFFFFFu : scale * 400u;
    data += 2;
    size -= 2;

    std::string message;
    if (!whole) {
        message.assign(ryn::wire::envelope::kHeaderLen, '\0');
        auto *h = reinterpret_cast<unsigned char *>(message.data());
        ryn::wire::storeLe32(h + ryn::wire::envelope::kLengthOffset, uint32_t(size));
        ryn::wire::storeLe16(h + ryn::wire::envelope::kProtocolOffset, ryn::wire::envelope::kProtocol);
    }
    message.append(reinterpret_cast<const char *>(data), size);

    MessageToPda &mailbox = *gpPDA_Manager.load()->messageToPda.load();
    mailbox.flush();
    ryn::test::MemoryTransport connection;
    entry.handler(connection, reinterpret_cast<const unsigned char *>(message.data()), uint32_t(message.size()));

    if (!connection.written.empty()) {
        if (connection.writes != 1) std::abort();
        sTLV_TREE_NODE *answer = ryn::test::answerTree(connection.written);
        if (!answer || TlvTree_GetTag(answer) != entry.answerTag) std::abort();
        TlvTree_Release(answer);
    }
    if (entry.handler == &MessageToPda::treatRequest) {
        const std::string sent = MessageToPda::decodeRequest(
            reinterpret_cast<const unsigned char *>(message.data()), uint32_t(message.size()));
        if (sent.empty() != connection.written.empty()) std::abort();  // acknowledged exactly when queued
        std::string back;
        unsigned char piece[7];
        uint32_t got = 0;
        do {
            mailbox.receive(gpPDA_Manager.load(), piece, sizeof piece, &got);
            back.append(reinterpret_cast<char *>(piece), got);
        } while (got != 0);
        if (back != sent) std::abort();
    }
    return 0;
}
