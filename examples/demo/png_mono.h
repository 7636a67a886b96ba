/*
 * A black-and-white picture as a PNG file (1-bit greyscale, stored zlib
 * blocks: no compression library needed). Used by the demo for the receipt
 * and the signature.
 */
#ifndef RYN_DEMO_PNG_MONO_H
#define RYN_DEMO_PNG_MONO_H

/* Writes a width x height picture; ink(context, x, y) is non-zero for a
 * black pixel. 0 on success. */
int png_write_mono(const char *path, int width, int height, int (*ink)(const void *context, int x, int y),
                   const void *context);

#endif
