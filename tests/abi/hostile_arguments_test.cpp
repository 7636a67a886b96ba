// Every function libRYNService.so exports, called through the real library
// (dlopen, as an application loads it) with hostile arguments: null
// pointers, zero and huge lengths, invalid enums and values. Each call must
// return its failure result (or, for calls without one, simply return), and
// none may crash or hang. The service is not running; a second pass repeats
// the table's terminal operations against a service started without a
// terminal. The file sharing calls run as a session of their own (wrong
// states, failed starts, a start that waits for a terminal) and every
// start they make is stopped.
//
// One row per call; a function gets several rows when it has several kinds
// of hostile argument. A name the library exports without a row fails the
// test, so a new export needs its rows here (a family of its own gets a
// table of its own below).
//
// Runs in private namespaces (tests/run_private.sh): private /tmp, home and
// network, since some calls touch the log and the activation file.
#include "ryn_callbacks.h"
#include "ryn_filesharing.h"
#include "ryn_link.h"
#include "ryn_log.h"
#include "ryn_messages.h"
#include "ryn_service.h"
#include "ryn_terminal.h"
#include "ryn_tls.h"
#include "ryn_tlv.h"
#include "ryn_transaction.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Exported by the library for its own tools; not in the public headers.
extern "C" {
// Declared here so that decltype(&fn) in the rows gets their types. decltype does not use the
// function, so the test needs no link to these names, and run() reaches them through dlsym.
void start_rynsock(void);
void start_rynsockWithTerm(const char *terminal, uint32_t a, uint32_t b, uint32_t portIn, uint32_t portOut);
void idle_rynsock(void);
void stop_rynsock(void);
int SetExchangeWaitTime1us(int microseconds);
int Main_SetWaitTimePump1ms(int ms);
void DisconnectAll(void);
}

// Huge lengths must make the library's allocations fail and be reported,
// as they do without the sanitizer, instead of stopping the test.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
// The same option for a thread sanitizer build, whose huge-length rows would otherwise stop the
// test the same way.
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// What a row must return.
enum class Expect {
    kZero,      // 0 (or a null pointer)
    kNegative,  // a negative code
    kNotOne,    // anything but 1 (1 is success)
    kReturns,   // no result to check: returning is enough
    kEquals,    // exactly Row::code
};

// One call of one export: run() looks up name with dlsym, passes the address to call, checks the
// number returned against expect (or code), then hands that number to release.
struct Row {
    const char *name;
    const char *what;  // the hostile argument
    Expect expect;
    // The lambda casts the address back to the function's declared type, so arguments are
    // converted as a direct call would convert them.
    std::function<long long(void *)> call;  // gets the symbol's address
    // Frees what a call that legitimately succeeds returned (a new root,
    // an empty object), so leak checks stay quiet.
    std::function<void(long long)> release = nullptr;
    long long code = 0;  // for kEquals
};

// Set once by SetUpTestSuite. It lives outside the fixture so that free helpers such as
// releaseTree can look up symbols.
void *g_lib = nullptr;

// A lookup by name on every use, with no null check; here it serves only TlvTree_Release.
template <typename F>
F symbol(const char *name) {
    return reinterpret_cast<F>(dlsym(g_lib, name));
}

void releaseTree(long long node) {
    // Frees through the library's own TlvTree_Release, and only for a nonzero result, since a row
    // may get null back.
    if (node) symbol<void (*)(sTLV_TREE_NODE *)>("TlvTree_Release")(reinterpret_cast<sTLV_TREE_NODE *>(node));
}

template <typename T>
Row releasing(Row row) {
    // This also runs when the row got null back; deleting a null pointer does nothing.
    row.release = [](long long p) {
        delete reinterpret_cast<T *>(p);  // the C++ face: a virtual destructor
    };
    return row;
}

Row releasingTree(Row row) {
    row.release = releaseTree;
    return row;
}

template <typename R>
long long asNumber(R r) {
    if constexpr (std::is_pointer_v<R>)
        return static_cast<long long>(reinterpret_cast<intptr_t>(r));
    else
        return static_cast<long long>(r);
}

// ROW(function, what, expectation, arguments...): calls the library's
// symbol with the function's declared type.
#define ROW(fn, what, expect, ...)                                                                     \
    Row {                                                                                              \
        #fn, what, Expect::expect, [](void *p) -> long long {                                          \
            return asNumber(reinterpret_cast<decltype(&fn)>(p)(__VA_ARGS__));                          \
        }                                                                                              \
    }
// Like ROW, for functions that return nothing or whose result is not checked: the call is made, 0
// is returned, and the expectation is always kReturns.
#define VOID_ROW(fn, what, ...)                                                                        \
    Row {                                                                                              \
        #fn, what, Expect::kReturns, [](void *p) -> long long {                                        \
            reinterpret_cast<decltype(&fn)>(p)(__VA_ARGS__);                                           \
            return 0;                                                                                  \
        }                                                                                              \
    }

// UINT_MAX for 32-bit length and count parameters, and kHuge64 for 64-bit ones. Paired with
// g_bytes, they claim far more than the 8 bytes that exist.
constexpr unsigned kHuge = UINT_MAX;
constexpr uint64_t kHuge64 = UINT64_MAX;
// A shared status output for the rows; its value is never checked.
unsigned char g_status;
// A real but tiny buffer, passed with capacity 0 or where a row names a larger buffer than it is.
char g_small[4];
const unsigned char g_bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// The terminal operations: each fails without a terminal, and hostile
// arguments must never reach it.
std::vector<Row> terminalRows() {
    // Every row expects 0. The table runs once with no service and once with a service that waits
    // for a terminal, so the same calls must fail in both states.
    return {
        ROW(setPrinterFont, "font -1", kZero, -1, &g_status),
        ROW(setPrinterFont, "null status", kZero, 0, nullptr),
        ROW(openPrinter, "null status", kZero, nullptr),
        ROW(closePrinter, "null status", kZero, nullptr),
        ROW(getPrinterStatus, "null status", kZero, nullptr),
        ROW(storeLogo, "null name and image", kZero, nullptr, 0, nullptr, 0, &g_status),
        ROW(storeLogo, "huge image size", kZero, "LOGO", 0, g_bytes, kHuge, &g_status),
        ROW(storeLogo, "zero image size", kZero, "LOGO", 0, g_bytes, 0, &g_status),
        ROW(printText, "null text", kZero, nullptr, &g_status),
        ROW(printText, "null status", kZero, "text", nullptr),
        ROW(printBitmap, "null bitmap", kZero, nullptr, 16, &g_status),
        ROW(printBitmap, "huge size", kZero, g_bytes, kHuge, &g_status),
        ROW(printBitmap, "zero size", kZero, g_bytes, 0, &g_status),
        ROW(printLogo, "null name", kZero, nullptr, &g_status),
        ROW(openBarcode, "null status", kZero, nullptr),
        ROW(openBarcodeWithInactivity, "huge inactivity", kZero, kHuge, &g_status),
        ROW(closeBarcode, "null status", kZero, nullptr),
        ROW(bcrStartScan, "null status", kZero, nullptr),
        ROW(bcrStopScan, "null status", kZero, nullptr),
        ROW(bcrSetReaderMode, "mode -1", kZero, -1, &g_status),
        ROW(bcrSetImagerMode, "mode INT_MAX", kZero, INT_MAX, &g_status),
        ROW(bcrEnableTrigger, "null status", kZero, 1, nullptr),
        ROW(bcrSetGoodScanBeep, "beep -7", kZero, -7, &g_status),
        ROW(bcrSetIlluminationLevel, "level INT_MIN", kZero, INT_MIN, &g_status),
        ROW(bcrSetLightingGoal, "goal -1", kZero, -1, &g_status),
        ROW(bcrSetLightingMode, "mode 99", kZero, 99, &g_status),
        ROW(bcrSetIlluminationMode, "mode -3", kZero, -3, &g_status),
        ROW(bcrSoftReset, "null status", kZero, nullptr),
        ROW(bcrEnableSymbologies, "null list", kZero, nullptr, 5, &g_status),
        ROW(bcrEnableSymbologies, "huge count", kZero, reinterpret_cast<const int *>(g_bytes), SIZE_MAX, &g_status),
        ROW(bcrDisableSymbologies, "null list", kZero, nullptr, 5, &g_status),
        ROW(bcrDisableSymbologies, "zero count", kZero, reinterpret_cast<const int *>(g_bytes), 0, &g_status),
        ROW(bcrGetFirmwareVersion, "null buffer", kZero, nullptr, 64),
        ROW(bcrGetFirmwareVersion, "zero capacity", kZero, g_small, 0),
        ROW(bcrSetNonVolatileMode, "null status", kZero, 1, nullptr),
        ROW(bcrSetSettingsVersion, "null version", kZero, nullptr, 4, &g_status),
        ROW(bcrSetSettingsVersion, "huge length", kZero, g_bytes, kHuge, &g_status),
        ROW(bcrGetSettingsVersion, "null version", kZero, nullptr, 4),
        ROW(bcrGetSettingsVersion, "zero capacity", kZero, reinterpret_cast<unsigned short *>(g_small), 0),
        ROW(bcrSetBeep, "huge frequency and duration", kZero, kHuge, kHuge, &g_status),
        ROW(doUpdate, "null status", kZero, nullptr),
        ROW(getTerminalInfo, "null info", kZero, nullptr),
        ROW(getFullSerialNumber, "null buffer", kZero, nullptr, 64),
        ROW(getFullSerialNumber, "zero capacity", kZero, g_small, 0),
        ROW(getBatteryLevel, "null level", kZero, nullptr),
        ROW(getTerminalComponents, "null path", kZero, nullptr),
        ROW(getSpmciVersion, "null buffer", kZero, nullptr, 64),
        ROW(getSpmciVersion, "zero capacity", kZero, g_small, 0),
        ROW(resetTerminal, "mode UINT_MAX", kZero, kHuge),
        ROW(setBacklightLock, "null status", kZero, 1, nullptr),
        ROW(setTerminalTime, "null result", kZero, nullptr),
        ROW(getTerminalTime, "null time", kZero, nullptr),
        ROW(sendMessage, "null data", kZero, nullptr, 16, nullptr),
        ROW(sendMessage, "huge length", kZero, g_bytes, kHuge, nullptr),
        ROW(launchVornShortcut, "null number", kZero, nullptr),
        ROW(inputSimul, "null keys", kZero, nullptr),
        ROW(tmsWriteParam, "null arguments", kZero, nullptr, nullptr, nullptr, nullptr, &g_status),
        ROW(tmsReadParam, "null buffers", kZero, nullptr, 258, nullptr, 6, nullptr, 11, nullptr, &g_status),
        ROW(tmsReadParam, "zero capacities", kZero, g_small, 0, g_small, 0, g_small, 0, nullptr, &g_status),
        ROW(receiveMessage, "null buffer and length", kZero, nullptr, 64, nullptr),
        ROW(receiveMessage, "zero capacity", kZero, reinterpret_cast<unsigned char *>(g_small), 0, nullptr),
        ROW(doTransaction, "null in and out", kZero, nullptr, nullptr),
        ROW(doTransactionEx, "null in and out", kZero, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr),
        ROW(doTransactionEx, "huge request data", kZero, nullptr, nullptr, 0, g_bytes, kHuge, nullptr, nullptr),
    };
}

// Everything else: service, link, TLS files, log, callbacks, TLV trees,
// binary buffers, bridge additions.
std::vector<Row> otherRows() {
    // Static, so the captureless lambdas of the rows can name it, and its buffer outlives every
    // row.
    static const std::string longPath(100000, 'a');
    // Rows run in table order and some depend on earlier ones: the log is destroyed before it is
    // created again, and the lifecycle rows at the end start and stop the service and the socket
    // layer in sequence.
    return {
        ROW(serverStatus, "null status", kZero, nullptr),
        ROW(flushMessages, "not running", kZero),
        ROW(PDA_ManagerInitialize, "twice", kReturns),
        ROW(setExchangeWaitTime1us, "negative", kZero, -1),
        ROW(SetExchangeWaitTime1us, "negative", kZero, INT_MIN),
        ROW(Main_SetWaitTimePump1ms, "negative (clamped to 1 ms)", kReturns, -5),
        ROW(setLinkAccmRequest, "enable 7", kReturns, 7),
        ROW(addDynamicBridge, "port 0", kNegative, 0, 0),
        ROW(addDynamicBridge, "port 70000, direction 9", kNegative, 70000, 9),
        ROW(addDynamicBridgeLocal, "port -1", kNegative, -1, 0),
        ROW(addDynamicBridgeLocal, "direction -1", kNegative, 7100, -1),
        ROW(is_ppp_connected, "no link", kZero),
        ROW(rynsock_connected, "no link", kZero),
        ROW(setRootCA, "null path, length 5", kZero, nullptr, 5),
        ROW(setRootCA, "negative length", kZero, "/x", -1),
        ROW(setRootCA, "huge length", kZero, longPath.c_str(), int(longPath.size())),
        ROW(setClientCertificate, "null path", kZero, nullptr, 10),
        ROW(setClientCertificate, "length INT_MIN", kZero, "/x", INT_MIN),
        ROW(setClientKey, "null path and password", kZero, nullptr, 3, nullptr, 3),
        ROW(setClientKey, "huge lengths", kZero, longPath.c_str(), int(longPath.size()), "pw", -1),
        ROW(setDHFile, "null path", kZero, nullptr, 1),
        ROW(setDHFile, "huge length", kZero, longPath.c_str(), int(longPath.size())),
        VOID_ROW(logMessage, "null file and format", OBJ_DEFAULT, LogLevel(99), nullptr, -1, nullptr, kHuge64, nullptr),
        VOID_ROW(logMessage, "huge data length, invalid object", LogObject(-5), LogLevel(-1), "f.c", 1, nullptr,
                 SIZE_MAX, "%s", "x"),
        VOID_ROW(enableDebugLog, "enable 1234", 1234),
        ROW(isDebugLogEnabled, "after 1234", kReturns),
        VOID_ROW(logDestroy, "twice", ),
        VOID_ROW(logCreate, "after destroy", ),
        ROW(logIsInitialized, "after create", kReturns),
        VOID_ROW(registerBarcodeEventCallback, "null", nullptr),
        VOID_ROW(registerSignCapCallback, "null", nullptr),
        VOID_ROW(registerBarcodeEventExtCallback, "null", nullptr),
        VOID_ROW(registerCallback, "empty table", RynCallbacks{}),
        releasing<ITransactionIn>(ROW(create_itransactionin, "plain", kReturns)),
        releasing<ITransactionOut>(ROW(create_itransactionout, "plain", kReturns)),
        ROW(bcrSymbologyToText, "number -1", kReturns, -1),
        ROW(bcrSymbologyToText, "number INT_MAX", kReturns, INT_MAX),
        ROW(bcrCodeUDSIToSymbology, "null code", kNotOne, nullptr),
        ROW(bcrCodeUDSIToSymbology, "empty code", kNotOne, ""),
        // TLV trees.
        // A null parent makes a new root.
        releasingTree(ROW(TlvTree_AddChild, "null parent and data, huge length", kReturns, nullptr, 1, nullptr, kHuge)),
        releasingTree(ROW(TlvTree_AddChild, "null parent", kReturns, nullptr, 1, g_bytes, 4)),
        ROW(TlvTree_AddChildInteger, "null parent, width 99", kZero, nullptr, 1, 5, 99),
        releasingTree(ROW(TlvTree_AddChildString, "null parent and text", kReturns, nullptr, 1, nullptr)),
        ROW(TlvTree_Copy, "null", kZero, nullptr),
        ROW(TlvTree_Find, "null", kZero, nullptr, 1, 0),
        ROW(TlvTree_GetData, "null", kZero, nullptr),
        ROW(TlvTree_GetFirstChild, "null", kZero, nullptr),
        ROW(TlvTree_GetLength, "null", kZero, nullptr),
        ROW(TlvTree_GetNext, "null", kZero, nullptr),
        ROW(TlvTree_GetParent, "null", kZero, nullptr),
        ROW(TlvTree_GetSerializationSize, "null", kNotOne, nullptr, 0),
        ROW(TlvTree_GetTag, "null", kZero, nullptr),
        ROW(TlvTree_Graft, "null parent and child", kNotOne, nullptr, nullptr),
        ROW(TlvTree_Iterate, "null", kZero, nullptr, nullptr),
        releasingTree(ROW(TlvTree_New, "tag 0", kReturns, 0)),
        VOID_ROW(TlvTree_Release, "null", nullptr),
        ROW(TlvTree_Serialize, "null node and buffer, huge size", kNotOne, nullptr, 0, nullptr, kHuge),
        ROW(TlvTree_SetData, "null node", kNotOne, nullptr, g_bytes, 4),
        ROW(TlvTree_SetDataInteger, "null node, width 99", kNotOne, nullptr, 1, 99),
        ROW(TlvTree_SetDataString, "null node and text", kNotOne, nullptr, nullptr),
        VOID_ROW(TlvTree_SetTag, "null", nullptr, 5),
        ROW(TlvTree_Unserialize, "null tree and data", kNotOne, nullptr, 0, nullptr, 10),
        ROW(TlvTree_Unserialize, "huge length", kNotOne, nullptr, 0, g_bytes, kHuge),
        VOID_ROW(__TlvTree_AddChild, "null parent and child", nullptr, nullptr),
        ROW(__TlvTree_Copy, "null", kZero, nullptr),
        VOID_ROW(__TlvTree_DeleteNode, "null", nullptr),
        ROW(__TlvTree_Find, "null", kZero, nullptr, 0, kHuge),
        ROW(__TlvTree_GetData, "null", kZero, nullptr),
        ROW(__TlvTree_GetFirstChild, "null", kZero, nullptr),
        ROW(__TlvTree_GetLength, "null", kZero, nullptr),
        ROW(__TlvTree_GetNext, "null", kZero, nullptr),
        ROW(__TlvTree_GetNextNode, "null", kZero, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        ROW(__TlvTree_GetParent, "null", kZero, nullptr),
        ROW(__TlvTree_GetSerializationSize, "null", kNotOne, nullptr, 0),
        ROW(__TlvTree_GetSerializationSize_Default, "null", kNotOne, nullptr),
        ROW(__TlvTree_GetTag, "null", kZero, nullptr),
        ROW(__TlvTree_Graft, "null", kNotOne, nullptr, nullptr),
        releasingTree(ROW(__TlvTree_New, "tag UINT_MAX", kReturns, kHuge)),
        // Null data means no value, whatever the length.
        releasingTree(ROW(__TlvTree_NewNode, "null data, huge length", kReturns, 1, nullptr, kHuge)),
        VOID_ROW(__TlvTree_Release, "null", nullptr),
        VOID_ROW(__TlvTree_RemoveChild, "null", nullptr),
        ROW(__TlvTree_Serialize, "null", kNotOne, nullptr, 0, nullptr, kHuge),
        ROW(__TlvTree_Serialize_Default, "null", kNotOne, nullptr, nullptr, kHuge),
        ROW(__TlvTree_SetData, "null node", kNotOne, nullptr, g_bytes, kHuge),
        VOID_ROW(__TlvTree_SetTag, "null", nullptr, 1),
        ROW(__TlvTree_Unserialize, "null", kNotOne, nullptr, 0, nullptr, kHuge),
        ROW(__TlvTree_Unserialize_Default, "null tree", kNotOne, nullptr, g_bytes, 8),
        // Binary buffers.
        ROW(binbufCast, "null", kZero, nullptr),
        VOID_ROW(binbufClear, "null", nullptr),
        ROW(binbufCreate, "null source, huge length", kZero, nullptr, kHuge64),
        VOID_ROW(binbufDestroy, "null", nullptr),
        ROW(binbufGet, "null", kZero, nullptr),
        ROW(binbufGetCurrent, "null", kZero, nullptr),
        ROW(binbufRead, "null", kZero, nullptr, nullptr, kHuge64),
        ROW(binbufSeek, "null, whence 9", kNotOne, nullptr, INT64_MIN, 9),
        ROW(binbufSet, "null", kNotOne, nullptr, nullptr, kHuge64),
        ROW(binbufSize, "null", kZero, nullptr),
        ROW(binbufTell, "null", kZero, nullptr),
        ROW(binbufWrite, "null", kZero, nullptr, g_bytes, kHuge64),
        // Lifecycle without a terminal: last, and in this order.
        VOID_ROW(start_rynsockWithTerm, "null terminal, port 0", nullptr, 0, 0, 0, 0),
        VOID_ROW(idle_rynsock, "after start"),
        VOID_ROW(DisconnectAll, "while starting"),
        VOID_ROW(stop_rynsock, "after start"),
        VOID_ROW(stop_rynsock, "twice"),
        ROW(stopRynService, "not started", kReturns),
        ROW(startRynService, "no activation file", kReturns),
        ROW(stopRynService, "after start", kReturns),
        VOID_ROW(start_rynsock, "no activation file"),
        VOID_ROW(stop_rynsock, "after start_rynsock"),
    };
}

// ---- File sharing ----
// Its calls report through callbacks on worker threads. Each callback
// below records into a queue of its own; a row waits for the report it
// expects, and the reports of calls that must stay silent go to a queue
// that is checked to be empty.
enum Channel { kStartReport, kStopReport, kCallReport, kProgressReport, kListReport, kSilentReport };
// LLONG_MIN lies outside int, the type of every report. A report that never came can therefore
// never equal a row's expected code, and the row fails instead of hanging.
constexpr long long kNoReport = LLONG_MIN;

// One queue per channel behind one mutex: the callback threads push, and the test thread waits in
// next.
class Reports {
public:
    void push(int channel, int result) {
        std::lock_guard<std::mutex> l(m_);
        queues_[channel].push_back(result);
        // notify_all, because waiters on different channels share one condition variable and each
        // rechecks only its own queue.
        cv_.notify_all();
    }
    // The next report on `channel`, or kNoReport when none came within a
    // deadline far beyond any loaded machine's delay.
    long long next(int channel) {
        std::unique_lock<std::mutex> l(m_);
        // The predicate covers spurious wakeups and reports on other channels. On timeout the
        // queue is left as it is.
        if (!cv_.wait_for(l, std::chrono::seconds(60), [&] { return !queues_[channel].empty(); })) return kNoReport;
        const int r = queues_[channel].front();
        queues_[channel].pop_front();
        return r;
    }
    long long pending(int channel) {
        std::lock_guard<std::mutex> l(m_);
        // Counts without waiting; nothingReported uses it.
        return static_cast<long long>(queues_[channel].size());
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    // operator[] creates an empty queue for a channel on its first use, whether in push or while
    // waiting.
    std::map<int, std::deque<int>> queues_;
};
Reports g_reports;

// One plain function per channel. It holds no state, so it converts to the library's C callback
// pointer types.
template <int C>
void reportTo(int result) {
    g_reports.push(C, result);
}
// Only the error argument is recorded; the other two are ignored.
void progressTo(int, int, int error) { g_reports.push(kProgressReport, error); }
void listTo(RYNFileSharingEntry **entries, int count, int error) {
    // Each entry is freed with std::free before the array. A null array skips the loop, and free
    // of null does nothing.
    for (int i = 0; entries && i < count; ++i) std::free(entries[i]);
    std::free(entries);
    g_reports.push(kListReport, error);
}

// CODE_ROW(function, what, code, arguments...): the call returns `code`.
#define CODE_ROW(fn, what, result, ...)                                                                \
    Row {                                                                                              \
        #fn, what, Expect::kEquals,                                                                    \
            [](void *p) -> long long { return asNumber(reinterpret_cast<decltype(&fn)>(p)(__VA_ARGS__)); }, \
            nullptr, result                                                                            \
    }
// REPORT_ROW(function, what, channel, code, arguments...): the call
// reports `code` on `channel`.
#define REPORT_ROW(fn, what, channel, result, ...)                                                     \
    Row {                                                                                              \
        #fn, what, Expect::kEquals,                                                                    \
            [](void *p) -> long long {                                                                 \
                reinterpret_cast<decltype(&fn)>(p)(__VA_ARGS__);                                       \
                return g_reports.next(channel);                                                        \
            },                                                                                         \
            nullptr, result                                                                            \
    }
// A report that comes after later rows (a start that waits for the terminal).
template <int C>
Row awaitedReport(const char *name, const char *what, long long result) {
    // Makes no call. run() still looks up name, so the name must be exported, but the lambda only
    // waits for the next report on channel C from a call an earlier row made.
    return Row{name, what, Expect::kEquals, [](void *) { return g_reports.next(C); }, nullptr, result};
}
Row nothingReported(const char *name, const char *what) {
    // Reads the count at once. Placed last, it checks only after the waits of all the rows before
    // it.
    return Row{name, what, Expect::kEquals, [](void *) { return g_reports.pending(kSilentReport); }, nullptr, 0};
}

// The private network namespace has these ports to itself.
constexpr int kWaitingPort = 47001;
// Used by the starts meant to fail before any wait for a terminal; kWaitingPort is for those that
// wait.
constexpr int kRefusedPort = 47002;
// Null, empty and nonexistent paths. They are passed as a list of three, or from the third element
// as a list of one.
const char *g_paths[] = {nullptr, "", "/nonexistent/file"};
// Value-initialised, so every member of the file system layer is zero; the server start given it
// is expected to fail with an invalid parameter.
const T_LXTP3_FILE_SYSTEM_LAYER g_noFileSystem{};
// Output targets for the LXTP3 list and information calls; their values are never read.
void *g_list;
unsigned g_count;
const char *g_name;

// The file sharing exports, in this order: idle, failed starts, a start
// that waits for a terminal which never comes, each ended by a stop.
std::vector<Row> fileSharingRows() {
    // Static for the same reason as in otherRows.
    static const std::string longPath(100000, 'a');
    // Short names for the three codes most rows expect. kNoServer is what the blocking LXTP3 calls
    // return when no server has been started.
    constexpr int kInvalid = LXTP3_ERR_INVALID_PARAMETER;
    constexpr int kNoConnection = LXTP3_ERR_CONNECTION;
    constexpr int kNoServer = LXTP3_ERR_INVALID_HANDLE;
    // A script rather than a table. Each state row checks what the rows before it left, and every
    // start made here is ended by a stop before the table ends.
    return {
        // Idle: nothing started.
        CODE_ROW(RYNFileSharing_currentState, "never started", LXTP3_STATE_DISCONNECTED),
        CODE_ROW(RYNFileSharing_isStarted, "never started", 0),
        CODE_ROW(RynFileSharing, "service not running", 0),
        REPORT_ROW(RYNFileSharing_stop, "stop before start", kStopReport, 0, reportTo<kStopReport>),
        VOID_ROW(RYNFileSharing_stop, "stop before start, null callback", nullptr),
        REPORT_ROW(RYNFileSharing_start, "port 0", kStartReport, kInvalid, 0, 0, reportTo<kStartReport>),
        REPORT_ROW(RYNFileSharing_start, "port -1, mode 7", kStartReport, kInvalid, -1, 7, reportTo<kStartReport>),
        REPORT_ROW(RYNFileSharing_start, "port 65536", kStartReport, kInvalid, 65536, 1, reportTo<kStartReport>),
        VOID_ROW(RYNFileSharing_start, "port INT_MIN, null callback", INT_MIN, 0, nullptr),
        REPORT_ROW(RYNFileSharing_startAndLaunchDoUpdate, "port 0", kStartReport, kInvalid, 0, reportTo<kStartReport>),
        REPORT_ROW(RYNFileSharing_startAndLaunchDoUpdate, "port INT_MAX", kStartReport, kInvalid, INT_MAX,
                   reportTo<kStartReport>),
        REPORT_ROW(RYNFileSharing_startAndLaunchDoUpdate, "service not running", kStartReport,
                   LXTP3_ERR_COMMUNICATION, kWaitingPort, reportTo<kStartReport>),
        VOID_ROW(RYNFileSharing_startAndLaunchDoUpdate, "null callback", kWaitingPort, nullptr),
        CODE_ROW(RYNFileSharing_currentState, "after refused starts", LXTP3_STATE_DISCONNECTED),
        REPORT_ROW(RYNFileSharing_upload, "null paths", kCallReport, kInvalid, nullptr, nullptr, reportTo<kCallReport>),
        REPORT_ROW(RYNFileSharing_upload, "empty paths, not started", kCallReport, kNoConnection, "", "",
                   reportTo<kCallReport>),
        REPORT_ROW(RYNFileSharing_upload, "over-long path", kCallReport, kNoConnection, longPath.c_str(),
                   longPath.c_str(), reportTo<kCallReport>),
        VOID_ROW(RYNFileSharing_upload, "null paths and callback", nullptr, nullptr, nullptr),
        REPORT_ROW(RYNFileSharing_uploadExt, "null directory, compressed INT_MIN", kCallReport, kInvalid, "/x", nullptr,
                   reportTo<kCallReport>, INT_MIN),
        REPORT_ROW(RYNFileSharing_uploadFilesList, "null list, count 5", kProgressReport, kNoConnection, nullptr, 5,
                   "/HOST", progressTo),
        REPORT_ROW(RYNFileSharing_uploadFilesList, "null directory", kProgressReport, kInvalid, g_paths, 3, nullptr,
                   progressTo),
        VOID_ROW(RYNFileSharing_uploadFilesList, "null everything, count INT_MAX", nullptr, INT_MAX, nullptr, nullptr),
        REPORT_ROW(RYNFileSharing_uploadFilesListExt, "count -1, compressed -1", kProgressReport, kNoConnection,
                   g_paths, -1, "/HOST", progressTo, -1),
        REPORT_ROW(RYNFileSharing_list, "null directory", kListReport, kInvalid, nullptr, listTo),
        REPORT_ROW(RYNFileSharing_list, "over-long directory", kListReport, kNoConnection, longPath.c_str(), listTo),
        VOID_ROW(RYNFileSharing_list, "null directory and callback", nullptr, nullptr),
        REPORT_ROW(RYNFileSharing_download, "null paths", kCallReport, kInvalid, nullptr, nullptr,
                   reportTo<kCallReport>),
        REPORT_ROW(RYNFileSharing_download, "empty paths", kCallReport, kNoConnection, "", "", reportTo<kCallReport>),
        VOID_ROW(RYNFileSharing_download, "null callback", "/HOST/a", "/tmp", nullptr),
        CODE_ROW(RYNFileSharing_delete, "null path and callback: the state", LXTP3_STATE_DISCONNECTED, nullptr,
                 nullptr),
        REPORT_ROW(RYNFileSharing_delete, "null path", kCallReport, kNoConnection, nullptr, reportTo<kCallReport>),
        CODE_ROW(RYNFileSharing_deletePackage, "null name and callback: the state", LXTP3_STATE_DISCONNECTED, nullptr,
                 nullptr),
        REPORT_ROW(RYNFileSharing_deletePackage, "empty name", kCallReport, kNoConnection, "", reportTo<kCallReport>),
        ROW(RuvaloFileTypeForExtension, "null", kZero, nullptr),
        Row{"RuvaloFileTypeForExtension", "unknown and over-long: given back", Expect::kEquals,
            [](void *p) -> long long {
                auto type = reinterpret_cast<decltype(&RuvaloFileTypeForExtension)>(p);
                // One number for three checks. It is 1 only when the empty extension gives back an
                // empty text, the over-long one comes back unchanged, and p3d maps to its type
                // name.
                return type("") == std::string() && type(longPath.c_str()) == longPath.c_str() &&
                       type("p3d") == std::string("Live Data");
            },
            nullptr, 1},
        // The blocking server calls, without a server.
        CODE_ROW(LXTP3ServerState, "no server", 0),
        CODE_ROW(LXTP3ServerStop, "stop before start", LXTP3_OK),
        CODE_ROW(LXTP3SendFileToRuvalo, "null paths", kNoServer, nullptr, nullptr),
        CODE_ROW(LXTP3SendFileToRuvaloExt, "over-long path, compressed -1", kNoServer, longPath.c_str(), "/HOST", -1),
        CODE_ROW(LXTP3GetFileFromRuvalo, "null paths", kNoServer, nullptr, nullptr),
        CODE_ROW(LXTP3GetFileListFromRuvalo, "null list and count", kInvalid, "/HOST", nullptr, nullptr),
        CODE_ROW(LXTP3GetFileListFromRuvalo, "null directory", kNoServer, nullptr, &g_list, &g_count),
        CODE_ROW(LXTP3GetFileInformationFromRuvalo, "null list, index UINT_MAX", kInvalid, nullptr, kHuge, &g_name,
                 &g_name, nullptr, nullptr),
        CODE_ROW(LXTP3DestroyFileList, "null", kInvalid, nullptr),
        CODE_ROW(LXTP3DeleteFileFromRuvalo, "null path", kNoServer, nullptr),
        CODE_ROW(LXTP3DeletePackageFromRuvalo, "empty name", kNoServer, ""),
        VOID_ROW(LXTP3StopEcho, "before a start"),
        VOID_ROW(LXTP3StartEcho, "interval 0", 0),
        VOID_ROW(LXTP3StartEcho, "second start, interval UINT_MAX", kHuge),
        VOID_ROW(LXTP3StopEcho, "after start"),
        VOID_ROW(LXTP3StopEcho, "twice"),
        // A server with a file system of null functions: refused before it
        // waits for the terminal; the next start must come after a stop.
        CODE_ROW(LXTP3ServerStart, "null file system functions", kInvalid, kRefusedPort, 0, &g_noFileSystem, nullptr),
        CODE_ROW(RYNFileSharing_currentState, "after a failed server start", LXTP3_STATE_CONNECTING),
        CODE_ROW(LXTP3ServerStart, "second start", LXTP3_ERR_INVALID_CALL, kRefusedPort, 0, nullptr, nullptr),
        CODE_ROW(LXTP3ServerStop, "after a failed start", LXTP3_OK),
        CODE_ROW(LXTP3ServerStop, "twice", LXTP3_OK),
        CODE_ROW(LXTP3ServerStart, "serial, port 0, service not running", kNoConnection, 0, 1, nullptr, nullptr),
        CODE_ROW(LXTP3ServerStop, "after the serial start", LXTP3_OK),
        // A serial start without the service: no bridge, so it fails and
        // stays "connecting" until a stop.
        REPORT_ROW(RYNFileSharing_start, "serial, service not running", kStartReport, kNoConnection, kRefusedPort, 1,
                   reportTo<kStartReport>),
        CODE_ROW(RYNFileSharing_currentState, "after a failed start", LXTP3_STATE_CONNECTING),
        CODE_ROW(RYNFileSharing_isStarted, "after a failed start", 0),
        VOID_ROW(RYNFileSharing_start, "second start", kRefusedPort, 1, reportTo<kSilentReport>),
        VOID_ROW(RYNFileSharing_startAndLaunchDoUpdate, "while connecting", kRefusedPort, reportTo<kSilentReport>),
        REPORT_ROW(RYNFileSharing_upload, "while connecting", kCallReport, kNoConnection, "/x", "/HOST",
                   reportTo<kCallReport>),
        CODE_ROW(RYNFileSharing_delete, "null callback, while connecting: the state", LXTP3_STATE_CONNECTING, "/HOST/x",
                 nullptr),
        REPORT_ROW(RYNFileSharing_stop, "after a failed start", kStopReport, LXTP3_OK, reportTo<kStopReport>),
        CODE_ROW(RYNFileSharing_currentState, "after the stop", LXTP3_STATE_DISCONNECTED),
        // An IP start waits for a terminal that never comes; the stop ends it.
        VOID_ROW(RYNFileSharing_start, "IP, no terminal", kWaitingPort, 0, reportTo<kStartReport>),
        CODE_ROW(RYNFileSharing_currentState, "while waiting", LXTP3_STATE_CONNECTING),
        VOID_ROW(RYNFileSharing_start, "second start while waiting", kWaitingPort, 0, reportTo<kSilentReport>),
        REPORT_ROW(RYNFileSharing_list, "while waiting", kListReport, kNoConnection, "/HOST", listTo),
        REPORT_ROW(RYNFileSharing_uploadFilesList, "while waiting", kProgressReport, kNoConnection, g_paths + 2, 1,
                   "/HOST", progressTo),
        // 0 or "connecting", as far as the start has come.
        ROW(LXTP3ServerState, "while waiting", kReturns),
        REPORT_ROW(RYNFileSharing_stop, "while the start waits", kStopReport, LXTP3_OK, reportTo<kStopReport>),
        VOID_ROW(RYNFileSharing_stop, "second stop", nullptr),
        awaitedReport<kStartReport>("RYNFileSharing_start", "the waiting start, after the stop", LXTP3_ERR_INTERRUPTED),
        CODE_ROW(RYNFileSharing_currentState, "after the stop", LXTP3_STATE_DISCONNECTED),
        // Start, stop, start at once: the last start wins and waits; a stop ends it too.
        VOID_ROW(RYNFileSharing_start, "IP again", kWaitingPort, 0, reportTo<kStartReport>),
        VOID_ROW(RYNFileSharing_stop, "at once", reportTo<kStopReport>),
        VOID_ROW(RYNFileSharing_start, "at once after the stop", kWaitingPort, 0, reportTo<kStartReport>),
        awaitedReport<kStartReport>("RYNFileSharing_start", "the first start", LXTP3_ERR_INTERRUPTED),
        awaitedReport<kStopReport>("RYNFileSharing_stop", "between the starts", LXTP3_OK),
        CODE_ROW(RYNFileSharing_currentState, "the last start waits", LXTP3_STATE_CONNECTING),
        REPORT_ROW(RYNFileSharing_stop, "the last start", kStopReport, LXTP3_OK, reportTo<kStopReport>),
        awaitedReport<kStartReport>("RYNFileSharing_start", "the last start", LXTP3_ERR_INTERRUPTED),
        CODE_ROW(RYNFileSharing_currentState, "after the last stop", LXTP3_STATE_DISCONNECTED),
        nothingReported("RYNFileSharing_start", "no report from starts refused while connecting"),
    };
}

// Turns a row's expectation into a test of its result. run never passes kEquals here, so false is
// returned for it.
bool meets(Expect e, long long r) {
    switch (e) {
        case Expect::kZero: return r == 0;
        case Expect::kNegative: return r < 0;
        case Expect::kNotOne: return r != 1;
        case Expect::kReturns: return true;
        case Expect::kEquals: return false;  // compared with the row's code in run()
    }
    return false;
}

class HostileArguments : public ::testing::Test {
protected:
    // RTLD_NOW resolves every symbol at load, so a library with an unresolved dependency fails
    // here instead of at some row. The handle is copied to g_lib for the free helpers.
    static void SetUpTestSuite() { g_lib = lib_ = dlopen(RYN_LIBRARY, RTLD_NOW | RTLD_LOCAL); }
    // Not closed: what the library keeps in its globals (the log, the
    // manager) would look leaked once its globals were unmapped.
    void SetUp() override { ASSERT_NE(lib_, nullptr) << dlerror(); }

    // Stops at the first name the library does not export, because ASSERT returns from run. Other
    // failed expectations are recorded, and the next row runs.
    void run(const std::vector<Row> &rows) {
        for (const Row &row : rows) {
            // Each failure message carries the function's name and its hostile argument.
            SCOPED_TRACE(std::string(row.name) + " with " + row.what);
            void *sym = dlsym(lib_, row.name);
            ASSERT_NE(sym, nullptr) << "not exported";
            const long long r = row.call(sym);
            if (row.expect == Expect::kEquals)
                EXPECT_EQ(r, row.code);
            else
                EXPECT_TRUE(meets(row.expect, r)) << "returned " << r;
            // Released whatever the check decided, so a row that wrongly succeeds does not also
            // leak.
            if (row.release) row.release(r);
        }
    }

    // Shared by every test of the suite and never closed, so state the library keeps in its
    // globals carries from one test to the next.
    static void *lib_;
};
void *HostileArguments::lib_ = nullptr;

// Builds all three tables without calling anything, then checks each whitespace-separated name in
// the RYN_EXPORTS file against the names of their rows.
TEST_F(HostileArguments, EveryExportedFunctionHasRows) {
    std::set<std::string> covered;
    for (const auto &rows : {terminalRows(), otherRows(), fileSharingRows()})
        for (const Row &row : rows) covered.insert(row.name);
    std::ifstream list(RYN_EXPORTS);
    ASSERT_TRUE(list) << RYN_EXPORTS;
    // Data, not functions.
    const std::set<std::string> variables{"isdebugLog"};
    std::string name;
    int names = 0;
    while (list >> name) {
        ++names;
        if (variables.count(name)) continue;
        EXPECT_TRUE(covered.count(name)) << name << " is exported but has no hostile-argument row";
    }
    // Guards against an empty or truncated export list, which would pass the loop above with
    // nothing checked.
    EXPECT_GT(names, 100);
}

TEST_F(HostileArguments, FailWithoutCrashing) {
    // Terminal rows first, while no service runs; otherRows ends by starting and stopping the
    // service itself.
    run(terminalRows());
    run(otherRows());
}

TEST_F(HostileArguments, TerminalOperationsFailWhileTheServiceWaitsForATerminal) {
    // A serial terminal that is not there.
    char home[] = "/tmp/hostile-home-XXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    // Points the service at the temporary directory, whose configuration file below names a serial
    // device that does not exist.
    setenv("RYN_HOME", home, 1);
    std::string dir = std::string(home) + "/.CalvorinKestova";
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    std::ofstream(dir + "/KestovaLinux.txt") << "Name=/nonexistent/tty;Type=0";
    auto start = reinterpret_cast<int (*)()>(dlsym(lib_, "startRynService"));
    auto stop = reinterpret_cast<int (*)()>(dlsym(lib_, "stopRynService"));
    // Starting is expected to succeed even with the device missing. The terminal rows then run
    // while the service waits for a terminal.
    ASSERT_EQ(start(), 1);
    run(terminalRows());
    EXPECT_EQ(stop(), 1);
    // Removed again so later tests in the process do not find it.
    unsetenv("RYN_HOME");
}

// Runs the file sharing script alone, with no service started; several of its rows expect exactly
// that.
TEST_F(HostileArguments, FileSharingFailsWithoutCrashingOrWaiting) { run(fileSharingRows()); }

}  // namespace
