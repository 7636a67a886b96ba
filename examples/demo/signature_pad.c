/* A drawn signature: one pen stroke of loops and an underline, on a 1-bit
 * canvas. */
#include "signature_pad.h"

#include "png_mono.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* The canvas behind the opaque handle: ink holds width times height bytes in row-major order, top
   row first, allocated by signature_pad_draw and released by signature_pad_free. */
struct SignaturePad {
    int width, height;
    unsigned char *ink; /* one byte per pixel, 1 = ink */
};

/* Stamps a filled disc of the given radius around the rounded point, clipping to the canvas, so
   the stroke may pass coordinates outside it. Radius 0 marks one pixel; radius 1 marks five, the
   centre and its four neighbours, since only offsets with dx*dx+dy*dy <= 1 pass. */
static void dot(SignaturePad *pad, double fx, double fy, int radius) {
    int cx = (int)lround(fx), cy = (int)lround(fy);
    for (int dy = -radius; dy <= radius; dy++)
        for (int dx = -radius; dx <= radius; dx++) {
            int x = cx + dx, y = cy + dy;
            if (dx * dx + dy * dy <= radius * radius && x >= 0 && x < pad->width && y >= 0 && y < pad->height)
                pad->ink[(size_t)y * (size_t)pad->width + (size_t)x] = 1;
        }
}

SignaturePad *signature_pad_draw(int width, int height) {
    /* Keeps width*height at or under 16 M bytes and both sizes within the bitmap's 32-bit header
       fields. */
    if (width < 1 || height < 1 || width > 4096 || height > 4096) return NULL;
    SignaturePad *pad = calloc(1, sizeof *pad);
    if (!pad) return NULL;
    pad->width = width;
    pad->height = height;
    pad->ink = calloc((size_t)width * (size_t)height, 1);
    if (!pad->ink) {
        free(pad);
        return NULL;
    }
    const double pi = 3.14159265358979323846;
    /* Radius 1 from a height of 60 up; smaller canvases get single-pixel dots. */
    const int pen = height >= 60 ? 1 : 0;
    /* Four samples per pixel of width keep successive dots touching: at width 400 there are 1600
       steps, and the rightward drift alone is 0.8*400/1600 = 0.2 px per step. */
    const int steps = 4 * width;
    for (int i = 0; i <= steps; i++) {
        double t = (double)i / steps;
        /* Handwriting: the pen moves right while circling, which draws a
         * row of loops; their height falls and rises like letters do. */
        double turn = 2 * pi * 6.0 * t;
        /* Drifts from 8% to 88% of the width while a sine of 3.5% of the width makes six full
           turns over the stroke. */
        double x = width * (0.08 + 0.80 * t) - width * 0.035 * sin(turn);
        /* Loop height swings between 0.10 and 0.34 of the canvas height. */
        double tall = 0.22 + 0.12 * sin(2 * pi * 1.3 * t + 0.6);
        /* Centred at 48% of the height; the amplitude shrinks to 60% by the end. At t = 0: turn 0,
           tall 0.22+0.12*sin(0.6) ≈ 0.288, so y ≈ 0.192*height. */
        double y = height * (0.48 - tall * cos(turn) * (1.0 - 0.4 * t));
        dot(pad, x, y, pen);
    }
    /* A single-pixel underline from 10% to 70% of the width, near 82% of the height, wobbling by
       up to 2% of the height. */
    for (int x = width / 10; x < width * 7 / 10; x++) dot(pad, x, height * 0.82 + height * 0.02 * sin(x * 0.05), 0);
    return pad;
}

/* Accepts null. */
void signature_pad_free(SignaturePad *pad) {
    if (!pad) return;
    free(pad->ink);
    free(pad);
}

/* BMP header fields are little-endian. */
static void le32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

size_t signature_pad_bitmap(const SignaturePad *pad, unsigned char *buffer, size_t capacity) {
    if (!pad || !buffer) return 0;
    /* 14-byte file header, 40-byte info header, and a palette of two 4-byte entries. */
    const size_t headers = 14 + 40 + 8;
    /* Rows are padded to whole 32-bit words: width 100 gives (100+31)/32*4 = 16 bytes, so a 100x50
       pad needs 62+800 = 862 bytes. */
    const size_t stride = ((size_t)pad->width + 31) / 32 * 4;
    const size_t size = headers + stride * (size_t)pad->height;
    if (size > capacity) return 0;
    /* Zeroing makes every pixel index 0 (black) and the first palette entry and reserved fields
       zero before any field is set. */
    memset(buffer, 0, size);
    buffer[0] = 'B';
    buffer[1] = 'M';
    le32(buffer + 2, (uint32_t)size);
    le32(buffer + 10, (uint32_t)headers);
    le32(buffer + 14, 40);
    le32(buffer + 18, (uint32_t)pad->width);
    le32(buffer + 22, (uint32_t)pad->height); /* positive: bottom row first */
    buffer[26] = 1;                           /* planes */
    buffer[28] = 1;                           /* bits per pixel */
    le32(buffer + 34, (uint32_t)(stride * (size_t)pad->height));
    le32(buffer + 38, 2835); /* 72 dpi */
    le32(buffer + 42, 2835);
    /* Two palette colours used. */
    le32(buffer + 46, 2);
    /* Palette: 0 black, 1 white. */
    buffer[58] = buffer[59] = buffer[60] = 0xFF;
    for (int y = 0; y < pad->height; y++) {
        /* Canvas row y goes to file row height-1-y, because the positive height stores rows bottom
           up. */
        unsigned char *row = buffer + headers + (size_t)(pad->height - 1 - y) * stride;
        /* Pixels without ink get bit 1 (white), ink stays 0 (black); the high bit is the leftmost
           pixel, so x = 10 sets mask 0x20 in byte 1. */
        for (int x = 0; x < pad->width; x++)
            if (!pad->ink[(size_t)y * (size_t)pad->width + (size_t)x]) row[x / 8] |= (unsigned char)(0x80 >> (x % 8));
    }
    return size;
}

/* Pixel reader for png_write_mono: nonzero for ink, with no bounds check, so x and y must lie
   inside the canvas. */
static int pad_ink(const void *context, int x, int y) {
    const SignaturePad *pad = context;
    return pad->ink[(size_t)y * (size_t)pad->width + (size_t)x];
}

/* -1 for a null pad, otherwise png_write_mono's own result. */
int signature_pad_write_png(const SignaturePad *pad, const char *path) {
    if (!pad) return -1;
    return png_write_mono(path, pad->width, pad->height, pad_ink, pad);
}
