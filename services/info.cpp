// Host information for the terminal: PDA info, add-on info and the two
// name look-ups.
#include "services/info.h"

#include "service/log.h"
#include "services/envelope.h"
#include "services/tlv_value.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace ryn::services;

// Null until registerHostServiceHandlers stores one; while it is null, every host-name request is
// answered with an empty address.
std::atomic<NameResolver> Info::resolver{nullptr};
// Starts as the system reverse look-up, so the domain-name handler works without any setup.
std::atomic<std::string (*)(const std::string &)> Info::reverseResolver{&Info::nameOfAddress};

namespace {

// A root with one text child (with its NUL) as the answer.
int answerText(ServiceConnection &connection, uint32_t root, uint32_t tag, const std::string &text) {
    sTLV_TREE_NODE *tree = TlvTree_New(root);
    // If the root or its child cannot be made, the partial tree is released and -1 is returned
    // before anything is written.
    if (!tree || !TlvTree_AddChildString(tree, tag, text.c_str())) {
        TlvTree_Release(tree);
        return -1;
    }
    // The tree is released after the write, whatever answerTree returned.
    const int written = answerTree(connection, tree);
    TlvTree_Release(tree);
    return written;
}

// The text child `tag` of a request with root `root`, when at most
// `maxBytes` long (its whole value, NUL included); empty otherwise.
std::string requestText(const unsigned char *message, uint32_t length, uint32_t root, uint32_t tag,
                        size_t maxBytes, bool logDetails) {
    sTLV_TREE_NODE *tree = nullptr;
    // An undecodable message gives empty text, the same as a wrong root or an oversized value, so
    // callers cannot tell these cases apart.
    if (TLVTree_DecodeServiceMsg(message, length, &tree) != DecodeStatus::Ok) return {};
    std::string text;
    if (TlvTree_GetTag(tree) == root) {
        const sTLV_TREE_NODE *child = tlvChild(tree, tag);
        const uint32_t size = TlvTree_GetLength(child);
        // size is the child's whole value length. With maxBytes 16, a 16-byte value is read, while
        // a 17-byte value leaves the text empty and is logged below.
        if (child && size <= maxBytes) text = tlvString(child, maxBytes);
        if (child && logDetails)
            RYN_LOG(OBJ_INFO, LOG_INFO, "PDA_TAG_HOSTNAME=%s len=%d size=%d", text.c_str(), int(text.size()),
                    int(size));
        if (child && size > maxBytes)
            RYN_LOG(OBJ_INFO, LOG_ERROR, "Request 0x%08X: value of %u bytes above %zu, ignored", root, size,
                    maxBytes);
    }
    TlvTree_Release(tree);
    return text;
}

}  // namespace

// The message is not read: every request gets the same answer.
int Info::treatRequest(ServiceConnection &connection, const unsigned char *, uint32_t) {
    // This host has no serial number to give: the child carries no value.
    RYN_LOG(OBJ_INFO, LOG_INFO, "PDA Serial number = %s", "");
    sTLV_TREE_NODE *tree = TlvTree_New(kPdaInfoAnswer);
    // The serial-number child is added with zero length and no data.
    if (!tree || !TlvTree_AddChild(tree, kTagSerialNumber, nullptr, 0)) {
        TlvTree_Release(tree);
        return -1;
    }
    const int written = answerTree(connection, tree);
    TlvTree_Release(tree);
    return written;
}

std::string Info::decodeHostByName(const unsigned char *message, uint32_t length) {
    return requestText(message, length, kHostByNameReq, kTagHostName, kMaxHostName, true);
}

std::string Info::decodeDomainName(const unsigned char *message, uint32_t length) {
    // logDetails is false because this function writes its own log line below. That line's size
    // field always shows kMaxAddressText + 1, which is 17.
    std::string text = requestText(message, length, kDomainNameReq, kTagAddress, kMaxAddressText, false);
    RYN_LOG(OBJ_INFO, LOG_INFO, "PDA_TAG_IP_ADDR=%s len=%d size=%d", text.c_str(), int(text.size()),
            int(kMaxAddressText + 1));
    return text;
}

int Info::treatGetHostByNameRequest(ServiceConnection &connection, const unsigned char *message, uint32_t length) {
    const std::string name = decodeHostByName(message, length);
    std::string address;
    // An empty name skips the resolver, and the answer then carries an empty address.
    if (!name.empty()) {
        RYN_LOG(OBJ_INFO, LOG_INFO, "HOST NAME = %s", name.c_str());
        if (NameResolver resolve = resolver.load()) {
            std::unique_ptr<char, decltype(&std::free)> text(resolve(name.c_str()), &std::free);
            // The resolver's text is at most a dotted IPv4 address.
            if (text) address.assign(text.get(), strnlen(text.get(), INET_ADDRSTRLEN - 1));
        }
    }
    RYN_LOG(OBJ_INFO, LOG_INFO, "TlvTree_EncodeGetHostByNameResponse ip addr=%s", address.c_str());
    // An answer is always sent, even when it carries an empty address.
    return answerText(connection, kHostByNameAnswer, kTagAddress, address);
}

std::string Info::nameOfAddress(const std::string &address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // Empty text and anything inet_pton does not take as four-part dotted IPv4, such as "10.0.0",
    // are refused before getnameinfo is called.
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) {
        RYN_LOG(OBJ_INFO, LOG_ERROR, "getnameinfo: %s", "not an IPv4 address");
        return {};
    }
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes getnameinfo fail rather than return the numeric form, so an address with
    // no name yields empty text.
    const int rc = getnameinfo(reinterpret_cast<const sockaddr *>(&in), sizeof in, host, sizeof host, nullptr, 0,
                               NI_NAMEREQD);
    if (rc != 0) {
        RYN_LOG(OBJ_INFO, LOG_ERROR, "getnameinfo: %s", gai_strerror(rc));
        return {};
    }
    RYN_LOG(OBJ_INFO, LOG_INFO, "host = %s", host);
    return host;
}

int Info::treatGetDomainNameRequest(ServiceConnection &connection, const unsigned char *message, uint32_t length) {
    const std::string address = decodeDomainName(message, length);
    RYN_LOG(OBJ_INFO, LOG_INFO, "IP ADDR = %s", address.c_str());
    // The function pointer is loaded for each request, so a replacement stored between requests
    // takes effect on the next one.
    const std::string name = reverseResolver.load()(address);
    RYN_LOG(OBJ_INFO, LOG_INFO, "TlvTree_EncodeGetDomainNameResponse domain name=%s", name.c_str());
    return answerText(connection, kDomainNameAnswer, kTagHostName, name);
}

int RynPdaVersion::treatRequest(ServiceConnection &connection, const unsigned char *message, uint32_t length) {
    // A null message gets no answer and returns 0.
    if (!message) return 0;
    const EnvelopeView view(message, length);
    // The envelope must have a header, carry the expected protocol and pass exact(); otherwise no
    // answer is sent and -2 is returned.
    if (!view.hasHeader() || view.protocol() != ryn::wire::envelope::kProtocol || !view.exact()) return -2;
    sTLV_TREE_NODE *tree = TlvTree_New(kAnswerTag);
    const uint8_t type = kType;
    if (!tree || !TlvTree_AddChild(tree, kTagType, &type, 1) || !TlvTree_AddChildString(tree, kTagVersion, kVersion)) {
        TlvTree_Release(tree);
        return -1;
    }
    const std::string envelope = serializeTlv(tree);
    TlvTree_Release(tree);
    // The answer is serialized here rather than through answerTree so its size can be capped. An
    // empty result or one above kMaxAnswer (1023 bytes) is not written and returns -1.
    if (envelope.empty() || envelope.size() > kMaxAnswer) return -1;
    const ssize_t written = sendAll(connection, envelope.data(), envelope.size());
    if (written < 0) RYN_LOG(OBJ_INFO, LOG_ERROR, "Can't send rynVersion error:%d", errno);
    return int(written);
}
