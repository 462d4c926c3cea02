// Key generation through the key list (worker thread, encryption of the
// private part, record, model row) against EVP_PKEY_keygen alone, and the
// longest stall of the window's event loop while the list generates.
//
// RSA generation time depends on how many candidates the prime search
// tries, which varies widely from key to key. So that the comparison
// measures the list and not luck, the library's random generator is
// replaced by a seeded one: iteration i of either side generates the very
// same key. The pair benchmark runs both sides on each seed and reports
// their ratio directly.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMainWindow>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>


#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "BenchCommon.h"
#include "MessageBox.h"
#include "dbLists.h"
#include "db_key.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "pki_key.h"

namespace {

// ---- a seeded random generator for the library ------------------------------

std::mutex randLock;
uint64_t randState = 1;

void reseedFixed(uint64_t seed)
{
    std::lock_guard<std::mutex> hold(randLock);
    randState = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
}

// splitmix64: plenty for prime searches that must only be repeatable.
void fillFixed(unsigned char *out, size_t n)
{
    std::lock_guard<std::mutex> hold(randLock);
    while (n > 0) {
        uint64_t z = (randState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        const size_t k = std::min(n, sizeof z);
        memcpy(out, &z, k);
        out += k;
        n -= k;
    }
}

struct FixedRandCtx {
    int state = EVP_RAND_STATE_UNINITIALISED;
};

void *fixedNew(void *, void *, const OSSL_DISPATCH *)
{
    return new FixedRandCtx;
}

void fixedFree(void *c)
{
    delete static_cast<FixedRandCtx *>(c);
}

int fixedInstantiate(void *c, unsigned int, int, const unsigned char *, size_t, const OSSL_PARAM[])
{
    static_cast<FixedRandCtx *>(c)->state = EVP_RAND_STATE_READY;
    return 1;
}

int fixedUninstantiate(void *c)
{
    static_cast<FixedRandCtx *>(c)->state = EVP_RAND_STATE_UNINITIALISED;
    return 1;
}

int fixedGenerate(void *, unsigned char *out, size_t outlen, unsigned int, int,
                  const unsigned char *, size_t)
{
    fillFixed(out, outlen);
    return 1;
}

int fixedReseed(void *, int, const unsigned char *, size_t, const unsigned char *, size_t)
{
    return 1;
}

int fixedTrue(void *)
{
    return 1;
}

void fixedUnlock(void *) {}

const OSSL_PARAM *fixedGettable(void *, void *)
{
    static const OSSL_PARAM known[] = {
        OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
        OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
        OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr),
        OSSL_PARAM_END,
    };
    return known;
}

int fixedGetParams(void *c, OSSL_PARAM params[])
{
    OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
    if (p && !OSSL_PARAM_set_int(p, static_cast<FixedRandCtx *>(c)->state))
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
    if (p && !OSSL_PARAM_set_uint(p, 256))
        return 0;
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
    if (p && !OSSL_PARAM_set_size_t(p, size_t(1) << 16))
        return 0;
    return 1;
}

size_t fixedGetSeed(void *, unsigned char **pout, int, size_t minLen, size_t, int,
                    const unsigned char *, size_t)
{
    auto *b = static_cast<unsigned char *>(OPENSSL_secure_malloc(minLen));
    if (!b)
        return 0;
    fillFixed(b, minLen);
    *pout = b;
    return minLen;
}

void fixedClearSeed(void *, unsigned char *out, size_t len)
{
    OPENSSL_secure_clear_free(out, len);
}

template <typename F>
void (*fn(F f))(void)
{
    return reinterpret_cast<void (*)(void)>(f);
}

const OSSL_DISPATCH fixedRandFunctions[] = {
    { OSSL_FUNC_RAND_NEWCTX, fn(fixedNew) },
    { OSSL_FUNC_RAND_FREECTX, fn(fixedFree) },
    { OSSL_FUNC_RAND_INSTANTIATE, fn(fixedInstantiate) },
    { OSSL_FUNC_RAND_UNINSTANTIATE, fn(fixedUninstantiate) },
    { OSSL_FUNC_RAND_GENERATE, fn(fixedGenerate) },
    { OSSL_FUNC_RAND_RESEED, fn(fixedReseed) },
    { OSSL_FUNC_RAND_ENABLE_LOCKING, fn(fixedTrue) },
    { OSSL_FUNC_RAND_LOCK, fn(fixedTrue) },
    { OSSL_FUNC_RAND_UNLOCK, fn(fixedUnlock) },
    { OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, fn(fixedGettable) },
    { OSSL_FUNC_RAND_GET_CTX_PARAMS, fn(fixedGetParams) },
    { OSSL_FUNC_RAND_GET_SEED, fn(fixedGetSeed) },
    { OSSL_FUNC_RAND_CLEAR_SEED, fn(fixedClearSeed) },
    { 0, nullptr },
};

const OSSL_ALGORITHM fixedRandAlgorithms[] = {
    { "BENCH-FIXED", "provider=benchrand", fixedRandFunctions, "seeded, repeatable" },
    { nullptr, nullptr, nullptr, nullptr },
};

const OSSL_ALGORITHM *fixedQuery(void *, int operation, int *noCache)
{
    *noCache = 0;
    return operation == OSSL_OP_RAND ? fixedRandAlgorithms : nullptr;
}

const OSSL_DISPATCH fixedProvider[] = {
    { OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(fixedQuery) },
    { 0, nullptr },
};

int fixedProviderInit(const OSSL_CORE_HANDLE *, const OSSL_DISPATCH *, const OSSL_DISPATCH **out,
                      void **provctx)
{
    *out = fixedProvider;
    *provctx = nullptr;
    return 1;
}

bool installFixedRand()
{
    return OSSL_PROVIDER_add_builtin(nullptr, "benchrand", fixedProviderInit) == 1 &&
           OSSL_PROVIDER_load(nullptr, "benchrand") != nullptr &&
           RAND_set_DRBG_type(nullptr, "BENCH-FIXED", "provider=benchrand", nullptr, nullptr) == 1;
}


// ---- the two sides -------------------------------------------------------------

EVP_PKEY *keygenAlone(int bits)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY *made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &made) <= 0)
        return nullptr;
    return made;
}

struct ListFixture {
    QTemporaryDir dir;
    QMainWindow mainwin;
    DbLists lists;
    db_key *keys = nullptr;

    ListFixture()
    {
        mainwin.statusBar();
        keys = new db_key(dir.filePath("bench.vdb"), &mainwin, &lists);
        lists.keyDb = keys;
    }
    ~ListFixture()
    {
        lists.clear();
        delete keys;
    }
};

// Made on first use and deleted by main while the application still exists.
ListFixture *listFixtureHolder = nullptr;

ListFixture &listFixture()
{
    if (!listFixtureHolder)
        listFixtureHolder = new ListFixture;
    return *listFixtureHolder;
}

struct ListRun {
    double seconds = 0;
    double longestStallMs = 0;
    bool ok = false;
};

// One key through the list, from the call until keyDone, with a 10 ms
// timer measuring the longest gap of the event loop meanwhile. The key is
// deleted afterwards so that the next seed may make it again.
ListRun generateThroughList(int bits, int n)
{
    ListFixture &f = listFixture();
    ListRun r;
    QEventLoop loop;
    QString made;
    auto done = QObject::connect(f.keys, &db_key::keyDone, &loop, [&](const QString &name) {
        made = name;
        loop.quit();
    });
    QElapsedTimer sinceTick;
    qint64 longest = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = std::max(longest, sinceTick.nsecsElapsed());
        sinceTick.restart();
    });
    // A failure ends the loop too.
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!f.keys->isGenerating())
            loop.quit();
    });

    QElapsedTimer clock;
    clock.start();
    try {
        f.keys->generateKey(QString("bench %1").arg(n), bits, EVP_PKEY_RSA);
    } catch (...) {
        QObject::disconnect(done);
        return r;
    }
    sinceTick.start();
    ticker.start();
    watch.start();
    loop.exec();
    r.seconds = double(clock.nsecsElapsed()) / 1e9;
    ticker.stop();
    longest = std::max(longest, sinceTick.nsecsElapsed());
    r.longestStallMs = double(longest) / 1e6;
    QObject::disconnect(done);
    r.ok = !made.isEmpty();

    pki_base *item = f.keys->findByName(QString("bench %1").arg(n));
    if (item)
        f.keys->deleteItem(item);
    return r;
}

// ---- benchmarks -------------------------------------------------------------------

void BM_KeygenAlone(benchmark::State &state)
{
    const int bits = int(state.range(0));
    uint64_t seed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reseedFixed(++seed);
        state.ResumeTiming();
        EvpPkeyPtr k(keygenAlone(bits));
        if (!k)
            state.SkipWithError("EVP_PKEY_keygen failed");
    }
}

void BM_KeyListGenerate(benchmark::State &state)
{
    const int bits = int(state.range(0));
    uint64_t seed = 0;
    double longest = 0;
    for (auto _ : state) {
        reseedFixed(++seed);
        const ListRun r = generateThroughList(bits, int(seed));
        if (!r.ok)
            state.SkipWithError("the list made no key");
        state.SetIterationTime(r.seconds);
        longest = std::max(longest, r.longestStallMs);
    }
    state.counters["longest_stall_ms"] = longest;
}

// Both sides on the same seeds, one after the other: the ratio of their
// summed times, and the window's longest stall.
void BM_KeyListVsKeygenPaired(benchmark::State &state)
{
    const int bits = int(state.range(0));
    uint64_t seed = 0;
    double alone = 0, list = 0, aloneCpu = 0, listCpu = 0, longest = 0;
    for (auto _ : state) {
        ++seed;
        reseedFixed(seed);
        QElapsedTimer clock;
        double cpu = BenchCommon::processCpuSeconds();
        clock.start();
        EvpPkeyPtr k(keygenAlone(bits));
        const double a = double(clock.nsecsElapsed()) / 1e9;
        aloneCpu += BenchCommon::processCpuSeconds() - cpu;
        reseedFixed(seed);
        cpu = BenchCommon::processCpuSeconds();
        const ListRun r = generateThroughList(bits, int(seed));
        // Includes deleting the key again, a few record writes.
        listCpu += BenchCommon::processCpuSeconds() - cpu;
        if (!k || !r.ok)
            state.SkipWithError("a side made no key");
        alone += a;
        list += r.seconds;
        longest = std::max(longest, r.longestStallMs);
        state.SetIterationTime(a + r.seconds);
    }
    const double n = double(state.iterations());
    state.counters["alone_ms"] = alone / n * 1e3;
    state.counters["list_ms"] = list / n * 1e3;
    state.counters["list_over_alone"] = alone > 0 ? list / alone : 0;
    state.counters["cpu_list_over_alone"] = aloneCpu > 0 ? listCpu / aloneCpu : 0;
    state.counters["longest_stall_ms"] = longest;
}

// The same 10 ms timer on an idle event loop for two seconds: what the
// machine's own load does to the loop, the baseline of the stalls above.
void BM_IdleEventLoopStall(benchmark::State &state)
{
    double longest = 0;
    for (auto _ : state) {
        QEventLoop loop;
        QElapsedTimer sinceTick, clock;
        qint64 gap = 0;
        QTimer ticker;
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            gap = std::max(gap, sinceTick.nsecsElapsed());
            sinceTick.restart();
        });
        QTimer::singleShot(2000, &loop, &QEventLoop::quit);
        clock.start();
        sinceTick.start();
        ticker.start();
        loop.exec();
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        longest = std::max(longest, double(gap) / 1e6);
    }
    state.counters["longest_stall_ms"] = longest;
}

}

BENCHMARK(BM_IdleEventLoopStall)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeygenAlone)->Arg(2048)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeygenAlone)->Arg(4096)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyListGenerate)->Arg(2048)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyListGenerate)->Arg(4096)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyListVsKeygenPaired)->Arg(2048)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyListVsKeygenPaired)->Arg(4096)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    opensslInit();
    if (!installFixedRand()) {
        fprintf(stderr, "the seeded random generator could not be installed\n");
        return 1;
    }
    // The same seed must give the same key, or the pairing means nothing.
    reseedFixed(42);
    EvpPkeyPtr a(keygenAlone(1024));
    reseedFixed(42);
    EvpPkeyPtr b(keygenAlone(1024));
    if (!a || !b || EVP_PKEY_eq(a.get(), b.get()) != 1) {
        fprintf(stderr, "the seeded random generator does not repeat its keys\n");
        return 1;
    }
    BenchCommon::useBenchPassword();

    const int rc = BenchCommon::runBenchmarks(argc, argv);
    delete listFixtureHolder;
    listFixtureHolder = nullptr;
    return rc;
}
