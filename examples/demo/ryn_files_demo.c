/*
 * ryn_files_demo: file sharing with the terminal, in plain C.
 *
 * It starts the service for the activated terminal, waits for it, starts
 * the file sharing server, uploads a file into a terminal directory, lists
 * that directory, downloads the file back into another host directory,
 * compares the two copies and stops. Every file sharing call returns at
 * once; its result arrives through a callback on the library's worker
 * thread, which this program waits for. Everything comes from RYNService.h.
 *
 *   ryn_files_demo --file PATH --into DIR [--terminal-dir /DIR] [--port N]
 *                  [--serial] [--wait SECONDS]
 */
#include "RYNService.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* One result at a time: the callbacks fill it, the main thread waits. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_done;
static int g_result;
static RYNFileSharingEntry **g_entries;
static int g_count;

static void on_result(int result) {
    pthread_mutex_lock(&g_lock);
    g_result = result;
    g_done = 1;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

static void on_list(RYNFileSharingEntry **entries, int count, int error) {
    pthread_mutex_lock(&g_lock);
    g_entries = entries; /* ours now: freed after printing */
    g_count = count;
    g_result = error;
    g_done = 1;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

/* Waits for the callback of the call just made; 0 when it did not come. */
static int wait_result(int seconds, int *result) {
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    pthread_mutex_lock(&g_lock);
    while (!g_done && pthread_cond_timedwait(&g_changed, &g_lock, &until) != ETIMEDOUT) {
    }
    const int done = g_done;
    *result = g_result;
    g_done = 0;
    pthread_mutex_unlock(&g_lock);
    return done;
}

static int step(const char *what, int seconds) {
    int result = 0;
    if (!wait_result(seconds, &result)) {
        printf("%-10s no answer within %d s\n", what, seconds);
        return 0;
    }
    printf("%-10s %s (%d)\n", what, result == 0 ? "done" : "failed", result);
    return result == 0;
}

static long file_size(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return -1;
    fseek(f, 0, SEEK_END);
    const long n = ftell(f);
    fclose(f);
    return n;
}

static int same_files(const char *a, const char *b) {
    FILE *fa = fopen(a, "rb"), *fb = fopen(b, "rb");
    int same = fa && fb;
    while (same) {
        const int ca = getc(fa), cb = getc(fb);
        if (ca != cb) same = 0;
        if (ca == EOF || cb == EOF) break;
    }
    if (fa) fclose(fa);
    if (fb) fclose(fb);
    return same;
}

static void usage(void) {
    fprintf(stderr, "usage: ryn_files_demo --file PATH --into DIR [--terminal-dir /DIR] [--port N] [--serial] "
                    "[--wait SECONDS]\n");
    exit(2);
}

int main(int argc, char **argv) {
    const char *file = NULL, *into = NULL, *terminalDir = "/HOST";
    int port = 5190, serial = 0, waitSeconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--file") && i + 1 < argc) file = argv[++i];
        else if (!strcmp(argv[i], "--into") && i + 1 < argc) into = argv[++i];
        else if (!strcmp(argv[i], "--terminal-dir") && i + 1 < argc) terminalDir = argv[++i];
        else if (!strcmp(argv[i], "--port") && i + 1 < argc) port = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--wait") && i + 1 < argc) waitSeconds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--serial")) serial = 1;
        else usage();
    }
    if (!file || !into || port < 1 || port > 65535) usage();
    const char *name = strrchr(file, '/') ? strrchr(file, '/') + 1 : file;
    setvbuf(stdout, NULL, _IOLBF, 0); /* progress shows as it happens */

    if (!startRynService()) {
        printf("the service did not start (see /tmp/RYNLog.txt)\n");
        return 1;
    }
    char connected = 0;
    for (int i = 0; i < waitSeconds * 10 && !(serverStatus(&connected) && connected); ++i) {
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    if (!connected) {
        printf("the terminal did not connect within %d s\n", waitSeconds);
        stopRynService();
        return 1;
    }
    printf("terminal   connected\n");

    int ok = 1;
    /* A serial terminal reaches the server through the library's bridge on
     * its link; an IP terminal dials it over the network. */
    RYNFileSharing_start(port, serial, on_result);
    ok = step("start", waitSeconds);
    if (ok) {
        RYNFileSharing_upload(file, terminalDir, on_result);
        ok = step("upload", waitSeconds * 5);
        printf("           %s (%ld bytes) -> %s/%s\n", file, file_size(file), terminalDir, name);
    }
    if (ok) {
        RYNFileSharing_list(terminalDir, on_list);
        ok = step("list", waitSeconds);
        for (int i = 0; i < g_count; ++i) {
            printf("           %-4s %10u  %s\n", g_entries[i]->isDirectory ? "dir" : "file", g_entries[i]->size,
                   g_entries[i]->path);
            free(g_entries[i]);
        }
        free(g_entries);
    }
    char terminalPath[1024], back[1024];
    snprintf(terminalPath, sizeof terminalPath, "%s/%s", terminalDir, name);
    snprintf(back, sizeof back, "%s/%s", into, name);
    if (ok) {
        RYNFileSharing_download(terminalPath, into, on_result);
        ok = step("download", waitSeconds * 5);
    }
    if (ok) {
        ok = same_files(file, back);
        printf("compare    %s and %s are %s\n", file, back, ok ? "identical" : "DIFFERENT");
    }
    RYNFileSharing_stop(on_result);
    step("stop", waitSeconds);
    stopRynService();
    return ok ? 0 : 1;
}
