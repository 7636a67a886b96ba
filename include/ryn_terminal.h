/*
 * Driving the terminal: its printer, barcode reader, software update and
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

/* font: 1, 2, 3, 5, 6, 7 or 15 (ISO 8859 part); others are refused. */
int setPrinterFont(int font, unsigned char *status);
int openPrinter(unsigned char *status);
int closePrinter(unsigned char *status);
int getPrinterStatus(unsigned char *status);
/* Stores a logo under `name` on the terminal; `parameter` is the
 * terminal's logo type. */
int storeLogo(const char *name, uint64_t parameter, const unsigned char *image, unsigned int imageSize,
              unsigned char *status);
/* At most 568 bytes of text per call. */
int printText(const char *text, unsigned char *status);
int printBitmap(const unsigned char *bitmap, unsigned int size, unsigned char *status);
int printLogo(const char *name, unsigned char *status);

/* ---- Barcode reader of the terminal ---- */

/* Opens the reader; it closes itself after `inactivity` ms without a scan
 * (openBarcode: 60000). */
int openBarcode(unsigned char *status);
int openBarcodeWithInactivity(unsigned int inactivity, unsigned char *status);
int closeBarcode(unsigned char *status);
int bcrStartScan(unsigned char *status);
int bcrStopScan(unsigned char *status);
/* Settings of one byte: values 0 to 255. */
int bcrSetReaderMode(int mode, unsigned char *status);
int bcrSetImagerMode(int mode, unsigned char *status);
int bcrEnableTrigger(int enable, unsigned char *status);
int bcrSetGoodScanBeep(int beep, unsigned char *status);
int bcrSetIlluminationLevel(int level, unsigned char *status);
int bcrSetLightingGoal(int goal, unsigned char *status);
int bcrSetLightingMode(int mode, unsigned char *status);
int bcrSetIlluminationMode(int mode, unsigned char *status);
int bcrSoftReset(unsigned char *status);
/* Symbology numbers as in bcrSymbologyToText; 1 to 256 of them. */
int bcrEnableSymbologies(const int *list, size_t count, unsigned char *status);
int bcrDisableSymbologies(const int *list, size_t count, unsigned char *status);
/* The reader's firmware version text, NUL-terminated within capacity. */
int bcrGetFirmwareVersion(char *buffer, unsigned int capacity);
int bcrSetNonVolatileMode(int enable, unsigned char *status);
/* The settings version: two bytes (length at least 2). */
int bcrSetSettingsVersion(const unsigned char *version, unsigned int length, unsigned char *status);
int bcrGetSettingsVersion(unsigned short *version, unsigned int capacity);
/* Frequency (Hz) and duration (ms) of the reader's beep: 0 to 65535. */
int bcrSetBeep(unsigned int frequency, unsigned int duration, unsigned char *status);

/* Symbology number -> constant name ("???" for unknown numbers). */
const char *bcrSymbologyToText(int number);
/* Symbology identifier text of an extended barcode event -> number; -1
 * for null or unknown texts. */
int bcrCodeUDSIToSymbology(const char *code);

/* ---- Software update and management (TMS) parameters ---- */

/* Starts a software update on the terminal and waits for its end (up to
 * one hour). *status: 0 done, 1 failed. */
int doUpdate(uint64_t *status);
/* Writes the terminal's management server parameters; null or empty
 * arguments are left out. address: dotted IPv4 or a host name of at most
 * 257 characters; port: at most 5 digits, 1 to 65534; identifier: at most
 * 10 characters; sslProfile: at most 11 characters. An argument out of
 * range returns 0 without contacting the terminal. *status: 0 done, 1 failed. */
int tmsWriteParam(const char *address, const char *port, const char *identifier, const char *sslProfile,
                  unsigned char *status);

/* The terminal's TLS profile names, as tmsReadParam gives them. */
typedef struct RynTmsProfiles {
    uint32_t count;       /* names in use, at most 20 */
    char names[20][12];   /* NUL-terminated */
    char current[12];     /* the profile in use, NUL-terminated */
} RynTmsProfiles;

/* Reads them back: the host name (or the IPv4 address when there is no
 * name), the port and the identifier, each NUL-terminated. Capacities of at
 * least 258, 6 and 11 bytes. */
int tmsReadParam(char *address, unsigned int addressCapacity, char *port, unsigned int portCapacity,
                 char *identifier, unsigned int identifierCapacity, RynTmsProfiles *profiles,
                 unsigned char *status);

/* ---- Terminal information, state, clock ---- */

typedef struct RynTerminalInfo {
    uint32_t serialNumber;
    uint32_t productNumber;
} RynTerminalInfo;

int getTerminalInfo(RynTerminalInfo *info);
/* NUL-terminated; 0 (and an all-zero buffer) when it does not fit. */
int getFullSerialNumber(char *buffer, unsigned int capacity);
/* Percent. */
int getBatteryLevel(unsigned char *level);
/* Writes the terminal's list of software components to the file `path`. */
int getTerminalComponents(const char *path);
/* The version of the terminal's service component: 4 characters and a NUL
 * (capacity at least 5); left untouched when the component is not listed. */
int getSpmciVersion(char *buffer, unsigned int capacity);
/* Restarts the terminal (it does not answer; its connection drops). 1 when
 * the request was sent. */
int resetTerminal(unsigned int mode);
/* Locks (non-zero) or unlocks the terminal's display backlight; *status is
 * the resulting lock state. */
int setBacklightLock(int lock, unsigned char *status);

/* The terminal's clock as getTerminalTime reads it. wDayOfWeek and
 * wMilliseconds are not reported (0xFFFF). */
typedef struct _SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
} _SYSTEMTIME;

/* Sets the terminal's clock from this computer's local time. Returns 1
 * (0 only when refused); *result: 0 set, 1 failed. */
int setTerminalTime(uint64_t *result);
int getTerminalTime(_SYSTEMTIME *systemTime);

/* ---- Messages to the terminal's applications ---- */

/* *sentLength: the length when the terminal accepted the message. */
int sendMessage(const unsigned char *data, unsigned int length, unsigned int *sentLength);
/* Launches the numbered shortcut of the terminal's menus ("12"). */
int launchVornShortcut(const char *number);
/* Types keys on the terminal: "0"-"9", ".", and the control bytes 0x07,
 * 0x16-0x19, 0x20-0x26, 0x28. */
int inputSimul(const char *keys);

#ifdef __cplusplus
}
#endif

#endif
