/**
 * @file ryn_link.h
 * @brief State of the serial link to the terminal.
 *
 * With a serially attached terminal the library runs PPP over the line
 * (startRynService starts it). These functions tell whether the link is up;
 * they may be called from any thread, at any time, and never block. With a
 * terminal on the LAN there is no PPP link: they return 0.
 */
#ifndef RYN_LINK_H
#define RYN_LINK_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Whether PPP is up with the terminal.
 * @return 1 while the link is up (IP addresses negotiated), else 0.
 *
 * The link being up does not mean the terminal's services are connected:
 * serverStatus() tells that.
 */
int is_ppp_connected(void);

/** @brief The same as is_ppp_connected(). */
int rynsock_connected(void);

#ifdef __cplusplus
}
#endif

#endif
