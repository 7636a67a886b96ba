/**
 * @file RynBridge.h
 * @brief Device bridge: a reduced interface to the payment-terminal service for
 * applications (and, through libRynBridgeJni.so, for Java). It lists the
 * terminals attached to this computer, activates one of them, and starts,
 * stops and queries the service of libRYNService.so.
 *
 * Plain C (C99), unmangled names, link with -lRynBridge.
 *
 * Texts come back in static buffers of the library, one per function, at
 * most 518 characters; the next call of the same function overwrites them.
 * The interface is meant for one thread at a time (the Java classes make
 * their methods synchronized for that reason).
 *
 * A device string is five fields separated by ":":
 *   type ("USB" or "COM"), device path, description, "YES" when it is the
 *   activated terminal else "NO", and "NO".
 * for example "USB:/dev/ttyACM0:Calvorin SPM-7:NO:NO".
 */
#ifndef RYNBRIDGE_H
#define RYNBRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Results (32-bit signed). */
#define RYNBRIDGE_SUCCESS 0                                 /**< done */
#define RYNBRIDGE_ERROR_UNKNOWN (-2147483647 - 1)           /**< failure without a more precise code */
#define RYNBRIDGE_ERROR_BRIDGE_INITIALIZATION_FAILED (-4)   /**< AddRynPPPchannel(): bad direction */
#define RYNBRIDGE_ERROR_SERVICE_NOT_STARTED (-5)            /**< StartRyn(): not started */
#define RYNBRIDGE_STATUS_COMPANION_CONNECTED 1              /**< ServerStatus(): terminal connected */
#define RYNBRIDGE_STATUS_COMPANION_NOT_CONNECTED 0          /**< ServerStatus(): not connected */
#define RYNBRIDGE_STATUS_UNKNOWN (-2147483647 - 1)          /**< ServerStatus(): service not running */
#define RYNBRIDGE_ACTIVATION_TOO_FEW_FIELDS (-1)            /**< ActivateRynDevice(): fewer than five fields */
#define RYNBRIDGE_ACTIVATION_UNSUPPORTED_TYPE 8             /**< ActivateRynDevice(): not a USB or COM terminal */

/** Lists the attached terminals afresh and returns the first device string,
 * or "" when there is none. */
const char *GetRynDevice(void);
/** The next device string of the last listing, or "" past its end. */
const char *GetRynNextDevice(void);

/** Makes the terminal named by a device string the activated one (the
 * service uses it from its next start). RYNBRIDGE_SUCCESS; -1 fewer than
 * five fields; 8 not a USB or COM terminal; RYNBRIDGE_ERROR_UNKNOWN when
 * `device` is null, the path is not usable (relative, holds ";", "=" or a
 * control character, or is longer than 94 bytes) or the activation file
 * cannot be written. */
int ActivateRynDevice(const char *device);
/** The same as ActivateRynDevice. */
int ActivateDeviceWithElevatedPrivileges(const char *device);
/** "type:name:name:YES" for the activated terminal, or "" when there is none. */
const char *GetActivatedRynDevice(void);

/** RYNBRIDGE_SUCCESS, or RYNBRIDGE_ERROR_SERVICE_NOT_STARTED (already
 * running, or the service could not start; see /tmp/RYNLog.txt). */
int StartRyn(void);
/** RYNBRIDGE_SUCCESS, or RYNBRIDGE_ERROR_UNKNOWN when it was not running. */
int StopRyn(void);
/** Adds a bridge on `port` while the service runs (serial terminal):
 * direction 0, host programs connecting to `port` on any interface reach
 * `port` on the terminal; 1, the terminal's connections to `port` on its
 * link reach 127.0.0.1:`port`. RYNBRIDGE_ERROR_BRIDGE_INITIALIZATION_FAILED
 * for another direction; otherwise the result of addDynamicBridge (0 ok,
 * -1 to -5, see ryn_service.h). */
int AddRynPPPchannel(int port, int direction);
/** RYNBRIDGE_STATUS_COMPANION_CONNECTED, RYNBRIDGE_STATUS_COMPANION_NOT_CONNECTED,
 * or RYNBRIDGE_STATUS_UNKNOWN when the service is not running. */
int ServerStatus(void);
/** Switches the service's log on or off by the low byte of `enable`. */
void EnableRynLog(int enable);

#ifdef __cplusplus
}
#endif

#endif
