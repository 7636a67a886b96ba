/**
 * @file ryn_log.h
 * @brief Trace log of the service library.
 *
 * One process-wide text file, "/tmp/RYNLog.txt", wrapping at 1 MiB behind an
 * end marker (the newest record sits just before it). Logging is on by
 * default; there is no level filter, only on or off. All functions are
 * thread-safe and may be called before the service is started or after it
 * is stopped. `ryn log` shows the file oldest record first.
 */
#ifndef RYN_LOG_H
#define RYN_LOG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @brief Level of a record, written as a label at the start of its line. */
typedef enum LogLevel {
    LOG_FATAL = 0,   /**< "FATAL:" */
    LOG_ERROR = 1,   /**< "ERROR:" */
    LOG_WARNING = 2, /**< "WARNING:" */
    LOG_INFO = 3,    /**< "INFO:" */
    LOG_DEBUG = 4,   /**< "DEBUG:" */
    LOG_SEND = 5,    /**< "SEND:" */
    LOG_RECEIVE = 6, /**< "RECEIVE:" */
    LOG_BINARY = 7,  /**< "BINARY:", a record that came with a buffer */
    /** Any int is a valid level (written as "UNKNOWN:"); keeps the enum 32-bit. */
    LOG_LEVEL_MIN_ = -0x7fffffff - 1,
    LOG_LEVEL_MAX_ = 0x7fffffff /**< See LOG_LEVEL_MIN_. */
} LogLevel;

/** @brief The module that logs; kept in the record, not written to the file. */
typedef enum LogObject {
    OBJ_CNX = 1,                  /**< connectivity service */
    OBJ_INFO = 2,                 /**< information services */
    OBJ_SERVICE = 3,              /**< exported interface and lifecycle */
    OBJ_POWER = 4,                /**< power service */
    OBJ_SIGNCAPTURE = 6,          /**< signature capture */
    OBJ_TIME = 7,                 /**< time service */
    OBJ_TRANSACTION = 8,          /**< payment transaction */
    OBJ_UPDATE = 9,               /**< update and management parameters */
    OBJ_MANAGER = 10,             /**< service container */
    OBJ_COM = 11,                 /**< service server, channel, IP terminals */
    OBJ_MESSAGE = 12,             /**< message mailbox */
    OBJ_OKA_PRINTER = 13,         /**< receipt printer service */
    OBJ_PRINTER = 15,             /**< terminal printer */
    OBJ_BARCODE = 16,             /**< barcode reader */
    OBJ_BACKLIGHT = 17,           /**< backlight */
    OBJ_NETWORK = 18,             /**< serial line, PPP, TCP/IP stack, bridges */
    OBJ_FILESHARING = 19,         /**< file sharing interface */
    OBJ_FILESHARING_PRIVATE = 20, /**< file sharing workers */
    OBJ_DEFAULT = 21,             /**< value of an empty record */
    OBJ_MIN_ = -0x7fffffff - 1,   /**< keeps the enum 32-bit */
    OBJ_MAX_ = 0x7fffffff         /**< keeps the enum 32-bit */
} LogObject;

/** @brief Switch consulted by the load hook; 1 at load. Change it with enableDebugLog(). */
extern unsigned char isdebugLog;

/** @brief Opens the log file if the log is off; does nothing when it is on. */
void logCreate(void);
/** @brief Closes the log file; later records are dropped until logCreate(). */
void logDestroy(void);
/** @brief 1 while the log is on, else 0. Test it before formatting a record. */
int logIsInitialized(void);
/**
 * @brief Writes one record.
 * @param object the module that logs (not written to the file).
 * @param level the record's level.
 * @param file source file; must not be null (its base name is written).
 * @param line source line.
 * @param data kept in the record but not written; may be null.
 * @param dataLength bytes of @p data.
 * @param format printf-style format of the message, cut at 1023 characters.
 */
void logMessage(LogObject object, LogLevel level, const char *file, int line,
                const void *data, size_t dataLength, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 7, 8)))
#endif
    ;
/** @brief Sets isdebugLog and opens (non-zero) or closes (0) the log. */
void enableDebugLog(int enable);
/** @brief The value of isdebugLog: 1 or 0. */
int isDebugLogEnabled(void);

#ifdef __cplusplus
}
#endif

#endif
