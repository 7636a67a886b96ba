/*
 * File sharing with the terminal (LXTP3).
 *
 * The host runs an LXTP3 server on a TCP port; the terminal connects to it
 * (a serial terminal through the library's bridge on its link, an IP
 * terminal over the LAN), identifies itself and opens a job. While the
 * server is connected the application uploads files into terminal
 * directories, lists them, downloads terminal files and deletes files or
 * packages. Stopping commits the job when every transfer of it succeeded
 * and cancels it otherwise.
 *
 * Every RYNFileSharing_ call returns at once; the work runs on a thread of
 * its own, and its result arrives through the caller's callback on that
 * thread (callbacks are optional). Calls run one at a time, in the order
 * they were made. A result is 0 for success or one of the LXTP3_ERR_ codes
 * below; codes from -1 to -9999 are negated system error numbers.
 *
 * A download is written to a temporary file in the target directory and
 * renamed over the target only when the whole file arrived: a failed
 * download leaves no partial file, and an existing file of that name stays
 * as it was.
 */
#ifndef RYN_FILESHARING_H
#define RYN_FILESHARING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum {
    LXTP3_OK = 0,
    LXTP3_ERR_INTERNAL_RESOURCE = -10000,
    LXTP3_ERR_INVALID_PARAMETER = -10001,
    LXTP3_ERR_INVALID_HANDLE = -10002,
    LXTP3_ERR_INVALID_RIGHTS = -10003,
    LXTP3_ERR_ABORTED = -10004,
    LXTP3_ERR_COMMUNICATION = -10005,
    LXTP3_ERR_TIMEOUT = -10006,
    LXTP3_ERR_PROTOCOL = -10007,
    LXTP3_ERR_INTERRUPTED = -10008,
    LXTP3_ERR_COMPRESSION = -10009,
    LXTP3_ERR_INVALID_PACKAGE = -10010,
    LXTP3_ERR_IDENTIFICATION = -10011,
    LXTP3_ERR_INJECTION = -10012,
    LXTP3_ERR_NOTHING_TO_INSTALL = -10013,
    LXTP3_ERR_INSTALLATION = -10014,
    LXTP3_ERR_INVALID_PACKAGE_LIST = -10015,
    LXTP3_ERR_INVALID_CALL = -10016,
    LXTP3_ERR_CONNECTION = -10017,
    LXTP3_ERR_POSTPONED_JOB = -10018,
    LXTP3_ERR_SERVER = -10019,
    LXTP3_ERR_FILE_SYSTEM = -10020
};

/* Server states. */
enum {
    LXTP3_STATE_DISCONNECTED = 0,
    LXTP3_STATE_CONNECTING = 1,
    LXTP3_STATE_CONNECTED = 2,
    LXTP3_STATE_DISCONNECTING = 3
};

/* One entry of a terminal directory listing (776 bytes). */
typedef struct RYNFileSharingEntry {
    char name[256];             /* NUL-terminated, cut to fit */
    char path[512];             /* full terminal path, NUL-terminated, cut to fit */
    uint32_t size;              /* bytes; 0 for a directory */
    uint32_t isDirectory;       /* 1 directory, 0 file */
} RYNFileSharingEntry;

typedef void (*RYNFileSharingResultCallback)(int result);
/* After each file sent: (files sent, total, 0); on a failure once more with
 * (files sent, total, error). */
typedef void (*RYNFileSharingProgressCallback)(int sent, int total, int error);
/* entries: `count` entries, each allocated with malloc, in an array also
 * allocated with malloc; the callback owns them and frees each entry and
 * the array with free(). On failure entries is NULL and count 0. */
typedef void (*RYNFileSharingListCallback)(RYNFileSharingEntry **entries, int count, int error);

/* Starts the server on `port` and waits on a worker for the terminal.
 * isNotNetwork 1: a serial terminal (the library bridges the port on the
 * link, the server listens on 127.0.0.1); 0: an IP terminal (the server
 * listens on every interface and accepts only the activated terminal's
 * address, any address when the activation names none). Already connected:
 * reports 0. A start that is waiting for the terminal: nothing is done and
 * nothing reported. A start that failed leaves the state at connecting;
 * call RYNFileSharing_stop before starting again. */
void RYNFileSharing_start(int port, int isNotNetwork, RYNFileSharingResultCallback done);
/* The update session: points the terminal's management parameters at this
 * host and port, starts the server and launches the terminal's software
 * update, which connects to it. The stop that ends the session writes the
 * previous parameters back; they are also kept in a file next to the
 * activation file, so a session cut short by a crash is restored at the
 * next file sharing start. Needs the service running with the terminal
 * connected (else LXTP3_ERR_COMMUNICATION). */
void RYNFileSharing_startAndLaunchDoUpdate(int port, RYNFileSharingResultCallback done);
/* Ends the session (commit or cancel, goodbye) and the server. A transfer
 * in progress is interrupted (it reports LXTP3_ERR_INTERRUPTED); a start
 * waiting for the terminal gives up. */
void RYNFileSharing_stop(RYNFileSharingResultCallback done);
void RYNFileSharing_upload(const char *localPath, const char *terminalDirectory, RYNFileSharingResultCallback done);
/* compressed nonzero: the file is sent flagged as compressed. */
void RYNFileSharing_uploadExt(const char *localPath, const char *terminalDirectory, RYNFileSharingResultCallback done,
                              int compressed);
/* Sends the files in order into one directory, stopping at the first
 * failure. The paths are copied before the call returns. */
void RYNFileSharing_uploadFilesList(const char **localPaths, int count, const char *terminalDirectory,
                                    RYNFileSharingProgressCallback progress);
void RYNFileSharing_uploadFilesListExt(const char **localPaths, int count, const char *terminalDirectory,
                                       RYNFileSharingProgressCallback progress, int compressed);
void RYNFileSharing_list(const char *terminalDirectory, RYNFileSharingListCallback done);
/* Fetches terminalPath (absolute) into localDirectory under the file's own
 * name. */
void RYNFileSharing_download(const char *terminalPath, const char *localDirectory, RYNFileSharingResultCallback done);
/* Both return 0 when their worker was started; not connected and no
 * callback: the current state. */
int RYNFileSharing_delete(const char *terminalPath, RYNFileSharingResultCallback done);
int RYNFileSharing_deletePackage(const char *packageName, RYNFileSharingResultCallback done);
/* 1 when connected. */
int RYNFileSharing_isStarted(void);
/* One of the LXTP3_STATE_ values. */
int RYNFileSharing_currentState(void);

/* Name of a terminal file type for a file extension ("p3d" gives "Live
 * Data"); any other text is returned unchanged. */
const char *RuvaloFileTypeForExtension(const char *extension);

/* 1 when the service runs and the terminal is connected, else 0. */
int RynFileSharing(void);

/* ---- The server underneath, for applications that drive it directly.
 * These calls block on the calling thread and must not overlap each
 * other; the RYNFileSharing_ calls above arrange that for you. ---- */

/* Host files as the server reads and writes them. read/write return the
 * bytes moved (<= 0: end or error); get_size <= 0: missing or empty;
 * remove is called for the temporary file of a failed download. */
typedef struct T_LXTP3_FILE_SYSTEM_LAYER {
    void *(*open)(const char *path, const char *mode);
    int (*read)(void *handle, void *buffer, unsigned int size);
    int (*write)(void *handle, const void *data, unsigned int size);
    void (*close)(void *handle);
    long long (*get_size)(const char *path);
    int (*remove)(const char *path);
} T_LXTP3_FILE_SYSTEM_LAYER;

/* Progress and session events; the context is valid during the call. */
typedef struct T_LXTP3_EVENT_CONTEXT T_LXTP3_EVENT_CONTEXT;
typedef void (*T_LXTP3_EVENT_CALLBACK)(void *userData, T_LXTP3_EVENT_CONTEXT *event);

/* Creates the server, listens on `port` and blocks until the terminal has
 * connected, identified itself and accepted the job. addBridge 1: a serial
 * terminal (bridge on the link, loopback listener). fileSystem NULL: the
 * host's files; event may be NULL. */
int LXTP3ServerStart(unsigned short port, int addBridge, const T_LXTP3_FILE_SYSTEM_LAYER *fileSystem,
                     T_LXTP3_EVENT_CALLBACK event);
/* Disconnects (commit when every transfer succeeded) and destroys. */
int LXTP3ServerStop(void);
int LXTP3ServerState(void);
int LXTP3SendFileToRuvalo(const char *localPath, const char *terminalDirectory);
int LXTP3SendFileToRuvaloExt(const char *localPath, const char *terminalDirectory, int compressed);
int LXTP3GetFileFromRuvalo(const char *terminalPath, const char *localDirectory);
/* *list is an opaque listing: read it with LXTP3GetFileInformationFromRuvalo
 * and free it with LXTP3DestroyFileList. */
int LXTP3GetFileListFromRuvalo(const char *terminalDirectory, void **list, unsigned int *count);
/* name and path stay valid until the list is destroyed. */
int LXTP3GetFileInformationFromRuvalo(void *list, unsigned int index, const char **name, const char **path,
                                      int *isFile, unsigned int *size);
int LXTP3DestroyFileList(void *list);
int LXTP3DeleteFileFromRuvalo(const char *terminalPath);
int LXTP3DeletePackageFromRuvalo(const char *packageName);
/* Keep-alive: an echo whenever the session has been idle for intervalMs. */
void LXTP3StartEcho(unsigned int intervalMs);
void LXTP3StopEcho(void);

#ifdef __cplusplus
}
#endif

#endif
