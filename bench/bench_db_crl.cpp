// Importing a revocation list into a database: a CRL of 100,000 entries
// (every serial a certificate of the database) imported into the CRL list
// of a database holding 100,000 certificates issued by the list's CA -
// decode, store, issuer link and revocation marks - against decoding the
// same CRL with d2i_X509_CRL alone; the import is also taken apart into
// its steps, with the CPU time of each as counters. ROZI_BENCH_CRL_N sets
// another size.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QByteArray>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "BenchCommon.h"
#include "dbLists.h"
#include "db_crl.h"
#include "db_file.h"
#include "db_x509.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_x509.h"

namespace {

int entries()
{
    const int n = qEnvironmentVariableIntValue("ROZI_BENCH_CRL_N");
    return n > 0 ? n : 100000;
}

X509_NAME *nameOf(const char *cn)
{
    X509_NAME *n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn),
                               -1, -1, 0);
    return n;
}

X509 *makeCert(EVP_PKEY *subjectKey, EVP_PKEY *caKey, X509_NAME *subject, X509_NAME *issuer,
               long serial, bool ca)
{
    X509 *x = X509_new();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_set_subject_name(x, subject);
    X509_set_issuer_name(x, issuer);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365 * 10);
    X509_set_pubkey(x, subjectKey);
    if (ca) {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    X509_sign(x, caKey, EVP_sha256());
    return x;
}

struct Fixture {
    QTemporaryDir dir;
    QString dbName;
    QByteArray crlDer;
    DbLists lists;
    pki_x509 *ca = nullptr;

    Fixture()
    {
        opensslInit();
        const int n = entries();
        dbName = dir.filePath("bench.vdb");
        // 1024-bit keys keep the set-up (100,000 signatures) short; the
        // timed part does not depend on the key size but for one check.
        EVP_PKEY *caKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
        EVP_PKEY *leafKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
        X509_NAME *caName = nameOf("Bench CA");
        X509_NAME *leafName = nameOf("Bench leaf");
        {
            db_file file(dbName);
            // One sync for the whole set-up instead of one per record.
            file.beginBatch();
            X509 *caCert = makeCert(caKey, caKey, caName, caName, 1, true);
            pki_x509 caItem(caCert);
            file.addRecord(caItem.toData(), caItem.getVersion(), CERT_RECORD, "ca");
            for (int i = 0; i < n; i++) {
                pki_x509 leaf(makeCert(leafKey, caKey, leafName, caName, 1000 + i, false));
                file.addRecord(leaf.toData(), leaf.getVersion(), CERT_RECORD,
                               QString("leaf%1").arg(i));
            }
            file.commit();
        }
        X509_CRL *crl = X509_CRL_new();
        X509_CRL_set_version(crl, X509_CRL_VERSION_2);
        X509_CRL_set_issuer_name(crl, caName);
        ASN1_TIME *now = X509_gmtime_adj(nullptr, 0);
        ASN1_TIME *next = X509_gmtime_adj(nullptr, 3600L * 24 * 30);
        X509_CRL_set1_lastUpdate(crl, now);
        X509_CRL_set1_nextUpdate(crl, next);
        for (int i = 0; i < n; i++) {
            X509_REVOKED *r = X509_REVOKED_new();
            ASN1_INTEGER *s = ASN1_INTEGER_new();
            ASN1_INTEGER_set(s, 1000 + i);
            X509_REVOKED_set_serialNumber(r, s);
            X509_REVOKED_set_revocationDate(r, now);
            X509_CRL_add0_revoked(crl, r);
            ASN1_INTEGER_free(s);
        }
        X509_CRL_sort(crl);
        X509_CRL_sign(crl, caKey, EVP_sha256());
        unsigned char *buf = nullptr;
        const int len = i2d_X509_CRL(crl, &buf);
        crlDer = QByteArray(reinterpret_cast<const char *>(buf), len);
        OPENSSL_free(buf);
        X509_CRL_free(crl);
        ASN1_TIME_free(now);
        ASN1_TIME_free(next);
        X509_NAME_free(caName);
        X509_NAME_free(leafName);
        EVP_PKEY_free(caKey);
        EVP_PKEY_free(leafKey);

        // As the program opens a database: repairs first, then the lists.
        db_file::openDatabase(dbName);
        lists.certDb = new db_x509(dbName, nullptr, &lists);
        lists.crlDb = new db_crl(dbName, nullptr, &lists);
        ca = qobject_cast<pki_x509 *>(lists.certDb->findByName("ca"));
        // The (issuer, serial) index is built on the first look-up after
        // the tree changed; an open database holding a list has met it
        // before. Its cost is shown here once.
        const auto start = std::chrono::steady_clock::now();
        lists.certDb->findByIssuerSerial(ca, a1int(1));
        const double buildMs =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        fprintf(stderr, "database: %d certificates, CRL: %d entries, %d bytes; serial index built in %.1f ms\n",
                lists.certDb->rowCount() + (ca ? ca->childCount() : 0), n, int(crlDer.size()), buildMs);
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void BM_importCrl(benchmark::State &state)
{
    Fixture &f = fixture();
    const auto *p = reinterpret_cast<const unsigned char *>(f.crlDer.constData());
    int marked = 0;
    for (auto _ : state) {
        auto *crl = new pki_crl(QString("bench"));
        crl->fromOldData(p, int(f.crlDer.size()));
        f.lists.crlDb->importPKI(crl);
        state.PauseTiming();
        marked = 0;
        if (crl->getIssuer() == f.ca)
            for (pki_x509 *c : f.lists.certDb->issuedCerts(f.ca))
                marked += c->isRevoked();
        f.lists.crlDb->deleteItem(crl);
        state.ResumeTiming();
    }
    state.counters["marked"] = marked;
    state.SetItemsProcessed(state.iterations() * entries());
}

double cpuMs()
{
    return BenchCommon::threadCpuSeconds() * 1e3;
}

// The same import taken apart, as db_base::addPKI does it, for the CPU
// time of each step: decoding the record, encoding it for the file,
// finding a unique name and appending the record (synced), and attaching
// (issuer link and revocation marks).
void BM_importCrlSteps(benchmark::State &state)
{
    Fixture &f = fixture();
    const auto *p = reinterpret_cast<const unsigned char *>(f.crlDer.constData());
    double decode = 0, encode = 0, name = 0, append = 0, attach = 0;
    for (auto _ : state) {
        const double t0 = cpuMs();
        auto *crl = new pki_crl(QString("bench"));
        crl->fromOldData(p, int(f.crlDer.size()));
        const double t1 = cpuMs();
        const QByteArray body = crl->toData();
        const double t2 = cpuMs();
        double t3, t4;
        {
            db_file file(f.dbName);
            const QString unique = file.uniqueName(crl->getIntName(), crl->getType());
            t3 = cpuMs();
            file.addRecord(body, 1, crl->getType(), unique);
            crl->setIntName(unique);
            t4 = cpuMs();
        }
        f.lists.crlDb->attachPKI(crl);
        const double t5 = cpuMs();
        decode += t1 - t0;
        encode += t2 - t1;
        name += t3 - t2;
        append += t4 - t3;
        attach += t5 - t4;
        state.PauseTiming();
        f.lists.crlDb->deleteItem(crl);
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["decode_ms"] = decode / n;
    state.counters["encode_ms"] = encode / n;
    state.counters["name_ms"] = name / n;
    state.counters["append_ms"] = append / n;
    state.counters["attach_ms"] = attach / n;
}

void BM_d2i_X509_CRL(benchmark::State &state)
{
    const Fixture &f = fixture();
    for (auto _ : state) {
        const auto *p = reinterpret_cast<const unsigned char *>(f.crlDer.constData());
        X509_CRL *crl = d2i_X509_CRL(nullptr, &p, long(f.crlDer.size()));
        benchmark::DoNotOptimize(crl);
        X509_CRL_free(crl);
    }
    state.SetItemsProcessed(state.iterations() * entries());
}

} // namespace

BENCHMARK(BM_importCrl)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_importCrlSteps)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_d2i_X509_CRL)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
