/*
 * The demo's signature pad: where a real point-of-sale application would
 * read a touch screen, this one draws a flourish of the size the terminal
 * asks for, hands it to the library as a monochrome bitmap file (what the
 * terminal expects) and writes it as a PNG for the operator.
 */
#ifndef RYN_DEMO_SIGNATURE_PAD_H
#define RYN_DEMO_SIGNATURE_PAD_H

#include <stddef.h>

typedef struct SignaturePad SignaturePad;

/* A signature of width x height pixels (1 to 4096 each); null when out of
 * memory or the size is out of range. */
SignaturePad *signature_pad_draw(int width, int height);
void signature_pad_free(SignaturePad *pad);
/* The bitmap file: 1 bit per pixel, palette black then white, rows bottom
 * up, padded to 4 bytes. Its size; 0 when it does not fit in capacity
 * (nothing written then). */
size_t signature_pad_bitmap(const SignaturePad *pad, unsigned char *buffer, size_t capacity);
/* The signature as a PNG file; 0 on success. */
int signature_pad_write_png(const SignaturePad *pad, const char *path);

#endif
