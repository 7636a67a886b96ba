/**
 * @file ryn_tlv.h
 * @brief TLV trees and binary buffers.
 *
 * A TLV tree is the content of every message exchanged with the terminal:
 * nodes with a 32-bit tag and an optional value, arranged as a tree. The tree
 * owns its nodes; each node owns a private copy of its value. Trees are built
 * with TlvTree_New / TlvTree_AddChild*, released with TlvTree_Release (which
 * frees the whole subtree), and converted to and from the one binary format
 * (selector 0) with TlvTree_Serialize / TlvTree_Unserialize.
 *
 * T_BIN_BUFFER is a small growable byte buffer with a read/write position.
 *
 * Neither has locks: a tree or buffer is used by one thread at a time.
 * No function keeps the caller's pointers; deep walks are iterative, so any
 * depth is safe. The functions whose names begin with __TlvTree_ are the
 * working layer the TlvTree_ functions forward to; they are exported too,
 * with the contract of the TlvTree_ function of the same name, and are
 * left out of this reference.
 */
#ifndef RYN_TLV_H
#define RYN_TLV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library is built with hidden visibility; these names are its API. */
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

/** @brief Result of the tree operations: success. Errors are negative. */
#define TLV_TREE_OK 0
#define TLV_TREE_ERR_FORMAT (-1000)           /**< unknown selector or header */
#define TLV_TREE_ERR_BUFFER_TOO_SMALL (-1001) /**< output buffer too small */
#define TLV_TREE_ERR_NULL_OUTPUT (-1002)      /**< no place to store the tree */
#define TLV_TREE_ERR_BAD_INPUT (-1003)        /**< null, truncated or malformed */
#define TLV_TREE_ERR_NO_MEMORY (-1004)        /**< a value could not be allocated */
#define TLV_TREE_ERR_BAD_SIZE (-1005)         /**< length 0 or integer width > 4 */
#define TLV_TREE_ERR_GRAFT (-1006)            /**< graft refused */

/** @brief The only serialization selector. */
#define TLV_TREE_SERIALIZER_DEFAULT 0u

/** @brief A node of a TLV tree; read its fields through the TlvTree_Get functions. */
typedef struct sTLV_TREE_NODE {
    struct sTLV_TREE_NODE *parent;     /**< null for a root */
    uint32_t tag;                      /**< the tag */
    uint32_t length;                   /**< bytes in data; 0 when data is null */
    unsigned char *data;               /**< owned copy of the value, or null */
    struct sTLV_TREE_NODE *prev;       /**< previous sibling */
    struct sTLV_TREE_NODE *next;       /**< next sibling */
    struct sTLV_TREE_NODE *firstChild; /**< first child, or null */
    struct sTLV_TREE_NODE *lastChild;  /**< last child (appending is constant time) */
} sTLV_TREE_NODE;

/** @brief Walk callbacks: (from, to, user); the result is ignored. */
typedef int (*TlvTreeWalkCallback)(sTLV_TREE_NODE *from, sTLV_TREE_NODE *to, void *user);

/** @brief A new root node with @p tag and no value; null when out of memory. */
sTLV_TREE_NODE *TlvTree_New(uint32_t tag);
/**
 * @brief Appends a child holding a copy of @p data.
 * @param parent the parent; null makes the node a new root.
 * @param tag the child's tag.
 * @param data its value (no value when null or when @p length is 0).
 * @param length bytes of @p data.
 * @return the child, or null on failure.
 */
sTLV_TREE_NODE *TlvTree_AddChild(sTLV_TREE_NODE *parent, uint32_t tag, const void *data,
                                 uint32_t length);
/**
 * @brief Appends a child whose value is the @p width lowest bytes of @p value,
 *        least significant first.
 * @param parent the parent; null makes the node a new root.
 * @param tag the child's tag.
 * @param value the integer.
 * @param width 0 to 4 bytes; above 4 adds nothing and returns null.
 * @return the child, or null on failure.
 */
sTLV_TREE_NODE *TlvTree_AddChildInteger(sTLV_TREE_NODE *parent, uint32_t tag, uint32_t value,
                                        uint32_t width);
/**
 * @brief Appends a child whose value is @p text with its terminating NUL.
 * @param parent the parent; null makes the node a new root.
 * @param tag the child's tag.
 * @param text the string.
 * @return the child, or null on failure.
 */
sTLV_TREE_NODE *TlvTree_AddChildString(sTLV_TREE_NODE *parent, uint32_t tag, const char *text);
/**
 * @brief Replaces a node's value with a copy of @p data.
 * @param node the node.
 * @param data the new value (null or @p length 0: no value).
 * @param length bytes of @p data.
 * @return TLV_TREE_OK or a negative TLV_TREE_ERR_ code.
 */
int TlvTree_SetData(sTLV_TREE_NODE *node, const void *data, uint32_t length);
/**
 * @brief Replaces a node's value with @p text and its terminating NUL.
 * @param node the node.
 * @param text the string (null: no value).
 * @return TLV_TREE_OK or a negative TLV_TREE_ERR_ code.
 */
int TlvTree_SetDataString(sTLV_TREE_NODE *node, const char *text);
/**
 * @brief Replaces a node's value with the @p width lowest bytes of @p value.
 * @param node the node.
 * @param value the integer.
 * @param width 0 to 4 bytes; above 4 gives TLV_TREE_ERR_BAD_SIZE.
 * @return TLV_TREE_OK or a negative TLV_TREE_ERR_ code.
 */
int TlvTree_SetDataInteger(sTLV_TREE_NODE *node, uint32_t value, uint32_t width);
/** @brief Changes a node's tag. */
void TlvTree_SetTag(sTLV_TREE_NODE *node, uint32_t tag);
/**
 * @brief Appends the root tree @p child as @p parent's last child.
 * @return TLV_TREE_OK, or TLV_TREE_ERR_GRAFT when refused (@p child is not a
 *         root, or @p parent lies in its tree).
 */
int TlvTree_Graft(sTLV_TREE_NODE *parent, sTLV_TREE_NODE *child);
/** @brief Detaches the node from its parent and frees its subtree; null is ignored. */
void TlvTree_Release(sTLV_TREE_NODE *node);
/** @brief A deep copy of the node's subtree as a new root; null for null. */
sTLV_TREE_NODE *TlvTree_Copy(const sTLV_TREE_NODE *node);

/** @brief The node's first child, or null (the node must not be null). */
sTLV_TREE_NODE *TlvTree_GetFirstChild(const sTLV_TREE_NODE *node);
/** @brief The node's next sibling, or null (the node must not be null). */
sTLV_TREE_NODE *TlvTree_GetNext(const sTLV_TREE_NODE *node);
/** @brief The node's parent, or null for a root (the node must not be null). */
sTLV_TREE_NODE *TlvTree_GetParent(const sTLV_TREE_NODE *node);
/** @brief The node's tag (the node must not be null). */
uint32_t TlvTree_GetTag(const sTLV_TREE_NODE *node);
/** @brief Bytes in the node's value (the node must not be null). */
uint32_t TlvTree_GetLength(const sTLV_TREE_NODE *node);
/** @brief The node's value, or null when it has none (the node must not be null). */
void *TlvTree_GetData(const sTLV_TREE_NODE *node);
/** @brief The node after @p node in pre-order within @p root's subtree, or null. */
sTLV_TREE_NODE *TlvTree_Iterate(const sTLV_TREE_NODE *node, const sTLV_TREE_NODE *root);
/** @brief The index-th node (from 0) with @p tag in pre-order, @p node itself included; null when none. */
sTLV_TREE_NODE *TlvTree_Find(const sTLV_TREE_NODE *node, uint32_t tag, uint32_t index);

/**
 * @brief Bytes the serialization of @p node's subtree takes.
 * @return the size, or a negative TLV_TREE_ERR_ code.
 */
int TlvTree_GetSerializationSize(const sTLV_TREE_NODE *node, uint32_t selector);
/**
 * @brief Serializes @p node's subtree.
 * @param node the tree.
 * @param selector TLV_TREE_SERIALIZER_DEFAULT.
 * @param[out] buffer receives the bytes.
 * @param size capacity of @p buffer; never written past.
 * @return bytes written, or a negative TLV_TREE_ERR_ code.
 */
int TlvTree_Serialize(const sTLV_TREE_NODE *node, uint32_t selector, unsigned char *buffer,
                      uint32_t size);
/**
 * @brief Builds a tree from its serialization.
 * @param[out] tree receives the new root; null on failure (never a partial tree).
 * @param selector TLV_TREE_SERIALIZER_DEFAULT.
 * @param data the bytes.
 * @param length bytes of @p data.
 * @return TLV_TREE_OK, or a negative TLV_TREE_ERR_ code. A serialization
 *         that holds no node at all is refused (TLV_TREE_ERR_BAD_INPUT).
 */
int TlvTree_Unserialize(sTLV_TREE_NODE **tree, uint32_t selector, const unsigned char *data,
                        uint32_t length);

/** @cond WORKING_LAYER */
/* Working layer. */
sTLV_TREE_NODE *__TlvTree_New(uint32_t tag);
/* A detached node with a copy of the value; null when memory is exhausted. */
sTLV_TREE_NODE *__TlvTree_NewNode(uint32_t tag, const void *data, uint32_t length);
/* Links a detached node (no parent, no siblings) as parent's last child;
 * anything else, or the root of parent's own tree, is refused (no change). */
void __TlvTree_AddChild(sTLV_TREE_NODE *parent, sTLV_TREE_NODE *child);
/* Unlinks the node from its parent and siblings (its subtree stays). */
void __TlvTree_RemoveChild(sTLV_TREE_NODE *node);
/* Frees one detached node without children, and its value; a node still
 * linked to a parent, siblings or children is refused (no change). */
void __TlvTree_DeleteNode(sTLV_TREE_NODE *node);
sTLV_TREE_NODE *__TlvTree_GetNextNode(const sTLV_TREE_NODE *node, const sTLV_TREE_NODE *root,
                                      TlvTreeWalkCallback down, TlvTreeWalkCallback up,
                                      TlvTreeWalkCallback sibling, void *user);
sTLV_TREE_NODE *__TlvTree_Find(const sTLV_TREE_NODE *node, uint32_t tag, uint32_t index);
sTLV_TREE_NODE *__TlvTree_Copy(const sTLV_TREE_NODE *node);
int __TlvTree_Graft(sTLV_TREE_NODE *parent, sTLV_TREE_NODE *child);
void __TlvTree_Release(sTLV_TREE_NODE *node);
int __TlvTree_SetData(sTLV_TREE_NODE *node, const void *data, uint32_t length);
void __TlvTree_SetTag(sTLV_TREE_NODE *node, uint32_t tag);
sTLV_TREE_NODE *__TlvTree_GetFirstChild(const sTLV_TREE_NODE *node);
sTLV_TREE_NODE *__TlvTree_GetNext(const sTLV_TREE_NODE *node);
sTLV_TREE_NODE *__TlvTree_GetParent(const sTLV_TREE_NODE *node);
uint32_t __TlvTree_GetTag(const sTLV_TREE_NODE *node);
uint32_t __TlvTree_GetLength(const sTLV_TREE_NODE *node);
void *__TlvTree_GetData(const sTLV_TREE_NODE *node);
int __TlvTree_GetSerializationSize(const sTLV_TREE_NODE *node, uint32_t selector);
int __TlvTree_Serialize(const sTLV_TREE_NODE *node, uint32_t selector, unsigned char *buffer,
                        uint32_t size);
int __TlvTree_Unserialize(sTLV_TREE_NODE **tree, uint32_t selector, const unsigned char *data,
                          uint32_t length);
int __TlvTree_GetSerializationSize_Default(const sTLV_TREE_NODE *node);
int __TlvTree_Serialize_Default(const sTLV_TREE_NODE *node, unsigned char *buffer, uint32_t size);
int __TlvTree_Unserialize_Default(sTLV_TREE_NODE **tree, const unsigned char *data,
                                  uint32_t length);

/** @endcond */

/** @brief A growable byte buffer with a read/write position. */
typedef struct T_BIN_BUFFER {
    uint64_t position; /**< 0..size */
    uint64_t size;     /**< valid bytes */
    unsigned char *data; /**< the bytes (owned) */
} T_BIN_BUFFER;

#define BINBUF_SEEK_CURRENT 0  /**< binbufSeek() from the position */
#define BINBUF_SEEK_START 1    /**< binbufSeek() from the start */
#define BINBUF_SEEK_END (-1)   /**< binbufSeek() back from the end */

/** @brief A buffer holding a copy of @p src (zero-filled when null), position at the end; null when out of memory. */
T_BIN_BUFFER *binbufCreate(const void *src, uint64_t length);
/** @brief Replaces the contents with a copy of @p src; 0, or -1 on a null buffer or failed allocation. */
int binbufSet(T_BIN_BUFFER *buffer, const void *src, uint64_t length);
/** @brief Frees the buffer and sets *@p buffer to null. */
void binbufDestroy(T_BIN_BUFFER **buffer);
/** @brief Reads up to @p length bytes from the position; returns the bytes read (the rest of @p dst is zeroed). */
uint64_t binbufRead(T_BIN_BUFFER *buffer, void *dst, uint64_t length);
/** @brief Writes at the position, growing the buffer; returns the bytes written (0 on failure). */
uint64_t binbufWrite(T_BIN_BUFFER *buffer, const void *src, uint64_t length);
/** @brief Moves the position, clamped to 0..size; @p whence is a BINBUF_SEEK_ value. 0, or -1 on a null buffer. */
int binbufSeek(T_BIN_BUFFER *buffer, int64_t offset, int whence);
/** @brief The position (0 for null). */
uint64_t binbufTell(const T_BIN_BUFFER *buffer);
/** @brief The size (0 for null). */
uint64_t binbufSize(const T_BIN_BUFFER *buffer);
/** @brief The bytes (null for null). */
unsigned char *binbufGet(const T_BIN_BUFFER *buffer);
/** @brief The bytes from the position on (null for null). */
unsigned char *binbufGetCurrent(const T_BIN_BUFFER *buffer);
/** @brief Empties the buffer. */
void binbufClear(T_BIN_BUFFER *buffer);
/** @brief @p pointer as a buffer. */
T_BIN_BUFFER *binbufCast(void *pointer);

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif
