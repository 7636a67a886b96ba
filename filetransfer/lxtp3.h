// The LXTP3 library: encoding helpers, the frame transport, events, lists
// and the server context that runs a session with the terminal.
//
// The server context is the host end of one session. It does no I/O of its
// own: frames go through the transport layer (connect, send, receive with a
// time-out, disconnect) and files through the file-system layer, both
// tables of functions given by the owner, so tests drive a whole session
// with byte arrays and no threads. It reads no clock: time-outs are handed
// to the transport.
//
// REQUIRES: one thread at a time per server context (the file sharing
// layer serialises its workers). The trace hook and the error texts are
// safe from any thread.
#pragma once

#include "ryn_filesharing.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ryn::lxtp3 {

// ---- results and traces ----

// "OK", the code's name, the system's text for -1..-9999, else "???".
const char *LXTP3_Debug_GetErrorString(int code);

// level: 1, 2 or 3 (the library's 0, 1, 2), -1 for any other; text is
// `length` bytes, NUL-terminated.
using TraceFunction = void (*)(int level, const char *text, size_t length);
void LXTP3_Debug_Init(TraceFunction function);
void LXTP3_Debug_Trace(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void LXTP3_Debug_TraceBuffer(int level, const char *title, const void *data, size_t size);

// ---- encoding ----

size_t LXTP3_Variable_EncodeLength(uint32_t value, uint8_t *out);
size_t LXTP3_Variable_GetLengthSize(uint32_t value);
// Reads at most `available` bytes (a prefix is 1 to 4).
size_t LXTP3_Variable_DecodeLength(const uint8_t *in, uint32_t *value, size_t available = 4);
size_t LXTP3_Variable_EncodeInteger(uint64_t value, uint8_t *out, size_t capacity);
int LXTP3_String_AppendVariable(uint8_t *out, size_t capacity, const char *text, size_t *written);
// *text: a new NUL-terminated copy (free with free()).
int LXTP3_String_GetVariable(const uint8_t *in, size_t available, char **text, size_t *consumed);
int LXTP3_String_GetVariableUtf8(const uint8_t *in, size_t available, char **text, size_t *consumed);
int LXTP3_String_Get(const uint8_t *in, size_t available, size_t length, char **text, size_t *lengthOut);
int LXTP3_Integer_Get(const uint8_t *in, size_t available, size_t size, uint32_t *value, size_t *consumed);
char *LXTP3_String_Duplicate(const char *text);

// ---- transport ----

inline constexpr size_t kReceiveBufferSize = 32768;
inline constexpr uint32_t kDefaultTimeoutMs = 60000;

struct T_LXTP3_TRANSPORT_LAYER {
    void *user_data = nullptr;
    int (*connect)(void *user) = nullptr;
    // > 0 bytes taken; <= 0 failure.
    int (*send)(void *user, const uint8_t *data, uint32_t length, uint32_t timeoutMs) = nullptr;
    // > 0 bytes; 0 nothing within the time-out; < 0 failure (a negated
    // system error, or LXTP3_ERR_INTERRUPTED when the owner interrupted).
    int (*receive)(void *user, uint8_t *buffer, uint32_t capacity, uint32_t timeoutMs) = nullptr;
    void (*disconnect)(void *user) = nullptr;
    void (*error_details)(void *user, int *code, char *text, size_t size) = nullptr;
    uint8_t buffer[kReceiveBufferSize];
    uint32_t capacity = kReceiveBufferSize;
    uint32_t readPos = 0;
    uint32_t fill = 0;
    uint32_t receive_timeout_ms = kDefaultTimeoutMs;
    uint32_t send_timeout_ms = kDefaultTimeoutMs;
    // 0, or the code that broke the link; sends and receives return it.
    int32_t link_error = 0;
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
};

// A frame buffer; frames are built with wire::FrameWriter.
struct T_LXTP3_FRAME {
    uint8_t bytes[65536];
};

int LXTP3_Transport_Connect(T_LXTP3_TRANSPORT_LAYER *layer);
void LXTP3_Transport_Disconnect(T_LXTP3_TRANSPORT_LAYER *layer);
// Sends the frame whose length field is already written.
int LXTP3_Transport_SendFrame(T_LXTP3_TRANSPORT_LAYER *layer, const T_LXTP3_FRAME *frame);
// timeoutMs 0 polls: LXTP3_ERR_TIMEOUT when no byte of a frame is waiting,
// and the link stays usable. A frame once begun is always read to its end
// under the receive time-out, so a poll never leaves half a frame behind.
int LXTP3_Transport_ReceiveFrame(T_LXTP3_TRANSPORT_LAYER *layer, T_LXTP3_FRAME *frame, uint32_t timeoutMs,
                                 int ackWait);
int LXTP3_Transport_GetErrorDetails(T_LXTP3_TRANSPORT_LAYER *layer, int *code, char *text, size_t size);

// Acknowledgement frames.
int LXTP3_Ack_Send(T_LXTP3_TRANSPORT_LAYER *layer, T_LXTP3_FRAME *frame, uint16_t relatedType, uint32_t status,
                   const char *message);
// Receives an acknowledgement with the receive time-out; its status and
// message (empty when absent) when the outputs are given.
int LXTP3_Ack_Receive(T_LXTP3_TRANSPORT_LAYER *layer, T_LXTP3_FRAME *frame, uint32_t *status = nullptr,
                      std::string *message = nullptr);
// The status and message of a received acknowledgement; another frame is
// LXTP3_ERR_PROTOCOL and breaks the link.
int LXTP3_Ack_Parse(T_LXTP3_TRANSPORT_LAYER *layer, const T_LXTP3_FRAME *frame, uint32_t *status,
                    std::string *message);

// ---- events ----

inline constexpr uint32_t kEventSlots = 25;

enum T_LXTP3_EVENT_TYPE : uint32_t {
    LXTP3_EVENT_CONNECTION_START = 0,
    LXTP3_EVENT_CONNECTION_DONE = 1,
    LXTP3_EVENT_IDENTIFICATION_START = 2,
    LXTP3_EVENT_IDENTIFICATION_DONE = 3,
    LXTP3_EVENT_DISCONNECTION_START = 4,
    LXTP3_EVENT_DISCONNECTION_DONE = 5,
    LXTP3_EVENT_DOWNLOAD_PROGRESS = 9,
    LXTP3_EVENT_UPLOAD_PROGRESS = 10,
    LXTP3_EVENT_COMMIT_START = 17,
    LXTP3_EVENT_COMMIT_DONE = 18,
    LXTP3_EVENT_ECHO_FAILED = 24,
};

enum T_LXTP3_EVENT_DATA : uint32_t {
    LXTP3_DATA_FILE_NAME = 5,
    LXTP3_DATA_TOTAL = 6,
    LXTP3_DATA_DONE = 7,
    LXTP3_DATA_ECHO_RESULT = 14,
    LXTP3_DATA_PRODUCT = 19,
    LXTP3_DATA_SERIAL = 20,
    LXTP3_DATA_CONTRACT = 21,
    LXTP3_DATA_LOCAL_PATH = 22,
    LXTP3_DATA_COMMIT_OK = 23,
    LXTP3_DATA_COMMIT_MESSAGE = 24,
};

// A slot's value: text for slots 0-3, 5, 10, 11, 15, 19-22, 24; number
// otherwise.
struct T_LXTP3_EVENT_VALUE {
    const char *text = nullptr;
    uint32_t number = 0;
};

bool LXTP3_Event_IsTextSlot(uint32_t slot);

struct T_LXTP3_EVENT_LAYER {
    void *user_data = nullptr;
    T_LXTP3_EVENT_CALLBACK callback = nullptr;
    T_LXTP3_EVENT_CONTEXT *event = nullptr;
    uint32_t fixed_period = 0;  // progress events every n chunks; 0 computed
    uint32_t min_period = 4;
    uint32_t max_period = 64;
};

T_LXTP3_EVENT_CONTEXT *LXTP3_Event_Create();
int LXTP3_Event_Destroy(T_LXTP3_EVENT_CONTEXT *event);
int LXTP3_Event_SetType(T_LXTP3_EVENT_CONTEXT *event, uint32_t type);
int LXTP3_Event_GetType(const T_LXTP3_EVENT_CONTEXT *event, uint32_t *type);
int LXTP3_Event_UpdateData(T_LXTP3_EVENT_CONTEXT *event, uint32_t slot, const char *text);
int LXTP3_Event_UpdateData(T_LXTP3_EVENT_CONTEXT *event, uint32_t slot, uint32_t number);
int LXTP3_Event_GetData(const T_LXTP3_EVENT_CONTEXT *event, uint32_t slot, T_LXTP3_EVENT_VALUE *value);
void LXTP3_Event_Notify(T_LXTP3_EVENT_LAYER *layer);
void LXTP3_EchoFailEvent_Notify(T_LXTP3_EVENT_LAYER *layer, int code);

// ---- lists ----

struct T_LXTP3_LIST;
using T_LXTP3_FREE_FUNCTION = void (*)(void *item);

T_LXTP3_LIST *LXTP3_List_Create();
void LXTP3_List_Clear(T_LXTP3_LIST *list);
void LXTP3_List_Destroy(T_LXTP3_LIST *list);
uint32_t LXTP3_List_GetCount(const T_LXTP3_LIST *list);
int LXTP3_List_AddItem(T_LXTP3_LIST *list, void *item, T_LXTP3_FREE_FUNCTION freeItem);
// A zeroed item area of `size` bytes owned by the list; null without memory.
void *LXTP3_List_AddAllocatedItem(T_LXTP3_LIST *list, size_t size);
void *LXTP3_List_GetItem(const T_LXTP3_LIST *list, uint32_t index);

// A directory entry as listed by the terminal.
struct T_LXTP3_DIRECTORY_ENTRY {
    std::string path;  // directory + "/" (unless it ends with one) + name
    std::string name;
    uint8_t attributes = 0;  // bit 0: regular file
    uint32_t size = 0;
    uint8_t reserved[20] = {};
    bool isFile() const { return (attributes & 1) != 0; }
};

// ---- the server context ----

enum T_LXTP3_SERVER_STATE : uint32_t {
    LXTP3_SERVER_DISCONNECTED = 0,
    LXTP3_SERVER_CONNECTING = 1,
    LXTP3_SERVER_CONNECTED = 2,
    LXTP3_SERVER_DISCONNECTING = 3,
};

struct T_LXTP3_SERVER_CONTEXT;

// Replaces a finished download's temporary file by its target: 0 or an
// errno. Default: rename(2).
using T_LXTP3_RENAME_FUNCTION = int (*)(const char *from, const char *to);

int LXTP3_Server_Create(T_LXTP3_SERVER_CONTEXT **context);
int LXTP3_Server_Destroy(T_LXTP3_SERVER_CONTEXT *context);
int LXTP3_Server_SetTransportLayer(T_LXTP3_SERVER_CONTEXT *context, int (*connect)(void *),
                                   int (*send)(void *, const uint8_t *, uint32_t, uint32_t),
                                   int (*receive)(void *, uint8_t *, uint32_t, uint32_t), void (*disconnect)(void *),
                                   void (*errorDetails)(void *, int *, char *, size_t), void *userData);
int LXTP3_Server_SetFileSystemLayer(T_LXTP3_SERVER_CONTEXT *context, const T_LXTP3_FILE_SYSTEM_LAYER &layer);
int LXTP3_Server_SetFileRename(T_LXTP3_SERVER_CONTEXT *context, T_LXTP3_RENAME_FUNCTION rename);
int LXTP3_Server_SetEventLayer(T_LXTP3_SERVER_CONTEXT *context, T_LXTP3_EVENT_CALLBACK callback, void *userData);
int LXTP3_Server_SetTransportTimeouts(T_LXTP3_SERVER_CONTEXT *context, uint32_t receiveMs, uint32_t sendMs);

int LXTP3_Server_Connect(T_LXTP3_SERVER_CONTEXT *context);
// commit 1 commits the job, unless a transfer of it failed (then the job
// is cancelled).
int LXTP3_Server_Disconnect(T_LXTP3_SERVER_CONTEXT *context, int commit);
int LXTP3_Server_SendFile(T_LXTP3_SERVER_CONTEXT *context, const char *localPath, const char *terminalDirectory,
                          const char *name, int compressed);
int LXTP3_Server_ReceiveFile(T_LXTP3_SERVER_CONTEXT *context, const char *terminalPath, const char *localDirectory,
                             const char *name, int compressed);
int LXTP3_Server_GetFileList(T_LXTP3_SERVER_CONTEXT *context, const char *terminalDirectory, T_LXTP3_LIST **list,
                             uint32_t *count);
int LXTP3_Server_GetFileInformation(const T_LXTP3_LIST *list, uint32_t index, const char **name, const char **path,
                                    int *isFile, uint32_t *size);
int LXTP3_Server_DestroyFileList(T_LXTP3_LIST *list);
int LXTP3_Server_DeleteFile(T_LXTP3_SERVER_CONTEXT *context, const char *terminalPath);
int LXTP3_Server_DeletePackage(T_LXTP3_SERVER_CONTEXT *context, const char *packageName);
int LXTP3_Server_KeepAlive(T_LXTP3_SERVER_CONTEXT *context);

// State, readable from any thread (the context must be alive).
uint32_t LXTP3_Server_GetState(const T_LXTP3_SERVER_CONTEXT *context);
// The terminal's identification once connected.
struct ClientInformation {
    std::string product, manufacturing, contract, serial;
};
ClientInformation LXTP3_Server_GetClientInformation(const T_LXTP3_SERVER_CONTEXT *context);
// Raises the keep-alive failure event (type 24) on the context's events.
void LXTP3_Server_NotifyEchoFailure(T_LXTP3_SERVER_CONTEXT *context, int code);
// The link's error (0 while usable).
int LXTP3_Server_GetLinkError(const T_LXTP3_SERVER_CONTEXT *context);

// Blacklisted names never appear in listings and cannot be fetched.
bool LXTP3_Blacklist_IsFileBlacklisted(const char *name);
inline constexpr const char *LXTP3_GZIP_EXTENSION = ".gz";

}  // namespace ryn::lxtp3
