/*
 * Messages from the terminal.
 *
 * An application on the terminal may send free-form messages to the host
 * application. The library acknowledges each at once and keeps it in a
 * mailbox until the application fetches it; nothing waits, the application
 * polls. The mailbox holds at most 256 messages and 1 MiB: beyond that the
 * oldest messages are dropped (the log says so).
 */
#ifndef RYN_MESSAGES_H
#define RYN_MESSAGES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the oldest waiting message into buffer, at most capacity bytes,
 * and its byte count into *length (0 when no message waits). A longer
 * message is handed out in pieces: the rest, exactly, comes with the next
 * call. 1 on success; 0 when the service is not running or an argument is
 * null or capacity is 0. */
int receiveMessage(unsigned char *buffer, unsigned int capacity, unsigned int *length);
/* Discards every waiting message. 1, or 0 when the service is not running. */
int flushMessages(void);

#ifdef __cplusplus
}
#endif

#endif
