/**
 * @file ryn_callbacks.h
 * @brief Application callbacks: receipts, signatures, scanned barcodes.
 *
 * The terminal asks the host to print receipts, capture a signature or
 * deliver a scanned barcode; the library calls these functions for that, on
 * its own service thread (never on the thread that registered them). A slow
 * callback delays the terminal's next request. Registering is safe at any
 * time, also while the service runs; a null pointer clears a slot.
 */
#ifndef RYN_CALLBACKS_H
#define RYN_CALLBACKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @brief Slot 0: a scanned code (a NUL-terminated copy) and its length. */
typedef void (*RynBarcodeEventCallback)(const char *code, unsigned int length);
/**
 * @brief Slot 1: capture a signature of width x height within timeoutMs.
 *
 * Write the image into buffer and its size into *length; return 0 on
 * success.
 */
typedef int (*RynSignCapCallback)(unsigned short width, unsigned short height,
                                  unsigned int timeoutMs, unsigned char *buffer,
                                  unsigned int *length);
/** @brief Slot 2: print a line of text with the terminal's formatting. */
typedef void (*RynPrintTextCallback)(const char *text, unsigned char font,
                                     unsigned char justify, int sizeFactorA,
                                     int sizeFactorB, int inverse, int bold,
                                     unsigned char charset);
/** @brief Slot 3: print a monochrome image. */
typedef void (*RynPrintImageCallback)(uint64_t width, uint64_t height,
                                      const unsigned char *data,
                                      unsigned int length,
                                      unsigned char justify);
/** @brief Slot 4: feed the paper by a number of lines. */
typedef void (*RynFeedPaperCallback)(unsigned int lines);
/** @brief Slot 5: cut the paper. */
typedef void (*RynCutPaperCallback)(void);
/** @brief Slot 6: a receipt begins; return 0 when the printer is ready. */
typedef int (*RynStartReceiptCallback)(unsigned char receiptType);
/** @brief Slot 7: the receipt ends; return 0 when it was printed. */
typedef int (*RynEndReceiptCallback)(void);
/** @brief Slot 8: leave room for the cardholder's signature. */
typedef void (*RynAddSignatureCallback)(void);
/** @brief Slot 9: the terminal closed its barcode reader. */
typedef void (*RynBarcodeClosedCallback)(void);
/** @brief Slot 10: a scanned code with its symbology identifier text. */
typedef void (*RynBarcodeEventExtCallback)(const char *code, unsigned int length,
                                           const char *symbology,
                                           unsigned int symbologyLength);

/** @brief All eleven slots, in slot order, for registerCallback(). */
typedef struct RynCallbacks {
    RynBarcodeEventCallback barcodeEvent;       /**< slot 0 */
    RynSignCapCallback signatureCapture;        /**< slot 1 */
    RynPrintTextCallback printText;             /**< slot 2 */
    RynPrintImageCallback printImage;           /**< slot 3 */
    RynFeedPaperCallback feedPaper;             /**< slot 4 */
    RynCutPaperCallback cutPaper;               /**< slot 5 */
    RynStartReceiptCallback startReceipt;       /**< slot 6 */
    RynEndReceiptCallback endReceipt;           /**< slot 7 */
    RynAddSignatureCallback addSignature;       /**< slot 8 */
    RynBarcodeClosedCallback barcodeClosed;     /**< slot 9 */
    RynBarcodeEventExtCallback barcodeEventExt; /**< slot 10 */
} RynCallbacks;

/** @brief Sets slot 0 (null clears it). */
void registerBarcodeEventCallback(RynBarcodeEventCallback callback);
/** @brief Sets slot 1 (null clears it). */
void registerSignCapCallback(RynSignCapCallback callback);
/** @brief Sets slot 10 (null clears it). */
void registerBarcodeEventExtCallback(RynBarcodeEventExtCallback callback);
/** @brief Replaces all eleven slots; null entries clear their slot. */
void registerCallback(RynCallbacks table);

#ifdef __cplusplus
}
#endif

#endif
