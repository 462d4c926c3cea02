/*
 * Registers a built-in OpenSSL provider whose PKCS12KDF and PBKDF2 wrap the default provider's
 * implementations. Each derive call is counted and its requested iteration count summed. When
 * setOneIteration is on, the real KDF runs with one iteration. install adds and loads the
 * provider, then makes it an optional preferred default, so fetches without their own properties
 * use these wrappers. The counters are process-wide atomics shared by every context: reset zeros
 * them, derivations and iterations read them, and the switch applies to later set-params and
 * derive calls.
 */
#include "DerivationCounter.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>

namespace {

// Incremented once per derive call, whether or not the real derivation succeeds.
std::atomic<int> counted{ 0 };
// Sum of the iteration counts passed to derive; a count given only through set-params is not
// added.
std::atomic<qint64> iterationsAsked{ 0 };
std::atomic<bool> oneIteration{ false };

// Owns the default provider's context, which freeCtx releases.
struct Ctx {
    EVP_KDF_CTX *inner;
};

// The parameters handed on: the iteration count replaced by 1 while the
// counter runs one iteration; the count asked for is returned in asked.
std::vector<OSSL_PARAM> handedOn(const OSSL_PARAM *params, uint64_t *one, uint64_t *asked)
{
    std::vector<OSSL_PARAM> out;
    // A null params array yields just the end marker.
    for (const OSSL_PARAM *p = params; p && p->key; p++) {
        // locate_const searches from p onward, so it returns p itself only when this element is
        // the iteration count.
        if (OSSL_PARAM_locate_const(p, OSSL_KDF_PARAM_ITER) == p) {
            // asked stays 0 when no iteration count is passed.
            OSSL_PARAM_get_uint64(p, asked);
            if (oneIteration) {
                // The replacement points at the caller's one, so the returned vector is valid only
                // while that variable lives; both callers keep it on their stack through the call.
                out.push_back(OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, one));
                continue;
            }
        }
        out.push_back(*p);
    }
    out.push_back(OSSL_PARAM_construct_end());
    return out;
}

template <const char *Name>
struct Kdf {
    static EVP_KDF *real()
    {
        // Fetched explicitly from the default provider, so the wrapper never fetches itself.
        // Fetched once per name and kept for the process.
        static EVP_KDF *kdf = EVP_KDF_fetch(nullptr, Name, "provider=default");
        return kdf;
    }
    static void *newCtx(void *)
    {
        EVP_KDF *kdf = real();
        EVP_KDF_CTX *inner = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
        // A failed fetch or context allocation gives null.
        return inner ? new Ctx{ inner } : nullptr;
    }
    static void freeCtx(void *c)
    {
        auto *ctx = static_cast<Ctx *>(c);
        if (ctx)
            EVP_KDF_CTX_free(ctx->inner);
        delete ctx;
    }
    static void reset(void *c) { EVP_KDF_CTX_reset(static_cast<Ctx *>(c)->inner); }
    static int setParams(void *c, const OSSL_PARAM params[])
    {
        uint64_t one = 1, asked = 0;
        // The iteration count is swapped here too, so one iteration also applies to a count set
        // before derive.
        std::vector<OSSL_PARAM> p = handedOn(params, &one, &asked);
        return EVP_KDF_CTX_set_params(static_cast<Ctx *>(c)->inner, p.data());
    }
    static int derive(void *c, unsigned char *key, size_t keylen, const OSSL_PARAM params[])
    {
        uint64_t one = 1, asked = 0;
        std::vector<OSSL_PARAM> p = handedOn(params, &one, &asked);
        counted++;
        iterationsAsked += qint64(asked);
        return EVP_KDF_derive(static_cast<Ctx *>(c)->inner, key, keylen, p.data());
    }
    static const OSSL_PARAM *settable(void *, void *)
    {
        // The real KDF's parameter lists are reported, so callers validate against the same set.
        return real() ? EVP_KDF_settable_ctx_params(real()) : nullptr;
    }
    static const OSSL_PARAM *gettable(void *, void *)
    {
        return real() ? EVP_KDF_gettable_ctx_params(real()) : nullptr;
    }
    static int getParams(void *c, OSSL_PARAM params[])
    {
        return EVP_KDF_CTX_get_params(static_cast<Ctx *>(c)->inner, params);
    }

    static const OSSL_DISPATCH *dispatch()
    {
        using F = void (*)();
        // Static, so the pointer stays valid for the provider's lifetime.
        static const OSSL_DISPATCH table[] = {
            { OSSL_FUNC_KDF_NEWCTX, reinterpret_cast<F>(newCtx) },
            { OSSL_FUNC_KDF_FREECTX, reinterpret_cast<F>(freeCtx) },
            { OSSL_FUNC_KDF_RESET, reinterpret_cast<F>(reset) },
            { OSSL_FUNC_KDF_DERIVE, reinterpret_cast<F>(derive) },
            { OSSL_FUNC_KDF_SETTABLE_CTX_PARAMS, reinterpret_cast<F>(settable) },
            { OSSL_FUNC_KDF_SET_CTX_PARAMS, reinterpret_cast<F>(setParams) },
            { OSSL_FUNC_KDF_GETTABLE_CTX_PARAMS, reinterpret_cast<F>(gettable) },
            { OSSL_FUNC_KDF_GET_CTX_PARAMS, reinterpret_cast<F>(getParams) },
            { 0, nullptr },
        };
        return table;
    }
};

// Named arrays give each Kdf instantiation a distinct template argument and its own cached fetch.
constexpr char pkcs12kdf[] = "PKCS12KDF";
constexpr char pbkdf2[] = "PBKDF2";

const OSSL_ALGORITHM *queryOperation(void *, int operation, int *noCache)
{
    *noCache = 0;
    // PBKDF2 is also registered under the alias after the colon.
    static const OSSL_ALGORITHM kdfs[] = {
        { "PKCS12KDF", "provider=derivationcounter", Kdf<pkcs12kdf>::dispatch(), nullptr },
        { "PBKDF2:1.2.840.113549.1.5.12", "provider=derivationcounter", Kdf<pbkdf2>::dispatch(),
          nullptr },
        { nullptr, nullptr, nullptr, nullptr },
    };
    // Only key derivation is offered. noCache 0 lets the library cache the answer.
    return operation == OSSL_OP_KDF ? kdfs : nullptr;
}

int providerInit(const OSSL_CORE_HANDLE *, const OSSL_DISPATCH *, const OSSL_DISPATCH **out,
                 void **provCtx)
{
    using F = void (*)();
    static const OSSL_DISPATCH table[] = {
        { OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<F>(queryOperation) },
        { 0, nullptr },
    };
    *out = table;
    *provCtx = nullptr;
    // No provider context is needed, since all state is global.
    return 1;
}

OSSL_PROVIDER *loaded = nullptr;

// Dropping our reference lets the library's own clean-up free the
// provider; leak checkers would report it otherwise.
void unload()
{
    if (loaded)
        OSSL_PROVIDER_unload(loaded);
    loaded = nullptr;
}

} // namespace

bool DerivationCounter::install()
{
    static bool installed = false;
    // Once installed, later calls succeed without adding the provider again.
    if (installed)
        return true;
    if (OSSL_PROVIDER_add_builtin(nullptr, "derivationcounter", providerInit) != 1)
        return false;
    loaded = OSSL_PROVIDER_load(nullptr, "derivationcounter");
    if (!loaded)
        return false;
    // Registered so the reference is dropped at exit.
    atexit(unload);
    // The leading "?" makes the provider a preference, so algorithms it lacks still come from
    // other providers.
    installed = EVP_set_default_properties(nullptr, "?provider=derivationcounter") == 1;
    return installed;
}

void DerivationCounter::reset()
{
    // The one-iteration switch is left as it is.
    counted = 0;
    iterationsAsked = 0;
}

int DerivationCounter::derivations()
{
    return counted;
}

qint64 DerivationCounter::iterations()
{
    return iterationsAsked;
}

void DerivationCounter::setOneIteration(bool on)
{
    oneIteration = on;
}
