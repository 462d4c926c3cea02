// The certificate list with the window's views attached: the five lists of
// an opened database, each shown by its tree view and sort proxy as the main
// window shows them (the certificate tab in front, the window on screen),
// every operation followed by the event loop's turn so the views catch up.
//
//   - a PKCS#7 bundle of 10,010 certificates (ten CAs, each after its 1,000
//     leaves) imported through the collector into an empty database and into
//     one of 100,000 certificates, against d2i_X509 of the same certificates;
//   - deleting a CA with 10,000 certificates under it, and switching the
//     view of 100,000 certificates, against opening the same database;
//   - a revocation list of 100,000 entries marking 10,000 certificates,
//     against d2i_X509 of the 10,000 certificates.
//
// The fixtures (the database of 100,000, its CA keys, the bundle and the
// revocation list) are made once under $TMPDIR/rozi_bench_list_views and
// reused while they are complete.

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "BenchCommon.h"
#include "BenchWindow.h"
#include "ImportMulti.h"
#include "MessageBox.h"
#include "RezTreeView.h"
#include "dbLists.h"
#include "db_crl.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509.h"
#include "load_pkcs7.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_x509.h"

namespace {

enum {
    CAS = 10,
    HELD = 100000,
    // The leaves of the first CA of the database: the CA deleted, and the
    // certificates the revocation list marks.
    FIRST_CA_LEAVES = 10000,
    BUNDLE_LEAVES_PER_CA = 1000,
    CRL_ENTRIES = 100000,
};

QString dir()
{
    static const QString d = [] {
        const QString p = QDir::tempPath() + "/rozi_bench_list_views";
        QDir().mkpath(p);
        return p;
    }();
    return d;
}

QString heldPath() { return dir() + "/held.vdb"; }
QString workPath() { return dir() + "/work.vdb"; }
QString bundlePath() { return dir() + "/bundle.p7b"; }
QString crlPath() { return dir() + "/crl.der"; }
QString caKeyPath(int c) { return dir() + QString("/ca%1.pem").arg(c); }

X509_NAME *cnName(const QByteArray &cn)
{
    X509_NAME *n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.constData()),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("Rozi Bench"), -1, -1, 0);
    return n;
}

QByteArray derOf(X509 *x)
{
    const int len = i2d_X509(x, nullptr);
    QByteArray der(len, '\0');
    unsigned char *p = reinterpret_cast<unsigned char *>(der.data());
    i2d_X509(x, &p);
    return der;
}

X509 *makeCert(const QByteArray &cn, const QByteArray &issuer, EVP_PKEY *subj, EVP_PKEY *iss,
               long serial, bool ca)
{
    X509 *x = X509_new();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME *s = cnName(cn), *i = cnName(issuer);
    X509_set_subject_name(x, s);
    X509_set_issuer_name(x, i);
    X509_NAME_free(s);
    X509_NAME_free(i);
    X509_gmtime_adj(X509_getm_notBefore(x), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x), (3650L + serial % 1000) * 86400);
    X509_set_pubkey(x, subj);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                            ca ? "critical,CA:TRUE" : "CA:FALSE");
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    X509_sign(x, iss, EVP_sha256());
    return x;
}

EvpPkeyPtr newKey() { return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))); }

// Signs count certificates on four threads; make(i) gives certificate i.
std::vector<QByteArray> signAll(int count, const std::function<X509 *(int)> &make)
{
    std::vector<QByteArray> ders(static_cast<size_t>(count));
    BenchCommon::onFourThreads(count, [&](int i) {
        X509 *x = make(i);
        ders[size_t(i)] = derOf(x);
        X509_free(x);
    });
    return ders;
}

// The CA of leaf i of the database: the first CA has FIRST_CA_LEAVES, the
// others share the rest. Leaf serials count from 1 under each CA.
int heldCaOf(int leaf) { return leaf < FIRST_CA_LEAVES ? 0 : 1 + (leaf - FIRST_CA_LEAVES) % (CAS - 1); }
long heldSerialOf(int leaf)
{
    return leaf < FIRST_CA_LEAVES ? leaf + 1 : 1 + (leaf - FIRST_CA_LEAVES) / (CAS - 1);
}

struct Fixture {
    std::vector<EvpPkeyPtr> caKeys;
    // The DER of the bundle's certificates, and of the certificates the
    // revocation list marks.
    QList<QByteArray> bundleDers;
    QList<QByteArray> markedDers;

    Fixture()
    {
        opensslInit();
        bool keys = true;
        for (int c = 0; c < CAS; c++) {
            caKeys.push_back(BenchCommon::readPrivateKey(caKeyPath(c)));
            keys = keys && caKeys.back();
        }
        if (!keys || BenchCommon::liveRecords(heldPath(), CERT_RECORD) != HELD) {
            makeDatabase();
            QFile::remove(bundlePath());
            QFile::remove(crlPath());
        }
        if (!QFile::exists(bundlePath()))
            makeBundle();
        if (!QFile::exists(crlPath()))
            makeCrl();
        readDers();
    }

    void makeDatabase()
    {
        fprintf(stderr, "making %d certificates in %s ...\n", int(HELD), qPrintable(heldPath()));
        caKeys.clear();
        for (int c = 0; c < CAS; c++) {
            caKeys.push_back(newKey());
            if (!BenchCommon::writePrivateKey(caKeyPath(c), caKeys.back().get()))
                abort();
        }
        EvpPkeyPtr leafKey = newKey();
        const int leaves = HELD - CAS;
        const std::vector<QByteArray> ders = signAll(HELD, [&](int i) {
            if (i < CAS) {
                const QByteArray cn = "CA " + QByteArray::number(i);
                return makeCert(cn, cn, caKeys[size_t(i)].get(), caKeys[size_t(i)].get(), 1, true);
            }
            const int leaf = i - CAS;
            const int ca = heldCaOf(leaf);
            return makeCert("leaf " + QByteArray::number(leaf), "CA " + QByteArray::number(ca),
                            leafKey.get(), caKeys[size_t(ca)].get(), heldSerialOf(leaf), false);
        });
        Q_UNUSED(leaves);
        QFile::remove(heldPath());
        db_file f(heldPath());
        f.beginBatch();
        for (int i = 0; i < HELD; i++) {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(ders[size_t(i)].constData());
            pki_x509 c(d2i_X509(nullptr, &p, long(ders[size_t(i)].size())));
            c.setAutoIntName();
            f.addRecord(c.toData(), c.getVersion(), CERT_RECORD, f.uniqueName(c.getIntName(), CERT_RECORD));
        }
        f.commit();
    }

    // Ten CAs of their own, each after its leaves, as many bundles list
    // them.
    void makeBundle()
    {
        fprintf(stderr, "making the bundle ...\n");
        std::vector<EvpPkeyPtr> keys;
        for (int c = 0; c < CAS; c++)
            keys.push_back(newKey());
        EvpPkeyPtr leafKey = newKey();
        const int per = BUNDLE_LEAVES_PER_CA + 1;
        const std::vector<QByteArray> ders = signAll(CAS * per, [&](int i) {
            const int ca = i / per;
            const QByteArray caName = "Import CA " + QByteArray::number(ca);
            if (i % per == BUNDLE_LEAVES_PER_CA)
                return makeCert(caName, caName, keys[size_t(ca)].get(), keys[size_t(ca)].get(), 1, true);
            return makeCert("imported leaf " + QByteArray::number(i), caName, leafKey.get(),
                            keys[size_t(ca)].get(), 2 + i % per, false);
        });
        PKCS7 *p7 = PKCS7_new();
        PKCS7_set_type(p7, NID_pkcs7_signed);
        PKCS7_content_new(p7, NID_pkcs7_data);
        for (const QByteArray &der : ders) {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
            X509 *x = d2i_X509(nullptr, &p, long(der.size()));
            PKCS7_add_certificate(p7, x);
            X509_free(x);
        }
        unsigned char *buf = nullptr;
        const int len = i2d_PKCS7(p7, &buf);
        QFile out(bundlePath());
        if (len <= 0 || !out.open(QIODevice::WriteOnly))
            abort();
        out.write(reinterpret_cast<const char *>(buf), len);
        OPENSSL_free(buf);
        PKCS7_free(p7);
    }

    // Signed by the first CA; its serials 1 to 100,000 name the CA's 10,000
    // leaves and 90,000 certificates the database does not hold.
    void makeCrl()
    {
        fprintf(stderr, "making the revocation list ...\n");
        X509_CRL *crl = X509_CRL_new();
        X509_CRL_set_version(crl, 1);
        X509_NAME *name = cnName("CA 0");
        X509_CRL_set_issuer_name(crl, name);
        X509_NAME_free(name);
        ASN1_TIME *now = X509_gmtime_adj(nullptr, 0);
        ASN1_TIME *next = X509_gmtime_adj(nullptr, 30L * 86400);
        X509_CRL_set1_lastUpdate(crl, now);
        X509_CRL_set1_nextUpdate(crl, next);
        for (int s = 1; s <= CRL_ENTRIES; s++) {
            X509_REVOKED *r = X509_REVOKED_new();
            ASN1_INTEGER *serial = ASN1_INTEGER_new();
            ASN1_INTEGER_set(serial, s);
            X509_REVOKED_set_serialNumber(r, serial);
            X509_REVOKED_set_revocationDate(r, now);
            ASN1_INTEGER_free(serial);
            X509_CRL_add0_revoked(crl, r);
        }
        X509_CRL_sort(crl);
        X509_CRL_sign(crl, caKeys[0].get(), EVP_sha256());
        unsigned char *buf = nullptr;
        const int len = i2d_X509_CRL(crl, &buf);
        QFile out(crlPath());
        if (len <= 0 || !out.open(QIODevice::WriteOnly))
            abort();
        out.write(reinterpret_cast<const char *>(buf), len);
        OPENSSL_free(buf);
        X509_CRL_free(crl);
        ASN1_TIME_free(now);
        ASN1_TIME_free(next);
    }

    void readDers()
    {
        QFile in(bundlePath());
        if (!in.open(QIODevice::ReadOnly))
            abort();
        const QByteArray all = in.readAll();
        const unsigned char *p = reinterpret_cast<const unsigned char *>(all.constData());
        PKCS7 *p7 = d2i_PKCS7(nullptr, &p, long(all.size()));
        if (!p7)
            abort();
        STACK_OF(X509) *certs = p7->d.sign->cert;
        for (int i = 0; i < sk_X509_num(certs); i++)
            bundleDers << derOf(sk_X509_value(certs, i));
        PKCS7_free(p7);
        // The first CA's leaves follow the ten CAs in the file.
        db_file f(heldPath());
        int i = 0;
        while (f.find(CERT_RECORD, QString()) == 0) {
            if (i >= CAS && i < CAS + FIRST_CA_LEAVES) {
                db_header head;
                const QByteArray body = f.loadRecord(&head);
                pki_x509 c;
                c.fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
                markedDers << derOf(c.getCert());
            }
            i++;
            if (f.next(RECORD_DELETED) != 0)
                break;
        }
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

using Window = BenchWindow;

QString freshCopy(bool held)
{
    QFile::remove(workPath());
    if (!held) {
        db_file create(workPath());
        return workPath();
    }
    if (!QFile::copy(heldPath(), workPath()))
        abort();
    return workPath();
}

double cpuMs()
{
    return BenchCommon::threadCpuSeconds() * 1e3;
}

void decodeAll(const QList<QByteArray> &ders)
{
    for (const QByteArray &der : ders) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
        X509 *x = d2i_X509(nullptr, &p, long(der.size()));
        benchmark::DoNotOptimize(x);
        X509_free(x);
    }
}

// Baselines: d2i_X509 alone over the bundle's certificates, and over the
// certificates the revocation list marks.
void BM_d2iBundle(benchmark::State &state)
{
    const Fixture &f = fixture();
    for (auto _ : state)
        decodeAll(f.bundleDers);
    state.counters["certificates"] = double(f.bundleDers.size());
}

void BM_d2iMarked(benchmark::State &state)
{
    const Fixture &f = fixture();
    for (auto _ : state)
        decodeAll(f.markedDers);
    state.counters["certificates"] = double(f.markedDers.size());
}

// The bundle through the descriptor and the collector ("全部导入(&A)").
void BM_importBundle(benchmark::State &state)
{
    Fixture &f = fixture();
    const bool held = state.range(0) != 0;
    double loadMs = 0, collectMs = 0, importMs = 0, afterMs = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Window> w = std::make_unique<Window>(freshCopy(held));
        const int before = int(w->lists.certDb->allItems().size());
        state.ResumeTiming();
        const double t0 = cpuMs();
        {
            load_pkcs7 load;
            ImportMulti collector(&w->mainwin, &w->lists);
            pki_base *bundle = load.loadFile(bundlePath());
            t1 = cpuMs();
            collector.addItem(bundle);
            t2 = cpuMs();
            collector.on_butOk_clicked();
            t3 = cpuMs();
            if (collector.entries() != 0)
                abort();
        }
        QCoreApplication::processEvents();
        t4 = cpuMs();
        state.PauseTiming();
        loadMs += t1 - t0;
        collectMs += t2 - t1;
        importMs += t3 - t2;
        afterMs += t4 - t3;
        if (int(w->lists.certDb->allItems().size()) != before + int(f.bundleDers.size()) ||
            w->shownCertRows() != (held ? CAS : 0) + CAS)
            abort();
        w.reset();
        state.ResumeTiming();
    }
    state.counters["certificates"] = double(f.bundleDers.size());
    // CPU time of the steps: reading the file, unpacking it into the
    // collector, "全部导入(&A)", and the event loop's turn afterwards.
    const double n = double(state.iterations());
    state.counters["load_ms"] = loadMs / n;
    state.counters["collect_ms"] = collectMs / n;
    state.counters["import_ms"] = importMs / n;
    state.counters["after_ms"] = afterMs / n;
}

// Opening the database of 100,000 with the views attached: the measure of
// the delete and the switch.
void BM_openHeld(benchmark::State &state)
{
    fixture();
    for (auto _ : state) {
        state.PauseTiming();
        const QString db = freshCopy(true);
        state.ResumeTiming();
        std::unique_ptr<Window> w = std::make_unique<Window>(db);
        state.PauseTiming();
        if (w->lists.certDb->allItems().size() != HELD)
            abort();
        w.reset();
        state.ResumeTiming();
    }
}

// Deleting the CA with 10,000 certificates under it: its record erased, the
// certificates moved to the top level.
void BM_deleteCa(benchmark::State &state)
{
    fixture();
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Window> w = std::make_unique<Window>(freshCopy(true));
        db_x509 *certs = w->lists.certDb;
        pki_base *ca = certs->findByName("CA 0");
        if (!ca || ca->childCount() != FIRST_CA_LEAVES)
            abort();
        // Something selected, as when the operator picked the CA.
        RezTreeView *v = w->views[BenchWindow::CERTIFICATES];
        v->selectionModel()->select(v->proxyIndex(certs->indexOf(ca)),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
        state.ResumeTiming();
        certs->deleteItem(ca);
        QCoreApplication::processEvents();
        state.PauseTiming();
        if (w->shownCertRows() != CAS - 1 + FIRST_CA_LEAVES)
            abort();
        w.reset();
        state.ResumeTiming();
    }
}

// The database of 100,000 opened once for the benchmarks that leave it as
// they found it; main closes it while the application still exists.
std::unique_ptr<Window> &heldWindow()
{
    static std::unique_ptr<Window> w;
    return w;
}

Window &openHeld()
{
    fixture();
    std::unique_ptr<Window> &w = heldWindow();
    if (!w)
        w = std::make_unique<Window>(freshCopy(true));
    return *w;
}

// One switch between the tree and the flat view of 100,000 certificates.
void BM_toggleView(benchmark::State &state)
{
    Window &w = openHeld();
    for (auto _ : state) {
        w.lists.certDb->toggleView();
        w.views[BenchWindow::CERTIFICATES]->setRootIsDecorated(db_x509::treeView);
        QCoreApplication::processEvents();
    }
    // Back to the tree, outside the timing (which has ended).
    if (!db_x509::treeView) {
        w.lists.certDb->toggleView();
        w.views[BenchWindow::CERTIFICATES]->setRootIsDecorated(db_x509::treeView);
        QCoreApplication::processEvents();
    }
}

// The revocation list loaded and taken in: its issuer found, 10,000
// certificates marked. It is deleted again outside the timing; the marks
// stay and are set again by the next import.
void BM_importCrl(benchmark::State &state)
{
    Window &w = openHeld();
    int marked = 0;
    for (auto _ : state) {
        auto *crl = new pki_crl(QString("bench"));
        crl->loadFromFile(crlPath());
        w.lists.crlDb->importPKI(crl);
        QCoreApplication::processEvents();
        state.PauseTiming();
        marked = 0;
        pki_base *ca = w.lists.certDb->findByName("CA 0");
        for (pki_x509 *c : w.lists.certDb->issuedCerts(ca))
            marked += c->isRevoked();
        if (marked != FIRST_CA_LEAVES)
            abort();
        w.lists.crlDb->deleteItem(crl);
        state.ResumeTiming();
    }
    state.counters["marked"] = marked;
}

} // namespace

BENCHMARK(BM_d2iBundle)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_importBundle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_openHeld)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_deleteCa)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_toggleView)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_d2iMarked)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_importCrl)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char **argv)
{
    return BenchCommon::guiMain(argc, argv, [] { heldWindow().reset(); });
}
