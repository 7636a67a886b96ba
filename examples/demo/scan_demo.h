/*
 * The barcode part of the demo: the terminal's reader scans a code and the
 * application receives it through its barcode callbacks.
 */
#ifndef RYN_SCAN_DEMO_H
#define RYN_SCAN_DEMO_H

#include "RYNService.h"

/* Adds the barcode callbacks to the table registered before the start. */
void scan_demo_callbacks(RynCallbacks *callbacks);
/* Opens the reader, starts a scan, waits up to waitSeconds for the code,
 * closes the reader. 0 when a code arrived. */
int scan_demo_run(int waitSeconds);

#endif
