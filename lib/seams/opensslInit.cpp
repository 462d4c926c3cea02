#include "opensslInit.h"

#include <cstdlib>

#include <openssl/err.h>
#include <openssl/provider.h>

static OSSL_PROVIDER *defaultProvider = nullptr;
static OSSL_PROVIDER *legacyProvider = nullptr;

static void unloadProviders()
{
    // Dropping our references lets the library's own clean-up free the
    // providers; otherwise leak checkers report the legacy module's state.
    if (legacyProvider)
        OSSL_PROVIDER_unload(legacyProvider);
    if (defaultProvider)
        OSSL_PROVIDER_unload(defaultProvider);
    legacyProvider = defaultProvider = nullptr;
}

bool opensslInit()
{
    static bool loaded = false;
    if (loaded)
        return defaultProvider && legacyProvider;
    loaded = true;
    ERR_set_mark();
    defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_pop_to_mark();
    atexit(unloadProviders);
    return defaultProvider && legacyProvider;
}
