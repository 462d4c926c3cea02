/*
 * Tests the PVK private-key reader and writer against the openssl command line. initTestCase
 * generates RSA keys of four sizes once. Each key is kept as a PEM-loaded key in a map keyed by
 * bit count and as an unencrypted PVK file in a temporary directory. The slots compare keys
 * through their private-key DER and move bytes through memory BIOs. Helpers read or patch
 * little-endian 32-bit header fields, so data rows can derive damaged files from a good one. Each
 * slot starts with an empty OpenSSL error queue, so any error left over comes from the code under
 * test.
 */
#include <QtTest>

#include <QTemporaryDir>

#include <map>

#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "TestFiles.h"
#include "derOf.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "pki_pvk.h"

namespace {

QByteArray privateDer(EVP_PKEY *k)
{
    // Two keys count as equal here when their private DER encodings are byte-identical, which
    // covers every RSA component.
    return derOf<EVP_PKEY>(k, i2d_PrivateKey);
}

EvpPkeyPtr readPvk(const QByteArray &data)
{
    // The memory BIO reads from the array's own buffer, so data must outlive the read. A null key
    // means the bytes were refused, as notAKey expects.
    BioPtr bio(BIO_new_mem_buf(data.constData(), int(data.size())));
    return pvk_read_key(bio.get());
}

QByteArray writePvk(EVP_PKEY *key, bool *ok = nullptr)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    bool written = pvk_write_key(bio.get(), key);
    if (ok)
        *ok = written;
    // Whatever reached the memory BIO is returned even after a failed write; writeRefusesDsa
    // expects that to be nothing.
    char *p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    return QByteArray(p, int(n));
}

uint32_t u32(const QByteArray &b, int off)
{
    // Reads four bytes at off as a little-endian value, the byte order of the PVK header. The
    // caller keeps off + 4 within b. Bytes 1E F1 B5 B0 give 0xB0B5F11E.
    const auto *p = reinterpret_cast<const unsigned char *>(b.constData()) + off;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void setU32(QByteArray &b, int off, uint32_t v)
{
    // Inverse of u32: byte i takes bits 8i to 8i+7, so 0xFFFFFFF0 goes out as F0 FF FF FF.
    for (int i = 0; i < 4; i++)
        b[off + i] = char(v >> (8 * i));
}

}

class tst_pki_pvk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { ERR_clear_error(); }

    void interop_data();
    void interop();
    void magicBehindLeadingBytes_data();
    void magicBehindLeadingBytes();
    void notAKey_data();
    void notAKey();
    void writeRefusesDsa();

private:
    // at() throws for any size not generated in initTestCase, so only 1024, 1025, 1032 and 2048
    // are valid.
    EVP_PKEY *key(int bits) const { return keys.at(bits).get(); }

    QTemporaryDir dir;
    std::map<int, EvpPkeyPtr> keys;
};

void tst_pki_pvk::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    // Moduli of 1025 and 1032 bits are not a multiple of 16 bits.
    for (int bits : { 1024, 1025, 1032, 2048 }) {
        const QString name = QString("rsa%1").arg(bits);
        // The PEM key is the reference. The second call converts it with -pvk-none, so the PVK
        // file is unencrypted and reading it needs no password.
        QCOMPARE(TestFiles::openssl({ "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                      QString("rsa_keygen_bits:%1").arg(bits), "-out",
                                      name + ".pem" }, dir.path()), 0);
        QCOMPARE(TestFiles::openssl({ "rsa", "-in", name + ".pem", "-outform", "PVK", "-pvk-none",
                                      "-out", name + ".pvk" }, dir.path()), 0);
        BioPtr bio(BIO_new_file(qPrintable(dir.filePath(name + ".pem")), "rb"));
        keys[bits].reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        QVERIFY(keys[bits]);
    }
}

void tst_pki_pvk::interop_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("keyLength");
    // Key length after the 24-byte file header. It is an 8-byte blob header and 12 bytes of RSA
    // magic, bit length and exponent, then two numbers of modulus size and five of half that size,
    // rounded up. For 1025 bits the modulus takes 129 bytes and a half 65, so 8 + 12 + 258 + 325 =
    // 603.
    QTest::newRow("2048") << 2048 << 8 + 12 + 2 * 256 + 5 * 128;
    QTest::newRow("1024") << 1024 << 8 + 12 + 2 * 128 + 5 * 64;
    QTest::newRow("1025") << 1025 << 8 + 12 + 2 * 129 + 5 * 65;
    QTest::newRow("1032") << 1032 << 8 + 12 + 2 * 129 + 5 * 65;
}

void tst_pki_pvk::interop()
{
    QFETCH(int, bits);
    QFETCH(int, keyLength);
    const QString name = QString("rsa%1").arg(bits);

    // What the command line writes we read...
    EvpPkeyPtr read = readPvk(TestFiles::readAll(dir.filePath(name + ".pvk")));
    QVERIFY(read);
    QCOMPARE(privateDer(read.get()), privateDer(key(bits)));
    // A successful read must leave the error queue empty too.
    QCOMPARE(ERR_peek_error(), 0ul);

    // ...and what we write it reads, and so do we.
    bool ok = false;
    const QByteArray ours = writePvk(key(bits), &ok);
    QVERIFY(ok);
    // Fixed offsets: magic at 0, encryption flag 0 at 12, key length at 20, RSA2 at 32 behind the
    // 8-byte blob header. At 40 comes the exponent 01 00 01 00, which is 65537 read little-endian.
    QCOMPARE(u32(ours, 0), 0xB0B5F11Eu);
    QCOMPARE(u32(ours, 12), 0u);
    QCOMPARE(int(u32(ours, 20)), keyLength);
    // The file is exactly header plus key, e.g. 24 + 596 = 620 bytes for 1024 bits.
    QCOMPARE(ours.size(), 24 + keyLength);
    QCOMPARE(ours.mid(32, 4), QByteArray("RSA2"));
    QCOMPARE(ours.mid(40, 4).toHex(), QByteArray("01000100"));
    EvpPkeyPtr back = readPvk(ours);
    QVERIFY(back);
    QCOMPARE(privateDer(back.get()), privateDer(key(bits)));

    const QString file = dir.filePath(name + "_ours.pvk");
    QVERIFY(TestFiles::writeAll(file, ours));
    QByteArray out;
    // The command line must accept our file as a consistent RSA key and convert it back to
    // traditional DER identical to the original.
    QCOMPARE(TestFiles::openssl({ "rsa", "-inform", "PVK", "-in", file, "-check", "-noout" },
                                dir.path(), &out), 0);
    QVERIFY(out.contains("RSA key ok"));
    QCOMPARE(TestFiles::openssl({ "rsa", "-inform", "PVK", "-in", file, "-traditional", "-outform",
                                  "DER", "-out", name + "_back.der" }, dir.path()), 0);
    QCOMPARE(TestFiles::readAll(dir.filePath(name + "_back.der")), privateDer(key(bits)));
}

void tst_pki_pvk::magicBehindLeadingBytes_data()
{
    QTest::addColumn<int>("lead");
    for (int lead : { 1, 2, 3, 4, 7 })
        QTest::newRow(qPrintable(QString("%1 bytes").arg(lead))) << lead;
}

void tst_pki_pvk::magicBehindLeadingBytes()
{
    QFETCH(int, lead);
    // The reader is expected to find the magic behind up to seven junk bytes and still return the
    // same key.
    const QByteArray file = QByteArray(lead, 'x') + writePvk(key(1024));
    EvpPkeyPtr read = readPvk(file);
    QVERIFY(read);
    QCOMPARE(EVP_PKEY_eq(read.get(), key(1024)), 1);
}

void tst_pki_pvk::notAKey_data()
{
    const QByteArray good = writePvk(key(1024));
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("no magic") << QByteArray(200, '\x11');
    QTest::newRow("header only") << good.left(24);
    QTest::newRow("cut blob") << good.left(good.size() - 1);

    QByteArray encrypted = good;
    // Patched offsets: 12 is the encryption flag, 16 the salt length, 20 the key length and 36 the
    // bit length in the RSA header.
    setU32(encrypted, 12, 1);
    QTest::newRow("encrypted") << encrypted;
    QByteArray hugeSalt = good;
    setU32(hugeSalt, 16, 0xFFFFFFF0u);
    QTest::newRow("huge salt length") << hugeSalt;
    QByteArray hugeKey = good;
    setU32(hugeKey, 20, 0xFFFFFFF0u);
    QTest::newRow("huge key length") << hugeKey;
    QByteArray tinyKey = good;
    // 12 is below the 8 + 12 header bytes that precede the modulus.
    setU32(tinyKey, 20, 12);
    QTest::newRow("key length below blob header") << tinyKey;
    QByteArray hugeBits = good;
    setU32(hugeBits, 36, 0x7FFFFFFFu);
    QTest::newRow("huge bit length") << hugeBits;

    // A public key blob: only the modulus follows the blob start.
    QByteArray pub = good.left(24 + 8 + 12 + 128);
    // Byte 24 becomes blob type 6 and the magic RSA1. The key length is cut to the headers plus
    // the 128-byte modulus.
    pub[24] = 6;
    pub.replace(32, 4, "RSA1");
    setU32(pub, 20, 8 + 12 + 128);
    QTest::newRow("public key blob") << pub;

    // Numbers that do not belong together.
    QByteArray inconsistent = good;
    // size - 5 lies in the blob's last field. One flipped bit keeps every size valid but the
    // numbers no longer fit together.
    inconsistent[inconsistent.size() - 5] = char(inconsistent.at(inconsistent.size() - 5) ^ 0x40);
    QTest::newRow("damaged private exponent") << inconsistent;
    QByteArray badPrime = good;
    // 24 + 8 + 12 + 128 = 172 is the first byte after the 1024-bit modulus, so byte 175 lies in
    // the first prime.
    badPrime[24 + 8 + 12 + 128 + 3] = char(badPrime.at(24 + 8 + 12 + 128 + 3) ^ 1);
    QTest::newRow("damaged prime") << badPrime;
}

void tst_pki_pvk::notAKey()
{
    QFETCH(QByteArray, data);
    // Each row must yield a null key, never a partial one.
    QVERIFY(!readPvk(data));
    // The reader is one of several tried in turn: it leaves no error behind.
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_pvk::writeRefusesDsa()
{
    EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
    EVP_PKEY *params = nullptr;
    QVERIFY(EVP_PKEY_paramgen_init(pctx.get()) > 0);
    QVERIFY(EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 1024) > 0);
    QVERIFY(EVP_PKEY_paramgen(pctx.get(), &params) > 0);
    EvpPkeyPtr p(params);
    EvpPkeyCtxPtr kctx(EVP_PKEY_CTX_new(params, nullptr));
    EVP_PKEY *dsa = nullptr;
    QVERIFY(EVP_PKEY_keygen_init(kctx.get()) > 0);
    QVERIFY(EVP_PKEY_keygen(kctx.get(), &dsa) > 0);
    EvpPkeyPtr holder(dsa);
    // ok starts true, so the check below sees the writer's own false.
    bool ok = true;
    QVERIFY(writePvk(dsa, &ok).isEmpty());
    QVERIFY(!ok);
}

QTEST_GUILESS_MAIN(tst_pki_pvk)
#include "tst_pki_pvk.moc"
