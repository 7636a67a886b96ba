/*
 * The file sharing interface compiles as C99, and every export has the
 * type an application expects (taken by address into a pointer of that
 * exact type; a mismatch fails to compile). Linked against the library.
 */
#include "RYNService.h"

#include <stdio.h>

/* main exits with 0 only when every check passes and with 1 at the first one that fails, so the
   test runner reads the outcome from the exit status alone. */
int main(void) {
    /* Each of these initializations is checked when the file compiles: C rejects assigning a
       function to a pointer whose parameter list or return type differs, so a changed export
       signature breaks the build instead of showing up at run time. */
    void (*p_start)(int, int, RYNFileSharingResultCallback) = RYNFileSharing_start;
    void (*p_update)(int, RYNFileSharingResultCallback) = RYNFileSharing_startAndLaunchDoUpdate;
    void (*p_stop)(RYNFileSharingResultCallback) = RYNFileSharing_stop;
    void (*p_upload)(const char *, const char *, RYNFileSharingResultCallback) = RYNFileSharing_upload;
    void (*p_upload_ext)(const char *, const char *, RYNFileSharingResultCallback, int) = RYNFileSharing_uploadExt;
    void (*p_list_up)(const char **, int, const char *, RYNFileSharingProgressCallback) =
        RYNFileSharing_uploadFilesList;
    void (*p_list_up_ext)(const char **, int, const char *, RYNFileSharingProgressCallback, int) =
        RYNFileSharing_uploadFilesListExt;
    void (*p_list)(const char *, RYNFileSharingListCallback) = RYNFileSharing_list;
    void (*p_download)(const char *, const char *, RYNFileSharingResultCallback) = RYNFileSharing_download;
    int (*p_delete)(const char *, RYNFileSharingResultCallback) = RYNFileSharing_delete;
    int (*p_delete_package)(const char *, RYNFileSharingResultCallback) = RYNFileSharing_deletePackage;
    int (*p_started)(void) = RYNFileSharing_isStarted;
    int (*p_state)(void) = RYNFileSharing_currentState;
    const char *(*p_type)(const char *) = RuvaloFileTypeForExtension;
    int (*p_status)(void) = RynFileSharing;
    int (*p_server_start)(unsigned short, int, const T_LXTP3_FILE_SYSTEM_LAYER *, T_LXTP3_EVENT_CALLBACK) =
        LXTP3ServerStart;
    int (*p_server_stop)(void) = LXTP3ServerStop;
    int (*p_server_state)(void) = LXTP3ServerState;
    int (*p_send)(const char *, const char *) = LXTP3SendFileToRuvalo;
    int (*p_send_ext)(const char *, const char *, int) = LXTP3SendFileToRuvaloExt;
    int (*p_get)(const char *, const char *) = LXTP3GetFileFromRuvalo;
    int (*p_get_list)(const char *, void **, unsigned int *) = LXTP3GetFileListFromRuvalo;
    int (*p_info)(void *, unsigned int, const char **, const char **, int *, unsigned int *) =
        LXTP3GetFileInformationFromRuvalo;
    int (*p_destroy)(void *) = LXTP3DestroyFileList;
    int (*p_delete_file)(const char *) = LXTP3DeleteFileFromRuvalo;
    int (*p_delete_pkg)(const char *) = LXTP3DeletePackageFromRuvalo;
    void (*p_echo_start)(unsigned int) = LXTP3StartEcho;
    void (*p_echo_stop)(void) = LXTP3StopEcho;
    /* All 28 pointers are tested at run time, so each one is used, and any null ends the run with
       1. */
    if (!p_start || !p_update || !p_stop || !p_upload || !p_upload_ext || !p_list_up || !p_list_up_ext || !p_list ||
        !p_download || !p_delete || !p_delete_package || !p_started || !p_state || !p_type || !p_status ||
        !p_server_start || !p_server_stop || !p_server_state || !p_send || !p_send_ext || !p_get || !p_get_list ||
        !p_info || !p_destroy || !p_delete_file || !p_delete_pkg || !p_echo_start || !p_echo_stop)
        return 1;
    /* The list entry is the documented 776 bytes. */
    if (sizeof(RYNFileSharingEntry) != 776) return 1;
    /* Nothing runs: the calls that report do so with no server. */
    if (RYNFileSharing_currentState() != LXTP3_STATE_DISCONNECTED || RYNFileSharing_isStarted() != 0) return 1;
    /* With nothing started, the server's state is expected to be 0, which this line compares as a
       bare number rather than a named state. */
    if (LXTP3ServerState() != 0) return 1;
    /* This line is reached only on the success path, after every check above has held. */
    puts("file sharing interface: ok");
    return 0;
}
