/*
 * Runs Qt tests on pki_x509, the certificate item. The tests cover loading and writing files,
 * signing, extensions, record bodies in the current and old layouts, trust along signer links,
 * validity dates, CA data, list columns, and marks set by a revocation list. initTestCase makes
 * the fixtures once with the openssl command line in one temporary directory and keeps the keys in
 * members, so every later test relies on it having run first. Output is checked against the
 * openssl tool where that tool can read it, and bodies are checked by writing with toData and
 * reading back with loadBody or fromOldData. init empties OpenSSL's error queue before each test,
 * because several tests check that the queue stays empty.
 */
#include <QtTest>

#include <QPixmap>
#include <QTemporaryDir>

#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "db_file.h"
#include "derOf.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_key.h"
#include "pki_x509.h"

namespace {

// Writes four bytes, least significant first, as the old record bodies store their integers. The
// int goes through uint32_t, so a negative value comes out in two's complement: 0x1234 gives 34 12
// 00 00, and -5 gives FB FF FF FF.
QByteArray le32(int v)
{
    const uint32_t u = uint32_t(v);
    const char b[4] = { char(u), char(u >> 8), char(u >> 16), char(u >> 24) };
    return QByteArray(b, 4);
}

// Returns the DER of a time given as raw text such as "20550304000000Z". The buffer is sized by
// derSize first, so i2d fills it exactly and the result can be compared with a slice of a body.
QByteArray timeDer(const QString &generalized)
{
    a1time t;
    t.setRawText(generalized);
    QByteArray der(t.derSize(), '\0');
    t.i2d(reinterpret_cast<unsigned char *>(der.data()));
    return der;
}

// Returns the certificate's encoding as i2d_X509 writes it. Tests use it to find where the fields
// after the certificate start in a body, and to show that a failed call left the certificate as it
// was.
QByteArray certDer(const pki_x509 &c)
{
    return derOf<X509>(c.getCert(), i2d_X509);
}

using TestPki::loadBody;

// Feeds a body in the old record layout to fromOldData, passing its byte count as an int.
void loadOld(pki_x509 &item, const QByteArray &body)
{
    item.fromOldData(reinterpret_cast<const unsigned char *>(body.constData()), int(body.size()));
}

// The organization defaults to an empty string, which is handed to addEntryByNid as it is.
x509name cnName(const QString &cn, const QString &org = QString())
{
    x509name n;
    n.addEntryByNid(NID_commonName, cn);
    n.addEntryByNid(NID_organizationName, org);
    return n;
}

// Gives midnight of the given day, so the raw text reads YYYYMMDD000000Z; for example, at(2033, 3,
// 3) reads 20330303000000Z.
a1time at(int y, int mo, int d)
{
    a1time t;
    t.setDateTime(y, mo, d, 0, 0, 0);
    return t;
}

// Builds an extension from its config text. The context is given the issuer and subject
// certificates because values such as "hash" for a subject key identifier or "keyid" for an
// authority key identifier are read from those certificates.
x509ext makeExt(int nid, const QString &value, pki_x509 *subject, pki_x509 *issuer)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer->getCert() : nullptr,
                   subject ? subject->getCert() : nullptr, nullptr, nullptr, 0);
    x509ext e;
    e.create(nid, value, &ctx);
    return e;
}

// A key item holding a private part under the empty password, as an
// imported key has it.
std::unique_ptr<pki_key> privateKey(EVP_PKEY *pkey)
{
    // Both helpers take an extra reference before wrapping the key and differ only in
    // encryptWithEmptyPass. The canSign rows use publicKey for a key that must not let a
    // certificate sign.
    EVP_PKEY_up_ref(pkey);
    auto key = std::make_unique<pki_key>(pkey);
    key->encryptWithEmptyPass();
    return key;
}

std::unique_ptr<pki_key> publicKey(EVP_PKEY *pkey)
{
    EVP_PKEY_up_ref(pkey);
    auto key = std::make_unique<pki_key>(pkey);
    return key;
}

} // namespace

// Qt calls initTestCase once, then init before each slot. Each _data slot fills the table that its
// slot reads row by row through QFETCH.
class tst_pki_x509 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Emptied before every test, so a test that checks ERR_peek_error sees only the entries its
    // own calls made.
    void init() { ERR_clear_error(); }

    // Files made by the openssl command line.
    void loadsOpensslCertificates_data();
    void loadsOpensslCertificates();
    void fingerprintsMatchOpenssl_data();
    void fingerprintsMatchOpenssl();
    void pemAndDerCompareEqual();
    void loadFailures();
    void nameFallsBackToFileName();
    void writeCertFormatsAndAppend();
    void writeToDirUsesSafeName();
    void dumpKeepsCollidingNames();
    void appendKeepsEveryBlock();
    void nulInCommonNameIsStoredAsNamed();

    // Signing.
    void signedCertificatesPassOpensslVerify_data();
    void signedCertificatesPassOpensslVerify();
    void signWithoutKeyFails();
    void verifySigner();
    void verifySignerKeepsEstablishedLink();

    // Extensions.
    void addExtensionReplacesSameObject();

    // Record bodies.
    void bodyRoundTripsByteForByte();
    void changesReachTheRecordBody();
    void damagedBodiesThrowAndKeepItem();
    void unstorableEncoding();
    void oldBodies_data();
    void oldBodies();
    void damagedOldBodiesThrow_data();
    void damagedOldBodiesThrow();

    // Trust.
    void effectiveTrustAlongChain_data();
    void effectiveTrustAlongChain();
    void trustWalkStopsAtSigningLoop();
    void trustClampAndSetters();
    void revokingEndsInheritedTrust();
    void trustShownAsItCounts_data();
    void trustShownAsItCounts();

    // Validity.
    void validityEncodingByYear_data();
    void validityEncodingByYear();
    void clampValidityToSigner_data();
    void clampValidityToSigner();
    void checkValidity_data();
    void checkValidity();

    // CA data, copy, columns, icons, digests.
    void caData();
    void canSign_data();
    void canSign();
    void copyConstructor();
    void columnsAndIcons();
    void digestOfSignature();
    void serialDigestLeavesCertificateAlone();

    // Revocation marks of a revocation list.
    void listMarkStaysOutOfRecord_data();
    void listMarkStaysOutOfRecord();
    void operatorActionsReplaceListMark_data();
    void operatorActionsReplaceListMark();
    void listMarkEndsInheritedTrust();
    void listMarksShareOneDate();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    // Runs the openssl command line in the shared directory, so file arguments are relative to it.
    // run counts any non-null output as success.
    QByteArray openssl(const QStringList &args) { return TestFiles::runOpenssl(args, dir.path()); }
    bool run(const QStringList &args) { return !openssl(args).isNull(); }
    EVP_PKEY *readKey(const QString &file);
    // leaf.pem as the operator left it before a revocation list marks it:
    // trusted, and revoked on 2033-03-03 when storedRevoked.
    void loadOperatorLeaf(pki_x509 &c, bool storedRevoked);
    // A certificate for subjectCn issued by issuerCn, holding pub and
    // signed by signKey (SHA-256), valid 2000 to 2090.
    std::unique_ptr<pki_x509> makeCert(const QString &subjectCn, const QString &issuerCn,
                                       pki_key *pub, pki_key *signKey, bool ca = true);
    // Root, Inter and Leaf, each linked to its signer.
    struct Chain
    {
        // Each member owns its certificate. The signer links between them are pointers to the
        // other members, so the three must stay together while the links are used.
        std::unique_ptr<pki_x509> root, inter, leaf;
    };
    Chain makeChain();

    // Holds every generated file for the whole run. It is filled once in initTestCase and read
    // through path and openssl.
    QTemporaryDir dir;
    ScriptedShell shell;
    // Keys read back from the files that initTestCase writes, plus one RSA key made in memory. k0
    // to k2 are built on rsaCaKey, rsaLeafKey and spareKey; dsaKey is only checked for having
    // loaded.
    EvpPkeyPtr rsaCaKey, rsaLeafKey, dsaKey, spareKey;
    // Private key items on the three RSA keys. makeChain gives Root k0, Inter k1 and Leaf k2, each
    // signed by its parent's key.
    std::unique_ptr<pki_key> k0, k1, k2;
};

// All three certificates carry serial 7 and differ in subject, issuer and key. Root and Inter are
// CAs; Leaf is not.
tst_pki_x509::Chain tst_pki_x509::makeChain()
{
    Chain c { makeCert("Root", "Root", k0.get(), k0.get()), makeCert("Inter", "Root", k1.get(), k0.get()),
              makeCert("Leaf", "Inter", k2.get(), k1.get(), false) };
    // verifySigner both checks the signature and records the link that calcEffTrust later walks.
    // The chain serves the trust tests only once all three calls succeed.
    if (!c.root->verifySigner(c.root.get()) || !c.inter->verifySigner(c.root.get())
        || !c.leaf->verifySigner(c.inter.get()))
        QTest::qFail("the chain does not link", __FILE__, __LINE__);
    return c;
}

EVP_PKEY *tst_pki_x509::readKey(const QString &file)
{
    // Returns null when the file cannot be opened or holds no PEM private key. The caller owns the
    // result, and initTestCase puts it into an EvpPkeyPtr.
    BioPtr bio(BIO_new_file(path(file).toLocal8Bit().constData(), "rb"));
    return bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, ShellBridge::passRefuse, nullptr)
               : nullptr;
}

void tst_pki_x509::loadOperatorLeaf(pki_x509 &c, bool storedRevoked)
{
    c.loadFromFile(path("leaf.pem"));
    // Trust is set after revoke because revoking withdraws the trust, as
    // revokingEndsInheritedTrust shows. In the other order, a stored-revoked leaf would end up at
    // trustNone instead of trustAlways underneath the revocation.
    if (storedRevoked)
        c.revoke(at(2033, 3, 3));
    c.setTrust(trustAlways);
}

std::unique_ptr<pki_x509> tst_pki_x509::makeCert(const QString &subjectCn,
                                                  const QString &issuerCn, pki_key *pub,
                                                  pki_key *signKey, bool ca)
{
    // The item's name is the subject's common name. Every certificate made here gets serial 7, so
    // revocation entries read back "07".
    auto c = std::make_unique<pki_x509>(subjectCn);
    c->setSubject(cnName(subjectCn));
    c->setIssuer(cnName(issuerCn));
    c->setPubKey(pub);
    c->setSerial(a1int(7));
    c->setNotBefore(at(2000, 1, 1));
    c->setNotAfter(at(2090, 1, 1));
    // Basic constraints need no key identifier, so the certificate serves as both subject and
    // issuer of the context. Signing comes last so that the signature covers every field set
    // before it.
    c->addExtension(makeExt(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE",
                            c.get(), c.get()));
    c->sign(signKey, EVP_sha256());
    return c;
}

void tst_pki_x509::initTestCase()
{
    // OpenSSL must be set up before any of the key or certificate calls below.
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    // Long validity, so the fixtures never go stale.
    QVERIFY(TestPki::selfSigned(dir.path(), "ca", "/CN=Prüf-CA 根/O=Ünïcode Org",
                                { "-set_serial", "0x1A2B", "-addext",
                                  "basicConstraints=critical,CA:TRUE", "-addext",
                                  "keyUsage=critical,keyCertSign,cRLSign" }));
    // Extension config for the leaf. These three extensions are the ones the leaf rows of
    // loadsOpensslCertificates expect exactly once each.
    QVERIFY(TestFiles::writeAll(path("leaf.ext"),
                                "basicConstraints=CA:FALSE\n"
                                "subjectAltName=DNS:example.org\n"
                                "extendedKeyUsage=serverAuth\n"));
    // Serial 4660 is 0x1234, which the tests read back as hex "1234". The leaf is issued by the CA
    // just made.
    QVERIFY(TestPki::issued(dir.path(), "leaf", "/CN=Zoë 服务器/emailAddress=op@example.org",
                            "ca", 4660, "leaf.ext"));
    // The DSA parameters are written first because req takes them from a file through -newkey
    // dsa:dsa.param.
    QVERIFY(run({ "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                       "dsa_paramgen_bits:2048", "-out", "dsa.param" }));
    // A self-signed DSA certificate signed with SHA-1 for 36500 days. Serial 255 reads back as
    // "FF", and the subject key identifier is its only requested extension.
    QVERIFY(run({ "req", "-x509", "-newkey", "dsa:dsa.param", "-nodes", "-keyout", "dsa.key",
                       "-out", "dsa.pem", "-days", "36500", "-sha1", "-subj",
                       "/CN=DSA Root/OU=Unit", "-set_serial", "255", "-addext",
                       "subjectKeyIdentifier=hash" }));
    // Each PEM also gets a DER twin, so the load tests can run once per encoding.
    for (const char *name : { "ca", "leaf", "dsa" })
        QVERIFY(run({ "x509", "-in", QString(name) + ".pem", "-outform", "DER", "-out",
                           QString(name) + ".der" }));

    rsaCaKey.reset(readKey("ca.key"));
    rsaLeafKey.reset(readKey("leaf.key"));
    dsaKey.reset(readKey("dsa.key"));
    // An RSA key made in memory and never written to a file. k2 is built on it.
    spareKey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    QVERIFY(rsaCaKey && rsaLeafKey && dsaKey && spareKey);
    k0 = privateKey(rsaCaKey.get());
    k1 = privateKey(rsaLeafKey.get());
    k2 = privateKey(spareKey.get());
    // isPrivKey shows that each item kept its private part; the signing helpers depend on that.
    QVERIFY(k0->isPrivKey() && k1->isPrivKey() && k2->isPrivKey());
}

// --- files ---------------------------------------------------------------------

void tst_pki_x509::loadsOpensslCertificates_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QList<int>>("extensions");
    QTest::addColumn<QString>("issuerCn");

    // Only the extensions that were asked for are listed. The test checks that each appears once,
    // not that nothing else is present.
    const QList<int> caExt { NID_basic_constraints, NID_key_usage };
    const QList<int> leafExt { NID_basic_constraints, NID_subject_alt_name, NID_ext_key_usage };
    // Each file is read in both encodings. The self-signed rows expect the subject's common name
    // as issuer.
    QTest::newRow("rsa ca pem") << "ca.pem" << "Prüf-CA 根" << "1A2B" << caExt << "Prüf-CA 根";
    QTest::newRow("rsa ca der") << "ca.der" << "Prüf-CA 根" << "1A2B" << caExt << "Prüf-CA 根";
    QTest::newRow("rsa leaf pem") << "leaf.pem" << "Zoë 服务器" << "1234" << leafExt
                                  << "Prüf-CA 根";
    QTest::newRow("rsa leaf der") << "leaf.der" << "Zoë 服务器" << "1234" << leafExt
                                  << "Prüf-CA 根";
    QTest::newRow("dsa pem") << "dsa.pem" << "DSA Root" << "FF"
                             << QList<int> { NID_subject_key_identifier } << "DSA Root";
    QTest::newRow("dsa der") << "dsa.der" << "DSA Root" << "FF"
                             << QList<int> { NID_subject_key_identifier } << "DSA Root";
}

void tst_pki_x509::loadsOpensslCertificates()
{
    QFETCH(QString, file);
    QFETCH(QString, name);
    QFETCH(QString, serial);
    QFETCH(QList<int>, extensions);
    QFETCH(QString, issuerCn);

    // Loading sets the item's name from the subject. Trust and effective trust both start at
    // trustInherit for a fresh file.
    pki_x509 c(file);
    c.loadFromFile(path(file));
    QCOMPARE(c.getIntName(), name);
    QCOMPARE(c.getSubject().getEntryByNid(NID_commonName), name);
    QCOMPARE(c.getIssuer().getEntryByNid(NID_commonName), issuerCn);
    QCOMPARE(c.getSerial().toHex(), serial);
    QCOMPARE(c.getTrust(), int(trustInherit));
    QCOMPARE(c.getEffTrust(), int(trustInherit));
    // openssl adds key identifiers of its own; ours must all be there, once.
    QList<int> nids;
    for (const x509ext &e : c.getExtensions())
        nids << e.getNid();
    for (int nid : extensions)
        QCOMPARE(nids.count(nid), 1);
    for (int nid : extensions)
        QVERIFY(c.hasExtension(nid));
    // No file asks for CRL distribution points, so this checks that hasExtension can also answer
    // no.
    QVERIFY(!c.hasExtension(NID_crl_distribution_points));
    // getPubKey returns a new key item, which the test owns here. Its type tells RSA from DSA by
    // the file name's prefix.
    std::unique_ptr<pki_key> pub(c.getPubKey());
    QVERIFY(pub);
    QCOMPARE(pub->getKeyType(), file.startsWith("dsa") ? EVP_PKEY_DSA : EVP_PKEY_RSA);
}

void tst_pki_x509::fingerprintsMatchOpenssl_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("option");
    // Each file is checked against two digests; addRow names the rows, for example "ca.pem sha1".
    for (const char *f : { "ca.pem", "leaf.pem", "dsa.pem" }) {
        QTest::addRow("%s sha1", f) << f << "sha1";
        QTest::addRow("%s md5", f) << f << "md5";
    }
}

void tst_pki_x509::fingerprintsMatchOpenssl()
{
    QFETCH(QString, file);
    QFETCH(QString, option);
    const EVP_MD *md = EVP_get_digestbyname(option.toLatin1().constData());
    QVERIFY(md);
    // openssl prints a label, '=' and the fingerprint. Everything after the first '=' is the
    // expected text.
    const QByteArray out = openssl({ "x509", "-in", file, "-noout", "-fingerprint", "-" + option });
    QVERIFY(out.contains('='));
    const QString expected = QString::fromLatin1(out.mid(out.indexOf('=') + 1)).trimmed();

    pki_x509 c;
    c.loadFromFile(path(file));
    const QString fp = c.fingerprint(md);
    QCOMPARE(fp, expected);
    // A fingerprint is hex pairs joined by colons: n bytes give 2n digits and n-1 colons, so 3n-1
    // characters. SHA-1's 20 bytes give 59 and MD5's 16 give 47.
    QCOMPARE(fp.size(), EVP_MD_get_size(md) * 3 - 1);
}

void tst_pki_x509::pemAndDerCompareEqual()
{
    pki_x509 pem, der, other;
    pem.loadFromFile(path("leaf.pem"));
    der.loadFromFile(path("leaf.der"));
    other.loadFromFile(path("ca.pem"));
    // compare goes by the certificate, not by the encoding it was read from, so the PEM and DER of
    // one leaf match both ways. Null and an item of another type compare unequal.
    QVERIFY(pem.compare(&der));
    QVERIFY(der.compare(&pem));
    QVERIFY(!pem.compare(&other));
    QVERIFY(!pem.compare(nullptr));
    pki_key notACert;
    QVERIFY(!pem.compare(&notACert));
}

void tst_pki_x509::loadFailures()
{
    pki_x509 c("keep");
    c.loadFromFile(path("ca.pem"));
    // The DER and name are taken here and checked at the end: a failed load must leave the item as
    // it was.
    const QByteArray before = certDer(c);

    try {
        c.loadFromFile(path("missing.pem"));
        QFAIL("no error for a missing file");
    } catch (errorEx &e) {
        // The expected text is the localized message, then the path in quotes, then " (pki_x509)".
        QCOMPARE(e.getString(), "打开文件出错：'" + path("missing.pem") + "' (pki_x509)");
    }
    QVERIFY(TestFiles::writeAll(path("junk.crt"), "this is no certificate\n"));
    try {
        c.loadFromFile(path("junk.crt"));
        QFAIL("no error for junk");
    } catch (errorEx &e) {
        // For content that is no certificate, only the start of the message is fixed: it begins
        // with the file's path.
        QVERIFY2(e.getString().startsWith(path("junk.crt")), qPrintable(e.getString()));
    }
    // A key file is no certificate either.
    QVERIFY_THROWS_EXCEPTION(errorEx, c.loadFromFile(path("ca.key")));
    QCOMPARE(certDer(c), before);
    QCOMPARE(c.getIntName(), QString("Prüf-CA 根"));
}

void tst_pki_x509::nameFallsBackToFileName()
{
    // The subject has only a country and a locality, so there is no common name. The item is named
    // after the file, without its extension.
    QVERIFY(run({ "req", "-x509", "-key", "leaf.key", "-out", "noname.pem", "-days", "36500",
                       "-subj", "/C=DE/L=Berlin" }));
    pki_x509 c;
    c.loadFromFile(path("noname.pem"));
    QCOMPARE(c.getIntName(), QString("noname"));
}

void tst_pki_x509::writeCertFormatsAndAppend()
{
    pki_x509 ca, leaf;
    ca.loadFromFile(path("ca.pem"));
    leaf.loadFromFile(path("leaf.der"));

    // DER we write is what openssl reads.
    leaf.writeCert(path("out.der"), false);
    // Writing a loaded file out as DER gives back the same bytes that openssl wrote.
    QCOMPARE(TestFiles::readAll(path("out.der")), TestFiles::readAll(path("leaf.der")));
    QCOMPARE(openssl({ "x509", "-inform", "DER", "-in", "out.der", "-noout", "-serial" }).trimmed(),
             QByteArray("serial=1234"));

    // PEM, then PEM appended: two blocks in order; openssl reads them.
    ca.writeCert(path("chain.pem"), true, false);
    // The two flags are PEM and append, as used here. true, true adds a second block after the
    // CA's.
    leaf.writeCert(path("chain.pem"), true, true);
    const QByteArray chain = TestFiles::readAll(path("chain.pem"));
    QCOMPARE(chain.count("-----BEGIN CERTIFICATE-----"), 2);
    // openssl x509 reads only the first block, so the serial shown is the CA's 1A2B, which proves
    // the order in the file was kept.
    QCOMPARE(openssl({ "x509", "-in", "chain.pem", "-noout", "-serial" }).trimmed(),
             QByteArray("serial=1A2B"));
    // verify takes the trust anchor from ca.pem and the issuer from the -untrusted blocks. "OK" in
    // the output means the leaf chains up to the anchor.
    QVERIFY(openssl({ "verify", "-CAfile", "ca.pem", "-untrusted", "chain.pem", "leaf.pem" })
                .contains("OK"));

    // Without append the file is replaced.
    leaf.writeCert(path("chain.pem"), true, false);
    QCOMPARE(TestFiles::readAll(path("chain.pem")).count("-----BEGIN CERTIFICATE-----"), 1);

    // A path under a directory that does not exist fails to open in both modes and throws.
    QVERIFY_THROWS_EXCEPTION(errorEx, leaf.writeCert(path("no/such/dir/x.pem"), true));
    QVERIFY_THROWS_EXCEPTION(errorEx, leaf.writeCert(path("no/such/dir/x.pem"), true, true));
}

void tst_pki_x509::writeToDirUsesSafeName()
{
    pki_x509 c;
    c.loadFromFile(path("leaf.pem"));
    // The name holds separators and a parent step. writeToDir must still create exactly one .crt
    // file directly inside the dump directory, and that file must load back as the same
    // certificate.
    c.setIntName("../evil/name");
    QDir().mkpath(path("dump"));
    c.writeToDir(path("dump"));
    const QStringList files = QDir(path("dump")).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QVERIFY(files.first().endsWith(".crt"));
    QVERIFY(!files.first().contains('/'));
    pki_x509 back;
    back.loadFromFile(path("dump/") + files.first());
    QVERIFY(back.compare(&c));
}

void tst_pki_x509::dumpKeepsCollidingNames()
{
    QTemporaryDir out;
    pki_x509 a, b;
    a.loadFromFile(path("ca.pem"));
    b.loadFromFile(path("leaf.pem"));
    // Both names become the same file name once the space turns into '_'. The second write must
    // pick a new name instead of overwriting the first.
    a.setIntName("web server");
    b.setIntName("web_server");
    a.writeToDir(out.path());
    b.writeToDir(out.path());
    // QDir::Hidden is included so that a file written under a dot name would also be listed and
    // fail the comparison.
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList({ "web_server.crt", "web_server_1.crt" }));
    pki_x509 backA, backB;
    backA.loadFromFile(out.filePath("web_server.crt"));
    backB.loadFromFile(out.filePath("web_server_1.crt"));
    QVERIFY(backA.compare(&a));
    QVERIFY(backB.compare(&b));
}

void tst_pki_x509::appendKeepsEveryBlock()
{
    pki_x509 a, b;
    a.loadFromFile(path("ca.pem"));
    b.loadFromFile(path("leaf.pem"));
    const QString file = path("several.pem");
    // Removed first, so the first append starts from nothing and the result can be compared byte
    // for byte with the two source files.
    QFile::remove(file);
    a.writeCert(file, true, true);
    b.writeCert(file, true, true);
    QCOMPARE(TestFiles::readAll(file), TestFiles::readAll(path("ca.pem")) + TestFiles::readAll(path("leaf.pem")));
    // A failed append leaves the blocks written before it.
    QVERIFY_THROWS_EXCEPTION(errorEx, a.writeCert(path("no/dir/several.pem"), true, true));
    QCOMPARE(TestFiles::readAll(file), TestFiles::readAll(path("ca.pem")) + TestFiles::readAll(path("leaf.pem")));
}

void tst_pki_x509::nulInCommonNameIsStoredAsNamed()
{
    // A certificate for "www.bank.com\0.evil.com": the NUL must not cut the
    // name where the record header stores it.
    const char cn[] = "www.bank.com\0.evil.com";
    // X509_NAME_add_entry_by_NID takes an explicit length, so the entry keeps all 22 bytes,
    // including the NUL and the text after it. sizeof counts the terminator as well, hence the
    // minus one.
    X509NamePtr subject(X509_NAME_new());
    QVERIFY(X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char *>(cn),
                                       int(sizeof cn - 1), -1, 0));
    pki_x509 first;
    first.loadFromFile(path("leaf.pem"));
    first.setSubject(x509name(subject.get()));
    // The copy is made before either name is set, so both items get their names from the same
    // subject through setAutoIntName.
    pki_x509 second(&first);
    first.setAutoIntName();
    second.setAutoIntName();
    // The NUL comes out as '_', and the text after it is kept.
    QCOMPARE(first.getIntName(), QString("www.bank.com_.evil.com"));
    // Renames go the same way.
    pki_x509 renamed;
    // NUL, tab, DEL and U+0085 each become '_'. "a", NUL, "b", tab, DEL, U+0085 therefore gives
    // "a_b___".
    renamed.setIntName(QString("a") + QChar(0) + "b\t\x7f" + QChar(0x85));
    QCOMPARE(renamed.getIntName(), QString("a_b___"));

    // Stored twice, as two imports would: two names, each found again.
    const QString dbName = path("nul.vdb");
    QFile::remove(dbName);
    QStringList names;
    // A new db_file each round, so each record is written through its own open of the file. In the
    // second round, uniqueName finds the first record and adds "_1".
    for (pki_x509 *c : { &first, &second }) {
        db_file db(dbName);
        c->setIntName(db.uniqueName(c->getIntName(), CERT_RECORD));
        db.addRecord(QByteArray("body"), 1, CERT_RECORD, c->getIntName());
        names << c->getIntName();
    }
    QCOMPARE(names, QStringList({ "www.bank.com_.evil.com", "www.bank.com_.evil.com_1" }));
    db_file db(dbName);
    // find, starting at the first record, returns 0 when a record of that type and name exists.
    // The name read from the header must equal the stored name in full.
    for (const QString &n : names) {
        db.first();
        QCOMPARE(db.find(CERT_RECORD, n), 0);
        db_header head;
        QVERIFY(db.getHeader(&head));
        QCOMPARE(db_file::headerName(head), n);
    }
}

// --- signing ------------------------------------------------------------------

void tst_pki_x509::signedCertificatesPassOpensslVerify_data()
{
    QTest::addColumn<QString>("caKeyFile");
    QTest::addColumn<QString>("digest");
    QTest::addColumn<QString>("sigAlg");
    // The expected algorithm name follows from key type and digest: an RSA key with SHA-256 gives
    // sha256WithRSAEncryption.
    QTest::newRow("rsa sha256") << "ca.key" << "sha256" << "sha256WithRSAEncryption";
    // DSA signs with SHA-1.
    QTest::newRow("dsa sha1") << "dsa.key" << "sha1" << "dsaWithSHA1";
}

void tst_pki_x509::signedCertificatesPassOpensslVerify()
{
    QFETCH(QString, caKeyFile);
    QFETCH(QString, digest);
    QFETCH(QString, sigAlg);
    const EVP_MD *md = EVP_get_digestbyname(digest.toLatin1().constData());
    QVERIFY(md);

    EvpPkeyPtr caPkey(readKey(caKeyFile));
    QVERIFY(caPkey);
    auto caKey = privateKey(caPkey.get());

    pki_x509 ca("our ca");
    ca.setSubject(cnName("Unsere CA ü", "组织"));
    // Self-signed, with the issuer taken from the subject, so verify can use our-ca.pem as the
    // anchor.
    ca.setIssuer(ca.getSubject());
    ca.setPubKey(caKey.get());
    ca.setSerial(a1int(1));
    ca.setNotBefore(at(2001, 1, 1));
    // Beyond 2050: GeneralizedTime, which openssl must accept.
    ca.setNotAfter(at(2070, 1, 1));
    ca.addExtension(makeExt(NID_basic_constraints, "critical,CA:TRUE", &ca, &ca));
    ca.addExtension(makeExt(NID_key_usage, "critical,keyCertSign,cRLSign", &ca, &ca));
    // The subject key identifier is what the leaf's authority key identifier, made below from &ca,
    // takes its key id from.
    ca.addExtension(makeExt(NID_subject_key_identifier, "hash", &ca, &ca));
    ca.sign(caKey.get(), md);
    QCOMPARE(ca.getSigAlgName(), sigAlg);
    // getDigest reads back the digest that sign was given.
    QCOMPARE(EVP_MD_get_type(ca.getDigest()), EVP_MD_get_type(md));

    pki_x509 leaf("our leaf");
    leaf.setSubject(cnName("Blatt 叶子"));
    leaf.setIssuer(ca.getSubject());
    leaf.setPubKey(k1.get());
    // The CA's first serial from nextCaSerial is 01, which openssl prints as serial=01 below.
    leaf.setSerial(ca.nextCaSerial());
    leaf.setNotBefore(at(2002, 1, 1));
    leaf.setNotAfter(at(2060, 6, 30));
    leaf.addExtension(makeExt(NID_basic_constraints, "CA:FALSE", &leaf, &ca));
    leaf.addExtension(makeExt(NID_authority_key_identifier, "keyid", &leaf, &ca));
    leaf.sign(caKey.get(), md);

    ca.writeCert(path("our-ca.pem"), true);
    leaf.writeCert(path("our-leaf.pem"), true);
    QByteArray out;
    // Exit status 0 together with the "our-leaf.pem: OK" line shows that openssl accepts the
    // chain, the 2070 GeneralizedTime and the UTF-8 names.
    QCOMPARE(TestFiles::openssl({ "verify", "-CAfile", "our-ca.pem", "our-leaf.pem" }, dir.path(),
                                &out),
             0);
    QVERIFY2(out.contains("our-leaf.pem: OK"), out.constData());
    QCOMPARE(openssl({ "x509", "-in", "our-leaf.pem", "-noout", "-serial", "-enddate" }),
             QByteArray("serial=01\nnotAfter=Jun 30 00:00:00 2060 GMT\n"));
    // The -esc_msb option turns off escaping of bytes above 0x7f, so the subject can be found as
    // plain UTF-8 text.
    QVERIFY(openssl({ "x509", "-in", "our-leaf.pem", "-noout", "-subject", "-nameopt",
                      "RFC2253,-esc_msb" })
                .contains(QString("CN=Blatt 叶子").toUtf8()));

    // verifySigner links a signer made in memory, and a self-signed certificate to itself.
    QVERIFY(leaf.verifySigner(&ca));
    QCOMPARE(leaf.getSigner(), &ca);
    QVERIFY(ca.verifySigner(&ca));
    QCOMPARE(ca.getSigner(), &ca);
}

void tst_pki_x509::signWithoutKeyFails()
{
    pki_x509 c;
    try {
        // With no key at all, the expected text is the localized message followed by the class
        // name.
        c.sign(nullptr, EVP_sha256());
        QFAIL("signed without a key");
    } catch (errorEx &e) {
        QCOMPARE(e.getString(), QString("缺乏用于签署的私钥！ (pki_x509)"));
    }
}

void tst_pki_x509::verifySigner()
{
    auto root = makeCert("Root", "Root", k0.get(), k0.get());
    auto leaf = makeCert("Leaf", "Root", k1.get(), k0.get());
    // Same subject as the root, other key: the name matches, the signature not.
    auto impostor = makeCert("Root", "Root", k2.get(), k2.get());
    auto stranger = makeCert("Other", "Other", k0.get(), k0.get());
    // A default item with no content, used both as a would-be signer and as a would-be signed
    // certificate.
    pki_x509 empty;

    // Each failed check leaves the signer unset. The cases are null, an empty item, the right name
    // with the wrong key, the right key with the wrong name, and the leaf itself.
    QVERIFY(!leaf->verifySigner(nullptr));
    QVERIFY(!leaf->verifySigner(&empty));
    QVERIFY(!leaf->verifySigner(impostor.get()));
    QVERIFY(!leaf->verifySigner(stranger.get()));
    QVERIFY(!leaf->verifySigner(leaf.get()));
    QCOMPARE(leaf->getSigner(), nullptr);
    QVERIFY(!empty.verifySigner(root.get()));
    QVERIFY(leaf->verifySigner(root.get()));
    QCOMPARE(leaf->getSigner(), root.get());
    // None of the failed checks may leave an entry in OpenSSL's error queue, which init emptied.
    QCOMPARE(ERR_peek_error(), 0ul);

    // forgetSigner clears the link only when given the certificate the link points to; any other
    // argument is ignored.
    leaf->forgetSigner(stranger.get());
    QCOMPARE(leaf->getSigner(), root.get());
    leaf->forgetSigner(root.get());
    QCOMPARE(leaf->getSigner(), nullptr);
}

void tst_pki_x509::verifySignerKeepsEstablishedLink()
{
    auto root = makeCert("Root", "Root", k0.get(), k0.get());
    // The twin has the root's name and key, so it verifies the leaf just as the root does.
    auto twin = makeCert("Root", "Root", k0.get(), k0.get());
    auto leaf = makeCert("Leaf", "Root", k1.get(), k0.get());
    QVERIFY(leaf->verifySigner(twin.get()));
    // The root would verify too, but a link is never replaced here.
    QVERIFY(!leaf->verifySigner(root.get()));
    // The established signer still verifies, so a repeated check of the same pair returns true.
    QVERIFY(leaf->verifySigner(twin.get()));
    QCOMPARE(leaf->getSigner(), twin.get());
}

// --- extensions -------------------------------------------------------------------

void tst_pki_x509::addExtensionReplacesSameObject()
{
    pki_x509 c;
    c.addExtension(makeExt(NID_basic_constraints, "critical,CA:TRUE", &c, &c));
    c.addExtension(makeExt(NID_key_usage, "digitalSignature", &c, &c));
    // A default x509ext is empty and is not added, so the count stays at two.
    c.addExtension(x509ext());
    QCOMPARE(X509_get_ext_count(c.getCert()), 2);

    // Same object again: replaced in place, never carried twice.
    c.addExtension(makeExt(NID_basic_constraints, "CA:FALSE", &c, &c));
    QCOMPARE(X509_get_ext_count(c.getCert()), 2);
    // The replaced extension keeps its place, first, and takes the new one's criticality, which is
    // not set.
    x509extList list = c.getCertExtensions();
    QCOMPARE(list.at(0).getNid(), NID_basic_constraints);
    QCOMPARE(list.at(1).getNid(), NID_key_usage);
    QVERIFY(!list.at(0).isCritical());
    QCOMPARE(c.getExtByNid(NID_basic_constraints).getValueText().trimmed(), QString("CA:FALSE"));
    // Asking for an absent NID returns an invalid extension instead of throwing.
    QVERIFY(!c.getExtByNid(NID_subject_alt_name).isValid());

    // An object the library does not know is matched by its identifier.
    c.addExtension(makeExt(NID_undef, "", &c, &c));
    // The NID_undef extension above added nothing. After the unknown object is added twice, the
    // count is 3: basic constraints, key usage, and the new identifier once.
    Asn1ObjectPtr oid(OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1));
    Asn1StringPtr data(ASN1_OCTET_STRING_new());
    QVERIFY(oid && data);
    // The extension's contents are the two bytes 05 00, a DER NULL.
    ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char *>("\x05\x00"), 2);
    X509ExtensionPtr unknown(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, data.get()));
    QVERIFY(unknown);
    c.addExtension(x509ext(unknown.get()));
    // The same unknown identifier again. Its NID is undefined, so the match has to be made on the
    // object itself.
    c.addExtension(x509ext(unknown.get()));
    QCOMPARE(X509_get_ext_count(c.getCert()), 3);
}

// --- record bodies ---------------------------------------------------------------

void tst_pki_x509::bodyRoundTripsByteForByte()
{
    pki_x509 c("rt");
    c.loadFromFile(path("leaf.pem"));
    // Revoked with the trust it had, as earlier builds stored it.
    c.revoke(at(2055, 3, 4));
    c.setTrust(trustAlways);
    a1int serial;
    // Sixteen hex digits, eight bytes, written back below as text.
    serial.setHex("ABCDEF0123456789");
    c.setCaSerial(serial);
    c.setCaTemplate("模版 Vorlage");
    c.setCrlDays(45);
    c.setCrlExpiry(at(2049, 12, 31));
    const QByteArray body = c.toData();

    pki_x509 back;
    loadBody(back, body);
    // Reading and writing again gives the same bytes, so no field is normalized on the way.
    QCOMPARE(back.toData(), body);
    QVERIFY(back.compare(&c));
    // The stored setting is read as it is; revoked, the certificate is
    // untrusted all the same.
    QCOMPARE(back.getTrust(), int(trustAlways));
    QCOMPARE(back.getEffTrust(), int(trustNone));
    QCOMPARE(back.calcEffTrust(), int(trustNone));
    QVERIFY(back.isRevoked());
    QCOMPARE(back.getRevocationDate().toRawText(), QString("20550304000000Z"));
    QCOMPARE(back.getCaSerial().toHex(), QString("ABCDEF0123456789"));
    QCOMPARE(back.getCaTemplate(), QString("模版 Vorlage"));
    QCOMPARE(back.getCrlDays(), 45);
    QCOMPARE(back.getCrlExpiry().toRawText(), QString("20491231000000Z"));

    // Trust survives when not revoked; the effective trust is not stored.
    pki_x509 t;
    t.loadFromFile(path("ca.pem"));
    t.setTrust(trustAlways);
    // calcEffTrust yields trustAlways here, yet the loaded copy reads trustNone until it is
    // computed again.
    t.calcEffTrust();
    pki_x509 tBack;
    loadBody(tBack, t.toData());
    QCOMPARE(tBack.getTrust(), int(trustAlways));
    QCOMPARE(tBack.getEffTrust(), int(trustNone));
    QVERIFY(!tBack.isRevoked());
    QCOMPARE(tBack.toData(), t.toData());

    // The layout: certificate, trust, revoked, date, serial, template, days, expiry.
    const QByteArray der = certDer(c);
    // The fields follow the certificate's DER directly, with no length in front of it.
    QVERIFY(body.startsWith(der));
    const QByteArray rest = body.mid(der.size());
    // Trust as four big-endian bytes, 00 00 00 02 for trustAlways, then one byte 01 for revoked.
    QCOMPARE(rest.left(5), QByteArray("\0\0\0\2\1", 5));
    // A time in DER is a tag, a length and the 15 characters, 17 bytes in all. The offsets 5, 22
    // and 39 are 4+1, 5+17 and 22+17.
    QCOMPARE(rest.mid(5, 17), timeDer("20550304000000Z"));
    // The CA serial as hex text closed by a NUL: 16 digits plus the NUL is 17 bytes.
    QCOMPARE(rest.mid(22, 17), QByteArray("ABCDEF0123456789\0", 17));
    const QByteArray tmpl = QString("模版 Vorlage").toUtf8() + '\0';
    // The template is UTF-8: two 3-byte characters, a space and seven letters make 14 bytes, plus
    // the NUL. The CRL days therefore start at 54 and the expiry at 58.
    QCOMPARE(rest.mid(39, tmpl.size()), tmpl);
    // CRL days as four big-endian bytes: 0x2d is 45.
    QCOMPARE(rest.mid(39 + tmpl.size(), 4), QByteArray("\0\0\0\x2d", 4));
    QCOMPARE(rest.mid(43 + tmpl.size()), timeDer("20491231000000Z"));
}

void tst_pki_x509::changesReachTheRecordBody()
{
    // A loaded certificate keeps its encoding; every change must show in
    // the body even before the certificate is signed again.
    pki_x509 c;
    c.loadFromFile(path("leaf.pem"));
    c.setSerial(a1int(0x5151));
    c.setSubject(cnName("Neu"));
    c.setIssuer(cnName("Aussteller"));
    c.setNotAfter(at(2077, 7, 7));
    // The old signature no longer matches the new key, yet the body must carry every field as set.
    c.setPubKey(k2.get());
    c.addExtension(makeExt(NID_basic_constraints, "critical,CA:TRUE", &c, &c));
    pki_x509 back;
    loadBody(back, c.toData());
    QCOMPARE(back.getSerial().toHex(), QString("5151"));
    QCOMPARE(back.getSubject().getEntryByNid(NID_commonName), QString("Neu"));
    QCOMPARE(back.getIssuer().getEntryByNid(NID_commonName), QString("Aussteller"));
    QCOMPARE(back.getNotAfter().toRawText(), QString("20770707000000Z"));
    std::unique_ptr<pki_key> pub(back.getPubKey());
    QVERIFY(pub && pub->compare(k2.get()));
    // The CA:TRUE extension added here replaces the leaf's CA:FALSE in the body.
    QVERIFY(!back.getExtByNid(NID_basic_constraints).getValueText().contains("FALSE"));
}

void tst_pki_x509::damagedBodiesThrowAndKeepItem()
{
    pki_x509 src;
    src.loadFromFile(path("ca.pem"));
    // A non-empty template gives the body a known byte run to find below.
    src.setCaTemplate("tmpl");
    const QByteArray body = src.toData();

    pki_x509 target;
    target.loadFromFile(path("dsa.pem"));
    target.setTrust(trustAlways);
    // Each failed load is compared against this body of another certificate, so a partly applied
    // load would show.
    const QByteArray kept = target.toData();

    // Every truncation is damaged: each field, the last time included, is needed.
    for (int len = 0; len < body.size(); len++) {
        // Length 0 is included, so an empty body must fail as well.
        QVERIFY_THROWS_EXCEPTION(errorEx, loadBody(target, body.left(len)));
        QCOMPARE(target.toData(), kept);
    }

    // A serial that is no hexadecimal number, a text without its NUL.
    const int serialAt = int(body.indexOf(QByteArray("01\0tmpl\0", 8)));
    QVERIFY(serialAt > 0);
    QByteArray badHex = body;
    // ZZ is not hex, so loading fails at the serial even though every length is right.
    badHex.replace(serialAt, 2, "ZZ");
    QVERIFY_THROWS_EXCEPTION(errorEx, loadBody(target, badHex));
    // A certificate whose DER is broken.
    QByteArray broken = body;
    // The second byte is the outer SEQUENCE's length byte. 0x7f claims a short length of 127,
    // which does not match the certificate.
    broken[1] = char(0x7f);
    QVERIFY_THROWS_EXCEPTION(errorEx, loadBody(target, broken));
    QCOMPARE(target.toData(), kept);
}

// The library reads an empty constructed [UNIVERSAL 0] as the signature
// algorithm's parameter, but writes it back as 00 00, which it refuses
// itself: such a certificate would be stored and lost at the next open.
void tst_pki_x509::unstorableEncoding()
{
    pki_x509 good;
    good.loadFromFile(path("leaf.der"));
    const ASN1_BIT_STRING *sig = nullptr;
    X509_get0_signature(&sig, nullptr, good.getCert());
    // The helper is given the signature's length. An empty result would mean no such certificate
    // was built.
    const QByteArray bad = TestPki::withEocSigAlgParam(certDer(good), ASN1_STRING_length(sig));
    QVERIFY(!bad.isEmpty());
    QVERIFY(TestFiles::writeAll(path("eoc.der"), bad));

    pki_x509 c("keep");
    c.loadFromFile(path("ca.pem"));
    const QByteArray kept = c.toData();
    try {
        c.loadFromFile(path("eoc.der"));
        QFAIL("no error for a certificate that cannot be stored");
    } catch (errorEx &e) {
        // The localized message reports the file as damaged, with the path in quotes and the class
        // name after it.
        QCOMPARE(e.getString(), "证书解码失败：文件已损坏：'" + path("eoc.der") + "' (pki_x509)");
    }
    // The same in a record body, current and old form.
    QByteArray body = good.toData();
    // A current body whose certificate part is the bad DER.
    body.replace(0, int(bad.size()), bad);
    QVERIFY_THROWS_EXCEPTION(errorEx, loadBody(c, body));
    QVERIFY_THROWS_EXCEPTION(errorEx, loadOld(c, bad));
    QCOMPARE(c.toData(), kept);
    QCOMPARE(c.getIntName(), QString("Prüf-CA 根"));

    // Taken out of a container, it reaches no record body either.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bad.constData());
    // d2i_X509 itself accepts this encoding; only storing it is refused.
    X509 *x = d2i_X509(nullptr, &p, long(bad.size()));
    QVERIFY(x);
    pki_x509 taken(x);
    // toData refuses a body that could not be read back, and it leaves nothing in the error queue.
    QVERIFY_THROWS_EXCEPTION(errorEx, taken.toData());
    QCOMPARE(ERR_peek_error(), 0ul);
}

namespace {

// The defaults match a fresh item: trust 1 and 30 CRL days. An empty date is written as length 0
// with no bytes.
struct OldFields {
    int trust = 1;
    QByteArray revDate;   // empty: length 0
    int caSerialInt = 0;  // versions 2 to 4
    QByteArray caSerialHex; // version 5
    QByteArray tmpl;
    int crlDays = 30;
    QByteArray expiry;    // empty: length 0
};

// Builds an old body: version, certificate length and DER, trust, revocation date length and date.
// Then come the per-version fields: an int CA serial for versions 2 to 4, hex text for version 5,
// the template from version 2 on, and CRL days and expiry from version 3 on. Integers here are
// little-endian, unlike the current body.
QByteArray oldBody(int version, const QByteArray &der, const OldFields &f)
{
    QByteArray b = le32(version) + le32(int(der.size())) + der + le32(f.trust);
    b += le32(int(f.revDate.size())) + f.revDate;
    if (version >= 2 && version <= 4)
        b += le32(f.caSerialInt);
    if (version == 5)
        b += f.caSerialHex + '\0';
    if (version >= 2)
        b += f.tmpl + '\0';
    if (version >= 3)
        b += le32(f.crlDays) + le32(int(f.expiry.size())) + f.expiry;
    return b;
}

} // namespace

void tst_pki_x509::oldBodies_data()
{
    pki_x509 leaf;
    leaf.loadFromFile(path("leaf.pem")); // serial 1234
    const QByteArray der = certDer(leaf);
    const QByteArray rev = timeDer("20100203040506Z");
    const QByteArray exp = timeDer("20600101000000Z");

    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("trust");
    QTest::addColumn<bool>("revoked");
    QTest::addColumn<QString>("revDate"); // empty: about now
    QTest::addColumn<QString>("caSerial");
    QTest::addColumn<QString>("tmpl");
    QTest::addColumn<int>("crlDays");
    QTest::addColumn<QString>("expiry"); // empty: about now

    OldFields f;
    f.trust = 2;
    // Version 1 has no CA serial, so the counter reads its default 01. Trust 2 comes straight from
    // the body.
    QTest::newRow("v1 plain") << oldBody(1, der, f) << 2 << false << "" << "01" << "" << 30 << "";
    f.revDate = rev;
    QTest::newRow("v1 revoked") << oldBody(1, der, f) << 2 << true << "20100203040506Z" << "01"
                                << "" << 30 << "";
    f = OldFields();
    f.caSerialInt = -1;
    f.tmpl = "Vorlage";
    // A stored serial of -1 reads as one past the certificate's own serial: 0x1234 + 1 gives 1235.
    QTest::newRow("v2 serial -1") << oldBody(2, der, f) << 1 << false << "" << "1235"
                                  << "Vorlage" << 30 << "";
    f.caSerialInt = 0x1F;
    QTest::newRow("v2 serial") << oldBody(2, der, f) << 1 << false << "" << "1F" << "Vorlage"
                               << 30 << "";
    f.revDate = rev;
    f.crlDays = 10;
    f.expiry = exp;
    // In version 3 a date alone does not revoke; the next row stores the same fields under version
    // 4, where it does.
    QTest::newRow("v3 date only") << oldBody(3, der, f) << 1 << false << "20100203040506Z"
                                  << "1F" << "Vorlage" << 10 << "20600101000000Z";
    QTest::newRow("v4 revoked") << oldBody(4, der, f) << 1 << true << "20100203040506Z" << "1F"
                                << "Vorlage" << 10 << "20600101000000Z";
    f.revDate.clear();
    f.expiry.clear();
    f.caSerialHex = "0ABCDE";
    f.tmpl = "模版";
    f.trust = 0;
    // Empty date fields read as the time of reading. For those, the test checks only that the time
    // is not earlier than the test's start.
    QTest::newRow("v5 no dates") << oldBody(5, der, f) << 0 << false << "" << "0ABCDE" << "模版"
                                 << 10 << "";
    // Raw DER with no header is read too. It gets trust 1, 30 CRL days, counter 01 and a
    // revocation date of 19700101.
    QTest::newRow("bare der") << der << 1 << false << "19700101000000Z" << "01" << "" << 30
                              << "";
}

void tst_pki_x509::oldBodies()
{
    QFETCH(QByteArray, body);
    QFETCH(int, trust);
    QFETCH(bool, revoked);
    QFETCH(QString, revDate);
    QFETCH(QString, caSerial);
    QFETCH(QString, tmpl);
    QFETCH(int, crlDays);
    QFETCH(QString, expiry);

    // Taken before loading, so any time set during the load is not earlier than this.
    const a1time before;
    pki_x509 c;
    loadOld(c, body);
    QCOMPARE(c.getSerial().toHex(), QString("1234"));
    QCOMPARE(c.getSubject().getEntryByNid(NID_commonName), QString("Zoë 服务器"));
    QCOMPARE(c.getTrust(), trust);
    QCOMPARE(c.isRevoked(), revoked);
    // An empty expectation stands for the time of reading.
    auto sameTime = [&before](const a1time &t, const QString &expected) {
        return expected.isEmpty() ? !(t < before) : t.toRawText() == expected;
    };
    QVERIFY2(sameTime(c.getRevocationDate(), revDate), qPrintable(c.getRevocationDate().toRawText()));
    QCOMPARE(c.getCaSerial().toHex(), caSerial);
    QCOMPARE(c.getCaTemplate(), tmpl);
    QCOMPARE(c.getCrlDays(), crlDays);
    QVERIFY2(sameTime(c.getCrlExpiry(), expiry), qPrintable(c.getCrlExpiry().toRawText()));
    // DER starts with 0x30, the SEQUENCE tag, and none of the old headers here do. Bare DER
    // expects trustInherit as its effective trust; the header rows expect trustNone.
    if (!body.startsWith(char(0x30)))
        QCOMPARE(c.getEffTrust(), int(trustNone));
    else
        QCOMPARE(c.getEffTrust(), int(trustInherit));

    // Read back as a current body, it stays the same certificate.
    pki_x509 current;
    // Loading the current body built from the old one gives the same certificate.
    loadBody(current, c.toData());
    QVERIFY(current.compare(&c));
}

void tst_pki_x509::damagedOldBodiesThrow_data()
{
    pki_x509 leaf;
    leaf.loadFromFile(path("leaf.pem"));
    const QByteArray der = certDer(leaf);
    OldFields f;
    f.revDate = timeDer("20100203040506Z");
    f.expiry = timeDer("20600101000000Z");
    f.caSerialHex = "0A";
    const QByteArray v5 = oldBody(5, der, f);

    QTest::addColumn<QByteArray>("body");
    QTest::newRow("empty") << QByteArray();
    // Three bytes cannot even hold the version.
    QTest::newRow("three bytes") << QByteArray("\x05\0\0", 3);
    // With D the DER size, D+8 cuts where the trust starts, D+12 where the date length starts, and
    // D+20 inside the date. 4 and 8 cut in the header, and the last two cut near the end.
    for (int cut : { 4, 8, 100, int(der.size()) + 8, int(der.size()) + 12,
                     int(der.size()) + 20, int(v5.size()) - 30, int(v5.size()) - 1 })
        QTest::addRow("v5 cut at %d", cut) << v5.left(cut);
    QByteArray negative = v5;
    // The certificate length sits at bytes 4 to 7; -5 is written there as FB FF FF FF.
    negative.replace(4, 4, le32(-5));
    QTest::newRow("negative certificate length") << negative;
    QByteArray huge = v5;
    // 0x7fffffff claims far more bytes than the body has.
    huge.replace(4, 4, le32(0x7fffffff));
    QTest::newRow("huge certificate length") << huge;
    QByteArray shortDer = v5;
    // Ten bytes short, so the DER is cut and every later field starts in the wrong place.
    shortDer.replace(4, 4, le32(int(der.size()) - 10));
    QTest::newRow("certificate length too short") << shortDer;
    QByteArray badRev = oldBody(4, der, OldFields());
    // In a version 4 body the date length sits at 12 + D. It is set to 3, and "abc" is inserted
    // after it as a date that is no DER time.
    badRev.replace(8 + der.size() + 4, 4, le32(3));
    badRev.insert(8 + der.size() + 8, "abc");
    QTest::newRow("revocation date garbage") << badRev;
    // 30 82 7f 00 opens a SEQUENCE with the two-byte length 0x7f00, far more than the seven bytes
    // that follow.
    QTest::newRow("bare garbage") << QByteArray("\x30\x82\x7f\x00garbage", 11);
}

void tst_pki_x509::damagedOldBodiesThrow()
{
    QFETCH(QByteArray, body);
    pki_x509 c;
    c.loadFromFile(path("ca.pem"));
    // Each row starts from ca.pem. A body that throws must leave this body unchanged.
    const QByteArray kept = c.toData();
    QVERIFY_THROWS_EXCEPTION(errorEx, loadOld(c, body));
    QCOMPARE(c.toData(), kept);
}

// --- trust ----------------------------------------------------------------------

void tst_pki_x509::effectiveTrustAlongChain_data()
{
    // Values as the rows use them: 0 is trustNone, 1 trustInherit and 2 trustAlways.
    QTest::addColumn<int>("root");
    QTest::addColumn<int>("inter");
    QTest::addColumn<int>("leaf");
    QTest::addColumn<int>("leafEff");
    // The root is trusted and both below it inherit, so 2 reaches the leaf through the
    // intermediate.
    QTest::newRow("root always") << 2 << 1 << 1 << 2;
    // An untrusted intermediate stops the root's trust.
    QTest::newRow("intermediate none") << 2 << 0 << 1 << 0;
    // The nearest explicit setting above the leaf wins.
    QTest::newRow("intermediate always, root none") << 0 << 2 << 1 << 2;
    QTest::newRow("leaf set itself") << 0 << 1 << 2 << 2;
    // With nothing set anywhere, the walk ends at a self-signed root that has nothing to inherit,
    // giving 0.
    QTest::newRow("self-signed root inheriting") << 1 << 1 << 1 << 0;
}

void tst_pki_x509::effectiveTrustAlongChain()
{
    QFETCH(int, root);
    QFETCH(int, inter);
    QFETCH(int, leaf);
    QFETCH(int, leafEff);

    Chain chain = makeChain();
    pki_x509 *r = chain.root.get(), *i = chain.inter.get(), *l = chain.leaf.get();
    r->setTrust(root);
    i->setTrust(inter);
    l->setTrust(leaf);

    // calcEffTrust returns the result and also stores it, which is what getEffTrust then reads.
    QCOMPARE(l->calcEffTrust(), leafEff);
    QCOMPARE(l->getEffTrust(), leafEff);
    // The walk reads the chain only; the root changes only when computed itself.
    QCOMPARE(r->getTrust(), root);
    // A self-signed certificate has nothing to inherit: it is untrusted,
    // and its setting stays as the operator made it.
    const int rootAfter = root == trustInherit ? int(trustNone) : root;
    QCOMPARE(r->calcEffTrust(), rootAfter);
    QCOMPARE(r->getTrust(), root);
    QCOMPARE(r->getEffTrust(), rootAfter);
    // Computing the root first does not change the leaf's answer.
    QCOMPARE(l->calcEffTrust(), leafEff);

    // Without a signer an inheriting certificate is untrusted.
    l->forgetSigner(i);
    // Inheriting again after the link is gone, so the answer depends only on the missing signer.
    l->setTrust(trustInherit);
    QCOMPARE(l->calcEffTrust(), int(trustNone));
}

// The list's text, its sort order and the trust in force go by one answer:
// a self-signed certificate stored as inheriting has nobody to inherit from
// and reads untrusted, while its stored setting stays as it was.
void tst_pki_x509::trustShownAsItCounts_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("inForce");
    QTest::addColumn<QString>("text");
    QTest::newRow("self-signed, inherit") << "root" << 1 << 0 << QString("不信任");
    QTest::newRow("self-signed, none") << "root" << 0 << 0 << QString("不信任");
    QTest::newRow("self-signed, always") << "root" << 2 << 2 << QString("永远信任");
    QTest::newRow("signed by another, inherit") << "inter" << 1 << 1 << QString("继承父级");
    QTest::newRow("signed by another, always") << "inter" << 2 << 2 << QString("永远信任");
}

void tst_pki_x509::trustShownAsItCounts()
{
    QFETCH(QString, which);
    QFETCH(int, stored);
    QFETCH(int, inForce);
    QFETCH(QString, text);

    Chain chain = makeChain();
    pki_x509 *c = which == "root" ? chain.root.get() : chain.inter.get();
    // The root is set to trustNone first. An inheriting intermediate then stays trustInherit in
    // force, and calcEffTrust is not checked for it below.
    chain.root->setTrust(trustNone);
    c->setTrust(stored);
    // A certificate of the same sort key to compare with.
    pki_x509 *other = chain.leaf.get();
    // The leaf is not self-signed, so its in-force value is its setting. Set to inForce, it gives
    // the same sort key as c.
    other->setTrust(inForce);

    QCOMPARE(c->trustInForce(), inForce);
    QCOMPARE(c->columnData(4).toString(), text);
    QCOMPARE(c->sortData(4), other->sortData(4));
    // Neither sorts before the other: the optional holds false both ways instead of being empty.
    QCOMPARE(c->sortsBefore(other, 4), std::optional<bool>(false));
    QCOMPARE(other->sortsBefore(c, 4), std::optional<bool>(false));
    // For an inheriting intermediate, the computed trust would come from the root's trustNone, so
    // only the other rows check calcEffTrust.
    if (inForce != trustInherit)
        QCOMPARE(c->calcEffTrust(), inForce);
    // Nothing read rewrites the setting, so a save stores it unchanged.
    QCOMPARE(c->getTrust(), stored);
    pki_x509 back;
    loadBody(back, c->toData());
    QCOMPARE(back.getTrust(), stored);
}

void tst_pki_x509::trustWalkStopsAtSigningLoop()
{
    // A and B are signed by each other's keys; the leaf hangs below A.
    auto a = makeCert("A", "B", k0.get(), k1.get());
    auto b = makeCert("B", "A", k1.get(), k0.get());
    auto leaf = makeCert("Leaf", "A", k2.get(), k0.get(), false);
    // Each verifies the other, so the signer links form a loop from A to B and back to A.
    QVERIFY(a->verifySigner(b.get()));
    QVERIFY(b->verifySigner(a.get()));
    QVERIFY(leaf->verifySigner(a.get()));
    for (pki_x509 *c : { a.get(), b.get(), leaf.get() })
        c->setTrust(trustInherit);

    // With every setting inheriting, the walk goes round the loop and must stop at trustNone
    // instead of running on.
    QCOMPARE(leaf->calcEffTrust(), int(trustNone));
    QCOMPARE(a->calcEffTrust(), int(trustNone));
    QCOMPARE(b->calcEffTrust(), int(trustNone));
    b->setTrust(trustAlways);
    // The leaf inherits from A, A from B, and B's trustAlways ends the walk.
    QCOMPARE(leaf->calcEffTrust(), int(trustAlways));
    QCOMPARE(a->calcEffTrust(), int(trustAlways));
}

void tst_pki_x509::trustClampAndSetters()
{
    pki_x509 c;
    c.loadFromFile(path("ca.pem"));
    const QByteArray body = c.toData();
    // The trust field follows the DER directly, so its offset is the DER size.
    const int trustAt = int(certDer(c).size());

    QByteArray seven = body;
    // A stored 7 is clamped to trustAlways, and a save writes 00 00 00 02 in its place.
    seven.replace(trustAt, 4, QByteArray("\0\0\0\7", 4));
    pki_x509 high;
    loadBody(high, seven);
    QCOMPARE(high.getTrust(), int(trustAlways));
    QCOMPARE(high.toData(), body.left(trustAt) + QByteArray("\0\0\0\2", 4) + body.mid(trustAt + 4));

    QByteArray negative = body;
    // FF FF FF FE is -2 in four big-endian bytes, and it is clamped to trustNone.
    negative.replace(trustAt, 4, QByteArray("\xff\xff\xff\xfe", 4));
    pki_x509 low;
    loadBody(low, negative);
    QCOMPARE(low.getTrust(), int(trustNone));

    // The setters handle values outside 0 to 2 differently from loading: they fall back to
    // trustInherit.
    for (int bad : { 3, -1, 100 }) {
        c.setTrust(bad);
        QCOMPARE(c.getTrust(), int(trustInherit));
        c.setEffTrust(bad);
        QCOMPARE(c.getEffTrust(), int(trustInherit));
    }
    c.setTrust(trustAlways);
    QCOMPARE(c.getTrust(), int(trustAlways));
    c.setEffTrust(trustNone);
    QCOMPARE(c.getEffTrust(), int(trustNone));
}

void tst_pki_x509::revokingEndsInheritedTrust()
{
    auto r = makeCert("Root", "Root", k0.get(), k0.get());
    auto l = makeCert("Leaf", "Root", k1.get(), k0.get(), false);
    QVERIFY(r->verifySigner(r.get()));
    QVERIFY(l->verifySigner(r.get()));
    r->setTrust(trustAlways);
    l->setTrust(trustInherit);
    QCOMPARE(l->calcEffTrust(), int(trustAlways));

    // Taken before revoking, so the revocation time stamped from the clock is not earlier than
    // this.
    const a1time before;
    // setRevoked(true) marks the root, sets its trust to trustNone and stamps the current time.
    // The leaf's inherited trust goes with it.
    r->setRevoked(true);
    QVERIFY(r->isRevoked());
    QCOMPARE(r->getTrust(), int(trustNone));
    QCOMPARE(r->calcEffTrust(), int(trustNone));
    QVERIFY(!(r->getRevocationDate() < before));
    QCOMPARE(l->calcEffTrust(), int(trustNone));
    // Restoring clears the mark only: the trust stays withdrawn.
    r->setRevoked(false);
    QVERIFY(!r->isRevoked());
    QCOMPARE(r->getTrust(), int(trustNone));
    QCOMPARE(r->calcEffTrust(), int(trustNone));
    QCOMPARE(l->calcEffTrust(), int(trustNone));
    r->setTrust(trustAlways);
    QCOMPARE(l->calcEffTrust(), int(trustAlways));

    // revoke takes an explicit date. The revocation entry pairs that date with the serial, 07 from
    // makeCert.
    l->revoke(at(2030, 5, 6));
    QVERIFY(l->isRevoked());
    QCOMPARE(l->getTrust(), int(trustNone));
    QCOMPARE(l->calcEffTrust(), int(trustNone));
    const x509rev entry = l->getRevocationEntry();
    QCOMPARE(entry.getSerial().toHex(), QString("07"));
    QCOMPARE(entry.getDate().toRawText(), QString("20300506000000Z"));
}

// --- validity -------------------------------------------------------------------

void tst_pki_x509::validityEncodingByYear_data()
{
    QTest::addColumn<int>("year");
    QTest::addColumn<int>("type");
    // UTCTime covers 1950 to 2049; before or after that range, GeneralizedTime is used.
    QTest::newRow("1950") << 1950 << V_ASN1_UTCTIME;
    QTest::newRow("2049") << 2049 << V_ASN1_UTCTIME;
    QTest::newRow("2050") << 2050 << V_ASN1_GENERALIZEDTIME;
    QTest::newRow("2199") << 2199 << V_ASN1_GENERALIZEDTIME;
    QTest::newRow("1949") << 1949 << V_ASN1_GENERALIZEDTIME;
}

void tst_pki_x509::validityEncodingByYear()
{
    QFETCH(int, year);
    QFETCH(int, type);
    pki_x509 c;
    // notBefore is later than notAfter here. The setters accept that order, and each field's
    // encoding depends on its own year.
    c.setNotBefore(at(year, 12, 31));
    c.setNotAfter(at(year, 1, 1));
    QCOMPARE(ASN1_STRING_type(X509_get0_notBefore(c.getCert())), type);
    QCOMPARE(ASN1_STRING_type(X509_get0_notAfter(c.getCert())), type);
    QCOMPARE(c.getNotBefore().toRawText(), QString::asprintf("%04d1231000000Z", year));
    QCOMPARE(c.getNotAfter().toRawText(), QString::asprintf("%04d0101000000Z", year));
    // A null time throws and leaves the earlier value in place.
    QVERIFY_THROWS_EXCEPTION(errorEx, c.setNotAfter(a1time(nullptr)));
    QCOMPARE(c.getNotAfter().toRawText(), QString::asprintf("%04d0101000000Z", year));

    // Through a signed certificate and its record body, and through openssl.
    c.setSubject(cnName("T"));
    c.setIssuer(cnName("T"));
    c.setPubKey(k0.get());
    // Self-signed with k0, so the body and openssl have a complete certificate to read.
    c.sign(k0.get(), EVP_sha256());
    pki_x509 back;
    loadBody(back, c.toData());
    QCOMPARE(back.getNotAfter().toRawText(), QString::asprintf("%04d0101000000Z", year));
    QCOMPARE(ASN1_STRING_type(X509_get0_notAfter(back.getCert())), type);
    c.writeCert(path("year.pem"), true);
    // openssl pads a one-digit day with a space, hence "Jan  1".
    QCOMPARE(openssl({ "x509", "-in", "year.pem", "-noout", "-enddate" }).trimmed(),
             QByteArray("notAfter=Jan  1 00:00:00 ") + QByteArray::number(year) + " GMT");
}

void tst_pki_x509::clampValidityToSigner_data()
{
    QTest::addColumn<int>("signerFrom");
    QTest::addColumn<int>("signerTo");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    // The certificate always starts at 2020 to 2030. The columns hold the signer's years, the
    // return value, and the certificate's years afterwards.
    QTest::newRow("inside both ends") << 2021 << 2029 << 2 << 2021 << 2029;
    // The signer covers the certificate: nothing moves, and the result is 0.
    QTest::newRow("outside") << 2019 << 2031 << 0 << 2020 << 2030;
    // Only the end moves, to 2029, and the result is 1.
    QTest::newRow("end only") << 2019 << 2029 << 1 << 2020 << 2029;
    // Moving the start gives 2, whether or not the end moves as well.
    QTest::newRow("start only") << 2021 << 2031 << 2 << 2021 << 2030;
    // The signer's end is a GeneralizedTime and the certificate's is UTCTime. The comparison goes
    // by time, so nothing moves.
    QTest::newRow("signer past 2050") << 2010 << 2060 << 0 << 2020 << 2030;
}

void tst_pki_x509::clampValidityToSigner()
{
    QFETCH(int, signerFrom);
    QFETCH(int, signerTo);
    QFETCH(int, result);
    QFETCH(int, from);
    QFETCH(int, to);
    pki_x509 signer, c;
    signer.setNotBefore(at(signerFrom, 1, 1));
    signer.setNotAfter(at(signerTo, 1, 1));
    c.setNotBefore(at(2020, 1, 1));
    c.setNotAfter(at(2030, 1, 1));
    QCOMPARE(c.clampValidityToSigner(&signer), result);
    QCOMPARE(c.getNotBefore().toRawText(), QString::asprintf("%04d0101000000Z", from));
    QCOMPARE(c.getNotAfter().toRawText(), QString::asprintf("%04d0101000000Z", to));
    // Without a signer there is nothing to clamp to, and the result is -1.
    QCOMPARE(c.clampValidityToSigner(nullptr), -1);
}

void tst_pki_x509::checkValidity_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<int>("result");
    // The result is 0 within the period, -1 after it and 1 before it, each relative to the current
    // time.
    QTest::newRow("valid") << 2000 << 2090 << 0;
    QTest::newRow("expired") << 2000 << 2001 << -1;
    QTest::newRow("not yet") << 2080 << 2090 << 1;
    // With notBefore in the future and notAfter in the past, the not-yet-valid answer is the one
    // given.
    QTest::newRow("both, not yet wins") << 2080 << 2001 << 1;
}

void tst_pki_x509::checkValidity()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(int, result);
    pki_x509 c;
    c.setNotBefore(at(from, 1, 1));
    c.setNotAfter(at(to, 1, 1));
    QCOMPARE(c.checkValidity(), result);
}

// --- CA data, copy, columns, icons ----------------------------------------------

void tst_pki_x509::caData()
{
    pki_x509 c;
    QCOMPARE(c.getCaSerial().toHex(), QString("01"));
    // nextCaSerial hands out the current value and then counts up: it returns 01 and stores 02.
    QCOMPARE(c.nextCaSerial().toHex(), QString("01"));
    QCOMPARE(c.getCaSerial().toHex(), QString("02"));
    QCOMPARE(c.getCrlDays(), 30);
    c.setCrlDays(0);
    // Zero and negative CRL days are ignored, so the default 30 stays.
    c.setCrlDays(-3);
    QCOMPARE(c.getCrlDays(), 30);
    c.setCrlDays(7);
    QCOMPARE(c.getCrlDays(), 7);
    c.setCaTemplate("Server");
    // An empty template is ignored as well, so "Server" stays.
    c.setCaTemplate("");
    QCOMPARE(c.getCaTemplate(), QString("Server"));
    c.setCrlExpiry(at(2051, 2, 3));
    QCOMPARE(c.getCrlExpiry().toRawText(), QString("20510203000000Z"));
    QCOMPARE(c.getVersion(), 1);
    QCOMPARE(c.getType(), int(CERT_RECORD));
    QCOMPARE(c.getColumnCount(), 6);
    // X509_get_version reports X509_VERSION_3, the value OpenSSL uses for an X.509 version 3
    // certificate.
    QCOMPARE(X509_get_version(c.getCert()), long(X509_VERSION_3));
}

void tst_pki_x509::canSign_data()
{
    QTest::addColumn<QString>("basicConstraints");
    QTest::addColumn<bool>("linkKey");
    QTest::addColumn<bool>("publicOnly");
    QTest::addColumn<bool>("result");
    // Signing takes all three: CA:TRUE, a linked key, and a private part in that key.
    QTest::newRow("ca with key") << "critical,CA:TRUE" << true << false << true;
    QTest::newRow("ca without key") << "critical,CA:TRUE" << false << false << false;
    QTest::newRow("ca with public key only") << "critical,CA:TRUE" << true << true << false;
    QTest::newRow("end entity with key") << "CA:FALSE" << true << false << false;
    QTest::newRow("no basic constraints") << "" << true << false << false;
}

void tst_pki_x509::canSign()
{
    QFETCH(QString, basicConstraints);
    QFETCH(bool, linkKey);
    QFETCH(bool, publicOnly);
    QFETCH(bool, result);

    pki_x509 c;
    c.setPubKey(k0.get());
    c.addExtension(makeExt(NID_basic_constraints, basicConstraints, &c, &c));
    // publicKey skips encryptWithEmptyPass; linked in the public-only row, it must not let the
    // certificate sign.
    auto pub = publicKey(rsaCaKey.get());
    if (linkKey)
        c.linkPrivKey(publicOnly ? pub.get() : k0.get());
    QCOMPARE(c.canSign(), result);
    // Column 5 shows the CRL expiry text only for a certificate that can sign.
    QCOMPARE(c.columnData(5).toString().startsWith("吊销列表有效期："), result);

    // An entry another operation left in the queue changes nothing: no
    // throw out of a view's data(), and the entry is still there.
    ERR_raise(ERR_LIB_USER, 42);
    // The last queued entry. It is compared after the calls below to show that they neither
    // cleared the queue nor added to it.
    const unsigned long queued = ERR_peek_last_error();
    QCOMPARE(c.canSign(), result);
    // Columns 0 to 6, one past the last, so the out-of-range path runs as well.
    for (int col = 0; col < 7; col++)
        c.columnData(col);
    QCOMPARE(ERR_peek_last_error(), queued);
    // Cleared so that the entry does not outlive this row.
    ERR_clear_error();
}

void tst_pki_x509::copyConstructor()
{
    pki_x509 c("orig");
    c.loadFromFile(path("ca.pem"));
    // Self-signed, so the item becomes its own signer, and the copy then points to it.
    QVERIFY(c.verifySigner(&c));
    c.linkPrivKey(k0.get());
    QCOMPARE(c.getPrivKey(), k0.get());
    // The key's use count after linking. The copy adds one use, and destroying the copy removes
    // it.
    const int uses = k0->getUseCount();
    c.setTrust(trustAlways);
    c.calcEffTrust();
    c.setCaSerial(a1int(99));
    c.setCaTemplate("t");
    c.setCrlDays(12);
    c.setCrlExpiry(at(2052, 1, 1));
    // revoke sets the trust to trustNone, so the trust is set again afterwards.
    c.revoke(at(2020, 1, 1));
    c.setTrust(trustAlways);

    {
        // A scope of its own, so the copy is destroyed before the use count is read again.
        pki_x509 copy(&c);
        QCOMPARE(copy.getIntName(), c.getIntName());
        QVERIFY(copy.compare(&c));
        // A separate certificate object with equal content.
        QVERIFY(copy.getCert() != c.getCert());
        QCOMPARE(copy.getSigner(), &c);
        QCOMPARE(copy.getPrivKey(), k0.get());
        QCOMPARE(k0->getUseCount(), uses + 1);
        QCOMPARE(copy.getTrust(), int(trustAlways));
        // The copy is not revoked, but it keeps the date, serial counter, template and CRL
        // settings.
        QVERIFY(!copy.isRevoked());
        QCOMPARE(copy.getRevocationDate().toRawText(), QString("20200101000000Z"));
        QCOMPARE(copy.getCaSerial().toHex(), QString("63"));
        QCOMPARE(copy.getCaTemplate(), QString("t"));
        QCOMPARE(copy.getCrlDays(), 12);
        QCOMPARE(copy.getCrlExpiry().toRawText(), QString("20520101000000Z"));
    }
    QCOMPARE(k0->getUseCount(), uses);
    c.unlinkPrivKey(k0.get());

    // Taking a library object over.
    pki_x509 owner(X509_dup(c.getCert()));
    QVERIFY(owner.compare(&c));
    QCOMPARE(owner.getIntName(), QString());
    QCOMPARE(owner.getTrust(), int(trustNone));
}

void tst_pki_x509::columnsAndIcons()
{
    // Widths 1 to 4 tell the four icons apart. icons is a static table of pixmap pointers that
    // every item reads.
    QPixmap pix[4];
    for (int i = 0; i < 4; i++) {
        pix[i] = QPixmap(1 + i, 1);
        pki_x509::icons[i] = &pix[i];
    }

    auto root = makeCert("Root", "Root", k0.get(), k0.get());
    QVERIFY(root->verifySigner(root.get()));
    root->setTrust(trustAlways);
    root->setNotAfter(at(2061, 2, 3));
    // Column 0 is the name, 2 the serial 07, 3 the notAfter date in GMT and 4 the trust text.
    // Column 5 is empty while the certificate cannot sign, and column 6 is past the end.
    QCOMPARE(root->columnData(0).toString(), QString("Root"));
    QCOMPARE(root->columnData(1).toString(), QString("Root"));
    QCOMPARE(root->columnData(2).toString(), QString("07"));
    QCOMPARE(root->columnData(3).toString(), QString("2061-02-03 GMT"));
    QCOMPARE(root->columnData(4).toString(), QString("永远信任"));
    QCOMPARE(root->columnData(5).toString(), QString());
    QVERIFY(!root->columnData(6).isValid());
    // The icon index adds 1 for a linked private key and 2 for a certificate untrusted in force.
    // So trusted without a key gives 0, with a key 1, untrusted with a key 3, and untrusted
    // without one 2, whose pixmap is 3 wide.
    QCOMPARE(root->iconIndex(), 0);

    root->linkPrivKey(k0.get());
    root->setCrlExpiry(at(2040, 1, 2));
    QCOMPARE(root->columnData(5).toString(), QString("吊销列表有效期：2040-01-02 GMT"));
    QCOMPARE(root->iconIndex(), 1);
    QCOMPARE(root->getIcon().value<QPixmap>().width(), 2);

    root->setTrust(trustInherit); // self-signed: nothing to inherit
    QCOMPARE(root->columnData(4).toString(), QString("不信任"));
    QCOMPARE(root->iconIndex(), 3);
    // Drawing the icon leaves the setting alone.
    QCOMPARE(root->getTrust(), int(trustInherit));
    QCOMPARE(root->columnData(4).toString(), QString("不信任"));
    root->unlinkPrivKey(k0.get());
    QCOMPARE(root->getIcon().value<QPixmap>().width(), 3);

    // Once revoked, column 5 shows the revocation date.
    root->revoke(at(2024, 1, 31));
    QCOMPARE(root->columnData(5).toString(), QString("2024-01-31 GMT"));

    // Reset so that no later test finds pointers to these local pixmaps. With no icon set, getIcon
    // returns an invalid variant.
    for (QPixmap *&p : pki_x509::icons)
        p = nullptr;
    QVERIFY(!root->getIcon().isValid());
}

void tst_pki_x509::digestOfSignature()
{
    pki_x509 rsa, dsa, empty;
    rsa.loadFromFile(path("ca.pem"));
    dsa.loadFromFile(path("dsa.pem"));
    // The digest follows the signature algorithm: SHA-256 for the RSA CA and SHA-1 for the DSA
    // root. An unsigned item gives null.
    QCOMPARE(EVP_MD_get_type(rsa.getDigest()), NID_sha256);
    QCOMPARE(EVP_MD_get_type(dsa.getDigest()), NID_sha1);
    QCOMPARE(dsa.getSigAlgName(), QString("dsaWithSHA1"));
    QCOMPARE(empty.getDigest(), nullptr);
}

void tst_pki_x509::serialDigestLeavesCertificateAlone()
{
    pki_x509 c, other;
    c.loadFromFile(path("leaf.pem"));
    other.loadFromFile(path("ca.pem"));
    const QByteArray der = certDer(c);

    // The digest with the own serial is the digest of the to-be-signed part.
    QCOMPARE(c.digestWithSerial(c.getSerial()).toHex(), c.hashCertInfo(EVP_md5()).toHex());
    const a1int seed(42);
    // The seed takes the serial's place in the digest, and the certificate's encoding stays as it
    // was.
    const a1int d = c.digestWithSerial(seed);
    QCOMPARE(certDer(c), der);
    QVERIFY(!c.serialMatchesDigest(seed));
    c.setSerial(d);
    // With the seed's digest as its serial, the certificate matches that seed.
    QVERIFY(c.serialMatchesDigest(seed));
    // ca.pem has a different issuer and serial, so the two differ. A second copy of the leaf with
    // the same serial does not differ.
    QVERIFY(c.issuerAndSerialDiffer(&other));
    pki_x509 same;
    same.loadFromFile(path("leaf.pem"));
    same.setSerial(d);
    QVERIFY(!c.issuerAndSerialDiffer(&same));
}

// --- revocation marks of a revocation list ----------------------------------------

void tst_pki_x509::listMarkStaysOutOfRecord_data()
{
    QTest::addColumn<bool>("storedRevoked");
    QTest::newRow("not revoked by the operator") << false;
    QTest::newRow("revoked by the operator") << true;
}

void tst_pki_x509::listMarkStaysOutOfRecord()
{
    QFETCH(bool, storedRevoked);

    pki_x509 c("marked");
    loadOperatorLeaf(c, storedRevoked);
    const QByteArray body = c.toData();
    // The operator's revocation date, compared with the copy's date below.
    const a1time stored = c.getRevocationDate();

    // The mark holds a date shared with the list. While the mark lasts, isRevoked, the date, the
    // revocation entry and column 5 all come from it.
    c.markRevokedByList(std::make_shared<const a1time>(at(2044, 4, 4)));
    QVERIFY(c.isMarkedByList());
    QVERIFY(c.isRevoked());
    QCOMPARE(c.getRevocationDate().toRawText(), QString("20440404000000Z"));
    QCOMPARE(c.getRevocationEntry().getDate().toRawText(), QString("20440404000000Z"));
    QCOMPARE(c.getRevocationEntry().getSerial(), c.getSerial());
    QCOMPARE(c.columnData(5).toString(), QString("2044-04-04 GMT"));
    QCOMPARE(c.calcEffTrust(), int(trustNone));
    // The mark withdraws the trust while it lasts.
    QCOMPARE(c.getTrust(), int(trustNone));

    // What a save writes is the operator's state, byte for byte: the
    // setting underneath the mark included.
    QCOMPARE(c.toData(), body);
    pki_x509 back;
    loadBody(back, c.toData());
    // A loaded body never carries a mark; its revoked state and date are the operator's.
    QVERIFY(!back.isMarkedByList());
    QCOMPARE(back.isRevoked(), storedRevoked);
    QCOMPARE(back.getTrust(), int(trustAlways));
    if (storedRevoked)
        QCOMPARE(back.getRevocationDate().toRawText(), QString("20330303000000Z"));

    // A copy starts without the mark and shows the stored date.
    pki_x509 copy(&c);
    QVERIFY(!copy.isMarkedByList());
    QVERIFY(!copy.isRevoked());
    QCOMPARE(copy.getRevocationDate(), stored);
    // The original keeps its mark.
    QVERIFY(c.isMarkedByList());
}

void tst_pki_x509::operatorActionsReplaceListMark_data()
{
    QTest::addColumn<bool>("storedRevoked");
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("revokedAfter");
    // Each action is tried on a leaf stored as valid and on one stored as revoked.
    for (bool stored : { false, true }) {
        const char *s = stored ? "stored revoked, " : "stored valid, ";
        QTest::addRow("%sunrevoke", s) << stored << "unrevoke" << false;
        QTest::addRow("%srevoke now", s) << stored << "revoke now" << true;
        QTest::addRow("%srevoke at a date", s) << stored << "revoke at" << true;
    }
}

void tst_pki_x509::operatorActionsReplaceListMark()
{
    QFETCH(bool, storedRevoked);
    QFETCH(QString, action);
    QFETCH(bool, revokedAfter);

    pki_x509 c("op");
    loadOperatorLeaf(c, storedRevoked);
    c.markRevokedByList(std::make_shared<const a1time>(at(2044, 4, 4)));
    QVERIFY(c.isRevoked());

    // Taken before the action, so the date from "revoke now" can be checked as not earlier than
    // this.
    const a1time before;
    if (action == "unrevoke")
        c.setRevoked(false);
    else if (action == "revoke now")
        c.setRevoked(true);
    else
        c.revoke(at(2055, 5, 5));

    // Any of the three actions ends the mark.
    QVERIFY(!c.isMarkedByList());
    QCOMPARE(c.isRevoked(), revokedAfter);
    // Revoking withdraws the operator's trust; restoring ends the mark, and
    // with it what the mark withdrew.
    const int trustAfter = revokedAfter ? trustNone : trustAlways;
    QCOMPARE(c.calcEffTrust(), trustAfter);
    QCOMPARE(c.getTrust(), trustAfter);
    if (action == "revoke at") {
        QCOMPARE(c.getRevocationDate().toRawText(), QString("20550505000000Z"));
    } else if (action == "revoke now") {
        QVERIFY(!(c.getRevocationDate() < before));
        // "revoke now" stamps the current time, not the list's date.
        QVERIFY(c.getRevocationDate() != at(2044, 4, 4));
    }
    // A revoked certificate's entry carries that same date. A restored one shows nothing of the
    // list's 2044 in column 5.
    if (revokedAfter)
        QCOMPARE(c.getRevocationEntry().getDate(), c.getRevocationDate());
    else
        QVERIFY(!c.columnData(5).toString().contains("2044"));

    // The operator's state now reaches the record.
    pki_x509 back;
    loadBody(back, c.toData());
    QCOMPARE(back.isRevoked(), revokedAfter);
    if (revokedAfter)
        QCOMPARE(back.getRevocationDate(), c.getRevocationDate());
}

void tst_pki_x509::listMarkEndsInheritedTrust()
{
    Chain chain = makeChain();
    pki_x509 *r = chain.root.get(), *i = chain.inter.get(), *l = chain.leaf.get();
    r->setTrust(trustAlways);
    i->setTrust(trustInherit);
    l->setTrust(trustInherit);
    QCOMPARE(l->calcEffTrust(), int(trustAlways));

    const auto date = std::make_shared<const a1time>(at(2040, 1, 1));
    // A mark on the intermediate withdraws its trust setting and cuts the
    // leaf off from the root's trust; the leaf's setting stays.
    i->markRevokedByList(date);
    // The mark withdraws the intermediate's trust at once, its effective trust included.
    QCOMPARE(i->getEffTrust(), int(trustNone));
    QCOMPARE(i->calcEffTrust(), int(trustNone));
    QCOMPARE(l->calcEffTrust(), int(trustNone));
    QCOMPARE(l->getEffTrust(), int(trustNone));
    QCOMPARE(l->getTrust(), int(trustInherit));
    QCOMPARE(i->getTrust(), int(trustNone));
    // The root above the mark keeps its trust.
    QCOMPARE(r->calcEffTrust(), int(trustAlways));
    QVERIFY(!l->isRevoked());

    // A leaf set to trust itself keeps that trust below a marked signer.
    l->setTrust(trustAlways);
    QCOMPARE(l->calcEffTrust(), int(trustAlways));
    l->setTrust(trustInherit);

    // The operator restoring the intermediate ends the mark, and what the
    // mark withdrew with it: its setting passes the root's trust on again.
    i->setRevoked(false);
    // setRevoked(false) ends the mark and brings back the setting underneath it, trustInherit.
    QCOMPARE(i->getTrust(), int(trustInherit));
    QCOMPARE(l->calcEffTrust(), int(trustAlways));

    // A marked root ends it for the whole chain.
    r->markRevokedByList(date);
    QCOMPARE(r->calcEffTrust(), int(trustNone));
    QCOMPARE(r->getTrust(), int(trustNone));
    QCOMPARE(i->calcEffTrust(), int(trustNone));
    QCOMPARE(l->calcEffTrust(), int(trustNone));

    // A marked certificate is untrusted whatever its own setting.
    l->markRevokedByList(date);
    // A trust set while marked reads trustNone until the mark ends.
    l->setTrust(trustAlways);
    QCOMPARE(l->calcEffTrust(), int(trustNone));
    QCOMPARE(l->getTrust(), int(trustNone));
    // The setting waits underneath the mark.
    l->setRevoked(false);
    QCOMPARE(l->getTrust(), int(trustAlways));
}

void tst_pki_x509::listMarksShareOneDate()
{
    auto a = makeCert("A", "A", k0.get(), k0.get());
    auto b = makeCert("B", "A", k1.get(), k0.get());
    a->setTrust(trustAlways);
    QCOMPARE(a->calcEffTrust(), int(trustAlways));
    // The body and date before any mark, used to show that a null mark changes nothing.
    const QByteArray body = a->toData();
    const a1time stored = a->getRevocationDate();

    // Marking with nothing changes nothing.
    a->markRevokedByList(nullptr);
    QVERIFY(!a->isMarkedByList());
    QVERIFY(!a->isRevoked());
    QCOMPARE(a->getEffTrust(), int(trustAlways));
    QCOMPARE(a->getRevocationDate(), stored);
    QCOMPARE(a->toData(), body);

    auto shared = std::make_shared<const a1time>(at(2038, 1, 19));
    a->markRevokedByList(shared);
    b->markRevokedByList(shared);
    QCOMPARE(a->getRevocationDate().toRawText(), QString("20380119000000Z"));
    // Both items read the one date held by shared.
    QCOMPARE(b->getRevocationDate(), a->getRevocationDate());
    // Both hold the list's date itself, not copies of it.
    QCOMPARE(shared.use_count(), 3L);

    // Nothing leaves a mark in place with its date.
    a->markRevokedByList(nullptr);
    QVERIFY(a->isMarkedByList());
    QCOMPARE(a->getRevocationDate().toRawText(), QString("20380119000000Z"));

    // A later list's mark replaces the earlier one.
    a->markRevokedByList(std::make_shared<const a1time>(at(2039, 2, 2)));
    QCOMPARE(a->getRevocationDate().toRawText(), QString("20390202000000Z"));
    QCOMPARE(b->getRevocationDate().toRawText(), QString("20380119000000Z"));
    // The first date lost a's hold, so the count drops from 3 to 2: shared and b.
    QCOMPARE(shared.use_count(), 2L);

    // The date lives as long as a certificate holds it.
    const std::weak_ptr<const a1time> watch = shared;
    // Only b holds the first date now.
    shared.reset();
    QVERIFY(!watch.expired());
    QCOMPARE(b->getRevocationDate().toRawText(), QString("20380119000000Z"));
    // Ending b's mark releases the last reference, so the date is freed.
    b->setRevoked(false);
    QVERIFY(watch.expired());
    QVERIFY(!b->isRevoked());
}

// Creates the test object and runs its slots. The moc file supplies the Q_OBJECT code for a class
// declared in a .cpp file.
QTEST_MAIN(tst_pki_x509)
#include "tst_pki_x509.moc"
