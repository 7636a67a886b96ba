/*
 * The barcode part of the demo. The callbacks run on the library's
 * service thread; the main thread waits for them on a condition variable.
 */
#include "scan_demo.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_scanned = PTHREAD_COND_INITIALIZER;
static char g_code[512];
static char g_symbology[64];
static int g_haveCode;

static void on_barcode(const char *code, unsigned int length) {
    pthread_mutex_lock(&g_lock);
    snprintf(g_code, sizeof g_code, "%.*s", (int)length, code);
    g_haveCode = 1;
    pthread_cond_broadcast(&g_scanned);
    pthread_mutex_unlock(&g_lock);
}

/* Called after on_barcode when the terminal also names the symbology. */
static void on_barcode_ext(const char *code, unsigned int length, const char *symbology,
                           unsigned int symbologyLength) {
    pthread_mutex_lock(&g_lock);
    snprintf(g_code, sizeof g_code, "%.*s", (int)length, code);
    snprintf(g_symbology, sizeof g_symbology, "%.*s", (int)symbologyLength, symbology);
    g_haveCode = 1;
    pthread_cond_broadcast(&g_scanned);
    pthread_mutex_unlock(&g_lock);
}

static void on_reader_closed(void) {
    pthread_mutex_lock(&g_lock);
    printf("(the terminal closed its barcode reader)\n");
    pthread_mutex_unlock(&g_lock);
}

void scan_demo_callbacks(RynCallbacks *callbacks) {
    callbacks->barcodeEvent = on_barcode;
    callbacks->barcodeEventExt = on_barcode_ext;
    callbacks->barcodeClosed = on_reader_closed;
}

int scan_demo_run(int waitSeconds) {
    unsigned char status = 0xFF;
    if (!openBarcode(&status) || status != 0) {
        fprintf(stderr, "ryn_demo: the barcode reader did not open (status %u)\n", status);
        return 1;
    }
    /* EAN-13, EAN-8, QR code. */
    static const int wanted[] = {1, 2, 41};
    if (!bcrEnableSymbologies(wanted, sizeof wanted / sizeof wanted[0], &status) || status != 0)
        fprintf(stderr, "ryn_demo: symbologies not enabled (status %u)\n", status);
    char firmware[64];
    if (bcrGetFirmwareVersion(firmware, sizeof firmware)) printf("Barcode reader firmware: %s\n", firmware);
    printf("Scanning (up to %d s)...\n", waitSeconds);
    fflush(stdout);
    if (!bcrStartScan(&status) || status != 0) {
        fprintf(stderr, "ryn_demo: the scan did not start (status %u)\n", status);
        closeBarcode(&status);
        return 1;
    }

    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += waitSeconds;
    pthread_mutex_lock(&g_lock);
    while (!g_haveCode) {
        if (pthread_cond_timedwait(&g_scanned, &g_lock, &until) != 0) break;
    }
    const int got = g_haveCode;
    pthread_mutex_unlock(&g_lock);
    if (!got) fprintf(stderr, "ryn_demo: no code scanned in %d s\n", waitSeconds);

    /* The plain callback comes first and wakes this thread; the extended one,
     * with the symbology, follows on the service thread at once. Stopping
     * and closing the reader (two exchanges with the terminal) leaves it the
     * time to arrive before the code is shown. */
    bcrStopScan(&status);
    closeBarcode(&status);
    if (got) {
        pthread_mutex_lock(&g_lock);
        if (g_symbology[0]) {
            const int number = bcrCodeUDSIToSymbology(g_symbology);
            printf("Scanned: %s (symbology %s: %s)\n", g_code, g_symbology, bcrSymbologyToText(number));
        } else {
            printf("Scanned: %s\n", g_code);
        }
        pthread_mutex_unlock(&g_lock);
    }
    return got ? 0 : 1;
}
