// The site's shared secret handed to the hosted kernel client.
#pragma once

// With a shared secret in the configuration directory the proxy data
// connections authenticate. A secret file that is there but refused (a
// link, open to others, unreadable) leaves them a key no peer holds, so
// they fail rather than go out unauthenticated. Reasons go to stderr; -1
// when not even that key can be made (the host must not start), else 0.
int HostHandSiteKey(void);
