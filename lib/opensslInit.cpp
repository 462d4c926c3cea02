#include "opensslInit.h"

#include <openssl/err.h>
#include <openssl/provider.h>

bool opensslInit()
{
    static bool loaded = false;
    static bool ok = false;
    if (loaded)
        return ok;
    loaded = true;
    ERR_set_mark();
    OSSL_PROVIDER *def = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_pop_to_mark();
    // Providers stay loaded for the life of the process.
    ok = def && legacy;
    return ok;
}
