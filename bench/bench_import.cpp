// Import of a PKCS#7 bundle (and of a PEM file of as many certificates, one
// block after another) through the descriptor, the collector and the
// certificate list, against decoding the same bundle and appending the same
// records with the item layer alone (one record-file batch). Both run into
// an empty database and into one already holding many certificates. Last,
// one certificate among 1.72 million tiny blocks of another kind: the time,
// the length of the box's text and the peak memory (run it alone, with
// --benchmark_filter=ManyBlocks, for a peak of its own). And the refusal of
// a bundle given to the certificate or the key tab, against reading it on
// the PKCS#7 tab.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QTemporaryDir>

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "BenchCommon.h"
#include "ImportMulti.h"
#include "MessageBox.h"
#include "dbLists.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509.h"
#include "errorEx.h"
#include "load_cert.h"
#include "load_key.h"
#include "load_pkcs7.h"
#include "openssl_ptr.h"
#include "pki_key.h"
#include "pki_pkcs7.h"
#include "pki_x509.h"

namespace {

QTemporaryDir &workDir()
{
    static QTemporaryDir dir(QDir::tempPath() + "/bench_import-XXXXXX");
    return dir;
}

EVP_PKEY *signingKey()
{
    static EvpPkeyPtr key;
    if (!key) {
        EVP_PKEY *k = nullptr;
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) <= 0 ||
            EVP_PKEY_keygen(ctx, &k) <= 0)
            abort();
        EVP_PKEY_CTX_free(ctx);
        key.reset(k);
    }
    return key.get();
}

// A self-signed certificate with its own subject "prefix i".
X509 *makeCert(const QString &prefix, int i)
{
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
    X509_NAME *name = X509_NAME_new();
    const QByteArray cn = (prefix + QString::number(i)).toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.constData()),
                               -1, -1, 0);
    X509_set_subject_name(x, name);
    X509_set_issuer_name(x, name);
    X509_NAME_free(name);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 86400);
    X509_set_pubkey(x, signingKey());
    if (!X509_sign(x, signingKey(), EVP_sha256()))
        abort();
    return x;
}

// A DER PKCS#7 bundle of n certificates, made once per size.
QString bundle(int n)
{
    const QString path = workDir().filePath(QString("bundle%1.p7b").arg(n));
    if (QFile::exists(path))
        return path;
    pki_pkcs7 p7;
    for (int i = 0; i < n; i++) {
        pki_x509 cert(makeCert("bundled ", i));
        p7.addCert(&cert);
    }
    p7.writePkcs7(path, false);
    return path;
}

// The same certificates as a PEM file, one block after another, as the
// certificate list writes several certificates; made once per size.
QString pemFile(int n)
{
    const QString path = workDir().filePath(QString("chain%1.pem").arg(n));
    if (QFile::exists(path))
        return path;
    BioPtr out(BIO_new(BIO_s_mem()));
    for (int i = 0; i < n; i++) {
        X509Ptr cert(makeCert("bundled ", i));
        if (!PEM_write_bio_X509(out.get(), cert.get()))
            abort();
    }
    char *data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data, len) != len)
        abort();
    return path;
}

// One certificate followed by n tiny blocks of another kind, as a file of
// 64 MiB holds 1.72 million of them; made once per size.
QString manyBlocksFile(int n)
{
    const QString path = workDir().filePath(QString("manyblocks%1.pem").arg(n));
    if (QFile::exists(path))
        return path;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        abort();
    BioPtr cert(BIO_new(BIO_s_mem()));
    X509Ptr x(makeCert("among blocks ", 0));
    if (!PEM_write_bio_X509(cert.get(), x.get()))
        abort();
    char *data = nullptr;
    const long len = BIO_get_mem_data(cert.get(), &data);
    f.write(data, len);
    const QByteArray tiny = "-----BEGIN X-----\nAA==\n-----END X-----\n";
    for (int i = 0; i < n; i++)
        f.write(tiny);
    return path;
}

// A database already holding n certificates, made once per size.
QString database(int n)
{
    const QString path = workDir().filePath(QString("held%1.vdb").arg(n));
    if (QFile::exists(path))
        return path;
    db_file db(path);
    db.beginBatch();
    for (int i = 0; i < n; i++) {
        pki_x509 cert(makeCert("held ", i));
        cert.setAutoIntName();
        db.addRecord(cert.toData(), cert.getVersion(), CERT_RECORD,
                     db.uniqueName(cert.getIntName(), CERT_RECORD));
    }
    db.commit();
    return path;
}

QString freshCopy(int held)
{
    const QString to = workDir().filePath("work.vdb");
    QFile::remove(to);
    if (!QFile::copy(database(held), to))
        abort();
    return to;
}

// The item layer alone: decode the bundle, append its records in one batch.
void BM_ItemLayerOnly(benchmark::State &state)
{
    const QString p7file = bundle(int(state.range(0)));
    const int held = int(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        const QString db = freshCopy(held);
        db_file::openDatabase(db);
        state.ResumeTiming();
        pki_pkcs7 p7;
        p7.loadFromFile(p7file);
        db_file f(db);
        f.beginBatch();
        for (int i = 0; i < p7.numCert(); i++) {
            std::unique_ptr<pki_x509> cert(p7.getCert(i));
            f.addRecord(cert->toData(), cert->getVersion(), CERT_RECORD,
                        f.uniqueName(cert->getIntName(), CERT_RECORD));
        }
        f.commit();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Through the descriptor, the collector and the certificate list of an
// opened database; opening the database is not timed.
template <typename Load>
void importThroughCollector(benchmark::State &state, const QString &file)
{
    const int held = int(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        const QString db = freshCopy(held);
        db_file::openDatabase(db);
        QMainWindow mainwin;
        DbLists lists;
        lists.keyDb = new db_key(db, &mainwin, &lists);
        lists.certDb = new db_x509(db, &mainwin, &lists);
        state.ResumeTiming();
        {
            Load load;
            ImportMulti collector(&mainwin, &lists);
            collector.addItem(load.loadFile(file));
            collector.on_butOk_clicked();
            if (collector.entries() != 0)
                abort();
        }
        state.PauseTiming();
        if (int(lists.certDb->allItems().size()) != held + int(state.range(0)))
            abort();
        delete lists.certDb;
        delete lists.keyDb;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ImportThroughCollector(benchmark::State &state)
{
    importThroughCollector<load_pkcs7>(state, bundle(int(state.range(0))));
}

void BM_ImportPemThroughCollector(benchmark::State &state)
{
    importThroughCollector<load_cert>(state, pemFile(int(state.range(0))));
}

// The certificate of a file full of other blocks, through the certificate
// tab's descriptor and the collector, whose box names what was left out.
void BM_ImportCertAmongManyBlocks(benchmark::State &state)
{
    const QString file = manyBlocksFile(int(state.range(0)));
    qsizetype boxText = 0;
    MessageBox::setAnswerer([&](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxText += text.size();
        return 0;
    });
    for (auto _ : state) {
        state.PauseTiming();
        const QString db = freshCopy(0);
        db_file::openDatabase(db);
        QMainWindow mainwin;
        DbLists lists;
        lists.keyDb = new db_key(db, &mainwin, &lists);
        lists.certDb = new db_x509(db, &mainwin, &lists);
        boxText = 0;
        state.ResumeTiming();
        {
            load_cert load;
            ImportMulti collector(&mainwin, &lists);
            collector.addItem(load.loadFile(file));
            collector.on_butOk_clicked();
        }
        state.PauseTiming();
        if (lists.certDb->allItems().size() != 1)
            abort();
        delete lists.certDb;
        delete lists.keyDb;
        state.ResumeTiming();
    }
    state.counters["box_chars"] = double(boxText);
    state.counters["peak_MB"] = double(BenchCommon::ownPeakKb()) / 1024.0;
    MessageBox::setAnswerer([](QMessageBox::Icon, const QString &, const QStringList &) { return 0; });
}

// A DER PKCS#7 bundle given to the certificate or the key tab: the time
// to the refusal that names it, against reading it on its own tab.
template <typename Load>
void refuseBundle(benchmark::State &state)
{
    const QString file = bundle(int(state.range(0)));
    for (auto _ : state) {
        Load load;
        try {
            delete load.loadFile(file);
            abort();
        } catch (const errorEx &e) {
            if (!e.getString().contains("PKCS#7"))
                abort();
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RefuseBundleOnCertificateTab(benchmark::State &state)
{
    refuseBundle<load_cert>(state);
}

void BM_RefuseBundleOnKeyTab(benchmark::State &state)
{
    refuseBundle<load_key>(state);
}

void BM_ReadBundleOnItsTab(benchmark::State &state)
{
    const QString file = bundle(int(state.range(0)));
    for (auto _ : state) {
        load_pkcs7 load;
        std::unique_ptr<pki_base> p7(load.loadFile(file));
        if (!p7 || static_cast<pki_pkcs7 *>(p7.get())->numCert() != int(state.range(0)))
            abort();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_RefuseBundleOnCertificateTab)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseBundleOnKeyTab)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBundleOnItsTab)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemLayerOnly)->Args({ 1000, 0 })->Args({ 1000, 10000 })->Args({ 1000, 100000 })->Args({ 10000, 0 })
    ->Args({ 10000, 100000 })->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportThroughCollector)->Args({ 1000, 0 })->Args({ 1000, 10000 })->Args({ 1000, 100000 })->Args({ 10000, 0 })
    ->Args({ 10000, 100000 })->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportPemThroughCollector)->Args({ 1000, 0 })->Args({ 10000, 0 })->Args({ 10000, 100000 })
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportCertAmongManyBlocks)->Arg(1720000)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    return BenchCommon::guiMain(argc, argv);
}
