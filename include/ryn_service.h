/**
 * @file ryn_service.h
 * @brief Lifecycle of the payment-terminal service, and bridges added at run time.
 *
 * Call startRynService() once the application's callbacks are registered; it
 * reads the activated-terminal file (~/.CalvorinKestova/KestovaLinux.txt)
 * and brings up the serial link or the IP-terminal listener. Start, stop
 * and status return 1 on success and 0 on failure, and write failures to
 * the log; the bridge functions return 0 or a negative code.
 *
 * Start, stop and status are meant for the application's own threads: a
 * start or stop requested from a thread the service runs (a callback) is
 * refused.
 */
#ifndef RYN_SERVICE_H
#define RYN_SERVICE_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Starts the service for the activated terminal.
 * @return 1 when started; 0 when not (already running, or no service
 *         container; see the log).
 *
 * Returns at once: the terminal connects in the background; serverStatus()
 * tells when it has.
 */
int startRynService(void);

/**
 * @brief Stops the service.
 * @return 1 when it was running and is now stopped; 0 when it was not running.
 *
 * Waits for the operations in flight to finish before the services are
 * deleted.
 */
int stopRynService(void);

/**
 * @brief Whether the terminal is connected.
 * @param[out] status set to 1 when the terminal is connected, else 0.
 * @return 1 when @p status was set; 0 when the service is not active
 *         (@p status untouched).
 */
int serverStatus(char *status);

/**
 * @brief Creates the services without starting the link.
 * @return always 0.
 */
int PDA_ManagerInitialize(void);

/**
 * @brief Sets the pump period of the serial link: the longest a byte waits
 *        in the library before it moves on. The link works as soon as it
 *        has something to do, so this is a bound, not a beat.
 * @param microseconds 1000 to 10000 (whole milliseconds are used).
 * @return 1 when set; 0 when out of range (nothing changed).
 */
int setExchangeWaitTime1us(int microseconds);

/**
 * @brief Chooses whether the serial link asks the terminal to escape no
 *        control characters (an async control character map of 0).
 * @param enable 1 (default): ask; the terminal then sends control
 *        characters as they are, unless it needs some escaped. 0: leave
 *        the request out, for a terminal that misbehaves with it.
 * @return always 1. Takes effect at the next link start.
 */
int setLinkAccmRequest(int enable);

/**
 * @brief Adds a bridge on every host interface (serial terminal only).
 * @param port the TCP port, the same on both sides.
 * @param direction 0: host applications connect to @p port on this computer
 *        and reach @p port on the terminal; 1: the terminal connects to
 *        @p port on its link and reaches 127.0.0.1:@p port.
 * @return 0 running (also, doing nothing, for an IP terminal); -1 twelve
 *         bridges exist already; -2 a bridge with this port and direction
 *         exists; -3 its thread could not be started or the link is
 *         stopping; -4 bad direction or port, or not listening yet after
 *         100 ms (it keeps trying); -5 the service is not running.
 *
 * Bridges end when the service stops.
 */
int addDynamicBridge(int port, int direction);

/**
 * @brief The same as addDynamicBridge(), listening on the loopback interface only.
 * @param port the TCP port, the same on both sides.
 * @param direction 0 host to terminal, 1 terminal to host.
 * @return as addDynamicBridge().
 */
int addDynamicBridgeLocal(int port, int direction);

#ifdef __cplusplus
}
#endif

#endif
