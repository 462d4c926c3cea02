// Opening a database whose certificates have their private keys in it: the
// key list and the certificate list read as the program reads them, every
// certificate linked to its key, against decoding the same certificates with
// d2i_X509 and the keys' public parts with d2i_PUBKEY alone.
//
// Two databases of 100,000 certificates (ten 2048-bit RSA CAs, every leaf
// stored before its CA and signed by one of them):
// - shared: the 99,990 leaves share one 2048-bit RSA key, held in the
//   database as a private key (one key, many certificates, as renewal
//   leaves them);
// - own: every certificate has its own private key in the database (100,000
//   keys; 1024-bit leaf keys).
// Both are made once under $TMPDIR and reused while they still read whole.

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509v3.h>

#include "BenchCommon.h"
#include "DbListsFactory.h"
#include "DbPasswordOwner.h"
#include "dbLists.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509.h"
#include "derOf.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_key.h"
#include "pki_x509.h"

extern char **environ;

namespace {

enum { CAS = 10, CERTS = 100000, LEAVES = CERTS - CAS };
enum Shape { Shared = 0, Own = 1 };
const char *const PASSWORD = "bench";

QString dbPath(int shape)
{
    return QDir::tempPath() +
           (shape == Shared ? "/rozi_bench_keys_shared.vdb" : "/rozi_bench_keys_own.vdb");
}

// Many distinct 1024-bit RSA keys, fast: the moduli are products of pairs
// from a pool of 512-bit primes. Keys that share a prime are no keys to
// use, but they decode, compare and encode like any other.
std::vector<EvpPkeyPtr> rsaKeys(int count)
{
    int poolSize = 2;
    while (poolSize * (poolSize - 1) / 2 < count + count / 4)
        poolSize++;
    std::vector<BignumPtr> primes(static_cast<size_t>(poolSize));
    BenchCommon::onFourThreads(poolSize, [&](int i) {
        BignumPtr p(BN_new());
        BN_generate_prime_ex(p.get(), 512, 0, nullptr, nullptr, nullptr);
        primes[size_t(i)] = std::move(p);
    });

    std::vector<std::pair<int, int>> pairs;
    for (int a = 0; a < poolSize; a++)
        for (int b = a + 1; b < poolSize; b++)
            pairs.emplace_back(a, b);
    std::vector<EvpPkeyPtr> keys(pairs.size());
    BenchCommon::onFourThreads(int(pairs.size()), [&](int i) {
        BnCtxPtr ctx(BN_CTX_new());
        const BIGNUM *p = primes[size_t(pairs[size_t(i)].first)].get();
        const BIGNUM *q = primes[size_t(pairs[size_t(i)].second)].get();
        BignumPtr n(BN_new()), pm1(BN_dup(p)), qm1(BN_dup(q)), phi(BN_new()), e(BN_new()),
            d(BN_new()), dmp1(BN_new()), dmq1(BN_new()), iqmp(BN_new());
        BN_mul(n.get(), p, q, ctx.get());
        BN_sub_word(pm1.get(), 1);
        BN_sub_word(qm1.get(), 1);
        BN_mul(phi.get(), pm1.get(), qm1.get(), ctx.get());
        BN_set_word(e.get(), 65537);
        if (BN_num_bits(n.get()) != 1024 || !BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) ||
            !BN_mod_inverse(iqmp.get(), q, p, ctx.get()))
            return;
        BN_mod(dmp1.get(), d.get(), pm1.get(), ctx.get());
        BN_mod(dmq1.get(), d.get(), qm1.get(), ctx.get());
        OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get());
        OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
        EvpPkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
        EVP_PKEY *made = nullptr;
        if (params && kctx && EVP_PKEY_fromdata_init(kctx.get()) > 0)
            EVP_PKEY_fromdata(kctx.get(), &made, EVP_PKEY_KEYPAIR, params);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        keys[size_t(i)].reset(made);
    });
    std::vector<EvpPkeyPtr> out;
    for (auto &k : keys) {
        if (k && int(out.size()) < count)
            out.push_back(std::move(k));
    }
    return out;
}

void setPassword()
{
    static DbPasswordOwner password;
    password.hold(PASSWORD);
}

struct Contents {
    QList<QByteArray> certs; // certificate DER, in file order
    QList<QByteArray> keys;  // the keys' SubjectPublicKeyInfo, in file order
    qint64 bodyBytes = 0;    // every record body read
};

Contents readContents(const QString &file)
{
    Contents c;
    for (int type : { KEY_RECORD, CERT_RECORD }) {
        db_file f(file);
        while (f.find(type, QString()) == 0) {
            db_header head;
            const QByteArray body = f.loadRecord(&head);
            c.bodyBytes += body.size();
            const auto *p = reinterpret_cast<const unsigned char *>(body.constData());
            if (type == KEY_RECORD) {
                pki_key k;
                k.fromData(p, &head);
                c.keys << derOf<EVP_PKEY>(k.getPublicKey(), i2d_PUBKEY);
            } else {
                pki_x509 x;
                x.fromData(p, &head);
                c.certs << derOf<X509>(x.getCert(), i2d_X509);
            }
            if (f.next(RECORD_DELETED) != 0)
                break;
        }
    }
    return c;
}

void makeDatabase(int shape)
{
    const QString path = dbPath(shape);
    const int wantKeys = shape == Shared ? 1 : CERTS;
    if (QFile::exists(path)) {
        const Contents c = readContents(path);
        if (c.certs.size() == CERTS && c.keys.size() == wantKeys)
            return;
    }
    QFile::remove(path);
    fprintf(stderr, "making %d certificates and %d keys in %s ...\n", int(CERTS), wantKeys,
            qPrintable(path));
    std::vector<EvpPkeyPtr> caKeys;
    for (int c = 0; c < CAS; c++)
        caKeys.emplace_back(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    std::vector<EvpPkeyPtr> leafKeys;
    if (shape == Shared)
        leafKeys.emplace_back(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    else
        leafKeys = rsaKeys(LEAVES);
    if (int(leafKeys.size()) < (shape == Shared ? 1 : LEAVES)) {
        fprintf(stderr, "could not make the leaf keys\n");
        exit(1);
    }

    // Leaves first, then the CAs: the worst order for placing them.
    std::vector<QByteArray> ders(static_cast<size_t>(CERTS));
    BenchCommon::onFourThreads(LEAVES, [&](int i) {
        const int ca = i % CAS;
        EVP_PKEY *key = leafKeys[shape == Shared ? 0 : size_t(i)].get();
        ders[size_t(i)] = BenchCommon::certificateDer("leaf " + QByteArray::number(i), "CA " + QByteArray::number(ca),
                                                      key, caKeys[size_t(ca)].get(), 100 + i, false);
    });
    for (int c = 0; c < CAS; c++) {
        const QByteArray cn = "CA " + QByteArray::number(c);
        ders[size_t(LEAVES + c)] =
            BenchCommon::certificateDer(cn, cn, caKeys[size_t(c)].get(), caKeys[size_t(c)].get(), 1, true);
    }

    // The keys, encrypted under the database password as the key list
    // stores them; then the certificates.
    setPassword();
    db_file f(path);
    f.beginBatch();
    if (shape == Shared) {
        BenchCommon::addKeyRecord(f, leafKeys[0].get(), "leaf key");
    } else {
        for (int i = 0; i < LEAVES; i++)
            BenchCommon::addKeyRecord(f, leafKeys[size_t(i)].get(), QString("leaf key %1").arg(i));
        for (int c = 0; c < CAS; c++)
            BenchCommon::addKeyRecord(f, caKeys[size_t(c)].get(), QString("CA key %1").arg(c));
    }
    for (int i = 0; i < CERTS; i++)
        BenchCommon::addCertRecord(f, ders[size_t(i)],
                                   i < LEAVES ? QString("leaf %1").arg(i) : QString("CA %1").arg(i - LEAVES),
                                   trustInherit);
    f.commit();
}

Contents &fixture(int shape)
{
    static std::unique_ptr<Contents> made[2];
    if (!made[shape]) {
        opensslInit();
        makeDatabase(shape);
        made[shape] = std::make_unique<Contents>(readContents(dbPath(shape)));
    }
    return *made[shape];
}

// The lists a database opens with, in the program's order; the key and
// request lists are there before the certificates look for their keys.
void openLists(int shape, DbLists *lists)
{
    DbListsFactory factory(dbPath(shape), nullptr, lists);
    factory.create({ KEY_RECORD, REQ_RECORD, CERT_RECORD });
}

// Every certificate hangs under its CA and holds its key.
bool openedWhole(const DbLists &lists, int shape)
{
    db_x509 *certs = lists.certDb;
    if (!certs || !lists.keyDb || certs->rowCount() != CAS)
        return false;
    int below = 0;
    for (int r = 0; r < CAS; r++)
        below += certs->rowCount(certs->index(r, 0));
    if (below != LEAVES)
        return false;
    int linked = 0;
    for (pki_x509 *c : certs->certList(false))
        linked += c->getPrivKey() != nullptr;
    return linked == (shape == Shared ? LEAVES : CERTS);
}

void BM_DecodeAlone(benchmark::State &state)
{
    const Contents &f = fixture(int(state.range(0)));
    for (auto _ : state) {
        for (const QByteArray &der : f.certs) {
            const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
            X509 *x = d2i_X509(nullptr, &p, long(der.size()));
            benchmark::DoNotOptimize(x);
            X509_free(x);
        }
        for (const QByteArray &der : f.keys) {
            const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
            EVP_PKEY *k = d2i_PUBKEY(nullptr, &p, long(der.size()));
            benchmark::DoNotOptimize(k);
            EVP_PKEY_free(k);
        }
    }
    state.counters["certificates"] = double(f.certs.size());
    state.counters["keys"] = double(f.keys.size());
}

void BM_OpenDatabase(benchmark::State &state)
{
    const int shape = int(state.range(0));
    fixture(shape);
    for (auto _ : state) {
        DbLists lists;
        openLists(shape, &lists);
        if (!openedWhole(lists, shape))
            state.SkipWithError("the tree or the key links are incomplete");
        // Closing is not part of opening.
        state.PauseTiming();
        DbListsFactory::destroy(&lists);
        state.ResumeTiming();
    }
}

QString peakFile()
{
    return QDir::tempPath() + "/rozi_bench_db_x509super.peak";
}

// Peak resident memory (VmHWM) of a process that opens the database and
// nothing else, against the bytes of the record bodies it reads (the
// certificates' DER and the keys' public and encrypted parts).
void BM_OpenPeakMemory(benchmark::State &state)
{
    const int shape = int(state.range(0));
    const Contents &f = fixture(shape);
    BenchCommon::reportOpenPeak(state, { "--open-only", QByteArray::number(shape) }, peakFile(),
                                qint64(f.bodyBytes));
}

} // namespace

BENCHMARK(BM_DecodeAlone)->Arg(Shared)->Arg(Own)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_OpenDatabase)->Arg(Shared)->Arg(Own)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_OpenPeakMemory)->Arg(Shared)->Arg(Own)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char **argv)
{
    // The child of BM_OpenPeakMemory: opens the database given by its shape,
    // writes its own peak (kB) to the file given, or to stderr without one.
    if (argc >= 3 && strcmp(argv[1], "--open-only") == 0) {
        opensslInit();
        const int shape = atoi(argv[2]) == Own ? Own : Shared;
        long peak = -1;
        bool whole = false;
        {
            DbLists lists;
            openLists(shape, &lists);
            whole = openedWhole(lists, shape);
            peak = BenchCommon::ownPeakKb();
            DbListsFactory::destroy(&lists);
        }
        if (!BenchCommon::writePeak(argc < 4 ? nullptr : argv[3], peak))
            return 1;
        return whole && peak > 0 ? 0 : 1;
    }
    return BenchCommon::runBenchmarks(argc, argv);
}
