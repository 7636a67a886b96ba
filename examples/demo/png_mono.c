/* PNG writing for the demo's pictures: 1-bit greyscale, a zlib stream of
 * stored blocks, so no compression library is needed. */
#include "png_mono.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Lookup table for the CRC-32 that ends every PNG chunk; crc_init fills it again on each
   png_write_mono call, before any chunk is written. */
static uint32_t crc_table[256];
static void crc_init(void) {
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        /* Each entry is the byte n run through eight rounds of the bit-reflected divisor, one
           round per bit. */
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
}
static uint32_t crc_update(uint32_t crc, const unsigned char *p, size_t n) {
    /* One byte per step: the low byte of crc xor the input picks a table entry, which is mixed
       with the remaining upper 24 bits. */
    for (size_t i = 0; i < n; i++) crc = crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}
/* Big-endian, as PNG stores multi-byte integers: 13 becomes 00 00 00 0D. */
static void put32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}
static int write_chunk(FILE *f, const char *type, const unsigned char *data, size_t len) {
    unsigned char head[8];
    put32(head, (uint32_t)len);
    memcpy(head + 4, type, 4);
    /* The CRC covers the four type bytes and the data but not the length; it starts from all ones
       and is inverted at the end. */
    uint32_t crc = crc_update(0xFFFFFFFFu, (const unsigned char *)type, 4);
    crc = crc_update(crc, data, len) ^ 0xFFFFFFFFu;
    unsigned char tail[4];
    put32(tail, crc);
    /* len == 0 skips the data write, so IEND with NULL data writes only the 8-byte head and the
       4-byte tail. */
    return fwrite(head, 1, 8, f) == 8 && (len == 0 || fwrite(data, 1, len, f) == len) && fwrite(tail, 1, 4, f) == 4
               ? 0
               : -1;
}

int png_write_mono(const char *path, int width, int height, int (*ink)(const void *context, int x, int y),
                   const void *context) {
    if (!path || !ink || width <= 0 || height <= 0) return -1;
    crc_init();
    /* Each scanline is one filter-type byte plus the pixels packed eight to a byte, rounded up:
       width 10 gives 1 + 2 = 3 bytes. */
    size_t rowBytes = 1 + ((size_t)width + 7) / 8;
    size_t raw = rowBytes * (size_t)height;
    unsigned char *scan = calloc(1, raw);
    if (!scan) return -1;
    /* calloc leaves every bit 0 (black) and every filter byte 0 (none), so only white pixels need
       setting. */
    for (int y = 0; y < height; y++) {
        unsigned char *row = scan + (size_t)y * rowBytes; /* filter byte 0 */
        /* Pixels fill each byte from its most significant bit: x = 9 sets 0x40 in the second pixel
           byte. */
        for (int x = 0; x < width; x++)
            if (!ink(context, x, y)) row[1 + x / 8] |= (unsigned char)(0x80 >> (x % 8)); /* 1 = white */
    }
    /* A stored deflate block holds at most 65535 bytes and adds 5 header bytes; with the 2-byte
       zlib header and 4-byte checksum, raw 70000 needs 2 blocks and 2 + 70000 + 10 + 4 bytes. */
    size_t blocks = raw / 65535 + 1;
    size_t zlen = 2 + raw + blocks * 5 + 4;
    unsigned char *z = malloc(zlen);
    if (!z) {
        free(scan);
        return -1;
    }
    size_t o = 0;
    /* zlib header for deflate with a 32 KiB window; 0x7801 is a multiple of 31, as the format's
       check requires. */
    z[o++] = 0x78;
    z[o++] = 0x01;
    uint32_t a = 1, b = 0;
    /* Adler-32 of the uncompressed scanlines for the zlib trailer; reducing modulo 65521 at each
       step keeps a and b from overflowing. */
    for (size_t i = 0; i < raw; i++) {
        a = (a + scan[i]) % 65521;
        b = (b + a) % 65521;
    }
    for (size_t done = 0; done < raw;) {
        size_t n = raw - done > 65535 ? 65535 : raw - done;
        /* 1 marks the final block; the block-type bits stay 0, meaning stored. */
        z[o++] = done + n >= raw ? 1 : 0;
        /* LEN, then NLEN (its ones' complement), both little-endian, unlike the PNG fields. */
        z[o++] = (unsigned char)n;
        z[o++] = (unsigned char)(n >> 8);
        z[o++] = (unsigned char)~n;
        z[o++] = (unsigned char)(~n >> 8);
        memcpy(z + o, scan + done, n);
        o += n;
        done += n;
    }
    /* The checksum is stored big-endian with b in the high half. */
    put32(z + o, (b << 16) | a);
    o += 4;
    free(scan);

    FILE *f = fopen(path, "wb");
    if (!f) {
        free(z);
        return -1;
    }
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    unsigned char ihdr[13];
    put32(ihdr, (uint32_t)width);
    put32(ihdr + 4, (uint32_t)height);
    ihdr[8] = 1;  /* bit depth */
    ihdr[9] = 0;  /* greyscale */
    /* Compression, filter and interlace method 0: deflate, per-line filters (every line here uses
       none) and no interlacing. */
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    /* Chunks go in the required order; the && chain stops at the first failed write, but the file
       is still closed, and a failing fclose also yields -1. */
    int rc = fwrite(sig, 1, 8, f) == 8 && write_chunk(f, "IHDR", ihdr, 13) == 0 && write_chunk(f, "IDAT", z, o) == 0 &&
                     write_chunk(f, "IEND", NULL, 0) == 0
                 ? 0
                 : -1;
    free(z);
    if (fclose(f) != 0) rc = -1;
    return rc;
}
