// RAS events of the kernel client, sent to the local port mapper.
#pragma once
#include "common/zrbuild.h"
#include "include/zrerror.h"

// The user-space runtime has a RasEvent of its own: in a process that holds
// both (the tests), the kernel client's is its kernel-namespace copy.
ZR_COMMON_NS_BEGIN
// Sends a RAS event with a formatted text (at most 511 characters) to the
// port mapper: 0, 2 without a port-mapper connection, or the exchange's
// error. It sleeps in the request engine, so a path that must not wait for
// the port mapper (an allocation failure) uses ZrQueueRasEvent instead.
[[nodiscard]] ZrError_t RasEvent(const char *event, const char *format, ...) __attribute__((format(printf, 2, 3)));
ZR_COMMON_NS_END

// Queues a RAS event for a daemon of the global queue to send, copying
// event and text; the caller neither allocates nor waits. Events that find
// every slot taken are counted in ZrRasDropped; slots whose daemon request
// could not be queued are sent with the next one that is. Module start
// installs it as the zones' ZrRasHook.
void ZrQueueRasEvent(const char *event, const char *text);
extern uint32_t ZrRasDropped;
