#include <QtTest>

#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "TestFiles.h"
#include "TestPki.h"
#include "derOf.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "pemBundle.h"

// The blocks of a PEM file are the blocks the library's own PEM reader
// finds: a block begins with a line that starts with "-----BEGIN " and
// ends in five dashes after its label, and a certificate may have bytes
// after its DER inside its block. Every row is held against what the
// library reads from the same bytes, as "openssl crl2pkcs7 -certfile" does.
class tst_pemBundle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void blocksAsTheLibraryReadsThem_data();
    void blocksAsTheLibraryReadsThem();
    void damagedBlockIsNamed_data();
    void damagedBlockIsNamed();
    void manyBlocksAreCounted();

private:
    QByteArray file(const QString &name) const { return TestFiles::readAll(dir.filePath(name)); }

    QTemporaryDir dir;
};

namespace {

// The certificates the library reads from data, each as its DER, the way
// "openssl crl2pkcs7 -nocrl -certfile" takes them; false when it refuses
// the file.
bool libraryCertificates(const QByteArray &data, QList<QByteArray> *certs)
{
    certs->clear();
    BioPtr bio(BIO_new_mem_buf(data.constData(), int(data.size())));
    ERR_set_mark();
    STACK_OF(X509_INFO) *infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    ERR_pop_to_mark();
    if (!infos)
        return false;
    for (int i = 0; i < sk_X509_INFO_num(infos); i++) {
        const X509_INFO *info = sk_X509_INFO_value(infos, i);
        if (info->x509)
            *certs << derOf<X509>(info->x509, i2d_X509);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return true;
}

QList<QByteArray> bundleCertificates(pemBundle &pem)
{
    QList<QByteArray> certs;
    for (int i = 0; i < pem.count(); i++) {
        const pkcs7Bundle::Entry &e = pem.entry(i);
        certs << (e.light.isNull() ? derOf<X509>(e.cert.get(), i2d_X509) : e.light.bytes());
    }
    return certs;
}

// A block of label around der, as the library writes one.
QByteArray blockOf(const char *label, const QByteArray &der)
{
    BioPtr out(BIO_new(BIO_s_mem()));
    PEM_write_bio(out.get(), label, "", reinterpret_cast<const unsigned char *>(der.constData()),
                  long(der.size()));
    char *p = nullptr;
    const long n = BIO_get_mem_data(out.get(), &p);
    return QByteArray(p, n);
}

// The body of the first block of pem.
QByteArray bodyOf(const QByteArray &pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *body = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &body, &len) != 1)
        return QByteArray();
    const QByteArray der(reinterpret_cast<const char *>(body), int(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(body);
    return der;
}

const QByteArray trailing("\x05\x00", 2);

} // namespace

void tst_pemBundle::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    const QString d = dir.path();
    QVERIFY(TestPki::selfSigned(d, "root", "/CN=Root"));
    QVERIFY(TestPki::selfSigned(d, "leaf", "/CN=Leaf"));
    // A comment that spells out a BEGIN line, inside a DER certificate.
    QVERIFY(TestPki::selfSigned(d, "comment", "/CN=Comment",
                                { "-addext", "nsComment=-----BEGIN CERTIFICATE-----" }));
    QVERIFY(!TestFiles::runOpenssl({ "x509", "-in", "comment.pem", "-outform", "DER", "-out", "comment.der" }, d)
                 .isNull());
    QVERIFY(!TestFiles::runOpenssl({ "x509", "-in", "root.pem", "-trustout", "-addtrust", "serverAuth", "-out",
                                     "roottrusted.pem" },
                                   d)
                 .isNull());
}

void tst_pemBundle::blocksAsTheLibraryReadsThem_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("certs");
    QTest::addColumn<int>("others");
    const QByteArray chain = file("leaf.pem") + file("root.pem");
    const QByteArray leafDer = bodyOf(file("leaf.pem"));
    QTest::newRow("chain") << chain << int(pemBundle::Read) << 2 << 0;
    QTest::newRow("a note that names a BEGIN line")
        << chain + "Note: paste the -----BEGIN CERTIFICATE----- block above.\n" << int(pemBundle::Read) << 2 << 0;
    QTest::newRow("an indented BEGIN line")
        << chain + "   -----BEGIN CERTIFICATE-----\n" << int(pemBundle::Read) << 2 << 0;
    QTest::newRow("a BEGIN line with text after its dashes")
        << chain + "-----BEGIN CERTIFICATE-----xyz\n" << int(pemBundle::Read) << 2 << 0;
    QTest::newRow("a BEGIN line after a line of the reader's whole piece")
        << QByteArray(254, 'x') + chain << int(pemBundle::Read) << 2 << 0;
    QTest::newRow("a BEGIN line after a longer line")
        << QByteArray(255, 'x') + chain << int(pemBundle::Read) << 1 << 0;
    QTest::newRow("blanks and high bytes after a BEGIN line's dashes")
        << file("leaf.pem").replace("CERTIFICATE-----\n", "CERTIFICATE----- \t\xc3\xa9\r\n") + file("root.pem")
        << int(pemBundle::Read) << 2 << 0;
    QTest::newRow("BEGIN text inside a DER certificate") << file("comment.der") << int(pemBundle::NoPem) << 0 << 0;
    QTest::newRow("bytes after the DER of a certificate")
        << blockOf("CERTIFICATE", leafDer + trailing) + file("root.pem") << int(pemBundle::Read) << 2 << 0;
    QTest::newRow("bytes after the trust settings of a trusted certificate")
        << file("leaf.pem") + blockOf("TRUSTED CERTIFICATE", bodyOf(file("roottrusted.pem")) + trailing)
        << int(pemBundle::Read) << 2 << 0;
    QTest::newRow("another block between")
        << file("leaf.pem") + blockOf("PKCS7", "not read here") + file("root.pem") << int(pemBundle::Read) << 2
        << 1;
}

// The certificates are those the library reads, in its order and with its
// bytes; the other blocks are counted.
void tst_pemBundle::blocksAsTheLibraryReadsThem()
{
    QFETCH(QByteArray, content);
    QFETCH(int, outcome);
    QFETCH(int, certs);
    QFETCH(int, others);
    QList<QByteArray> theirs;
    QVERIFY(libraryCertificates(content, &theirs));
    QCOMPARE(theirs.size(), certs);
    pemBundle pem;
    QCOMPARE(int(pem.read(content)), outcome);
    QCOMPARE(bundleCertificates(pem), theirs);
    QCOMPARE(pem.leftCount(), others);
    // Nothing of the walk is left for the caller's error check.
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pemBundle::damagedBlockIsNamed_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("label");
    QByteArray badBase64 = file("root.pem");
    badBase64.replace(badBase64.indexOf('\n') + 10, 4, "!!!!");
    const QByteArray leaf = file("leaf.pem");
    QTest::newRow("damaged base64") << leaf + badBase64 << 2 << "CERTIFICATE";
    QTest::newRow("no certificate inside") << leaf + blockOf("CERTIFICATE", "no certificate") << 2 << "CERTIFICATE";
    QTest::newRow("cut off") << leaf + file("root.pem").left(200) << 2 << "CERTIFICATE";
    // The library takes a piece of 254 bytes for a line: the BEGIN line
    // is the line's second piece.
    QTest::newRow("behind a line of the reader's whole piece")
        << leaf + QByteArray(254, 'x') + badBase64 << 2 << "CERTIFICATE";
    QTest::newRow("after a note that names a BEGIN line")
        << leaf + "see -----BEGIN X509 CRL----- below\n" + badBase64 << 2 << "CERTIFICATE";
}

// The library refuses the file, and the block it stumbled on is named with
// the label of its BEGIN line.
void tst_pemBundle::damagedBlockIsNamed()
{
    QFETCH(QByteArray, content);
    QFETCH(int, number);
    QFETCH(QString, label);
    QList<QByteArray> theirs;
    QVERIFY(!libraryCertificates(content, &theirs));
    pemBundle pem;
    QCOMPARE(int(pem.read(content)), int(pemBundle::Damaged));
    QCOMPARE(pem.damagedBlock().number, number);
    QCOMPARE(pem.damagedBlock().label, label);
    QCOMPARE(ERR_peek_error(), 0ul);
}

// A file of a certificate and very many other blocks: the certificate is
// read, the other blocks are counted, and only the first few are kept by
// name.
void tst_pemBundle::manyBlocksAreCounted()
{
    const int n = 200000;
    QByteArray content = file("leaf.pem");
    const QByteArray tiny = "-----BEGIN X-----\nAA==\n-----END X-----\n";
    content.reserve(content.size() + n * tiny.size());
    for (int i = 0; i < n; i++)
        content += tiny;
    pemBundle pem;
    QCOMPARE(int(pem.read(content)), int(pemBundle::Read));
    QCOMPARE(pem.count(), 1);
    QCOMPARE(pem.leftCount(), n);
    QVERIFY(int(pem.left().size()) <= pemBundle::namedLimit);
    QCOMPARE(pem.left().front().number, 2);
    QCOMPARE(pem.left().front().label, QString("X"));
}

QTEST_MAIN(tst_pemBundle)
#include "tst_pemBundle.moc"
