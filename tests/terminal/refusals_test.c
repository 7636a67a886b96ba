/*
 * The refusals of the exported terminal calls, through the real
 * libRYNService.so as a C application links it: every call of ryn_terminal.h
 * taken by address into a pointer of its exact type, then one table of
 * refusals with the words they log: the service not running (before a
 * start, after PDA_ManagerInitialize alone, after a stop), null buffers and
 * short capacities, a bad font, values out of range, management parameters
 * that cannot travel (refused without a word). None of the refused calls
 * may reach a terminal: no terminal is attached, and each returns at once.
 *
 * Runs inside private mount and network namespaces (tests/run_private.sh):
 * /tmp (the log) and the home directory are private.
 */
#include "RYNService.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Counts every failed CHECK and every mismatch found by expect_refused. main returns 1 when it is
   nonzero, so one run reports all failures instead of stopping at the first. */
static int failures = 0;
/* The do/while(0) makes the macro one statement, so it is safe after an unbraced if. It prints the
   file, the line and the condition's text, then carries on. */
#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);        \
            failures++;                                                                   \
        }                                                                                 \
    } while (0)

/* Occurrences of a text in the log (it only grows during this run). */
static int log_count(const char *text) {
    /* A missing log counts as zero occurrences. A row expecting words then fails its before + 1
       comparison instead of crashing. */
    FILE *f = fopen("/tmp/RYNLog.txt", "rb");
    if (!f) return 0;
    /* 2 << 20 is 2 MiB, zeroed by calloc. At most one byte less is read, so the last byte always
       stays NUL and strlen and strstr stop inside the buffer. */
    char *log = calloc(1, 2 << 20);
    /* Only the first 2 MiB - 1 bytes of the log are counted; anything beyond them is never seen. */
    size_t n = fread(log, 1, (2 << 20) - 1, f);
    fclose(f);
    /* Each NUL-terminated segment is searched in turn, and the loop advances by strlen + 1 past
       its NUL. A NUL padding byte is an empty segment stepped over one byte at a time. A match
       advances by the text's length, so "ERROR_" inside "ERROR_SERVICE_NOT_ACTIVE" counts once. */
    int count = 0;
    /* Records are separated by NUL-free lines; skip any NUL padding. */
    for (size_t at = 0; at < n; at += strlen(log + at) + 1)
        for (const char *p = log + at; (p = strstr(p, text)) != NULL; p += strlen(text)) count++;
    free(log);
    return count;
}

/* Shared status out-parameter for every call that takes one. Its value is never examined; only
   return values and the log are checked. */
static unsigned char status;
/* Has 300 entries, the first 1 and the rest zero, so even the count of 257 passed below stays
   within the array. */
static const int symbologies[300] = {1};
/* Four bytes used as logo, bitmap, message and settings-version data. */
static const unsigned char bytes[4] = {1, 2, 3, 4};

/* Each refusal: a call with its arguments, and the words it must log
 * (NULL: none). */
typedef struct {
    /* Label printed with the stage in each failure report. */
    const char *name;
    /* Takes no arguments, so each case fixes its own arguments in a small wrapper. Every refusal
       in the tables must return 0. */
    int (*call)(void);
    /* Text that must appear exactly once more in the log after the call. NULL means no new
       "ERROR_" text may appear at all. */
    const char *words;
} Refusal;

/* The c_ wrappers pass well-formed arguments (font 1, real buffers), so only the service state can
   make them refuse. */
static int c_setPrinterFont(void) { return setPrinterFont(1, &status); }
static int c_openPrinter(void) { return openPrinter(&status); }
static int c_closePrinter(void) { return closePrinter(&status); }
static int c_getPrinterStatus(void) { return getPrinterStatus(&status); }
static int c_storeLogo(void) { return storeLogo("L", 1, bytes, 4, &status); }
static int c_printText(void) { return printText("t", &status); }
static int c_printBitmap(void) { return printBitmap(bytes, 4, &status); }
static int c_printLogo(void) { return printLogo("L", &status); }
static int c_openBarcode(void) { return openBarcode(&status); }
static int c_bcrStartScan(void) { return bcrStartScan(&status); }
static int c_bcrEnable(void) { return bcrEnableSymbologies(symbologies, 1, &status); }
/* A capacity of 16 is accepted; capacity 0 and a null buffer are the refused variants in kRunning. */
static int c_bcrFirmware(void) { char b[16]; return bcrGetFirmwareVersion(b, sizeof b); }
static int c_doUpdate(void) { uint64_t s; return doUpdate(&s); }
/* Status is given here; the same call with a null status is refused separately while running. */
static int c_tmsWrite(void) { return tmsWriteParam("1.2.3.4", "80", "ID", NULL, &status); }
/* Capacities 300, 8 and 16 are accepted. The kRunning variants shrink each in turn to 257, 5 and
   10 to be refused. */
static int c_tmsRead(void) {
    char a[300], p[8], i[16];
    RynTmsProfiles pr;
    return tmsReadParam(a, sizeof a, p, sizeof p, i, sizeof i, &pr, &status);
}
static int c_info(void) { RynTerminalInfo info; return getTerminalInfo(&info); }
static int c_fullSerial(void) { char b[32]; return getFullSerialNumber(b, sizeof b); }
static int c_battery(void) { unsigned char l; return getBatteryLevel(&l); }
/* The path lies in /tmp, which the run script makes private to this run. */
static int c_components(void) { return getTerminalComponents("/tmp/components.txt"); }
static int c_spmci(void) { char b[8]; return getSpmciVersion(b, sizeof b); }
static int c_reset(void) { return resetTerminal(0); }
static int c_backlight(void) { return setBacklightLock(1, &status); }
static int c_setTime(void) { uint64_t r; return setTerminalTime(&r); }
static int c_getTime(void) { _SYSTEMTIME t; return getTerminalTime(&t); }
static int c_send(void) { unsigned int n; return sendMessage(bytes, 4, &n); }
static int c_shortcut(void) { return launchVornShortcut("1"); }
static int c_keys(void) { return inputSimul("1"); }

/* Each row must log ERROR_SERVICE_NOT_ACTIVE once in three stages: before a start, after
   PDA_ManagerInitialize alone, and after a stop. */
static const Refusal kNotActive[] = {
    {"setPrinterFont", c_setPrinterFont, "ERROR_SERVICE_NOT_ACTIVE"},
    {"openPrinter", c_openPrinter, "ERROR_SERVICE_NOT_ACTIVE"},
    {"closePrinter", c_closePrinter, "ERROR_SERVICE_NOT_ACTIVE"},
    {"getPrinterStatus", c_getPrinterStatus, "ERROR_SERVICE_NOT_ACTIVE"},
    {"storeLogo", c_storeLogo, "ERROR_SERVICE_NOT_ACTIVE"},
    {"printText", c_printText, "ERROR_SERVICE_NOT_ACTIVE"},
    {"printBitmap", c_printBitmap, "ERROR_SERVICE_NOT_ACTIVE"},
    {"printLogo", c_printLogo, "ERROR_SERVICE_NOT_ACTIVE"},
    {"doUpdate", c_doUpdate, "ERROR_SERVICE_NOT_ACTIVE"},
    {"tmsWriteParam", c_tmsWrite, "ERROR_SERVICE_NOT_ACTIVE"},
    {"tmsReadParam", c_tmsRead, "ERROR_SERVICE_NOT_ACTIVE"},
    {"getTerminalInfo", c_info, "ERROR_SERVICE_NOT_ACTIVE"},
    {"getFullSerialNumber", c_fullSerial, "ERROR_SERVICE_NOT_ACTIVE"},
    {"getBatteryLevel", c_battery, "ERROR_SERVICE_NOT_ACTIVE"},
    {"getTerminalComponents", c_components, "ERROR_SERVICE_NOT_ACTIVE"},
    {"getSpmciVersion", c_spmci, "ERROR_SERVICE_NOT_ACTIVE"},
    {"resetTerminal", c_reset, "ERROR_SERVICE_NOT_ACTIVE"},
    {"setBacklightLock", c_backlight, "ERROR_SERVICE_NOT_ACTIVE"},
    {"setTerminalTime", c_setTime, "ERROR_SERVICE_NOT_ACTIVE"},
    {"getTerminalTime", c_getTime, "ERROR_SERVICE_NOT_ACTIVE"},
    {"sendMessage", c_send, "ERROR_SERVICE_NOT_ACTIVE"},
    {"launchVornShortcut", c_shortcut, "ERROR_SERVICE_NOT_ACTIVE"},
    {"inputSimul", c_keys, "ERROR_SERVICE_NOT_ACTIVE"},
};
/* The barcode reader only needs its object: refused before a start and
 * after a stop, not after PDA_ManagerInitialize. */
static const Refusal kReaderGone[] = {
    {"openBarcode", c_openBarcode, "ERROR_SERVICE_NOT_ACTIVE"},
    {"bcrStartScan", c_bcrStartScan, "ERROR_SERVICE_NOT_ACTIVE"},
    {"bcrEnableSymbologies", c_bcrEnable, "ERROR_SERVICE_NOT_ACTIVE"},
    {"bcrGetFirmwareVersion", c_bcrFirmware, "ERROR_SERVICE_NOT_ACTIVE"},
};

/* main fills the first 599 bytes with 'h', leaving the last byte NUL, so any suffix of this array
   is a string of 'h'. */
static char longText[600];
/* Fonts 4 and 16 are refused as invalid parameters, while font 1 is accepted by c_setPrinterFont. */
static int r_font4(void) { return setPrinterFont(4, &status); }
static int r_font16(void) { return setPrinterFont(16, &status); }
/* Only the status pointer is null, so the refusal word must be ERROR_INVALID_USER_BUFFER, not the
   parameter error. */
static int r_fontStatus(void) { return setPrinterFont(1, NULL); }
static int r_openNull(void) { return openPrinter(NULL); }
static int r_textNull(void) { return printText(NULL, &status); }
/* A null image is refused even though a length of 4 is stated. */
static int r_logoNull(void) { return storeLogo("L", 0, NULL, 4, &status); }
static int r_bitmapNull(void) { return printBitmap(NULL, 4, &status); }
static int r_barcodeNull(void) { return openBarcode(NULL); }
static int r_scanNull(void) { return bcrStartScan(NULL); }
/* 256 is one above the largest value an unsigned char holds, and the -1 below is one under the
   smallest; both are refused as parameters. */
static int r_mode256(void) { return bcrSetReaderMode(256, &status); }
static int r_modeNegative(void) { return bcrSetIlluminationLevel(-1, &status); }
/* 70000 exceeds 65535, the largest 16-bit value. */
static int r_beepHigh(void) { return bcrSetBeep(70000, 10, &status); }
/* Count 0 here and 257 below are refused, while a count of 1 in c_bcrEnable passes. */
static int r_symNone(void) { return bcrEnableSymbologies(symbologies, 0, &status); }
static int r_symMany(void) { return bcrDisableSymbologies(symbologies, 257, &status); }
static int r_symNull(void) { return bcrEnableSymbologies(NULL, 1, &status); }
static int r_firmwareNull(void) { return bcrGetFirmwareVersion(NULL, 8); }
/* A real buffer with capacity 0 is refused just like a null one. */
static int r_firmwareEmpty(void) { char b[1]; return bcrGetFirmwareVersion(b, 0); }
/* Length 1 is refused for setting, and capacity 1 below for getting. The null variant states a
   capacity of 2. */
static int r_versionShort(void) { return bcrSetSettingsVersion(bytes, 1, &status); }
static int r_versionGetShort(void) { unsigned short v; return bcrGetSettingsVersion(&v, 1); }
static int r_versionGetNull(void) { return bcrGetSettingsVersion(NULL, 2); }
static int r_updateNull(void) { return doUpdate(NULL); }
/* Refused for the null status alone; the host given is well formed. */
static int r_tmsStatusNull(void) { return tmsWriteParam("1.2.3.4", NULL, NULL, NULL, NULL); }
/* Ports "65535", "123456" and "80a" are each refused without any ERROR_ word in the log. */
static int r_tmsPort65535(void) { return tmsWriteParam(NULL, "65535", NULL, NULL, &status); }
static int r_tmsPort6(void) { return tmsWriteParam(NULL, "123456", NULL, NULL, &status); }
static int r_tmsPortText(void) { return tmsWriteParam(NULL, "80a", NULL, NULL, &status); }
/* longText + 600 - 259 points at the last 259 bytes: 258 'h' and the final NUL, which makes a host
   name of 258 characters. */
static int r_tmsHost258(void) { return tmsWriteParam(longText + 600 - 259, NULL, NULL, NULL, &status); }
/* An 11-character identifier and a 12-character profile are both refused silently, like the bad
   ports. */
static int r_tmsId11(void) { return tmsWriteParam(NULL, NULL, "ABCDEFGHIJK", NULL, &status); }
static int r_tmsProfile12(void) { return tmsWriteParam(NULL, NULL, NULL, "ABCDEFGHIJKL", &status); }
/* Address capacity 257 is refused where 300 passes. */
static int r_tmsReadAddress(void) {
    char a[257], p[8], i[16];
    RynTmsProfiles pr;
    return tmsReadParam(a, sizeof a, p, sizeof p, i, sizeof i, &pr, &status);
}
/* Port capacity 5 is refused where 8 passes. */
static int r_tmsReadPort(void) {
    char a[300], p[5], i[16];
    RynTmsProfiles pr;
    return tmsReadParam(a, sizeof a, p, sizeof p, i, sizeof i, &pr, &status);
}
/* Identifier capacity 10 is refused where 16 passes. */
static int r_tmsReadIdentifier(void) {
    char a[300], p[8], i[10];
    RynTmsProfiles pr;
    return tmsReadParam(a, sizeof a, p, sizeof p, i, sizeof i, &pr, &status);
}
/* All capacities are acceptable; only the profiles pointer is null. */
static int r_tmsReadProfiles(void) {
    char a[300], p[8], i[16];
    return tmsReadParam(a, sizeof a, p, sizeof p, i, sizeof i, NULL, &status);
}
static int r_infoNull(void) { return getTerminalInfo(NULL); }
static int r_serialNull(void) { return getFullSerialNumber(NULL, 8); }
static int r_serialEmpty(void) { char b[1]; return getFullSerialNumber(b, 0); }
static int r_batteryNull(void) { return getBatteryLevel(NULL); }
static int r_componentsNull(void) { return getTerminalComponents(NULL); }
/* Capacity 4 is refused where c_spmci's 8 passes. */
static int r_spmciShort(void) { char b[4]; return getSpmciVersion(b, sizeof b); }
static int r_backlightNull(void) { return setBacklightLock(1, NULL); }
static int r_timeNull(void) { return setTerminalTime(NULL); }
static int r_getTimeNull(void) { return getTerminalTime(NULL); }
/* A message length of 0 is refused even with a valid buffer. */
static int r_sendEmpty(void) { unsigned int n; return sendMessage(bytes, 0, &n); }
static int r_sendNoLength(void) { return sendMessage(bytes, 4, NULL); }
static int r_shortcutNull(void) { return launchVornShortcut(NULL); }
static int r_keysNull(void) { return inputSimul(NULL); }
/* A letter among the keys is logged by its own message, which names the string, rather than by an
   ERROR_ word. */
static int r_keysLetter(void) { return inputSimul("12a"); }
/* Path setters: the stated length must stay below 260, the pass phrase's
 * below 32. */
static int r_rootCa260(void) { return setRootCA(longText, 260); }
/* The pass phrase text is 34 characters, but the stated length of 32 is what meets the below-32
   rule. */
static int r_keyPassword32(void) { return setClientKey("/k", 2, "0123456789012345678901234567890123", 32); }
/* A null path with length 0 is refused without any logged word. */
static int r_dhNull(void) { return setDHFile(NULL, 0); }

/* Used only while the service runs with no terminal attached. Each row must still return 0 at once
   and log exactly its words. */
static const Refusal kRunning[] = {
    {"setPrinterFont(4)", r_font4, "ERROR_INVALID_PARAMETER"},
    {"setPrinterFont(16)", r_font16, "ERROR_INVALID_PARAMETER"},
    {"setPrinterFont null status", r_fontStatus, "ERROR_INVALID_USER_BUFFER"},
    {"openPrinter null status", r_openNull, "ERROR_INVALID_USER_BUFFER"},
    {"printText null text", r_textNull, "ERROR_INVALID_USER_BUFFER"},
    {"storeLogo null image", r_logoNull, "ERROR_INVALID_USER_BUFFER"},
    {"printBitmap null bitmap", r_bitmapNull, "ERROR_INVALID_USER_BUFFER"},
    {"openBarcode null status", r_barcodeNull, "ERROR_INVALID_USER_BUFFER"},
    {"bcrStartScan null status", r_scanNull, "ERROR_INVALID_USER_BUFFER"},
    {"bcrSetReaderMode(256)", r_mode256, "ERROR_INVALID_PARAMETER"},
    {"bcrSetIlluminationLevel(-1)", r_modeNegative, "ERROR_INVALID_PARAMETER"},
    {"bcrSetBeep(70000)", r_beepHigh, "ERROR_INVALID_PARAMETER"},
    {"bcrEnableSymbologies count 0", r_symNone, "ERROR_INVALID_PARAMETER"},
    {"bcrDisableSymbologies count 257", r_symMany, "ERROR_INVALID_PARAMETER"},
    {"bcrEnableSymbologies null list", r_symNull, "ERROR_INVALID_USER_BUFFER"},
    {"bcrGetFirmwareVersion null", r_firmwareNull, "ERROR_INVALID_USER_BUFFER"},
    {"bcrGetFirmwareVersion capacity 0", r_firmwareEmpty, "ERROR_INVALID_USER_BUFFER"},
    {"bcrSetSettingsVersion length 1", r_versionShort, "ERROR_INVALID_USER_BUFFER"},
    {"bcrGetSettingsVersion capacity 1", r_versionGetShort, "ERROR_INVALID_USER_BUFFER"},
    {"bcrGetSettingsVersion null", r_versionGetNull, "ERROR_INVALID_USER_BUFFER"},
    {"doUpdate null status", r_updateNull, "ERROR_INVALID_USER_BUFFER"},
    {"tmsWriteParam null status", r_tmsStatusNull, "ERROR_INVALID_USER_BUFFER"},
    {"tmsWriteParam port 65535", r_tmsPort65535, NULL},
    {"tmsWriteParam port of 6 digits", r_tmsPort6, NULL},
    {"tmsWriteParam port not a number", r_tmsPortText, NULL},
    {"tmsWriteParam host name of 258", r_tmsHost258, NULL},
    {"tmsWriteParam identifier of 11", r_tmsId11, NULL},
    {"tmsWriteParam profile of 12", r_tmsProfile12, NULL},
    {"tmsReadParam address capacity 257", r_tmsReadAddress, "ERROR_INVALID_USER_BUFFER"},
    {"tmsReadParam port capacity 5", r_tmsReadPort, "ERROR_INVALID_USER_BUFFER"},
    {"tmsReadParam identifier capacity 10", r_tmsReadIdentifier, "ERROR_INVALID_USER_BUFFER"},
    {"tmsReadParam null profiles", r_tmsReadProfiles, "ERROR_INVALID_USER_BUFFER"},
    {"getTerminalInfo null", r_infoNull, "ERROR_INVALID_USER_BUFFER"},
    {"getFullSerialNumber null", r_serialNull, "ERROR_INVALID_USER_BUFFER"},
    {"getFullSerialNumber capacity 0", r_serialEmpty, "ERROR_INVALID_USER_BUFFER"},
    {"getBatteryLevel null", r_batteryNull, "ERROR_INVALID_USER_BUFFER"},
    {"getTerminalComponents null", r_componentsNull, "ERROR_INVALID_USER_BUFFER"},
    {"getSpmciVersion capacity 4", r_spmciShort, "ERROR_INVALID_USER_BUFFER"},
    {"setBacklightLock null status", r_backlightNull, "ERROR_INVALID_USER_BUFFER"},
    {"setTerminalTime null", r_timeNull, "ERROR_INVALID_USER_BUFFER"},
    {"getTerminalTime null", r_getTimeNull, "ERROR_INVALID_USER_BUFFER"},
    {"sendMessage length 0", r_sendEmpty, "ERROR_INVALID_USER_BUFFER"},
    {"sendMessage null sentLength", r_sendNoLength, "ERROR_INVALID_USER_BUFFER"},
    {"launchVornShortcut null", r_shortcutNull, "ERROR_INVALID_USER_BUFFER"},
    {"inputSimul null", r_keysNull, "ERROR_INVALID_USER_BUFFER"},
    {"inputSimul with a letter", r_keysLetter, "Invalid string parameter 12a"},
    {"setRootCA length 260", r_rootCa260, NULL},
    {"setClientKey pass phrase of 32", r_keyPassword32, NULL},
    {"setDHFile null", r_dhNull, NULL},
};

/* For each row, snapshots the log counts, makes the call, and compares results. Every mismatch
   adds to failures under the stage label. */
static void expect_refused(const Refusal *table, size_t count, const char *stage) {
    for (size_t i = 0; i < count; ++i) {
        const Refusal *r = &table[i];
        /* Counted only when the row names words; otherwise the value is unused. */
        const int before = r->words ? log_count(r->words) : 0;
        /* Always counted, but compared only for rows whose words are NULL. */
        const int errorsBefore = log_count("ERROR_");
        /* time() has whole-second resolution, so the 2-second bound below tolerates crossing a
           tick boundary. */
        const time_t start = time(NULL);
        /* A refusal is expected to return 0, while the successful setRootCA, start and stop calls
           in main return 1. */
        const int result = r->call();
        if (result != 0) {
            fprintf(stderr, "%s: %s returned %d\n", stage, r->name, result);
            failures++;
        }
        /* Exactly one more occurrence is required, so logging the words twice fails just as
           logging none does. */
        if (r->words && log_count(r->words) != before + 1) {
            fprintf(stderr, "%s: %s did not log \"%s\" once\n", stage, r->name, r->words);
            failures++;
        }
        /* For silent refusals, any new "ERROR_" text fails, whatever word it begins. */
        if (!r->words && log_count("ERROR_") != errorsBefore) {
            fprintf(stderr, "%s: %s logged a refusal word\n", stage, r->name);
            failures++;
        }
        /* Refused at once: no terminal was asked. */
        if (time(NULL) - start > 2) {
            /* Elapsed time is read again for the message, so it can be a second more than the
               value that was tested. */
            fprintf(stderr, "%s: %s took %ld s\n", stage, r->name, (long)(time(NULL) - start));
            failures++;
        }
    }
}

/* Works only on true arrays; on a pointer it would divide the pointer's size. */
#define COUNT(t) (sizeof(t) / sizeof((t)[0]))

/* The stages run in a fixed order: not started, initialised, running, stopped. Each depends on the
   service state left by the one before and on log counts that only grow. */
int main(void) {
    /* Every call has the type an application expects. */
    int (*printer[])(unsigned char *) = {openPrinter, closePrinter, getPrinterStatus, openBarcode, closeBarcode,
                                          bcrStartScan, bcrStopScan, bcrSoftReset};
    /* Initialising a pointer of the exact type needs a compiler diagnostic if a prototype in
       RYNService.h differs. */
    int (*setting[])(int, unsigned char *) = {setPrinterFont,      bcrSetReaderMode,        bcrSetImagerMode,
                                              bcrEnableTrigger,    bcrSetGoodScanBeep,      bcrSetIlluminationLevel,
                                              bcrSetLightingGoal,  bcrSetLightingMode,      bcrSetIlluminationMode,
                                              bcrSetNonVolatileMode, setBacklightLock};
    int (*p_store)(const char *, uint64_t, const unsigned char *, unsigned int, unsigned char *) = storeLogo;
    int (*p_text)(const char *, unsigned char *) = printText;
    int (*p_logo)(const char *, unsigned char *) = printLogo;
    int (*p_bitmap)(const unsigned char *, unsigned int, unsigned char *) = printBitmap;
    int (*p_open)(unsigned int, unsigned char *) = openBarcodeWithInactivity;
    int (*p_sym[])(const int *, size_t, unsigned char *) = {bcrEnableSymbologies, bcrDisableSymbologies};
    int (*p_firmware)(char *, unsigned int) = bcrGetFirmwareVersion;
    int (*p_setver)(const unsigned char *, unsigned int, unsigned char *) = bcrSetSettingsVersion;
    int (*p_getver)(unsigned short *, unsigned int) = bcrGetSettingsVersion;
    int (*p_beep)(unsigned int, unsigned int, unsigned char *) = bcrSetBeep;
    const char *(*p_sym_text)(int) = bcrSymbologyToText;
    int (*p_sym_code)(const char *) = bcrCodeUDSIToSymbology;
    int (*p_update)(uint64_t *) = doUpdate;
    int (*p_tms_write)(const char *, const char *, const char *, const char *, unsigned char *) = tmsWriteParam;
    int (*p_tms_read)(char *, unsigned int, char *, unsigned int, char *, unsigned int, RynTmsProfiles *,
                      unsigned char *) = tmsReadParam;
    int (*p_info)(RynTerminalInfo *) = getTerminalInfo;
    int (*p_texts[])(char *, unsigned int) = {getFullSerialNumber, getSpmciVersion};
    int (*p_battery)(unsigned char *) = getBatteryLevel;
    int (*p_components)(const char *) = getTerminalComponents;
    int (*p_reset)(unsigned int) = resetTerminal;
    int (*p_set_time)(uint64_t *) = setTerminalTime;
    int (*p_get_time)(_SYSTEMTIME *) = getTerminalTime;
    int (*p_send)(const unsigned char *, unsigned int, unsigned int *) = sendMessage;
    int (*p_keys[])(const char *) = {launchVornShortcut, inputSimul};
    /* The addresses of defined functions are never null, so this holds whenever the program links;
       the real checking happens in the initialisations above. */
    CHECK(printer[0] && setting[0] && p_store && p_text && p_logo && p_bitmap && p_open && p_sym[1] && p_firmware &&
          p_setver && p_getver && p_beep && p_sym_text && p_sym_code && p_update && p_tms_write && p_tms_read &&
          p_info && p_texts[1] && p_battery && p_components && p_reset && p_set_time && p_get_time && p_send &&
          p_keys[1]);
    /* 4 + 20 × 12 + 12 = 256 bytes. Any change to the fields or their padding changes this size. */
    CHECK(sizeof(RynTmsProfiles) == 4 + 20 * 12 + 12);
    /* The time structure must be exactly 16 bytes as a C application sees it. */
    CHECK(sizeof(_SYSTEMTIME) == 16);
    /* The symbology table answers for 41 with this exact text. */
    CHECK(strcmp(bcrSymbologyToText(41), "QXBarCode_QRCode") == 0);
    /* A stated length longer than the string copies the string only. */
    CHECK(setRootCA("/ca.pem", 259) == 1);
    /* An empty path with length 0 is accepted as well. */
    CHECK(setRootCA("", 0) == 1);
    /* Fills 599 bytes and leaves the final NUL that the longText suffixes rely on. */
    memset(longText, 'h', sizeof longText - 1);

    /* Before any start. */
    expect_refused(kNotActive, COUNT(kNotActive), "not started");
    /* The reader calls are also refused before any start. */
    expect_refused(kReaderGone, COUNT(kReaderGone), "not started");

    /* Services created but not started: only the barcode reader answers
     * (here without a terminal, so it fails without refusing). */
    CHECK(PDA_ManagerInitialize() == 0);
    /* Initialisation alone does not make these calls active. */
    expect_refused(kNotActive, COUNT(kNotActive), "initialised");
    {
        /* bcrSoftReset is not refused after initialisation. It adds no not-active word, returns 0,
           and tries a terminal, which logs a connect failure at least once. */
        const int before = log_count("ERROR_SERVICE_NOT_ACTIVE");
        CHECK(bcrSoftReset(&status) == 0);
        CHECK(log_count("ERROR_SERVICE_NOT_ACTIVE") == before);
        CHECK(log_count("Connect to terminal failed") >= 1);
    }
    /* Stopping after initialisation succeeds, so the next start begins from a stopped service. */
    CHECK(stopRynService() == 1);

    /* Running (serial mode, no terminal attached). */
    CHECK(startRynService() == 1);
    /* No terminal is attached, so a refusal that reached one would show in the 2-second check. */
    expect_refused(kRunning, COUNT(kRunning), "running");
    /* This stop leaves no reader object, which the stopped stage checks. */
    CHECK(stopRynService() == 1);

    /* After the stop the reader is gone too. */
    expect_refused(kReaderGone, COUNT(kReaderGone), "stopped");
    /* With 23 rows here and 4 in kReaderGone, the final figure is 23 × 3 + 4 × 2 = 77 if each
       logged once and the log held none before. */
    expect_refused(kNotActive, COUNT(kNotActive), "stopped");

    /* A nonzero exit status marks the run as failed. */
    if (failures) {
        fprintf(stderr, "%d failure(s)\n", failures);
        return 1;
    }
    /* Prints the not-active count taken from the whole log. */
    printf("terminal calls: every refusal as expected (%d not active)\n", log_count("ERROR_SERVICE_NOT_ACTIVE"));
    return 0;
}
