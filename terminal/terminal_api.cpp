// The exported calls that drive the terminal (ryn_terminal.h): thin
// wrappers. Each checks that the service runs (or, for the barcode reader,
// that the reader exists), checks every pointer it reads or writes and
// every value it narrows, holds an operation guard for its whole duration
// (a stop waits for it), calls one method of a service and never lets an
// exception out.
#include "ryn_terminal.h"

#include "service/log.h"
#include "service/manager.h"
#include "services/message_to_spm.h"
#include "services/power.h"
#include "services/time_service.h"
#include "terminal/ruvalo_barcode_reader.h"
#include "terminal/ruvalo_printer.h"
#include "terminal/terminal_info.h"
#include "terminal/update.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace {

using ryn::terminal::TmsParameters;

// Running needs only the service; Reader also needs the container's barcode reader, which exported
// checks once the guard is taken.
enum class Need { Running, Reader };

// Every refusal logs its words and returns 0, the same value as a failed operation, so a caller
// can tell them apart only through the log.
int refuse(const char *words) {
    RYN_LOG(OBJ_SERVICE, LOG_ERROR, "%s", words);
    return 0;
}
int notActive() { return refuse("ERROR_SERVICE_NOT_ACTIVE"); }
int badBuffer() { return refuse("ERROR_INVALID_USER_BUFFER"); }
int badParameter() { return refuse("ERROR_INVALID_PARAMETER"); }

// The frame of every wrapper: body(manager) runs with the service (or the
// reader) present and counted as in use.
template <typename Body>
int exported(Need need, Body &&body) noexcept {
    // noexcept with a catch-all: these calls are exported through a C interface, so any exception
    // from the guard or the body becomes a logged 0.
    try {
        ryn::OperationGuard op(need == Need::Running ? ryn::OperationGuard::Need::Running
                                                     : ryn::OperationGuard::Need::Services);
        // A Reader need takes the guard on the Services condition and then also requires
        // barcodeReader to be non-null; either miss logs ERROR_SERVICE_NOT_ACTIVE. The bodies load
        // the reader again without a null test and rely on this check.
        if (!op || (need == Need::Reader && !op.manager()->barcodeReader.load())) return notActive();
        return body(*op.manager());
    } catch (...) {
        RYN_LOG(OBJ_SERVICE, LOG_ERROR, "Terminal operation failed unexpectedly");
        return 0;
    }
}

// Printer calls: the service runs and the status byte is there.
template <typename Call>
int printer(unsigned char *status, Call &&call) {
    return exported(Need::Running, [&](PDA_Manager &m) {
        // The status pointer is checked before the printer is loaded; a container without a
        // printer gives 0 with no error logged.
        if (!status) return badBuffer();
        RuvaloPrinter *p = m.printer.load();
        return p && call(*p, m) ? 1 : 0;
    });
}

// Barcode calls: the reader exists and the status byte is there.
template <typename Call>
int reader(unsigned char *status, Call &&call) {
    return exported(Need::Reader, [&](PDA_Manager &m) {
        // No null test on the reader here, since exported has already refused when it was absent.
        if (!status) return badBuffer();
        return call(*m.barcodeReader.load(), m) ? 1 : 0;
    });
}

// A barcode setting of one byte (value 0 to 255), or without value.
int writeSetting(uint32_t tag, int value, bool withValue, unsigned char *status) {
    return exported(Need::Reader, [&](PDA_Manager &m) {
        if (!status) return badBuffer();
        // Only a value that fits one byte is sent, so 256 or -1 is refused rather than truncated.
        // Settings without a value skip the check, and their value argument is ignored.
        if (withValue && (value < 0 || value > 255)) return badParameter();
        const unsigned char byte = static_cast<unsigned char>(value);
        // byte lives until the lambda returns, and the lambda runs before writeSetting returns, so
        // the pointer handed to WriteSetting stays valid for the whole operation.
        return m.barcodeReader.load()->WriteSetting(&m, tag, withValue ? &byte : nullptr, withValue ? 1 : 0, status)
                   ? 1
                   : 0;
    });
}

int setSymbologies(uint32_t tag, const int *list, size_t count, unsigned char *status) {
    return exported(Need::Reader, [&](PDA_Manager &m) {
        if (!list || !status) return badBuffer();
        // The count is bounded before the list is read, so at most 256 ints are copied; an empty
        // list is refused rather than sent.
        if (count == 0 || count > RuvaloBarcodeReader::kMaxSymbologies) return badParameter();
        // Converts the caller's ints into the int32_t elements that SetSymbology takes.
        std::vector<int32_t> numbers(list, list + count);
        return m.barcodeReader.load()->SetSymbology(&m, tag, numbers.data(), numbers.size(), status) ? 1 : 0;
    });
}

template <size_t N>
void copyText(char *out, unsigned capacity, const char (&field)[N]) {
    // A field with no NUL is read only up to N bytes. take is at most capacity - 1, so the NUL
    // always lands inside out, and capacity must be at least 1. Example: an 8-byte field holding
    // ABCDEFG with capacity 4 gives n 7, take 3, and out gets ABC.
    const size_t n = strnlen(field, N);
    const size_t take = n < capacity ? n : capacity - 1;
    memcpy(out, field, take);
    out[take] = '\0';
}

// tmsWriteParam's record from its arguments; false (no message) as soon as
// one is out of range.
bool buildTmsRecord(const char *address, const char *port, const char *identifier, const char *sslProfile,
                    TmsParameters &r) {
    // Zeroing first leaves absent arguments as empty fields and terminates every copied field,
    // since each copy below keeps n strictly under its field's size.
    memset(&r, 0, sizeof r);
    if (address && *address) {
        in_addr a{};
        // n reaching sizeof r.hostName means the text has no NUL within the host-name field and
        // cannot fit anywhere, so the record is refused.
        const size_t n = strnlen(address, sizeof r.hostName);
        // A dotted IPv4 text that fits r.address goes there; any other text, including an IPv4
        // text too long for r.address, goes to hostName if it fits.
        if (n < sizeof r.address && inet_pton(AF_INET, address, &a) == 1)
            memcpy(r.address, address, n);
        else if (n < sizeof r.hostName)
            memcpy(r.hostName, address, n);
        else
            return false;
    }
    // An empty or null port, like an empty or null address, is left zeroed rather than refused.
    if (port && *port) {
        const size_t n = strnlen(port, sizeof r.port);
        if (n >= sizeof r.port) return false;
        unsigned value = 0;
        for (size_t i = 0; i < n; ++i) {
            // Digits only: a sign, a space or a letter refuses the whole record.
            if (port[i] < '0' || port[i] > '9') return false;
            value = value * 10 + unsigned(port[i] - '0');
        }
        // The largest accepted port is 65534, so 65535 is refused. Leading zeros pass, and 08080
        // is stored as typed.
        if (value > 65534) return false;
        memcpy(r.port, port, n);
    }
    // For the identifier and the profile, only null leaves the field out; an empty text passes and
    // stores nothing.
    if (identifier) {
        const size_t n = strnlen(identifier, sizeof r.identifier);
        if (n >= sizeof r.identifier) return false;
        memcpy(r.identifier, identifier, n);
    }
    if (sslProfile) {
        const size_t n = strnlen(sslProfile, sizeof r.currentProfile);
        if (n >= sizeof r.currentProfile) return false;
        memcpy(r.currentProfile, sslProfile, n);
    }
    return true;
}

}  // namespace

extern "C" {

// ---- printer ----

int setPrinterFont(int font, unsigned char *status) {
    // The font number is checked before the printer is looked up, so an unknown number is a
    // parameter error even when no printer is present.
    return exported(Need::Running, [&](PDA_Manager &m) {
        if (!status) return badBuffer();
        const char *file = RuvaloPrinter::fontFile(font);
        if (!file) return badParameter();
        RuvaloPrinter *p = m.printer.load();
        return p && p->SetFont(&m, file, status) ? 1 : 0;
    });
}

int openPrinter(unsigned char *status) {
    return printer(status, [&](RuvaloPrinter &p, PDA_Manager &m) { return p.Open(&m, status); });
}

int closePrinter(unsigned char *status) {
    return printer(status, [&](RuvaloPrinter &p, PDA_Manager &m) { return p.Close(&m, status); });
}

int getPrinterStatus(unsigned char *status) {
    return printer(status, [&](RuvaloPrinter &p, PDA_Manager &m) { return p.GetStatus(&m, status); });
}

int storeLogo(const char *name, uint64_t parameter, const unsigned char *image, unsigned int imageSize,
              unsigned char *status) {
    // A null name or image is refused inside exported, so a stopped service still reports not
    // active first. Unlike StoreLogo, this also refuses a null image when imageSize is 0.
    if (!name || !image) return exported(Need::Running, [](PDA_Manager &) { return badBuffer(); });
    return printer(status, [&](RuvaloPrinter &p, PDA_Manager &m) {
        return p.StoreLogo(&m, name, parameter, image, imageSize, status);
    });
}

int printText(const char *text, unsigned char *status) {
    if (!text) return exported(Need::Running, [](PDA_Manager &) { return badBuffer(); });
    return printer(status, [&](RuvaloPrinter &p, PDA_Manager &m) { return p.PrintText(&m, text, status); });
}

int printBitmap(const unsigned char *bitmap, unsigned int size, unsigned char *status) {
    if (!bitmap) return exported(Need::Running, [](PDA_Manager &) { return badBuffer(); });
    return printer(status, [&](RuvaloPrinter &p, PDA_Manager &m) { return p.PrintBitmap(&m, bitmap, size, status); });
}

int printLogo(const char *name, unsigned char *status) {
    if (!name) return exported(Need::Running, [](PDA_Manager &) { return badBuffer(); });
    return printer(status, [&](RuvaloPrinter &p, PDA_Manager &m) { return p.PrintLogo(&m, name, status); });
}

// ---- barcode reader ----

int openBarcode(unsigned char *status) { return openBarcodeWithInactivity(60000, status); }

int openBarcodeWithInactivity(unsigned int inactivity, unsigned char *status) {
    return reader(status, [&](RuvaloBarcodeReader &r, PDA_Manager &m) { return r.Open(&m, inactivity, status); });
}

int closeBarcode(unsigned char *status) {
    return reader(status, [&](RuvaloBarcodeReader &r, PDA_Manager &m) { return r.Close(&m, status); });
}

// Start and stop are the same setting, sent with value 1 and 0.
int bcrStartScan(unsigned char *status) { return writeSetting(RuvaloBarcodeReader::kScan, 1, true, status); }
int bcrStopScan(unsigned char *status) { return writeSetting(RuvaloBarcodeReader::kScan, 0, true, status); }
int bcrSetReaderMode(int mode, unsigned char *status) {
    return writeSetting(RuvaloBarcodeReader::kReaderMode, mode, true, status);
}
int bcrSetImagerMode(int mode, unsigned char *status) {
    return writeSetting(RuvaloBarcodeReader::kImagerMode, mode, true, status);
}
int bcrEnableTrigger(int enable, unsigned char *status) {
    return writeSetting(RuvaloBarcodeReader::kTrigger, enable, true, status);
}
int bcrSetGoodScanBeep(int beep, unsigned char *status) {
    return writeSetting(RuvaloBarcodeReader::kGoodScanBeep, beep, true, status);
}
int bcrSetIlluminationLevel(int level, unsigned char *status) {
    return writeSetting(RuvaloBarcodeReader::kIlluminationLevel, level, true, status);
}
int bcrSetLightingGoal(int goal, unsigned char *status) {
    return writeSetting(RuvaloBarcodeReader::kLightingGoal, goal, true, status);
}
int bcrSetLightingMode(int mode, unsigned char *status) {
    return writeSetting(RuvaloBarcodeReader::kLightingMode, mode, true, status);
}
int bcrSetIlluminationMode(int mode, unsigned char *status) {
    return writeSetting(RuvaloBarcodeReader::kIlluminationMode, mode, true, status);
}
// Sent with no value; the 0 is ignored because withValue is false.
int bcrSoftReset(unsigned char *status) { return writeSetting(RuvaloBarcodeReader::kSoftReset, 0, false, status); }
int bcrSetNonVolatileMode(int enable, unsigned char *status) {
    // Any nonzero enable selects the On tag; either tag is sent with no value.
    return writeSetting(enable ? RuvaloBarcodeReader::kNonVolatileOn : RuvaloBarcodeReader::kNonVolatileOff, 0,
                        false, status);
}

int bcrEnableSymbologies(const int *list, size_t count, unsigned char *status) {
    return setSymbologies(RuvaloBarcodeReader::kEnableSymbology, list, count, status);
}
int bcrDisableSymbologies(const int *list, size_t count, unsigned char *status) {
    return setSymbologies(RuvaloBarcodeReader::kDisableSymbology, list, count, status);
}

int bcrGetFirmwareVersion(char *buffer, unsigned int capacity) {
    return exported(Need::Reader, [&](PDA_Manager &m) {
        if (!buffer || capacity == 0) return badBuffer();
        // Room for the NUL: the caller gets a string.
        size_t length = 0;
        // ReadSetting is offered capacity - 1, so length stays at most that and buffer[length]
        // stays inside the buffer; with capacity 1 nothing is read and an empty string comes back.
        // The memset also clears any bytes the read leaves untouched.
        memset(buffer, 0, capacity);
        const bool ok = m.barcodeReader.load()->ReadSetting(&m, RuvaloBarcodeReader::kFirmwareVersion,
                                                            reinterpret_cast<unsigned char *>(buffer),
                                                            capacity - 1, &length);
        // Written even when the read fails, so the caller always gets a terminated string.
        buffer[length] = '\0';
        return ok ? 1 : 0;
    });
}

int bcrSetSettingsVersion(const unsigned char *version, unsigned int length, unsigned char *status) {
    return exported(Need::Reader, [&](PDA_Manager &m) {
        // Only the first two bytes are sent; a longer buffer is accepted and the rest of it is
        // ignored.
        if (!version || length < 2 || !status) return badBuffer();
        return m.barcodeReader.load()->WriteSetting(&m, RuvaloBarcodeReader::kSettingsVersion, version, 2, status)
                   ? 1
                   : 0;
    });
}

int bcrGetSettingsVersion(unsigned short *version, unsigned int capacity) {
    return exported(Need::Reader, [&](PDA_Manager &m) {
        if (!version || capacity < 2) return badBuffer();
        // One spare byte beyond the two copied out; zero-initialised, so a value shorter than 2
        // bytes leaves zeros in the result.
        unsigned char value[3] = {};
        if (!m.barcodeReader.load()->ReadSetting(&m, RuvaloBarcodeReader::kSettingsVersion, value, sizeof value))
            return 0;
        // The two bytes are copied as received, with no byte-order conversion into the unsigned
        // short.
        memcpy(version, value, 2);
        return 1;
    });
}

int bcrSetBeep(unsigned int frequency, unsigned int duration, unsigned char *status) {
    return exported(Need::Reader, [&](PDA_Manager &m) {
        if (!status) return badBuffer();
        // Values above 0xFFFF are refused rather than truncated, since each travels as two bytes.
        if (frequency > 0xFFFF || duration > 0xFFFF) return badParameter();
        return m.barcodeReader.load()->SetBeepFreqAndLength(&m, uint16_t(frequency), uint16_t(duration), status) ? 1
                                                                                                                 : 0;
    });
}

// ---- update and management parameters ----

int doUpdate(uint64_t *status) {
    return exported(Need::Running, [&](PDA_Manager &m) {
        if (!status) return badBuffer();
        return ryn::terminal::DoSPMUpdate(&m, status) ? 1 : 0;
    });
}

int tmsWriteParam(const char *address, const char *port, const char *identifier, const char *sslProfile,
                  unsigned char *status) {
    return exported(Need::Running, [&](PDA_Manager &m) {
        if (!status) return badBuffer();
        TmsParameters record;
        // An out-of-range argument returns 0 with no error logged and *status untouched, unlike
        // the badParameter refusals elsewhere.
        if (!buildTmsRecord(address, port, identifier, sslProfile, record)) return 0;
        // Whether a profile argument was given is passed on its own, since a null profile and an
        // empty one build the same record.
        return ryn::terminal::WriteTMSParam(&m, &record, sslProfile != nullptr, status) ? 1 : 0;
    });
}

int tmsReadParam(char *address, unsigned int addressCapacity, char *port, unsigned int portCapacity,
                 char *identifier, unsigned int identifierCapacity, RynTmsProfiles *profiles,
                 unsigned char *status) {
    return exported(Need::Running, [&](PDA_Manager &m) {
        // The capacities must exceed 257, 5 and 10; copyText still cuts each text to capacity - 1,
        // so these thresholds only turn away smaller buffers.
        if (!address || !port || !identifier || !profiles || !status || addressCapacity <= 257 ||
            portCapacity <= 5 || identifierCapacity <= 10)
            return badBuffer();
        TmsParameters record;
        if (!ryn::terminal::ReadTMSParam(&m, &record, status)) return 0;
        // A stored host name takes precedence over the numeric address.
        if (record.hostName[0])
            copyText(address, addressCapacity, record.hostName);
        else
            copyText(address, addressCapacity, record.address);
        copyText(port, portCapacity, record.port);
        copyText(identifier, identifierCapacity, record.identifier);
        memset(profiles, 0, sizeof *profiles);
        // Empty slots among the 20 are skipped and the names are compacted: profiles in slots 0
        // and 3 land in names[0] and names[1], and count ends at 2.
        for (size_t i = 0; i < 20; ++i) {
            if (!record.profiles[i][0]) continue;
            copyText(profiles->names[profiles->count++], sizeof profiles->names[0], record.profiles[i]);
        }
        copyText(profiles->current, sizeof profiles->current, record.currentProfile);
        return 1;
    });
}

// ---- information, state, clock ----

int getTerminalInfo(RynTerminalInfo *info) {
    return exported(Need::Running, [&](PDA_Manager &m) {
        if (!info) return badBuffer();
        ryn::terminal::TerminalNumbers numbers;
        if (!ryn::terminal::GetSPMInfo(&m, &numbers)) return 0;
        // Only the two numbers are copied out; info stays unchanged when GetSPMInfo fails.
        info->serialNumber = numbers.serialNumber;
        info->productNumber = numbers.productNumber;
        return 1;
    });
}

int getFullSerialNumber(char *buffer, unsigned int capacity) {
    return exported(Need::Running, [&](PDA_Manager &m) {
        if (!buffer || capacity == 0) return badBuffer();
        return ryn::terminal::GetFullSerialNumber(&m, buffer, capacity) ? 1 : 0;
    });
}

int getBatteryLevel(unsigned char *level) {
    return exported(Need::Running, [&](PDA_Manager &m) {
        if (!level) return badBuffer();
        return ryn::terminal::GetBatteryLevel(&m, level) ? 1 : 0;
    });
}

int getTerminalComponents(const char *path) {
    return exported(Need::Running, [&](PDA_Manager &m) {
        // An empty path is refused as well as a null one.
        if (!path || !*path) return badBuffer();
        return ryn::terminal::GetComponentsInfo(&m, path) ? 1 : 0;
    });
}

int getSpmciVersion(char *buffer, unsigned int capacity) {
    return exported(Need::Running, [&](PDA_Manager &m) {
        // GetSpmciVersion is given no capacity, so this check alone keeps its write within the
        // buffer.
        if (!buffer || capacity < ryn::terminal::info::kVersionLength + 1) return badBuffer();
        return ryn::terminal::GetSpmciVersion(&m, buffer) ? 1 : 0;
    });
}

int resetTerminal(unsigned int mode) {
    return exported(Need::Running, [&](PDA_Manager &m) { return Power::ResetTerminal(&m, mode) ? 1 : 0; });
}

int setBacklightLock(int lock, unsigned char *status) {
    return exported(Need::Running, [&](PDA_Manager &m) {
        if (!status) return badBuffer();
        // A negative lock converts modulo 2^32, so -1 arrives as 0xFFFFFFFF.
        return ryn::terminal::LockBacklight(&m, uint32_t(lock), status) ? 1 : 0;
    });
}

int setTerminalTime(uint64_t *result) {
    // Returns 1 whenever the service runs; SetSPMTime's own result reaches the caller only through
    // *result.
    return exported(Need::Running, [&](PDA_Manager &m) {
        if (!result) return badBuffer();
        *result = SetSPMTime(&m);
        return 1;
    });
}

int getTerminalTime(_SYSTEMTIME *systemTime) {
    return exported(Need::Running, [&](PDA_Manager &m) {
        if (!systemTime) return badBuffer();
        return GetSPMTime(&m, systemTime) ? 1 : 0;
    });
}

// ---- messages ----

int sendMessage(const unsigned char *data, unsigned int length, unsigned int *sentLength) {
    return exported(Need::Running, [&](PDA_Manager &m) {
        // An empty message is refused as a buffer error, just as a null pointer is.
        if (!data || length == 0 || !sentLength) return badBuffer();
        return MessageToSpm::send(&m, data, length, sentLength) ? 1 : 0;
    });
}

int launchVornShortcut(const char *number) {
    return exported(Need::Running, [&](PDA_Manager &m) {
        if (!number) return badBuffer();
        return MessageToSpm::LaunchVornShortcut(&m, number) ? 1 : 0;
    });
}

int inputSimul(const char *keys) {
    return exported(Need::Running, [&](PDA_Manager &m) {
        if (!keys) return badBuffer();
        return MessageToSpm::InputSim(&m, keys) ? 1 : 0;
    });
}

}  // extern "C"
