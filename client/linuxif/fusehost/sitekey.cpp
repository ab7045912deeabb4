// The site's shared secret handed to the hosted kernel client.
#include "client/linuxif/fusehost/sitekey.h"
#include <sys/random.h>
#include <cstdio>
#include <cstring>
#include "authlib/qvauth.h"
#include "client/net/zrpxauth.h"

// Sets the loaded secret as the client's key, or random bytes when it exists but fails to load;
// with no secret it sets nothing and still returns 0.
int HostHandSiteKey(void)
{
    if (!auth_secret_present())
        return 0;
    char path[1024];
    auth_secret_path(path, sizeof path);
    QvfsSecretKey_t k;
    if (auth_load_secret(path, &k) != 0) {
        fprintf(stderr, "zrfs_host: the shared secret %s cannot be used: proxy connections will be refused\n", path);
        // A short count fails too, so a partly filled key is never set.
        if (getrandom(k.words, sizeof k.words, 0) != static_cast<ssize_t>(sizeof k.words)) {
            fprintf(stderr, "zrfs_host: no random key can be made either\n");
            return -1;
        }
    }
    PxAuthSetKey(&k);
    // A plain memset of a dying local could be optimized away.
    explicit_bzero(&k, sizeof k);
    return 0;
}
