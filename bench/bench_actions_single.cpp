// Single operator actions on a database of 1,000, 10,000 and 100,000
// certificates, with the window's views attached as the program has them:
//
//   - revoking one certificate (and nothing else: restoring it again is
//     not timed);
//   - signing the request through the wizard: the wizard is shown, offers
//     its signers, and OK is pressed at once;
//   - importing one private key that belongs to one certificate (the key
//     list announces it and the certificates link to it; deleting it
//     again is not timed);
//   - a PKCS#7 file of every certificate: its time, and how many
//     certificates stay decoded and how much more memory is resident after.
//
// Each database has one CA (with its key) that issued every other
// certificate, sixteen leaf keys (each in the database, each shared by many
// leaves), one leaf whose key is not in the database (the key the import
// brings) and one request. The fixtures are made once under $TMPDIR and
// reused; every benchmark works on a copy.
//
// At the end a table gives each action's mean cost per size and the
// growth from 10,000 to 100,000.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <vector>

#include <openssl/evp.h>

#include "BenchCommon.h"
#include "BenchWindow.h"
#include "NewX509.h"
#include "dbLists.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "openssl_ptr.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "x509name.h"

namespace {

enum { POOL = 16 };

QString fixturePath(int n)
{
    return QDir::tempPath() + QString("/rozi_bench_actions_%1.vdb").arg(n);
}

QString workPath()
{
    return QDir::tempPath() + QString("/rozi_bench_actions_work_%1.vdb").arg(QCoreApplication::applicationPid());
}

QString extraKeyPath()
{
    return QDir::tempPath() + "/rozi_bench_actions_extra.pem";
}

QString caKeyPath()
{
    return QDir::tempPath() + "/rozi_bench_actions_ca.pem";
}

EvpPkeyPtr rsa(int bits)
{
    return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
}

// The keys every size shares: the CA's and the one the import brings are
// kept beside the fixtures, so a fixture made on an earlier run still fits.
struct Keys {
    EvpPkeyPtr ca, extra;
    std::vector<EvpPkeyPtr> pool;
};

Keys &keys()
{
    static Keys k;
    if (k.ca)
        return k;
    k.ca = BenchCommon::readPrivateKey(caKeyPath());
    k.extra = BenchCommon::readPrivateKey(extraKeyPath());
    if (!k.ca || !k.extra) {
        k.ca = rsa(2048);
        k.extra = rsa(1024);
        BenchCommon::writePrivateKey(caKeyPath(), k.ca.get());
        BenchCommon::writePrivateKey(extraKeyPath(), k.extra.get());
        for (int n : { 1000, 10000, 100000 })
            QFile::remove(fixturePath(n));
    }
    return k;
}

// The leaf keys live in the fixture; they are read back from it.
void makeFixture(int n)
{
    const QString path = fixturePath(n);
    Keys &k = keys();
    if (QFile::exists(path))
        return;
    fprintf(stderr, "making %d certificates in %s ...\n", n, qPrintable(path));
    std::vector<EvpPkeyPtr> pool;
    for (int i = 0; i < POOL; i++)
        pool.push_back(rsa(1024));
    // Certificate 0 is the CA, the last one the leaf whose key is not in
    // the database.
    std::vector<QByteArray> ders(static_cast<size_t>(n));
    BenchCommon::onFourThreads(n - 1, [&](int l) {
        const int i = l + 1;
        EVP_PKEY *subj = i == n - 1 ? k.extra.get() : pool[size_t(i % POOL)].get();
        ders[size_t(i)] = BenchCommon::certificateDer("leaf " + QByteArray::number(i), "Bench CA", subj,
                                                      k.ca.get(), 1 + i, false);
    });
    ders[0] = BenchCommon::certificateDer("Bench CA", "Bench CA", k.ca.get(), k.ca.get(), 1, true);

    const QString tmp = path + ".part";
    QFile::remove(tmp);
    {
        db_file f(tmp);
        f.beginBatch();
        BenchCommon::addKeyRecord(f, k.ca.get(), "CA key");
        for (int i = 0; i < POOL; i++)
            BenchCommon::addKeyRecord(f, pool[size_t(i)].get(), QString("leaf key %1").arg(i));
        pki_key reqKey(EVP_PKEY_dup(pool[0].get()));
        reqKey.encryptKey();
        pki_x509req req;
        x509name subject;
        subject.addEntryByNid(NID_commonName, "signed through the wizard");
        req.createReq(&reqKey, subject, EVP_sha256(), x509extList());
        f.addRecord(req.toData(), req.getVersion(), REQ_RECORD, "bench request");
        BenchCommon::addCertRecord(f, ders[0], "Bench CA", trustAlways, long(n + 1));
        for (int i = 1; i < n; i++)
            BenchCommon::addCertRecord(f, ders[size_t(i)], QString("leaf %1").arg(i), trustInherit);
        f.commit();
    }
    QFile::rename(tmp, path);
}

// The program's window over a copy of the fixture of n certificates; the
// copy goes after the window.
struct WorkCopy {
    explicit WorkCopy(int n)
    {
        makeFixture(n);
        QFile::remove(workPath());
        QFile::copy(fixturePath(n), workPath());
    }
    ~WorkCopy() { QFile::remove(workPath()); }
};

struct Window : WorkCopy, BenchWindow {
    explicit Window(int n) : WorkCopy(n), BenchWindow(workPath()) {}
    pki_x509 *cert(const QString &name) const
    {
        return qobject_cast<pki_x509 *>(lists.certDb->findByName(name));
    }
};

// One action's wall-clock time (what the operator waits, disk syncs
// included) and the CPU time of the thread that does it (steadier on a
// busy machine). Every action here runs on the window's thread; the
// process's other threads (the toolkit's) add noise that grows with
// nothing the action does.
struct Stopwatch {
    using Clock = std::chrono::steady_clock;
    Clock::time_point wall0 = Clock::now();
    double cpu0 = cpuMs();

    static double cpuMs() { return BenchCommon::threadCpuSeconds() * 1000.0; }
    // Adds the time since the start to the totals; the wall time for the
    // benchmark's own figure.
    void stop(benchmark::State &state, double *wallMs, double *cpuTotal) const
    {
        const double wall = std::chrono::duration<double, std::milli>(Clock::now() - wall0).count();
        *wallMs += wall;
        *cpuTotal += cpuMs() - cpu0;
        state.SetIterationTime(wall / 1000);
    }
};

// Mean milliseconds per action and size, for the table at the end.
QMap<QString, QMap<int, double>> &results()
{
    static QMap<QString, QMap<int, double>> r;
    return r;
}

void record(benchmark::State &state, const QString &action, double wallMs, double cpuMs)
{
    const int n = int(state.range(0));
    const double runs = state.iterations() ? double(state.iterations()) : 1;
    results()[action + ", CPU"][n] = cpuMs / runs;
    results()[action + ", wall"][n] = wallMs / runs;
    state.counters["cpu_ms"] = cpuMs / runs;
    state.counters["wall_ms"] = wallMs / runs;
}

void BM_Revoke(benchmark::State &state)
{
    Window w(int(state.range(0)));
    pki_x509 *leaf = w.cert("leaf 7");
    if (!leaf) {
        state.SkipWithError("no leaf");
        return;
    }
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        w.lists.certDb->setCurrentIdx(w.lists.certDb->indexOf(leaf));
        const Stopwatch watch;
        w.lists.certDb->revoke();
        QCoreApplication::processEvents();
        watch.stop(state, &wall, &cpu);
        if (!leaf->isRevoked())
            state.SkipWithError("not revoked");
        w.lists.certDb->setCurrentIdx(w.lists.certDb->indexOf(leaf));
        w.lists.certDb->unRevoke();
        QCoreApplication::processEvents();
    }
    record(state, "revoke one certificate", wall, cpu);
}

void BM_SignThroughWizard(benchmark::State &state)
{
    Window w(int(state.range(0)));
    pki_x509req *req = w.lists.reqDb->findRequest("bench request");
    if (!req) {
        state.SkipWithError("no request");
        return;
    }
    double wall = 0, cpu = 0, resortCpu = 0;
    for (auto _ : state) {
        const int before = w.lists.certDb->rowCount(w.lists.certDb->index(0, 0));
        bool shown = false;
        QTimer poll;
        poll.setInterval(0);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto *dlg = qobject_cast<NewX509 *>(QApplication::activeModalWidget());
            if (!dlg)
                return;
            poll.stop();
            shown = true;
            dlg->okButton->click();
        });
        poll.start();
        const Stopwatch watch;
        w.lists.certDb->newCert(req);
        QCoreApplication::processEvents();
        watch.stop(state, &wall, &cpu);
        // Whatever the views leave for later (a delayed layout) is counted
        // on its own, and kept out of the next signing.
        // The loop sleeps while nothing is due, so the CPU counted is work.
        const double before0 = Stopwatch::cpuMs();
        QEventLoop settle;
        QTimer::singleShot(500, &settle, &QEventLoop::quit);
        settle.exec();
        resortCpu += Stopwatch::cpuMs() - before0;
        if (!shown || w.lists.certDb->rowCount(w.lists.certDb->index(0, 0)) != before + 1) {
            state.SkipWithError("the wizard made nothing under the CA");
            return;
        }
    }
    record(state, "sign the request (wizard, OK)", wall, cpu);
    const double settleMs = resortCpu / double(state.iterations() ? state.iterations() : 1);
    results()["  CPU in the 0.5 s after signing"][int(state.range(0))] = settleMs;
    state.counters["settle_cpu_ms"] = settleMs;
}

void BM_ImportKey(benchmark::State &state)
{
    const int n = int(state.range(0));
    Window w(n);
    pki_x509 *target = w.cert(QString("leaf %1").arg(n - 1));
    if (!target) {
        state.SkipWithError("no leaf for the key");
        return;
    }
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        auto *key = new pki_key(EVP_PKEY_dup(keys().extra.get()));
        key->setIntName("imported key");
        key->encryptKey();
        const Stopwatch watch;
        w.lists.keyDb->importPKI(key);
        QCoreApplication::processEvents();
        watch.stop(state, &wall, &cpu);
        if (target->getPrivKey() != key) {
            state.SkipWithError("the certificate did not link the key");
            return;
        }
        w.lists.keyDb->deleteItem(key);
        QCoreApplication::processEvents();
        if (target->getPrivKey()) {
            state.SkipWithError("the certificate kept the deleted key");
            return;
        }
    }
    record(state, "import one key", wall, cpu);
}

void BM_ExportAllPkcs7(benchmark::State &state)
{
    const int n = int(state.range(0));
    Window w(n);
    const QString out = QDir::tempPath() + QString("/rozi_bench_actions_%1.p7b").arg(QCoreApplication::applicationPid());
    double wall = 0, cpu = 0;
    long grownKb = 0;
    int decoded = 0;
    for (auto _ : state) {
        const long rssBefore = BenchCommon::statusKb("VmRSS");
        const Stopwatch watch;
        w.lists.certDb->writePkcs7File(nullptr, out, 3, SafeFile::Agreement());
        watch.stop(state, &wall, &cpu);
        grownKb = BenchCommon::statusKb("VmRSS") - rssBefore;
        decoded = 0;
        for (pki_x509 *c : w.lists.certDb->certList(false))
            decoded += c->isDecoded();
    }
    QFile::remove(out);
    record(state, "PKCS#7 export of all", wall, cpu);
    results()["  decoded after the export"][n] = decoded;
    results()["  resident MB grown by the export"][n] = double(grownKb) / 1024.0;
    state.counters["decoded_after"] = decoded;
    state.counters["rss_grown_MB"] = double(grownKb) / 1024.0;
}

void printTable()
{
    printf("\n%-44s %12s %12s %12s %10s\n", "action (ms)", "1,000", "10,000", "100,000", "100k/10k");
    for (auto it = results().cbegin(); it != results().cend(); ++it) {
        const QMap<int, double> &m = it.value();
        printf("%-44s", qPrintable(it.key()));
        for (int n : { 1000, 10000, 100000 }) {
            if (m.contains(n))
                printf(" %12.2f", m.value(n));
            else
                printf(" %12s", "-");
        }
        if (m.value(10000) > 0 && m.contains(100000))
            printf(" %10.2f", m.value(100000) / m.value(10000));
        printf("\n");
    }
}

} // namespace

BENCHMARK(BM_Revoke)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignThroughWizard)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportKey)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportAllPkcs7)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    const int rc = BenchCommon::guiMain(argc, argv);
    printTable();
    return rc;
}
