// A connection that keeps what a handler writes, for calling service
// handlers directly (tests and fuzz targets): no descriptor, no peer.
#pragma once

#include "services/envelope.h"
#include "services/transport.h"

#include <cerrno>
#include <string>

namespace ryn::test {

class MemoryTransport final : public services::Transport {
public:
    MemoryTransport() : Transport(-1) {}
    ssize_t receiveSome(void *, size_t) override { return 0; }
    ssize_t sendSome(const void *data, size_t size) override {
        if (broken) {
            errno = EPIPE;
            return -1;
        }
        written.append(static_cast<const char *>(data), size);
        ++writes;
        return ssize_t(size);
    }
    std::string written;
    int writes = 0;
    bool broken = false;  // every write fails, as on a closed connection
};

// The tree of a whole answer envelope, or null (the caller releases it).
inline sTLV_TREE_NODE *answerTree(const std::string &envelope) {
    sTLV_TREE_NODE *tree = nullptr;
    services::TLVTree_DecodeServiceMsg(reinterpret_cast<const unsigned char *>(envelope.data()), envelope.size(),
                                       &tree);
    return tree;
}

}  // namespace ryn::test
