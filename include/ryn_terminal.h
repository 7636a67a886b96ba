/**
 * @file ryn_terminal.h
 * @brief Driving the terminal: its printer, barcode reader, software update and
 * management (TMS) parameters, information, state, clock, display
 * backlight, messages to its applications.
 *
 * Each call is one request and answer over the channel to the terminal and
 * runs on the caller's thread; calls from several threads are serialised.
 * Unless said otherwise a function returns 1 when the terminal answered
 * and 0 when it did not (no terminal, no answer in time, an answer that
 * could not be read) or when the call was refused; refusals are logged with
 * "ERROR_SERVICE_NOT_ACTIVE" (the service is not running), "ERROR_INVALID_
 * USER_BUFFER" (a pointer is null or a capacity too small) or "ERROR_INVALID_
 * PARAMETER" (a value out of range). The terminal's own status byte comes
 * back unchanged through `status` (0: done; other values are the
 * terminal's): a return of 1 with a non-zero status means the terminal
 * refused.
 *
 * The barcode reader functions also work after PDA_ManagerInitialize alone
 * (before startRynService); all others need a started service. Scanned codes
 * reach the application through the callbacks of ryn_callbacks.h.
 */
#ifndef RYN_TERMINAL_H
#define RYN_TERMINAL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Printer of the terminal ---- */

/** @brief Selects the printer font: 1, 2, 3, 5, 6, 7 or 15 (ISO 8859 part); others are refused. */
int setPrinterFont(int font, unsigned char *status);
/** @brief Opens the terminal's printer. */
int openPrinter(unsigned char *status);
/** @brief Closes the terminal's printer. */
int closePrinter(unsigned char *status);
/** @brief Asks for the printer's state (in *status). */
int getPrinterStatus(unsigned char *status);
/** @brief Stores a logo under `name` on the terminal; `parameter` is the terminal's logo type. */
int storeLogo(const char *name, uint64_t parameter, const unsigned char *image, unsigned int imageSize,
              unsigned char *status);
/** @brief Prints text: at most 568 bytes per call. */
int printText(const char *text, unsigned char *status);
/** @brief Prints a bitmap of `size` bytes. */
int printBitmap(const unsigned char *bitmap, unsigned int size, unsigned char *status);
/** @brief Prints a logo stored with storeLogo(). */
int printLogo(const char *name, unsigned char *status);

/* ---- Barcode reader of the terminal ---- */

/** @brief Opens the reader; it closes itself after 60 s without a scan. */
int openBarcode(unsigned char *status);
/** @brief Opens the reader; it closes itself after `inactivity` ms without a scan. */
int openBarcodeWithInactivity(unsigned int inactivity, unsigned char *status);
/** @brief Closes the reader. */
int closeBarcode(unsigned char *status);
/** @brief Starts a scan; the code arrives through the barcode callbacks. */
int bcrStartScan(unsigned char *status);
/** @brief Stops a scan. */
int bcrStopScan(unsigned char *status);
/** @brief Reader mode (one byte: 0 to 255, as are the settings below). */
int bcrSetReaderMode(int mode, unsigned char *status);
/** @brief Imager mode. */
int bcrSetImagerMode(int mode, unsigned char *status);
/** @brief Enables (non-zero) or disables the trigger. */
int bcrEnableTrigger(int enable, unsigned char *status);
/** @brief Beep on a good scan. */
int bcrSetGoodScanBeep(int beep, unsigned char *status);
/** @brief Illumination level. */
int bcrSetIlluminationLevel(int level, unsigned char *status);
/** @brief Lighting goal. */
int bcrSetLightingGoal(int goal, unsigned char *status);
/** @brief Lighting mode. */
int bcrSetLightingMode(int mode, unsigned char *status);
/** @brief Illumination mode. */
int bcrSetIlluminationMode(int mode, unsigned char *status);
/** @brief Resets the reader's settings. */
int bcrSoftReset(unsigned char *status);
/** @brief Enables symbologies: numbers as in bcrSymbologyToText(), 1 to 256 of them. */
int bcrEnableSymbologies(const int *list, size_t count, unsigned char *status);
/** @brief Disables symbologies: numbers as in bcrSymbologyToText(), 1 to 256 of them. */
int bcrDisableSymbologies(const int *list, size_t count, unsigned char *status);
/** @brief The reader's firmware version text, NUL-terminated within `capacity`. */
int bcrGetFirmwareVersion(char *buffer, unsigned int capacity);
/** @brief Keeps the settings over a restart (non-zero) or not. */
int bcrSetNonVolatileMode(int enable, unsigned char *status);
/** @brief Sets the settings version: two bytes (`length` at least 2). */
int bcrSetSettingsVersion(const unsigned char *version, unsigned int length, unsigned char *status);
/** @brief Reads the settings version (`capacity` at least 2). */
int bcrGetSettingsVersion(unsigned short *version, unsigned int capacity);
/** @brief Frequency (Hz) and duration (ms) of the reader's beep: 0 to 65535. */
int bcrSetBeep(unsigned int frequency, unsigned int duration, unsigned char *status);

/** @brief Symbology number to its constant name ("???" for unknown numbers); no terminal involved. */
const char *bcrSymbologyToText(int number);
/** @brief Symbology identifier text of an extended barcode event to its number; -1 for null or unknown texts. */
int bcrCodeUDSIToSymbology(const char *code);

/* ---- Software update and management (TMS) parameters ---- */

/** @brief Starts a software update on the terminal and waits for its end
 * (up to one hour). *status: 0 done, 1 failed. */
int doUpdate(uint64_t *status);
/** @brief Writes the terminal's management server parameters; null or empty
 * arguments are left out. address: dotted IPv4 or a host name of at most
 * 257 characters; port: at most 5 digits, 1 to 65534; identifier: at most
 * 10 characters; sslProfile: at most 11 characters. An argument out of
 * range returns 0 without contacting the terminal. *status: 0 done, 1 failed. */
int tmsWriteParam(const char *address, const char *port, const char *identifier, const char *sslProfile,
                  unsigned char *status);

/** @brief The terminal's TLS profile names, as tmsReadParam() gives them. */
typedef struct RynTmsProfiles {
    uint32_t count;       /**< names in use, at most 20 */
    char names[20][12];   /**< NUL-terminated */
    char current[12];     /**< the profile in use, NUL-terminated */
} RynTmsProfiles;

/** @brief Reads the management parameters back: the host name (or the IPv4 address when there is no
 * name), the port and the identifier, each NUL-terminated. Capacities of at
 * least 258, 6 and 11 bytes. */
int tmsReadParam(char *address, unsigned int addressCapacity, char *port, unsigned int portCapacity,
                 char *identifier, unsigned int identifierCapacity, RynTmsProfiles *profiles,
                 unsigned char *status);

/* ---- Terminal information, state, clock ---- */

/** @brief The terminal's identity, as getTerminalInfo() reads it. */
typedef struct RynTerminalInfo {
    uint32_t serialNumber;  /**< serial number */
    uint32_t productNumber; /**< product (model) number */
} RynTerminalInfo;

/** @brief Reads the terminal's serial and product numbers. */
int getTerminalInfo(RynTerminalInfo *info);
/** @brief The full serial number text, NUL-terminated; 0 (and an all-zero buffer) when it does not fit. */
int getFullSerialNumber(char *buffer, unsigned int capacity);
/** @brief The battery level in percent. */
int getBatteryLevel(unsigned char *level);
/** @brief Writes the terminal's list of software components to the file `path`. */
int getTerminalComponents(const char *path);
/** @brief The version of the terminal's service component: 4 characters and a NUL
 * (capacity at least 5); left untouched when the component is not listed. */
int getSpmciVersion(char *buffer, unsigned int capacity);
/** @brief Restarts the terminal (it does not answer; its connection drops). 1 when
 * the request was sent. */
int resetTerminal(unsigned int mode);
/** @brief Locks (non-zero) or unlocks the terminal's display backlight; *status is
 * the resulting lock state. */
int setBacklightLock(int lock, unsigned char *status);

/** @brief The terminal's clock as getTerminalTime() reads it. */
typedef struct _SYSTEMTIME {
    uint16_t wYear;         /**< e.g. 2024 */
    uint16_t wMonth;        /**< 1 to 12 */
    uint16_t wDayOfWeek;    /**< not reported (0xFFFF) */
    uint16_t wDay;          /**< 1 to 31 */
    uint16_t wHour;         /**< 0 to 23 */
    uint16_t wMinute;       /**< 0 to 59 */
    uint16_t wSecond;       /**< 0 to 59 */
    uint16_t wMilliseconds; /**< not reported (0xFFFF) */
} _SYSTEMTIME;

/** @brief Sets the terminal's clock from this computer's local time. Returns 1
 * (0 only when refused); *result: 0 set, 1 failed. */
int setTerminalTime(uint64_t *result);
/** @brief Reads the terminal's clock. */
int getTerminalTime(_SYSTEMTIME *systemTime);

/* ---- Messages to the terminal's applications ---- */

/** @brief Sends a message to the terminal's applications; *sentLength: the length when the terminal accepted it. */
int sendMessage(const unsigned char *data, unsigned int length, unsigned int *sentLength);
/** @brief Launches the numbered shortcut of the terminal's menus ("12"). */
int launchVornShortcut(const char *number);
/** @brief Types keys on the terminal: "0"-"9", ".", and the control bytes 0x07,
 * 0x16-0x19, 0x20-0x26, 0x28. */
int inputSimul(const char *keys);

#ifdef __cplusplus
}
#endif

#endif
