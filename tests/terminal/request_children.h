// The children of a request tree by tag, as a test's terminal sees them.
#pragma once

#include "ryn_tlv.h"
#include "services/envelope.h"

#include <cstdint>
#include <map>
#include <string>

namespace ryn::test {

using Children = std::map<uint32_t, std::string>;

inline Children childrenOf(sTLV_TREE_NODE *tree) {
    Children out;
    for (sTLV_TREE_NODE *c = TlvTree_GetFirstChild(tree); c; c = TlvTree_GetNext(c))
        out[TlvTree_GetTag(c)] = std::string(static_cast<const char *>(TlvTree_GetData(c)), TlvTree_GetLength(c));
    return out;
}

// The children of an enveloped request as the terminal receives it.
inline Children childrenOf(const std::string &message) {
    sTLV_TREE_NODE *tree = nullptr;
    ryn::services::TLVTree_DecodeServiceMsg(reinterpret_cast<const unsigned char *>(message.data()), message.size(),
                                            &tree);
    Children c = childrenOf(tree);
    TlvTree_Release(tree);
    return c;
}

}  // namespace ryn::test
