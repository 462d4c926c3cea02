#include <QtTest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "fileKind.h"
#include "openssl_ptr.h"
#include "opensslInit.h"

// The look at a key file's outer DER element that comes before any of the
// library's decoders: which bytes they get, or why no key can be there.
class tst_fileKind : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void keyOuterOfKeys_data();
    void keyOuterOfKeys();
    void keyOuterRefuses_data();
    void keyOuterRefuses();

private:
    EvpPkeyPtr rsa;
};

void tst_fileKind::initTestCase()
{
    opensslInit();
    rsa.reset(EVP_RSA_gen(1024));
    QVERIFY(rsa);
}

void tst_fileKind::keyOuterOfKeys_data()
{
    QTest::addColumn<QByteArray>("der");
    // What an i2d writer of the library puts out for the key.
    const auto of = [this](int (*write)(const EVP_PKEY *, unsigned char **)) {
        unsigned char *p = nullptr;
        const int len = write(rsa.get(), &p);
        QByteArray out(reinterpret_cast<const char *>(p), qMax(len, 0));
        OPENSSL_free(p);
        return out;
    };
    QTest::newRow("traditional private key") << of(i2d_PrivateKey);
    QTest::newRow("SubjectPublicKeyInfo") << of(i2d_PUBKEY);
    QTest::newRow("bare public key") << of(i2d_PublicKey);
    Pkcs8PrivPtr p8(EVP_PKEY2PKCS8(rsa.get()));
    unsigned char *p = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
    QTest::newRow("PKCS#8") << QByteArray(reinterpret_cast<const char *>(p), qMax(len, 0));
    OPENSSL_free(p);
    BioPtr out(BIO_new(BIO_s_mem()));
    QVERIFY(i2d_PKCS8PrivateKey_bio(out.get(), rsa.get(), EVP_aes_128_cbc(), const_cast<char *>("pw"), 2,
                                    nullptr, nullptr) == 1);
    char *mem = nullptr;
    const long size = BIO_get_mem_data(out.get(), &mem);
    QTest::newRow("encrypted PKCS#8") << QByteArray(mem, int(size));
}

// Every DER form of a key passes whole, and the decoders get its outer
// element only, as the library's file readers take one: bytes after it
// stay unread.
void tst_fileKind::keyOuterOfKeys()
{
    QFETCH(QByteArray, der);
    QVERIFY(!der.isEmpty());
    fileKind::KeyOuter outer = fileKind::keyOuter(der);
    QCOMPARE(outer.flaw, QString());
    QCOMPARE(outer.length, der.size());
    outer = fileKind::keyOuter(der + QByteArray(5000, '\x30'));
    QCOMPARE(outer.flaw, QString());
    QCOMPARE(outer.length, der.size());
}

void tst_fileKind::keyOuterRefuses_data()
{
    QTest::addColumn<QByteArray>("data");
    // Empty: the file starts with no SEQUENCE, so no DER key reader runs.
    QTest::addColumn<QString>("flaw");
    QByteArray nested;
    for (int i = 0; i < 1000000; i++)
        nested += "\x30\x80";
    nested += QByteArray(2000000, '\0');
    QTest::newRow("a million nested indefinite lengths")
        << nested << QString::fromUtf8("其外层SEQUENCE是不定长度的（BER编码），密钥从不这样编码");
    // The header claims the whole file; what follows are certificates
    // (here: their outer headers) one after another.
    QByteArray certs = QByteArray::fromHex("30840000f000");
    while (certs.size() < 0xf000 + 6)
        certs += QByteArray::fromHex("30820100") + QByteArray(0x100, '\x05');
    certs.truncate(0xf000 + 6);
    QTest::newRow("outer length covering the file")
        << certs << QString::fromUtf8("其外层SEQUENCE中的元素多于10个，密钥没有这么多");
    QTest::newRow("outer length past the file")
        << QByteArray::fromHex("30847fffffff020100") << QString::fromUtf8("其外层SEQUENCE声明的长度（2147483647字节）超出了文件（9字节）");
    QTest::newRow("length of more than four bytes")
        << QByteArray::fromHex("3085010000000002010002") << QString::fromUtf8("其外层SEQUENCE的头部无法读取");
    QTest::newRow("a certificate's shape")
        << QByteArray::fromHex("300b3003020100300103030100") << QString::fromUtf8("其外层SEQUENCE的元素不构成任何密钥的结构");
    QTest::newRow("empty SEQUENCE") << QByteArray::fromHex("3000")
                                    << QString::fromUtf8("其外层SEQUENCE的元素不构成任何密钥的结构");
    QTest::newRow("PEM text") << QByteArray("-----BEGIN PRIVATE KEY-----\n") << QString();
    QTest::newRow("binary") << QByteArray(100, '\x02') << QString();
}

void tst_fileKind::keyOuterRefuses()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, flaw);
    const fileKind::KeyOuter outer = fileKind::keyOuter(data);
    QCOMPARE(outer.length, qsizetype(0));
    QCOMPARE(outer.flaw, flaw);
}

QTEST_GUILESS_MAIN(tst_fileKind)
#include "tst_fileKind.moc"
