/**
 * @file ryn_messages.h
 * @brief Messages from the terminal, kept in a mailbox for the application.
 *
 * An application on the terminal may send free-form messages to the host
 * application. The library acknowledges each at once and keeps it in a
 * mailbox until the application fetches it; nothing waits, the application
 * polls. The mailbox holds at most 256 messages and 1 MiB: beyond that the
 * oldest messages are dropped (the log says so). Both functions may be
 * called from any thread while the service runs.
 */
#ifndef RYN_MESSAGES_H
#define RYN_MESSAGES_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Takes the oldest waiting message, or its next piece, out of the mailbox.
 *
 * A message longer than @p capacity is handed out in pieces: the rest,
 * exactly, comes with the next call.
 *
 * @param buffer receives at most @p capacity bytes of the message.
 * @param capacity room in @p buffer, in bytes; at least 1.
 * @param length receives the byte count copied into @p buffer: 0 when no
 *        message waits.
 * @return 1 on success (also when no message waits); 0 when the service is
 *         not running, an argument is null or @p capacity is 0.
 */
int receiveMessage(unsigned char *buffer, unsigned int capacity, unsigned int *length);

/**
 * @brief Discards every waiting message, including the rest of one handed
 *        out in part.
 * @return 1, or 0 when the service is not running.
 */
int flushMessages(void);

#ifdef __cplusplus
}
#endif

#endif
