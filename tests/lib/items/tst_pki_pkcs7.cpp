/*
 * Checks the pki_pkcs7 container against the openssl command line. initTestCase builds a small PKI
 * in a temporary directory (root, intermediate, leaf, and two certificates that sign each other)
 * plus bundles in several encodings and shapes. Each test then loads, writes, signs or encrypts
 * with pki_pkcs7 and checks the result either with openssl or by comparing DER bytes. The
 * certificates and keys are fields made once and shared by every test, with keys linked to leaf
 * and loopA so those two can sign. A library ex-data hook records each X509 object created while
 * an X509Noted is alive, which lets the bundle test count how many certificates were really
 * decoded.
 */
#include <QtTest>

#include <QSet>
#include <QTemporaryDir>

#include <memory>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "derOf.h"
#include "errorOf.h"
#include "opensslInit.h"
#include "pki_key.h"
#include "pki_pkcs7.h"
#include "pki_x509.h"

namespace {

// Each getCert result is owned by the unique_ptr and deleted after its name is read. When numCert
// is -1 the loop never runs and the list is empty.
QStringList namesOf(const pki_pkcs7 &p7)
{
    QStringList names;
    for (int i = 0; i < p7.numCert(); i++) {
        std::unique_ptr<pki_x509> c(p7.getCert(i));
        names << c->getIntName();
    }
    return names;
}

// Serializes the container's current structure so tests can prove that a failed or null-argument
// call left it byte-for-byte unchanged.
QByteArray derOf(const pki_pkcs7 &p7)
{
    return ::derOf<PKCS7>(p7.getPkcs7(), i2d_PKCS7);
}

// The library certificate objects made while it is set: reading a bundle
// should make none for the certificates it keeps as their DER. (The
// library announces a certificate again when it decodes into it.)
QSet<const void *> *x509Made = nullptr;

// Registered as the new-object callback of an X509 ex-data index, so the library calls it for each
// certificate object it creates, with parent being that object. Outside an X509Noted's lifetime it
// records nothing.
void noteX509(void *parent, void *, CRYPTO_EX_DATA *, int, long, void *)
{
    if (x509Made)
        x509Made->insert(parent);
}

// Notes the certificate objects made while it lives.
struct X509Noted {
    // Distinct object addresses, so the size is the number of certificate objects seen.
    QSet<const void *> made;
    X509Noted() { x509Made = &made; }
    // The destructor clears the global instead of restoring a previous one, so two instances must
    // never be alive at once.
    ~X509Noted() { x509Made = nullptr; }
};

// A DER element; extraLengthBytes > 0 writes the length in long form with
// that many leading zero bytes, which the library reads but never writes.
QByteArray tlv(unsigned char tag, const QByteArray &content, int extraLengthBytes = 0)
{
    // Builds the length big-endian by prepending low bytes, e.g. 300 (0x012c) gives 01 2c. Empty
    // content leaves this empty and falls into the short form, giving a zero length byte.
    QByteArray len;
    for (int n = int(content.size()); n; n >>= 8)
        len.prepend(char(n & 0xff));
    // Short form is one byte, e.g. 5 gives 05. Long form is 0x80 plus the count of length bytes,
    // so 300 gives 82 01 2c, or 83 00 01 2c with extraLengthBytes = 1.
    if (content.size() < 0x80 && extraLengthBytes == 0)
        len = QByteArray(1, char(content.size()));
    else
        len = QByteArray(1, char(0x80 | (len.size() + extraLengthBytes))) +
              QByteArray(extraLengthBytes, '\0') + len;
    return char(tag) + len + content;
}

// A certificates-only signed-data structure holding the given elements as
// its certificate set, written by hand so that they stay exactly as given.
QByteArray signedDataOf(const QList<QByteArray> &certs)
{
    const QByteArray oidData = QByteArray::fromHex("2a864886f70d010701");
    const QByteArray oidSigned = QByteArray::fromHex("2a864886f70d010702");
    // Fields in order: INTEGER 1, an empty digest-algorithm SET, an inner content info holding
    // only its type, the [0] certificate set with the given elements concatenated, and an empty
    // signer-info SET. An empty list still writes the [0] element, so the set is present but
    // empty.
    const QByteArray sd = tlv(0x30, tlv(0x02, "\x01") + tlv(0x31, QByteArray()) +
                                        tlv(0x30, tlv(0x06, oidData)) + tlv(0xa0, certs.join()) +
                                        tlv(0x31, QByteArray()));
    // The outer content info: its type followed by the signed data inside an explicit [0].
    return tlv(0x30, tlv(0x06, oidSigned) + tlv(0xa0, sd));
}

// The DER of each certificate "openssl pkcs7 -print_certs" prints.
QList<QByteArray> printedCerts(const QByteArray &printed)
{
    QList<QByteArray> ders;
    // The memory BIO reads straight from printed, so printed must stay alive until the loop ends.
    BioPtr bio(BIO_new_mem_buf(printed.constData(), int(printed.size())));
    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    // Each PEM block becomes one DER element, and the subject and issuer text openssl prints
    // between blocks is skipped. The final failing call queues an error, which is why the queue is
    // cleared at the end.
    while (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
        ders << QByteArray(reinterpret_cast<const char *>(data), int(len));
        // The library allocates these three buffers on every successful read, so they are freed on
        // every pass.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    ERR_clear_error();
    return ders;
}

} // namespace

// QtTest runs the private slots in declaration order after initTestCase. Every test reads the
// shared fields, so any test that changes a field's links must restore them.
class tst_pki_pkcs7 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Runs before each test so that the closing ERR_peek_error checks only see errors raised by
    // that test.
    void init() { ERR_clear_error(); }

    // Certificate bundles.
    void opensslBundlesLoadInOrder_data();
    void opensslBundlesLoadInOrder();
    void ourBundlesPrintWithOpenssl_data();
    void ourBundlesPrintWithOpenssl();
    void emptyContainerHasNoSet();
    void envelopedFileHasNoCertificates();
    void loadFailuresKeepContainer();
    void bundlesReadAsOpensslPrintsThem_data();
    void bundlesReadAsOpensslPrintsThem();
    void damagedBundlesAreRefused_data();
    void damagedBundlesAreRefused();
    void readBundleServesExportAndSigning();

    // Signing and encryption.
    void signedFileVerifiesWithChain();
    void signedCertificateVerifies();
    void signingStopsAtLoopInSignerLinks();
    void signingWithoutKeyKeepsContainer();
    void cancelledPromptKeepsContainer();
    void encryptedFileDecryptsWithOpenssl();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    // A null result from the helper is treated as the command failing.
    QByteArray openssl(const QStringList &args) { return TestFiles::runOpenssl(args, dir.path()); }
    std::unique_ptr<pki_x509> cert(const QString &file);
    std::unique_ptr<pki_key> key(const QString &file);
    bool writeSignedAndEnveloped(const QString &file);
    bool writeMany(const QString &file, int count);

    QTemporaryDir dir;
    // Keys outlive the certificates that link them.
    std::unique_ptr<pki_key> leafKey, loopKey;
    // Members are destroyed in reverse order of declaration, so these go before the keys above.
    // Swapping the two lines would free a key while a certificate still links it.
    std::unique_ptr<pki_x509> root, inter, leaf, loopA, loopB;
};

// Does no check of its own; initTestCase confirms the loaded chain through verifySigner.
std::unique_ptr<pki_x509> tst_pki_pkcs7::cert(const QString &file)
{
    auto c = std::make_unique<pki_x509>();
    c->loadFromFile(path(file));
    return c;
}

std::unique_ptr<pki_key> tst_pki_pkcs7::key(const QString &file)
{
    auto k = std::make_unique<pki_key>();
    k->loadFromFile(path(file));
    return k;
}

// Signed-and-enveloped data carrying the leaf and the root, made by the
// library (the command line does not write this type).
bool tst_pki_pkcs7::writeSignedAndEnveloped(const QString &file)
{
    // A bare signed-and-enveloped structure with no recipients or content, its cipher set by NID
    // with no parameter, and only the leaf and root added. Any failing step returns false so the
    // caller's QVERIFY fails.
    Pkcs7Ptr p7(PKCS7_new());
    if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signedAndEnveloped) != 1 ||
        X509_ALGOR_set0(p7->d.signed_and_enveloped->enc_data->algorithm,
                        OBJ_nid2obj(NID_des_ede3_cbc), V_ASN1_UNDEF, nullptr) != 1 ||
        PKCS7_add_certificate(p7.get(), leaf->getCert()) != 1 ||
        PKCS7_add_certificate(p7.get(), root->getCert()) != 1)
        return false;
    return TestFiles::writeAll(path(file), ::derOf<PKCS7>(p7.get(), i2d_PKCS7));
}

// A certificates-only bundle of count certificates, each with a subject of
// its own, made in process (the command line would take minutes).
bool tst_pki_pkcs7::writeMany(const QString &file, int count)
{
    // One RSA key is generated and passed for both key arguments of every certificate, so the
    // count only drives certificate creation and not key generation. The subject and the i + 1
    // argument differ for each certificate.
    EvpPkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)));
    Pkcs7Ptr p7(PKCS7_new());
    // An empty data content makes the certificates-only shape that crl2pkcs7 also writes.
    if (!k || !p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
        PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1)
        return false;
    for (int i = 0; i < count; i++) {
        X509Ptr c(TestPki::certificate(QString("many %1").arg(i), "Many CA", k.get(), k.get(),
                                       i + 1, 365, TestPki::Constraints::Leaf));
        if (!c || PKCS7_add_certificate(p7.get(), c.get()) != 1)
            return false;
    }
    return TestFiles::writeAll(path(file), ::derOf<PKCS7>(p7.get(), i2d_PKCS7));
}

void tst_pki_pkcs7::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    QVERIFY(TestFiles::writeAll(path("ca.ext"), "basicConstraints=critical,CA:TRUE\n"
                                                "keyUsage=critical,keyCertSign,cRLSign,digitalSignature\n"));
    QVERIFY(TestFiles::writeAll(path("leaf.ext"), "basicConstraints=CA:FALSE\n"));
    QVERIFY(TestPki::selfSigned(dir.path(), "root", "/CN=Root",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    // Each certificate below its issuer; the last pair signs each other.
    struct Issued { const char *name, *subject, *issuer, *ext; };
    // Order matters because each issuer's .pem must exist before it signs. loopA0 is self-signed
    // with loopA.key, loopB is signed by loopA0 (and so by loopA.key), and loopA is then reissued
    // with the same key but issued by loopB. That leaves loopA and loopB each verifying the other.
    const Issued issued[] = {
        { "inter", "/CN=Intermediate", "root", "ca.ext" },
        { "leaf", "/CN=Leaf/O=Org", "inter", "leaf.ext" },
        { "loopA0", "/CN=Loop A", nullptr, "ca.ext" },
        { "loopB", "/CN=Loop B", "loopA0", "ca.ext" },
        { "loopA", "/CN=Loop A", "loopB", "ca.ext" },
    };
    // Gives every issued certificate its own serial: inter 256, leaf 257, loopA0 258, loopB 259,
    // loopA 260.
    int serial = 0x100;
    for (const Issued &c : issued) {
        const QString name = c.name;
        // Both loopA entries share one key file; the reissued loopA must keep the key that signed
        // loopB.
        const QString keyFile = name.startsWith("loopA") ? "loopA.key" : name + ".key";
        QStringList req = { "req", "-new", "-subj", c.subject, "-out", name + ".csr" };
        // The second loopA entry finds the loopA.key written by loopA0 and reuses it.
        if (QFile::exists(path(keyFile)))
            req << "-key" << keyFile;
        else
            req << "-newkey" << "rsa:2048" << "-nodes" << "-keyout" << keyFile;
        QVERIFY(!openssl(req).isNull());
        QStringList sign = { "x509", "-req", "-in", name + ".csr", "-days", "36500", "-extfile",
                             c.ext, "-set_serial", QString::number(serial++), "-out",
                             name + ".pem" };
        if (c.issuer) {
            const QString iss = c.issuer;
            sign << "-CA" << iss + ".pem" << "-CAkey"
                 << (iss.startsWith("loopA") ? QString("loopA.key") : iss + ".key");
        } else {
            // With no issuer the certificate is self-signed by its own new key.
            sign << "-signkey" << keyFile;
        }
        QVERIFY(!openssl(sign).isNull());
    }
    // The file order is leaf, root, intermediate, which is not chain order, so the load tests can
    // tell whether the file's order was kept.
    QVERIFY(!openssl({ "crl2pkcs7", "-nocrl", "-certfile", "leaf.pem", "-certfile", "root.pem",
                       "-certfile", "inter.pem", "-out", "bundle.pem" })
                 .isNull());
    QVERIFY(!openssl({ "crl2pkcs7", "-nocrl", "-certfile", "leaf.pem", "-certfile", "root.pem",
                       "-certfile", "inter.pem", "-outform", "DER", "-out", "bundle.der" })
                 .isNull());
    QVERIFY(!openssl({ "crl2pkcs7", "-nocrl", "-certfile", "root.pem", "-out", "one.p7b" })
                 .isNull());
    // With no -certfile this writes a structure without any certificate set, the "no set" row.
    QVERIFY(!openssl({ "crl2pkcs7", "-nocrl", "-outform", "DER", "-out", "noset.der" }).isNull());
    // The content mixes CR LF, a NUL, 0x1a and a bare LF, so any line-ending translation would
    // change the bytes. The explicit length keeps everything past the NUL, where the const char *
    // constructor would stop.
    QVERIFY(TestFiles::writeAll(path("data.bin"), QByteArray("binary\r\n\x00\x1a\nend", 15)));
    QVERIFY(!openssl({ "smime", "-sign", "-binary", "-nodetach", "-in", "data.bin", "-signer",
                       "leaf.pem", "-inkey", "leaf.key", "-certfile", "inter.pem", "-outform",
                       "DER", "-out", "smime.der" })
                 .isNull());
    // Enveloped data addressed to the leaf, which carries no certificate set.
    QVERIFY(!openssl({ "smime", "-encrypt", "-binary", "-des3", "-in", "data.bin", "-outform",
                       "PEM", "-out", "env.pem", "leaf.pem" })
                 .isNull());

    root = cert("root.pem");
    inter = cert("inter.pem");
    leaf = cert("leaf.pem");
    loopA = cert("loopA.pem");
    loopB = cert("loopB.pem");
    // Confirms the chain, and that the loop pair verify each other.
    QVERIFY(root->verifySigner(root.get()));
    QVERIFY(inter->verifySigner(root.get()));
    QVERIFY(leaf->verifySigner(inter.get()));
    QVERIFY(loopA->verifySigner(loopB.get()));
    QVERIFY(loopB->verifySigner(loopA.get()));
    // The root's outer length written with a leading zero byte: the light
    // parse leaves such a certificate to the library.
    const QByteArray rootDer = root->fileBytes("root", false);
    // 0x82 means two length bytes follow, so the content starts at offset 4 (tag, 0x82, two
    // bytes). tlv then rewrites the same length as 83 00 hi lo.
    QCOMPARE(quint8(rootDer[1]), quint8(0x82));
    const QByteArray oddRoot = tlv(0x30, rootDer.mid(4), 1);
    QVERIFY(TestFiles::writeAll(path("odd.der"),
                                signedDataOf({ leaf->fileBytes("leaf", false), oddRoot,
                                               inter->fileBytes("inter", false) })));
    QVERIFY(TestFiles::writeAll(path("emptyset.der"), signedDataOf({})));
    QVERIFY(writeSignedAndEnveloped("sae.der"));
    // Ten thousand certificates check that reading scales and keeps order.
    QVERIFY(writeMany("many.der", 10000));

    // Every certificate object the library makes from now on is counted.
    QVERIFY(CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, noteX509, nullptr,
                                    nullptr) >= 0);

    leafKey = key("leaf.key");
    loopKey = key("loopA.key");
    // Only leaf and loopA get keys. inter stays keyless for the missing-key test, and root's key
    // is linked only inside the loop test.
    leaf->linkPrivKey(leafKey.get());
    loopA->linkPrivKey(loopKey.get());
    QCOMPARE(leaf->getPrivKey(), leafKey.get());
    QCOMPARE(loopA->getPrivKey(), loopKey.get());
}

void tst_pki_pkcs7::opensslBundlesLoadInOrder_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("names");
    const QStringList three = { "Leaf", "Root", "Intermediate" };
    QTest::newRow("PEM") << "bundle.pem" << three;
    QTest::newRow("DER") << "bundle.der" << three;
    // A single-certificate bundle, whose first certificate is then the root.
    QTest::newRow("one certificate") << "one.p7b" << QStringList({ "Root" });
}

void tst_pki_pkcs7::opensslBundlesLoadInOrder()
{
    QFETCH(QString, file);
    QFETCH(QStringList, names);
    pki_pkcs7 p7(path(file));
    p7.loadFromFile(path(file));
    QCOMPARE(p7.numCert(), int(names.size()));
    QCOMPARE(namesOf(p7), names);
    // A certificate taken out of a bundle comes with trust left at trustNone.
    std::unique_ptr<pki_x509> first(p7.getCert(0));
    QCOMPARE(first->getTrust(), int(trustNone));
    QVERIFY(first->compare(file == "one.p7b" ? root.get() : leaf.get()));
    // An index past the end or below zero gives nullptr rather than failing.
    QCOMPARE(p7.getCert(int(names.size())), nullptr);
    QCOMPARE(p7.getCert(-1), nullptr);
    // A successful load must leave no library error queued.
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_pkcs7::ourBundlesPrintWithOpenssl_data()
{
    QTest::addColumn<bool>("pem");
    QTest::newRow("PEM") << true;
    QTest::newRow("DER") << false;
}

void tst_pki_pkcs7::ourBundlesPrintWithOpenssl()
{
    QFETCH(bool, pem);
    pki_pkcs7 p7("export");
    p7.addCert(inter.get());
    p7.addCert(leaf.get());
    p7.addCert(root.get());
    // A null certificate is ignored, so the count stays at 3 and the output order is inter, leaf,
    // root.
    p7.addCert(nullptr);
    QCOMPARE(p7.numCert(), 3);
    const QString file = pem ? "ours.pem" : "ours.der";
    p7.writePkcs7(path(file), pem);

    const QByteArray out = openssl({ "pkcs7", "-inform", pem ? "PEM" : "DER", "-in", file,
                                     "-print_certs", "-noout" });
    QVERIFY(!out.isNull());
    // openssl must print the subjects in the order they were added; a missing subject gives -1 and
    // fails the check.
    const int a = int(out.indexOf("subject=CN = Intermediate"));
    const int b = int(out.indexOf("subject=CN = Leaf, O = Org"));
    const int c = int(out.indexOf("subject=CN = Root"));
    QVERIFY2(a >= 0 && a < b && b < c, out.constData());

    // Reading our own output back must give the same order.
    pki_pkcs7 back("back");
    back.loadFromFile(path(file));
    QCOMPARE(namesOf(back), QStringList({ "Intermediate", "Leaf", "Root" }));
}

void tst_pki_pkcs7::emptyContainerHasNoSet()
{
    pki_pkcs7 p7("empty");
    QCOMPARE(p7.getClassName(), QString("pki_pkcs7"));
    QCOMPARE(p7.getType(), 0);
    // A new container has no structure at all, which numCert reports as -1.
    QCOMPARE(p7.numCert(), -1);
    p7.writePkcs7(path("empty.der"), false);
    // Even the empty container writes something openssl will parse.
    QVERIFY(!openssl({ "pkcs7", "-inform", "DER", "-in", "empty.der", "-noout" }).isNull());
    pki_pkcs7 back("back");
    back.loadFromFile(path("empty.der"));
    QCOMPARE(back.numCert(), -1);
}

void tst_pki_pkcs7::envelopedFileHasNoCertificates()
{
    pki_pkcs7 p7("env");
    p7.loadFromFile(path("env.pem"));
    QCOMPARE(p7.numCert(), -1);
    // An enveloped structure has no certificate set, so the stack is null and index 0 gives
    // nullptr.
    QCOMPARE(p7.getCertStack(), nullptr);
    QCOMPARE(p7.getCert(0), nullptr);
}

void tst_pki_pkcs7::loadFailuresKeepContainer()
{
    pki_pkcs7 p7("keep");
    // Loaded first so the checks below can show that failed loads and writes keep its three
    // certificates.
    p7.loadFromFile(path("bundle.der"));
    QCOMPARE(errorOf([&] { p7.loadFromFile(path("missing.p7b")); }),
             QString("打开文件出错：'%1' (pki_pkcs7)").arg(path("missing.p7b")));
    const QString err = errorOf([&] { p7.loadFromFile(path("leaf.pem")); });
    // A PEM certificate is recognised and refused with its own message rather than being parsed as
    // a bundle.
    QCOMPARE(err, QString::fromUtf8("'%1'不是PKCS#7文件：它看起来是一个证书，请在相应的页面导入。 (pki_pkcs7)")
                      .arg(path("leaf.pem")));
    QCOMPARE(p7.numCert(), 3);
    // The write error message includes the system's text for ENOENT, since the directory does not
    // exist.
    QCOMPARE(errorOf([&] { p7.writePkcs7(path("no/dir/x.p7b"), true); }),
             QString("打开文件出错：'%1'\n%2 (pki_pkcs7)").arg(path("no/dir/x.p7b"), QString::fromLocal8Bit(strerror(ENOENT))));
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_pkcs7::bundlesReadAsOpensslPrintsThem_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("pem");
    // Whether the structure has a certificate set (without one the
    // container counts -1 certificates).
    QTest::addColumn<bool>("set");
    // Certificates the light parse refuses, which the library decodes.
    QTest::addColumn<int>("decoded");
    // decoded is 0 wherever the light parse takes every certificate; only odd.der's root, with its
    // padded length, has to go through the library.
    QTest::newRow("PEM") << "bundle.pem" << true << true << 0;
    QTest::newRow("DER") << "bundle.der" << false << true << 0;
    QTest::newRow("one certificate") << "one.p7b" << true << true << 0;
    QTest::newRow("empty set") << "emptyset.der" << false << true << 0;
    QTest::newRow("no set") << "noset.der" << false << false << 0;
    QTest::newRow("10,000 certificates") << "many.der" << false << true << 0;
    QTest::newRow("one the light parse refuses") << "odd.der" << false << true << 1;
    QTest::newRow("signed, with a signer") << "smime.der" << false << true << 0;
    QTest::newRow("signed and enveloped") << "sae.der" << false << true << 0;
}

// The certificates taken out of a bundle are those openssl prints, byte
// for byte, in the same order; those the light parse takes are read
// without the library decoding them.
void tst_pki_pkcs7::bundlesReadAsOpensslPrintsThem()
{
    QFETCH(QString, file);
    QFETCH(bool, pem);
    QFETCH(bool, set);
    QFETCH(int, decoded);
    const QByteArray printed = openssl({ "pkcs7", "-inform", pem ? "PEM" : "DER", "-in", file,
                                         "-print_certs" });
    QVERIFY(!printed.isNull());
    const QList<QByteArray> expected = printedCerts(printed);

    // Counting covers both the load and the getCert calls below, so neither may create library
    // objects for certificates the light parse took.
    X509Noted noted;
    pki_pkcs7 p7(path(file));
    p7.loadFromFile(path(file));
    QCOMPARE(p7.numCert(), set ? int(expected.size()) : -1);
    for (int i = 0; i < p7.numCert(); i++) {
        std::unique_ptr<pki_x509> c(p7.getCert(i));
        QVERIFY(c);
        QCOMPARE(c->getTrust(), int(trustNone));
        // Each certificate is compared byte for byte with openssl's output, and the index goes
        // into the failure message.
        QVERIFY2(c->fileBytes(file, false) == expected[i], qPrintable(QString::number(i)));
    }
    QCOMPARE(int(noted.made.size()), decoded);
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_pkcs7::damagedBundlesAreRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray good = TestFiles::readAll(path("bundle.der"));
    const QByteArray leafDer = leaf->fileBytes("leaf", false);
    // Offset of the leaf, the first certificate in the file.
    const int at = int(good.indexOf(leafDer));
    QVERIFY(at > 0);
    QByteArray notSequence = good;
    // Changing the certificate's SEQUENCE tag into a SET tag.
    notSequence[at] = char(0x31);
    // The version's [0] tag of the first certificate's to-be-signed part.
    QByteArray badTbs = good;
    // The leaf starts 30 82 xx xx and its to-be-signed part 30 82 xx xx, so offset 8 is the
    // version tag. This check fails if either length uses a different form.
    QCOMPARE(quint8(badTbs[at + 8]), quint8(0xa0));
    // 0xa5 is a different context tag, so the version field no longer matches.
    badTbs[at + 8] = char(0xa5);
    QTest::newRow("cut short") << good.left(good.size() - 100);
    QTest::newRow("cut inside the header") << good.left(12);
    QTest::newRow("certificate not a SEQUENCE") << notSequence;
    QTest::newRow("certificate damaged") << badTbs;
    // The replace runs on the finished bytes, so every enclosing length still counts the removed
    // last byte and the set claims more than the content holds.
    QTest::newRow("set longer than the content")
        << signedDataOf({ leafDer }).replace(leafDer, leafDer.left(leafDer.size() - 1));
}

// A bundle the library's decoder refuses is refused as damaged, whichever
// certificate reader would have taken it.
void tst_pki_pkcs7::damagedBundlesAreRefused()
{
    QFETCH(QByteArray, bytes);
    QVERIFY(TestFiles::writeAll(path("damaged.der"), bytes));
    // openssl itself must refuse the bytes (non-zero exit) before our refusal means anything.
    QVERIFY(TestFiles::openssl({ "pkcs7", "-inform", "DER", "-in", "damaged.der", "-print_certs" },
                               dir.path()) != 0);
    pki_pkcs7 p7("damaged");
    // A good bundle is loaded first so the final check can show the failed load did not replace
    // it.
    p7.loadFromFile(path("one.p7b"));
    const QString err = errorOf([&] { p7.loadFromFile(path("damaged.der")); });
    QVERIFY2(err.contains("'" + path("damaged.der") + "'") && err.contains(QString::fromUtf8("已损坏")) &&
                 err.endsWith("(pki_pkcs7)"),
             qPrintable(err));
    QCOMPARE(namesOf(p7), QStringList({ "Root" }));
    QCOMPARE(ERR_peek_error(), 0ul);
}

// A bundle read with its certificates undecoded still is the structure
// read: written again it gives the file's bytes, and certificates added or
// a signature replace it as they do any structure.
void tst_pki_pkcs7::readBundleServesExportAndSigning()
{
    const QByteArray file = TestFiles::readAll(path("bundle.der"));
    pki_pkcs7 p7("read");
    p7.loadFromFile(path("bundle.der"));
    p7.writePkcs7(path("again.der"), false);
    // The undecoded read writes back exactly the file's bytes, both through writePkcs7 and through
    // the structure itself.
    QCOMPARE(TestFiles::readAll(path("again.der")), file);
    QCOMPARE(derOf(p7), file);
    QCOMPARE(sk_X509_num(p7.getCertStack()), 3);

    pki_pkcs7 added("added");
    added.loadFromFile(path("bundle.pem"));
    // A certificate added to a read bundle goes after the file's three, and openssl prints it
    // last.
    added.addCert(loopA.get());
    QCOMPARE(namesOf(added), QStringList({ "Leaf", "Root", "Intermediate", "Loop A" }));
    added.writePkcs7(path("added.pem"), true);
    const QList<QByteArray> printed =
        printedCerts(openssl({ "pkcs7", "-in", "added.pem", "-print_certs" }));
    QCOMPARE(printed.size(), 4);
    QCOMPARE(printed[3], loopA->fileBytes("loopA", false));

    pki_pkcs7 signedData("signed");
    signedData.loadFromFile(path("bundle.der"));
    signedData.signFile(leaf.get(), path("data.bin"));
    // Signing replaces the read structure with the signature's certificates, in chain order rather
    // than the file's order.
    QCOMPARE(namesOf(signedData), QStringList({ "Leaf", "Intermediate", "Root" }));
    pki_pkcs7 encrypted("encrypted");
    encrypted.loadFromFile(path("bundle.der"));
    encrypted.encryptFile(leaf.get(), path("data.bin"));
    // Encryption likewise replaces it, here with a structure that has no certificate set.
    QCOMPARE(encrypted.numCert(), -1);
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_pkcs7::signedFileVerifiesWithChain()
{
    // The shell records any prompt; leafKey needs no password, so none may appear.
    ScriptedShell shell;
    pki_pkcs7 p7("signed");
    p7.signFile(leaf.get(), path("data.bin"));
    QCOMPARE(shell.prompts, QStringList());
    // The signer's own certificate and the chain above it.
    QCOMPARE(namesOf(p7), QStringList({ "Leaf", "Intermediate", "Root" }));
    p7.writePkcs7(path("signed.pem"), true);
    QVERIFY(!openssl({ "smime", "-verify", "-binary", "-inform", "PEM", "-in", "signed.pem",
                       "-CAfile", "root.pem", "-purpose", "any", "-out", "content.bin" })
                 .isNull());
    // Matching content shows -binary kept every byte, including CR LF and the NUL.
    QCOMPARE(TestFiles::readAll(path("content.bin")), TestFiles::readAll(path("data.bin")));

    // Without a signer nothing happens.
    const QByteArray before = derOf(p7);
    // A null signer leaves the structure unchanged for both signing calls.
    p7.signFile(nullptr, path("data.bin"));
    p7.signCert(nullptr, root.get());
    QCOMPARE(derOf(p7), before);
    // A missing input file raises the open error before anything is replaced.
    QCOMPARE(errorOf([&] { p7.signFile(leaf.get(), path("missing.bin")); }),
             QString("打开文件出错：'%1' (pki_pkcs7)").arg(path("missing.bin")));
    QCOMPARE(derOf(p7), before);
}

void tst_pki_pkcs7::signedCertificateVerifies()
{
    pki_pkcs7 p7("signed cert");
    // The root certificate's encoding becomes the signed content, so what openssl extracts must
    // load back as the root.
    p7.signCert(leaf.get(), root.get());
    p7.writePkcs7(path("signedcert.der"), false);
    QVERIFY(!openssl({ "smime", "-verify", "-binary", "-inform", "DER", "-in", "signedcert.der",
                       "-CAfile", "root.pem", "-purpose", "any", "-out", "content.der" })
                 .isNull());
    pki_x509 content;
    content.loadFromFile(path("content.der"));
    QVERIFY(content.compare(root.get()));
}

void tst_pki_pkcs7::signingStopsAtLoopInSignerLinks()
{
    // A and B signed each other: the walk from A reaches B, then A again.
    QCOMPARE(loopA->getSigner(), loopB.get());
    QCOMPARE(loopB->getSigner(), loopA.get());
    pki_pkcs7 p7("loop");
    p7.signFile(loopA.get(), path("data.bin"));
    // The walk stops at a certificate it has already taken, so A appears only once.
    QCOMPARE(namesOf(p7), QStringList({ "Loop A", "Loop B" }));

    // A self-signed signer carries no chain.
    std::unique_ptr<pki_key> rootKey = key("root.key");
    // Linked only for this test and unlinked at the end, so later tests still see root without a
    // key.
    root->linkPrivKey(rootKey.get());
    pki_pkcs7 self("self");
    self.signFile(root.get(), path("data.bin"));
    QCOMPARE(namesOf(self), QStringList({ "Root" }));
    root->unlinkPrivKey(rootKey.get());
}

void tst_pki_pkcs7::signingWithoutKeyKeepsContainer()
{
    pki_pkcs7 p7("nokey");
    p7.loadFromFile(path("bundle.pem"));
    const QByteArray before = derOf(p7);
    // inter was never given a key, so signing fails with this message and the structure stays as
    // loaded.
    QCOMPARE(errorOf([&] { p7.signFile(inter.get(), path("data.bin")); }),
             QString("没有用于签发的私钥 (pki_pkcs7)"));
    QCOMPARE(derOf(p7), before);
}

void tst_pki_pkcs7::cancelledPromptKeepsContainer()
{
    ScriptedShell shell;
    auto ownKey = key("leaf.key");
    shell.queuePassword("geheim");
    ownKey->setPassMode(passOwn);
    // Works on a copy of leaf, then puts a key with its own password in place of leafKey.
    pki_x509 signer(leaf.get());
    signer.unlinkPrivKey(leafKey.get());
    signer.linkPrivKey(ownKey.get());
    QCOMPARE(signer.getPrivKey(), ownKey.get());

    pki_pkcs7 p7("prompt");
    p7.loadFromFile(path("bundle.pem"));
    const QByteArray before = derOf(p7);
    // The cancel is queued only now, after the key is set up, so it answers the prompt raised by
    // signFile.
    shell.queueCancel();
    QCOMPARE(errorOf([&] { p7.signFile(&signer, path("data.bin")); }),
             QString("口令输入中止 (pki_key)"));
    QCOMPARE(derOf(p7), before);
    // A cancelled prompt keeps the loaded bundle, both its bytes and its certificate count.
    QCOMPARE(p7.numCert(), 3);

    // With a password answering the next prompt, signing goes through and gives the chain.
    shell.queuePassword("geheim");
    p7.signFile(&signer, path("data.bin"));
    QCOMPARE(namesOf(p7), QStringList({ "Leaf", "Intermediate", "Root" }));
}

void tst_pki_pkcs7::encryptedFileDecryptsWithOpenssl()
{
    pki_pkcs7 p7("enc");
    p7.encryptFile(leaf.get(), path("data.bin"));
    // An encrypted structure carries no certificate set.
    QCOMPARE(p7.numCert(), -1);
    p7.writePkcs7(path("enc.pem"), true);
    QVERIFY(!openssl({ "smime", "-decrypt", "-binary", "-inform", "PEM", "-in", "enc.pem",
                       "-recip", "leaf.pem", "-inkey", "leaf.key", "-out", "dec.bin" })
                 .isNull());
    QCOMPARE(TestFiles::readAll(path("dec.bin")), TestFiles::readAll(path("data.bin")));
    const QByteArray info = openssl({ "cms", "-cmsout", "-print", "-inform", "PEM", "-in",
                                      "enc.pem", "-noout" });
    // The cms dump names the cipher, showing the output uses triple-DES CBC.
    QVERIFY2(info.contains("des-ede3-cbc"), info.constData());

    const QByteArray before = derOf(p7);
    // A null recipient leaves the encrypted structure unchanged.
    p7.encryptFile(nullptr, path("data.bin"));
    QCOMPARE(derOf(p7), before);
}

// The .moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(tst_pki_pkcs7)
#include "tst_pki_pkcs7.moc"
