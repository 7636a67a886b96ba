/*
 * Registers the handlers of the host services in the default service table and gives them two
 * shared helpers: answerTree encodes an answer tree and writes it on the connection, and childLe16
 * reads a small little-endian number from a request child. The resolver is stored into Info before
 * any handler is registered.
 */
#include "services/host_services.h"

#include "service/log.h"
#include "services/cnx.h"
#include "services/envelope.h"
#include "services/info.h"
#include "services/message_to_pda.h"
#include "services/power.h"
#include "services/service_table.h"
#include "services/sign_capture.h"
#include "services/tlv_value.h"

#include <string>

namespace ryn::services {

void registerHostServiceHandlers(NameResolver resolver) {
    // Stored before the handlers are registered, so a host-name request dispatched after
    // registration already sees this resolver.
    Info::resolver.store(resolver);
    registerServiceHandler(MessageToPda::kRequestTag, &MessageToPda::treatRequest);
    registerServiceHandler(0x6001000C, &Power::treatGetRequest);
    registerServiceHandler(SignCapture::kRequestTag, &SignCapture::treatRequest);
    registerServiceHandler(Cnx::kGetStateReq, &Cnx::treatGetRequest);
    registerServiceHandler(Cnx::kSetChannelReq, &Cnx::treatSetRequest);
    registerServiceHandler(Info::kPdaInfoReq, &Info::treatRequest);
    registerServiceHandler(RynPdaVersion::kRequestTag, &RynPdaVersion::treatRequest);
    registerServiceHandler(Info::kHostByNameReq, &Info::treatGetHostByNameRequest);
    registerServiceHandler(Info::kDomainNameReq, &Info::treatGetDomainNameRequest);
}

int answerTree(ServiceConnection &connection, const sTLV_TREE_NODE *tree) {
    const std::string envelope = serializeTlv(tree);
    // An empty envelope means encoding failed, so nothing is written and -1 is returned.
    if (envelope.empty()) {
        RYN_LOG(OBJ_COM, LOG_ERROR, "Cannot encode the answer 0x%08X", TlvTree_GetTag(tree));
        return -1;
    }
    const ssize_t written = sendAll(connection, envelope.data(), envelope.size());
    // A failed write is only logged; its negative result is returned as it came from sendAll,
    // narrowed to int.
    if (written < 0) RYN_LOG(OBJ_COM, LOG_ERROR, "Cannot send the answer 0x%08X", TlvTree_GetTag(tree));
    return int(written);
}

uint16_t childLe16(const sTLV_TREE_NODE *parent, uint32_t tag) {
    const sTLV_TREE_NODE *child = tlvChild(parent, tag);
    const auto *p = static_cast<const unsigned char *>(TlvTree_GetData(child));
    const uint32_t len = TlvTree_GetLength(child);
    // A missing child or an empty value gives 0.
    if (!p || len == 0) return 0;
    // A one-byte value is zero-extended, so {0x2A} gives 42. Longer values use only their first
    // two bytes, so {0x34, 0x12, 0xFF} gives 0x1234.
    return len == 1 ? p[0] : wire::loadLe16(p);
}

}  // namespace ryn::services
