// Talking to the service manager.
#pragma once

// Tells the service manager that the service is ready ("READY=1" on
// $NOTIFY_SOCKET), when it asked for that; nothing otherwise.
void ZrNotifyReady(void);
