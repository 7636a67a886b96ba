// The exported file sharing interface: thin C wrappers over FileSharing.
// No exception leaves them; a failure to even start a call is reported as
// LXTP3_ERR_INTERNAL_RESOURCE where there is a way to report.
#include "filetransfer/file_sharing.h"

#include "service/log.h"
#include "service/manager.h"
#include "services/com.h"

#include "ryn_filesharing.h"

#include <cstdio>
#include <cstring>

using ryn::filesharing::FileSharing;
namespace lx = ryn::lxtp3;

namespace {

// Runs f and turns any exception into a report of LXTP3_ERR_INTERNAL_RESOURCE through done; with a
// null done the failure is dropped without a report. The lambdas passed here capture by reference,
// which works because f runs before guarded returns.
template <typename F>
void guarded(F f, RYNFileSharingResultCallback done) {
    try {
        f();
    } catch (...) {
        if (done) done(LXTP3_ERR_INTERNAL_RESOURCE);
    }
}

// Returns what f returns, or `failure` when f throws anything; LXTP3ServerState passes 0 instead
// of the default error code.
template <typename F>
int guardedInt(F f, int failure = LXTP3_ERR_INTERNAL_RESOURCE) {
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

// Every wrapper below goes through the one process-wide instance.
FileSharing &sharing() { return FileSharing::instance(); }

}  // namespace

extern "C" {

void RYNFileSharing_start(int port, int isNotNetwork, RYNFileSharingResultCallback done) {
    // The callback passed to guarded is the same done the call was given, so a failure to start
    // the call reaches the caller the same way a result would.
    guarded([&] { sharing().start(port, isNotNetwork, done); }, done);
}

void RYNFileSharing_startAndLaunchDoUpdate(int port, RYNFileSharingResultCallback done) {
    guarded([&] { sharing().startAndLaunchDoUpdate(port, done); }, done);
}

void RYNFileSharing_stop(RYNFileSharingResultCallback done) {
    guarded([&] { sharing().stop(done); }, done);
}

void RYNFileSharing_upload(const char *localPath, const char *terminalDirectory, RYNFileSharingResultCallback done) {
    guarded([&] { sharing().upload(localPath, terminalDirectory, done, 0); }, done);
}

void RYNFileSharing_uploadExt(const char *localPath, const char *terminalDirectory, RYNFileSharingResultCallback done,
                              int compressed) {
    guarded([&] { sharing().upload(localPath, terminalDirectory, done, compressed); }, done);
}

// The plain variant is the extended one with compressed set to 0.
void RYNFileSharing_uploadFilesList(const char **localPaths, int count, const char *terminalDirectory,
                                    RYNFileSharingProgressCallback progress) {
    RYNFileSharing_uploadFilesListExt(localPaths, count, terminalDirectory, progress, 0);
}

void RYNFileSharing_uploadFilesListExt(const char **localPaths, int count, const char *terminalDirectory,
                                       RYNFileSharingProgressCallback progress, int compressed) {
    try {
        sharing().uploadFiles(localPaths, count, terminalDirectory, progress, compressed);
    } catch (...) {
        // On an exception the progress callback gets 0 of count files with the error, since this
        // call has no result callback.
        if (progress) progress(0, count, LXTP3_ERR_INTERNAL_RESOURCE);
    }
}

void RYNFileSharing_list(const char *terminalDirectory, RYNFileSharingListCallback done) {
    try {
        sharing().list(terminalDirectory, done);
    } catch (...) {
        // A failure to start the list reports a null list with 0 entries.
        if (done) done(nullptr, 0, LXTP3_ERR_INTERNAL_RESOURCE);
    }
}

void RYNFileSharing_download(const char *terminalPath, const char *localDirectory, RYNFileSharingResultCallback done) {
    guarded([&] { sharing().download(terminalPath, localDirectory, done); }, done);
}

// Returns deleteFile's own result; when it throws, the caller gets LXTP3_ERR_INTERNAL_RESOURCE as
// the return value and done is not called.
int RYNFileSharing_delete(const char *terminalPath, RYNFileSharingResultCallback done) {
    return guardedInt([&] { return sharing().deleteFile(terminalPath, done); });
}

int RYNFileSharing_deletePackage(const char *packageName, RYNFileSharingResultCallback done) {
    return guardedInt([&] { return sharing().deletePackage(packageName, done); });
}

// Gives 1 only in LXTP3_STATE_CONNECTED; a connecting or disconnecting state reads as 0.
int RYNFileSharing_isStarted(void) { return sharing().state() == LXTP3_STATE_CONNECTED ? 1 : 0; }

int RYNFileSharing_currentState(void) { return sharing().state(); }

// Maps an extension without a dot to a type name by exact, case-sensitive comparison: "p3o" gives
// "OS", while "P3O" or an unknown "zip" comes back as the same pointer that was passed in.
const char *RuvaloFileTypeForExtension(const char *extension) {
    static const struct {
        const char *extension;
        const char *type;
    } kTypes[] = {
        {"p3t", "TRUSTED"},
        {"p3o", "OS"},
        {"p3a", "Custom Legacy Application"},
        {"p3l", "Custom Legacy DLL"},
        {"p3p", "Custom Legacy Parameter"},
        {"p3k", "Linux Kernel Early data"},
        {"p3s", "Linux native files"},
        {"p3d", "Live Data"},
    };
    // A null extension is returned as null, before strcmp could read it.
    if (!extension) return extension;
    for (const auto &t : kTypes)
        if (std::strcmp(extension, t.extension) == 0) return t.type;
    return extension;
}

// Returns 1 when the running service's com reports a status, 0 otherwise, including when no
// service is running.
int RynFileSharing(void) {
    int result = 0;
    {
        // The guard admits the call only while the service is running; a false guard means there
        // is no manager to ask.
        ryn::OperationGuard op(ryn::OperationGuard::Need::Running);
        if (!op) {
            RYN_LOG(OBJ_SERVICE, LOG_ERROR, "ERROR_SERVICE_NOT_ACTIVE");
            return 0;
        }
        // The inner block ends the guard before the print below, so the service operation is held
        // only while the status is read.
        result = op.manager()->com.load()->GetStatusCom() ? 1 : 0;
    }
    // Prints the result to standard output as well as returning it.
    std::printf(" %d %s bRet : %d \n", __LINE__, "RynFileSharing", result);
    return result;
}

// ---- the server glue ----

int LXTP3ServerStart(unsigned short port, int addBridge, const T_LXTP3_FILE_SYSTEM_LAYER *fileSystem,
                     T_LXTP3_EVENT_CALLBACK event) {
    return guardedInt([&] { return sharing().serverStart(port, addBridge, fileSystem, event); });
}

int LXTP3ServerStop(void) {
    return guardedInt([] { return sharing().serverStop(); });
}

int LXTP3ServerState(void) {
    // A thrown exception reads as state 0 rather than as an error code, since the caller expects a
    // state.
    return guardedInt([] { return sharing().serverState(); }, 0);
}

int LXTP3SendFileToRuvalo(const char *localPath, const char *terminalDirectory) {
    return LXTP3SendFileToRuvaloExt(localPath, terminalDirectory, 0);
}

int LXTP3SendFileToRuvaloExt(const char *localPath, const char *terminalDirectory, int compressed) {
    return guardedInt([&] {
        return sharing().withServer([&](lx::T_LXTP3_SERVER_CONTEXT *s) {
            // Any non-zero compressed becomes 1, and no progress callback is given, so the call
            // blocks until the send ends.
            return lx::LXTP3_Server_SendFile(s, localPath, terminalDirectory, nullptr, compressed ? 1 : 0);
        });
    });
}

int LXTP3GetFileFromRuvalo(const char *terminalPath, const char *localDirectory) {
    return guardedInt([&] {
        return sharing().withServer([&](lx::T_LXTP3_SERVER_CONTEXT *s) {
            return lx::LXTP3_Server_ReceiveFile(s, terminalPath, localDirectory, nullptr, 0);
        });
    });
}

int LXTP3GetFileListFromRuvalo(const char *terminalDirectory, void **list, unsigned int *count) {
    return guardedInt([&] {
        // Null out-parameters are refused before withServer, so no turn is taken for them.
        if (!list || !count) return int(LXTP3_ERR_INVALID_PARAMETER);
        return sharing().withServer([&](lx::T_LXTP3_SERVER_CONTEXT *s) {
            lx::T_LXTP3_LIST *items = nullptr;
            uint32_t n = 0;
            const int r = lx::LXTP3_Server_GetFileList(s, terminalDirectory, &items, &n);
            // The outputs are written only on success; on failure *list and *count keep what the
            // caller put there. A list handed out here is released with LXTP3DestroyFileList.
            if (r == LXTP3_OK) {
                *list = items;
                *count = n;
            }
            return r;
        });
    });
}

int LXTP3GetFileInformationFromRuvalo(void *list, unsigned int index, const char **name, const char **path,
                                      int *isFile, unsigned int *size) {
    // Reads a list obtained earlier, so it takes no turn and needs no server; name, path and
    // isFile go straight to the library.
    return guardedInt([&] {
        uint32_t s = 0;
        const int r =
            lx::LXTP3_Server_GetFileInformation(static_cast<lx::T_LXTP3_LIST *>(list), index, name, path, isFile, &s);
        // size is optional: it is written only on success and when non-null.
        if (r == LXTP3_OK && size) *size = s;
        return r;
    });
}

int LXTP3DestroyFileList(void *list) {
    // Destroying a list also takes no turn.
    return guardedInt([&] { return lx::LXTP3_Server_DestroyFileList(static_cast<lx::T_LXTP3_LIST *>(list)); });
}

int LXTP3DeleteFileFromRuvalo(const char *terminalPath) {
    return guardedInt([&] {
        return sharing().withServer(
            [&](lx::T_LXTP3_SERVER_CONTEXT *s) { return lx::LXTP3_Server_DeleteFile(s, terminalPath); });
    });
}

int LXTP3DeletePackageFromRuvalo(const char *packageName) {
    return guardedInt([&] {
        return sharing().withServer(
            [&](lx::T_LXTP3_SERVER_CONTEXT *s) { return lx::LXTP3_Server_DeletePackage(s, packageName); });
    });
}

void LXTP3StartEcho(unsigned int intervalMs) {
    try {
        // Exceptions are swallowed, since this call has no way to report them.
        sharing().startEcho(intervalMs);
    } catch (...) {
    }
}

void LXTP3StopEcho(void) {
    try {
        // The result of stopEcho, false when called from the keep-alive thread itself, is
        // discarded.
        sharing().stopEcho();
    } catch (...) {
    }
}

}  // extern "C"
