/**
 * @file ryn_filesharing.h
 * @brief File sharing with the terminal (LXTP3): upload, list, download,
 * delete, and the terminal's software update from this host.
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

/** @brief Results of the file sharing calls (0 or a negative code). */
enum {
    LXTP3_OK = 0, /**< success */
    LXTP3_ERR_INTERNAL_RESOURCE = -10000, /**< out of memory or another internal resource */
    LXTP3_ERR_INVALID_PARAMETER = -10001, /**< a null or unusable argument (an empty or missing host file, a name the terminal cannot take), or the terminal has no such file */
    LXTP3_ERR_INVALID_HANDLE = -10002, /**< no server: the call came without a start */
    LXTP3_ERR_INVALID_RIGHTS = -10003, /**< the terminal refused: no rights or a protected file */
    LXTP3_ERR_ABORTED = -10004, /**< the terminal aborted the job */
    LXTP3_ERR_COMMUNICATION = -10005, /**< the link to the terminal failed */
    LXTP3_ERR_TIMEOUT = -10006, /**< the terminal did not answer in time */
    LXTP3_ERR_PROTOCOL = -10007, /**< the terminal sent something unexpected or malformed */
    LXTP3_ERR_INTERRUPTED = -10008, /**< stopped while it ran */
    LXTP3_ERR_COMPRESSION = -10009, /**< compression error */
    LXTP3_ERR_INVALID_PACKAGE = -10010, /**< the package is invalid */
    LXTP3_ERR_IDENTIFICATION = -10011, /**< the terminal's identification was refused */
    LXTP3_ERR_INJECTION = -10012, /**< injection error */
    LXTP3_ERR_NOTHING_TO_INSTALL = -10013, /**< nothing to install */
    LXTP3_ERR_INSTALLATION = -10014, /**< the installation failed */
    LXTP3_ERR_INVALID_PACKAGE_LIST = -10015, /**< the package list is invalid */
    LXTP3_ERR_INVALID_CALL = -10016, /**< not allowed in the server's present state */
    LXTP3_ERR_CONNECTION = -10017, /**< not connected to the terminal, or no bridge for the port on the serial link */
    LXTP3_ERR_POSTPONED_JOB = -10018, /**< the terminal postponed the job */
    LXTP3_ERR_SERVER = -10019, /**< the server's port could not be opened */
    LXTP3_ERR_FILE_SYSTEM = -10020 /**< a host file could not be created, written or renamed */
};

/** @brief States of the file sharing server (RYNFileSharing_currentState()). */
enum {
    LXTP3_STATE_DISCONNECTED = 0, /**< no server */
    LXTP3_STATE_CONNECTING = 1, /**< waiting for the terminal */
    LXTP3_STATE_CONNECTED = 2, /**< session open */
    LXTP3_STATE_DISCONNECTING = 3 /**< ending the session */
};

/** @brief One entry of a terminal directory listing (776 bytes). */
typedef struct RYNFileSharingEntry {
    char name[256];             /**< NUL-terminated, cut to fit */
    char path[512];             /**< full terminal path, NUL-terminated, cut to fit */
    uint32_t size;              /**< bytes; 0 for a directory */
    uint32_t isDirectory;       /**< 1 directory, 0 file */
} RYNFileSharingEntry;

/** @brief The result of a call: 0, or an LXTP3_ERR_ code or negated system error number. */
typedef void (*RYNFileSharingResultCallback)(int result);
/**
 * @brief Progress of a list of uploads: after each file sent (files sent,
 * total, 0); on a failure once more with (files sent, total, error).
 */
typedef void (*RYNFileSharingProgressCallback)(int sent, int total, int error);
/**
 * @brief A directory listing: `count` entries, each allocated with malloc,
 * in an array also allocated with malloc; the callback owns them and frees
 * each entry and the array with free(). On failure entries is NULL, count 0
 * and error the result code.
 */
typedef void (*RYNFileSharingListCallback)(RYNFileSharingEntry **entries, int count, int error);

/**
 * @brief Starts the server on @p port and waits on a worker for the terminal.
 * @param port TCP port the terminal dials.
 * @param isNotNetwork 1: a serial terminal (the library bridges the port on the
 * link, the server listens on 127.0.0.1); 0: an IP terminal (the server
 * listens on every interface and accepts only the activated terminal's
 * address, any address when the activation names none). Already connected:
 * reports 0. A start that is waiting for the terminal: nothing is done and
 * nothing reported. A start that failed leaves the state at connecting;
 * call RYNFileSharing_stop before starting again.
 * @param done result: 0 connected, or the reason.
 */
void RYNFileSharing_start(int port, int isNotNetwork, RYNFileSharingResultCallback done);
/**
 * @brief The update session: points the terminal's management parameters at this
 * host and port, starts the server and launches the terminal's software
 * update, which connects to it. The stop that ends the session writes the
 * previous parameters back; they are also kept in a file next to the
 * activation file, so a session cut short by a crash is restored at the
 * next file sharing start. Needs the service running with the terminal
 * connected (else LXTP3_ERR_COMMUNICATION).
 * @param port TCP port the terminal's update dials.
 * @param done result of the start.
 */
void RYNFileSharing_startAndLaunchDoUpdate(int port, RYNFileSharingResultCallback done);
/**
 * @brief Ends the session (commit or cancel, goodbye) and the server.
 *
 * A transfer in progress is interrupted (it reports
 * LXTP3_ERR_INTERRUPTED); a start waiting for the terminal gives up.
 * @param done result of the stop.
 */
void RYNFileSharing_stop(RYNFileSharingResultCallback done);
/**
 * @brief Sends a host file into a terminal directory, under its own name.
 * @param localPath the host file (1 byte to 4 GiB - 1).
 * @param terminalDirectory absolute terminal directory, for example "/HOST".
 * @param done result of the transfer.
 */
void RYNFileSharing_upload(const char *localPath, const char *terminalDirectory, RYNFileSharingResultCallback done);
/**
 * @brief RYNFileSharing_upload(), with the file flagged as compressed when
 * @p compressed is non-zero.
 * @param localPath the host file.
 * @param terminalDirectory absolute terminal directory.
 * @param done result of the transfer.
 * @param compressed non-zero: the file is sent flagged as compressed.
 */
void RYNFileSharing_uploadExt(const char *localPath, const char *terminalDirectory, RYNFileSharingResultCallback done,
                              int compressed);
/**
 * @brief Sends the files in order into one directory, stopping at the
 * first failure. The paths are copied before the call returns.
 * @param localPaths @p count host files.
 * @param count number of files.
 * @param terminalDirectory absolute terminal directory.
 * @param progress called after each file and on a failure.
 */
void RYNFileSharing_uploadFilesList(const char **localPaths, int count, const char *terminalDirectory,
                                    RYNFileSharingProgressCallback progress);
/**
 * @brief RYNFileSharing_uploadFilesList(), the files flagged as compressed
 * when @p compressed is non-zero.
 * @param localPaths @p count host files.
 * @param count number of files.
 * @param terminalDirectory absolute terminal directory.
 * @param progress called after each file and on a failure.
 * @param compressed non-zero: sent flagged as compressed.
 */
void RYNFileSharing_uploadFilesListExt(const char **localPaths, int count, const char *terminalDirectory,
                                       RYNFileSharingProgressCallback progress, int compressed);
/**
 * @brief Lists a terminal directory.
 * @param terminalDirectory absolute terminal directory.
 * @param done receives the entries (which it frees) or the error.
 */
void RYNFileSharing_list(const char *terminalDirectory, RYNFileSharingListCallback done);
/**
 * @brief Fetches a terminal file into a host directory under the file's
 * own name (through a temporary file, renamed when complete).
 * @param terminalPath absolute terminal path.
 * @param localDirectory existing host directory.
 * @param done result of the transfer.
 */
void RYNFileSharing_download(const char *terminalPath, const char *localDirectory, RYNFileSharingResultCallback done);
/**
 * @brief Deletes a terminal file.
 * @param terminalPath absolute terminal path.
 * @param done result of the deletion.
 * @return 0 when the worker was started; not connected and no callback:
 * the current state.
 */
int RYNFileSharing_delete(const char *terminalPath, RYNFileSharingResultCallback done);
/**
 * @brief Deletes a package from the terminal.
 * @param packageName the package's name.
 * @param done result of the deletion.
 * @return as RYNFileSharing_delete().
 */
int RYNFileSharing_deletePackage(const char *packageName, RYNFileSharingResultCallback done);
/** @brief 1 when connected, else 0. */
int RYNFileSharing_isStarted(void);
/** @brief One of the LXTP3_STATE_ values. */
int RYNFileSharing_currentState(void);

/**
 * @brief Name of a terminal file type for a file extension.
 * @param extension without the dot, for example "p3d" (which gives "Live Data").
 * @return the type's name; any other text is returned unchanged.
 */
const char *RuvaloFileTypeForExtension(const char *extension);

/** @brief 1 when the service runs and the terminal is connected, else 0. */
int RynFileSharing(void);

/* ---- The server underneath, for applications that drive it directly.
 * These calls block on the calling thread and must not overlap each
 * other; the RYNFileSharing_ calls above arrange that for you. ---- */

/** @brief Host files as the server reads and writes them. */
typedef struct T_LXTP3_FILE_SYSTEM_LAYER {
    void *(*open)(const char *path, const char *mode);            /**< fopen-like; NULL on failure */
    int (*read)(void *handle, void *buffer, unsigned int size);   /**< bytes read; <= 0 end or error */
    int (*write)(void *handle, const void *data, unsigned int size); /**< bytes written; <= 0 error */
    void (*close)(void *handle);                                  /**< closes the handle */
    long long (*get_size)(const char *path);                      /**< bytes; <= 0 missing or empty */
    int (*remove)(const char *path);                              /**< removes a failed download's temporary file */
} T_LXTP3_FILE_SYSTEM_LAYER;

/** @brief An event of the server (opaque), valid during the callback. */
typedef struct T_LXTP3_EVENT_CONTEXT T_LXTP3_EVENT_CONTEXT;
/** @brief Progress and session events of LXTP3ServerStart()'s server. */
typedef void (*T_LXTP3_EVENT_CALLBACK)(void *userData, T_LXTP3_EVENT_CONTEXT *event);

/**
 * @brief Creates the server, listens on @p port and blocks until the
 * terminal has connected, identified itself and accepted the job.
 * @param port TCP port the terminal dials.
 * @param addBridge 1: a serial terminal (bridge on the link, loopback listener).
 * @param fileSystem NULL: the host's files.
 * @param event may be NULL.
 * @return 0 or an LXTP3_ERR_ code.
 */
int LXTP3ServerStart(unsigned short port, int addBridge, const T_LXTP3_FILE_SYSTEM_LAYER *fileSystem,
                     T_LXTP3_EVENT_CALLBACK event);
/** @brief Disconnects (commit when every transfer succeeded) and destroys the server; 0 or an LXTP3_ERR_ code. */
int LXTP3ServerStop(void);
/** @brief One of the LXTP3_STATE_ values. */
int LXTP3ServerState(void);
/** @brief Blocking RYNFileSharing_upload(); 0 or an error code. */
int LXTP3SendFileToRuvalo(const char *localPath, const char *terminalDirectory);
/** @brief Blocking RYNFileSharing_uploadExt(); 0 or an error code. */
int LXTP3SendFileToRuvaloExt(const char *localPath, const char *terminalDirectory, int compressed);
/** @brief Blocking RYNFileSharing_download(); 0 or an error code. */
int LXTP3GetFileFromRuvalo(const char *terminalPath, const char *localDirectory);
/**
 * @brief Lists a terminal directory into an opaque listing (*list, *count
 * entries): read it with LXTP3GetFileInformationFromRuvalo() and free it
 * with LXTP3DestroyFileList(); 0 or an error code.
 */
int LXTP3GetFileListFromRuvalo(const char *terminalDirectory, void **list, unsigned int *count);
/** @brief Entry @p index of a listing; name and path stay valid until the list is destroyed; 0 or an error code. */
int LXTP3GetFileInformationFromRuvalo(void *list, unsigned int index, const char **name, const char **path,
                                      int *isFile, unsigned int *size);
/** @brief Frees a listing; 0 or an error code. */
int LXTP3DestroyFileList(void *list);
/** @brief Blocking RYNFileSharing_delete(); 0 or an error code. */
int LXTP3DeleteFileFromRuvalo(const char *terminalPath);
/** @brief Blocking RYNFileSharing_deletePackage(); 0 or an error code. */
int LXTP3DeletePackageFromRuvalo(const char *packageName);
/** @brief Keep-alive: an echo whenever the session has been idle for @p intervalMs. */
void LXTP3StartEcho(unsigned int intervalMs);
/** @brief Stops the keep-alive. */
void LXTP3StopEcho(void);

#ifdef __cplusplus
}
#endif

#endif
