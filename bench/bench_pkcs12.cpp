// Reading PKCS#12 files whose counts come near the derivation limit, and
// a keystore of many keys whose counts add up far beyond it, of which the
// reader decrypts the first only: the time to the answer (loaded or refused; CPU time, and wall-clock, which
// other load on the machine lengthens) and the reader's peak memory, each
// file read in a child process of its own. Plain figures, not a Google
// Benchmark loop: one read of such a file takes seconds.
//   bench_pkcs12            makes the files and reads each in a child
//   bench_pkcs12 read FILE  one read (the child)

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "BenchCommon.h"
#include "derOf.h"
#include "errorEx.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "pki_pkcs12.h"

namespace {

// The prompt is never reached: every file is under the empty password.
int noPassword(char *, int, int, void *)
{
    return -1;
}

// The file of the safes given, under the empty password, with a MAC of
// macCount.
QByteArray fileOf(STACK_OF(PKCS7) *safes, int macCount)
{
    Pkcs12Ptr p12(PKCS12_init(NID_pkcs7_data));
    if (!p12 || !PKCS12_pack_authsafes(p12.get(), safes) ||
        !PKCS12_set_mac(p12.get(), "", -1, nullptr, 0, macCount, nullptr))
        return QByteArray();
    return derOf<PKCS12>(p12.get(), i2d_PKCS12);
}

// A file under the empty password: a MAC with count 1, then encrypted
// safes with the count (3DES, as older tools write), each holding the
// certificate given, or nothing when it is null.
QByteArray sealedSafes(int safes, int count, X509 *cert)
{
    Pkcs7StackPtr all(sk_PKCS7_new_null());
    for (int i = 0; i < safes; i++) {
        SafeBagStackPtr bags(sk_PKCS12_SAFEBAG_new_null());
        PKCS12_SAFEBAG *bag = cert ? PKCS12_SAFEBAG_create_cert(cert) : nullptr;
        if (cert && (!bag || !sk_PKCS12_SAFEBAG_push(bags.get(), bag))) {
            PKCS12_SAFEBAG_free(bag);
            return QByteArray();
        }
        PKCS7 *p7 = PKCS12_pack_p7encdata(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "", -1, nullptr,
                                          0, count, bags.get());
        if (!p7 || !sk_PKCS7_push(all.get(), p7))
            return QByteArray();
    }
    return fileOf(all.get(), 1);
}

// A keystore of many entries under the empty password: the certificate in
// a safe encrypted with count, as is the MAC, then keys shrouded with
// count in a plain safe. The reader takes the first key only.
QByteArray keystore(int keys, int count, X509 *cert, EVP_PKEY *key)
{
    SafeBagStackPtr certBags(sk_PKCS12_SAFEBAG_new_null());
    SafeBagStackPtr keyBags(sk_PKCS12_SAFEBAG_new_null());
    Pkcs8PrivPtr p8(EVP_PKEY2PKCS8(key));
    Pkcs7StackPtr all(sk_PKCS7_new_null());
    if (!certBags || !keyBags || !p8 || !all)
        return QByteArray();
    const auto push = [](STACK_OF(PKCS12_SAFEBAG) *bags, PKCS12_SAFEBAG *bag) {
        if (bag && sk_PKCS12_SAFEBAG_push(bags, bag))
            return true;
        PKCS12_SAFEBAG_free(bag);
        return false;
    };
    bool ok = push(certBags.get(), PKCS12_SAFEBAG_create_cert(cert));
    for (int i = 0; ok && i < keys; i++)
        ok = push(keyBags.get(), PKCS12_SAFEBAG_create_pkcs8_encrypt(NID_aes_256_cbc, "", -1,
                                                                     nullptr, 0, count, p8.get()));
    for (PKCS7 *p7 : { ok ? PKCS12_pack_p7encdata(NID_aes_256_cbc, "", -1, nullptr, 0, count,
                                                  certBags.get())
                          : nullptr,
                       ok ? PKCS12_pack_p7data(keyBags.get()) : nullptr }) {
        if (!p7 || !sk_PKCS7_push(all.get(), p7)) {
            PKCS7_free(p7);
            ok = false;
        }
    }
    return ok ? fileOf(all.get(), count) : QByteArray();
}

int readOne(const QString &file)
{
    QElapsedTimer timer;
    timer.start();
    const std::clock_t cpu = std::clock();
    QString outcome = "loaded";
    try {
        pki_pkcs12 p12(file, noPassword);
    } catch (const errorEx &e) {
        outcome = e.getString().left(40);
    }
    printf("%.2f s CPU\t%.2f s wall\t%.1f MB\t%s\n",
           double(std::clock() - cpu) / CLOCKS_PER_SEC, timer.elapsed() / 1000.0,
           BenchCommon::ownPeakKb() / 1024.0, qPrintable(outcome));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!opensslInit())
        return 1;
    if (argc == 3 && QByteArray(argv[1]) == "read")
        return readOne(QString::fromLocal8Bit(argv[2]));

    QTemporaryDir dir;
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    const QByteArray certDer =
        key ? BenchCommon::certificateDer("Bench", "Bench", key.get(), key.get(), 1, false)
            : QByteArray();
    const auto *p = reinterpret_cast<const unsigned char *>(certDer.constData());
    X509Ptr cert(d2i_X509(nullptr, &p, long(certDer.size())));
    if (!cert)
        return 1;
    struct Case {
        const char *what;
        int safes;
        int count;
        X509 *cert;
        int keys = 0;
    };
    const Case cases[] = {
        { "one 3DES safe at 9,999,000", 1, 9999000, nullptr },
        { "one 3DES safe at 4,990,000", 1, 4990000, nullptr },
        { "20,000 empty 3DES safes at 499 (9.98 million)", 20000, 499, nullptr },
        { "20,000 3DES safes at 499, a certificate in each", 20000, 499, cert.get() },
        { "a keystore: one certificate and 999 shrouded keys at 10,000", 1, 10000, nullptr, 999 },
    };
    for (const Case &c : cases) {
        const QByteArray der = c.keys ? keystore(c.keys, c.count, cert.get(), key.get())
                                      : sealedSafes(c.safes, c.count, c.cert);
        const QString file = dir.filePath("bench.p12");
        QFile f(file);
        if (der.isEmpty() || !f.open(QIODevice::WriteOnly) || f.write(der) != der.size())
            return 1;
        f.close();
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), { "read", file });
        child.waitForFinished(-1);
        printf("%s (%lld bytes)\t%s", c.what, qint64(der.size()),
               child.readAllStandardOutput().constData());
    }
    return 0;
}
