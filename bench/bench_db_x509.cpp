// Opening a certificate list: a database of 100,000 certificates (ten CAs,
// the rest leaves signed by them, every signer link checked) read into
// db_x509, against decoding the same certificate DER with d2i_X509 alone.
// Also the switch between tree and flat view, and the peak memory of the
// open (measured in a child process that only opens the database).
//
// The database is made once under $TMPDIR (signing 100,000 certificates
// takes a while) and reused while its size still matches.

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

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "BenchCommon.h"
#include "dbLists.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_x509.h"

extern char **environ;

namespace {

enum { CAS = 10, CERTS = 100000 };

QString dbPath()
{
    return QDir::tempPath() + "/rozi_bench_db_x509.vdb";
}

// The certificate DER of every record, in file order.
QList<QByteArray> readDers(const QString &file)
{
    QList<QByteArray> ders;
    db_file f(file);
    while (f.find(CERT_RECORD, QString()) == 0) {
        db_header head;
        const QByteArray body = f.loadRecord(&head);
        pki_x509 c;
        c.fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
        const int len = i2d_X509(c.getCert(), nullptr);
        QByteArray der(len, '\0');
        unsigned char *p = reinterpret_cast<unsigned char *>(der.data());
        i2d_X509(c.getCert(), &p);
        ders << der;
        if (f.next(RECORD_DELETED) != 0)
            break;
    }
    return ders;
}

void makeDatabase()
{
    if (QFile::exists(dbPath()) && readDers(dbPath()).size() == CERTS)
        return;
    QFile::remove(dbPath());
    fprintf(stderr, "making %d certificates in %s ...\n", int(CERTS), qPrintable(dbPath()));
    std::vector<EvpPkeyPtr> caKeys;
    for (int c = 0; c < CAS; c++)
        caKeys.emplace_back(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    EvpPkeyPtr leafKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));

    // Leaves first, then the CAs: the worst order for placing them.
    const int leaves = CERTS - CAS;
    std::vector<QByteArray> ders(static_cast<size_t>(CERTS));
    BenchCommon::onFourThreads(leaves, [&](int i) {
        const int ca = i % CAS;
        const QByteArray cn = QByteArray("leaf ") + QByteArray::number(i);
        const QByteArray issuer = QByteArray("CA ") + QByteArray::number(ca);
        ders[size_t(i)] = BenchCommon::certificateDer(cn.constData(), issuer.constData(), leafKey.get(),
                                                      caKeys[size_t(ca)].get(), 100 + i, false);
    });
    for (int c = 0; c < CAS; c++) {
        const QByteArray cn = QByteArray("CA ") + QByteArray::number(c);
        ders[size_t(leaves + c)] = BenchCommon::certificateDer(cn.constData(), cn.constData(), caKeys[size_t(c)].get(),
                                           caKeys[size_t(c)].get(), 1, true);
    }
    db_file f(dbPath());
    for (int i = 0; i < CERTS; i++)
        BenchCommon::addCertRecord(f, ders[size_t(i)],
                                   i < leaves ? QString("leaf %1").arg(i) : QString("CA %1").arg(i - leaves),
                                   trustInherit);
}

struct Fixture {
    QList<QByteArray> ders;
    qint64 derBytes = 0;
    Fixture()
    {
        opensslInit();
        makeDatabase();
        ders = readDers(dbPath());
        for (const QByteArray &d : ders)
            derBytes += d.size();
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

bool treeComplete(db_x509 &db)
{
    if (db.rowCount() != CAS)
        return false;
    int below = 0;
    for (int r = 0; r < CAS; r++)
        below += db.rowCount(db.index(r, 0));
    return below == CERTS - CAS;
}

void BM_D2iX509Alone(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        for (const QByteArray &der : f.ders) {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
            X509 *x = d2i_X509(nullptr, &p, long(der.size()));
            benchmark::DoNotOptimize(x);
            X509_free(x);
        }
    }
    state.counters["certificates"] = double(f.ders.size());
}

void BM_OpenDatabase(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        auto db = std::make_unique<db_x509>(dbPath(), nullptr, nullptr);
        if (!treeComplete(*db))
            state.SkipWithError("the signing tree is incomplete");
        // Closing is not part of opening.
        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.counters["certificates"] = double(f.ders.size());
}

// The same open with a key list beside it, as the program opens a database:
// every certificate looks for its private key there.
void BM_OpenDatabaseWithKeyList(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        DbLists lists;
        auto keys = std::make_unique<db_key>(dbPath(), nullptr, &lists);
        lists.keyDb = keys.get();
        state.ResumeTiming();
        auto db = std::make_unique<db_x509>(dbPath(), nullptr, &lists);
        if (!treeComplete(*db))
            state.SkipWithError("the signing tree is incomplete");
        state.PauseTiming();
        db.reset();
        keys.reset();
        state.ResumeTiming();
    }
    state.counters["certificates"] = double(f.ders.size());
}

void BM_ToggleView(benchmark::State &state)
{
    fixture();
    db_x509 db(dbPath(), nullptr, nullptr);
    for (auto _ : state) {
        db.toggleView();
        benchmark::DoNotOptimize(db.rowCount());
    }
    if (!db_x509::treeView)
        db.toggleView();
}

QString peakFile()
{
    return QDir::tempPath() + "/rozi_bench_db_x509.peak";
}

// Peak resident memory of a process that opens the database and nothing
// else, against the DER bytes it holds.
void BM_OpenPeakMemory(benchmark::State &state)
{
    Fixture &f = fixture();
    BenchCommon::reportOpenPeak(state, { "--open-only" }, peakFile(), qint64(f.derBytes));
}

} // namespace

BENCHMARK(BM_D2iX509Alone)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_OpenDatabase)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_OpenDatabaseWithKeyList)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ToggleView)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(3);
BENCHMARK(BM_OpenPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char **argv)
{
    // The child of BM_OpenPeakMemory: opens the database, writes its own
    // peak (kB) to the file given, or to stderr without one.
    if (argc >= 2 && strcmp(argv[1], "--open-only") == 0) {
        opensslInit();
        long peak = -1;
        bool complete = false;
        {
            db_x509 db(dbPath(), nullptr, nullptr);
            complete = treeComplete(db);
            peak = BenchCommon::ownPeakKb();
        }
        if (!BenchCommon::writePeak(argc < 3 ? nullptr : argv[2], peak))
            return 1;
        return complete && peak > 0 ? 0 : 1;
    }
    return BenchCommon::runBenchmarks(argc, argv);
}
