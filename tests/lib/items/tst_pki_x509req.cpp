/*
 * Tests the certificate-request item class against the OpenSSL command line in both directions.
 * Requests and SPKAC lines written by `openssl req` and `openssl spkac` are loaded and checked,
 * and requests built here with createReq are written out and verified by the command line.
 * initTestCase generates the keys once into a temporary directory, and private helpers wrap the
 * tool, key loading and request loading so every test works on files there. Further tests cover
 * the SPKAC text parser (cross-checked against the library's NCONF reader), record bodies and how
 * damaged ones are refused, automatic internal names, key linking with use counts, columns, icons
 * and dumping to a directory.
 */
#include <QtTest>

#include <memory>

#include <QPixmap>
#include <QTemporaryDir>

#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "db_file.h"
#include "errorEx.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_key.h"
#include "pki_x509req.h"
#include "spkacFile.h"
#include "x509extList.h"
#include "x509name.h"

using ReqPtr = std::unique_ptr<pki_x509req>;
using KeyPtr = std::unique_ptr<pki_key>;

// Registers QList<int> with the meta-type system so data-driven tests can carry lists of NIDs as a
// column.
Q_DECLARE_METATYPE(QList<int>)

namespace {

// Returns the first commonName entry of the subject, the short way the tests check which subject a
// request carries.
QString cn(const pki_x509req &req)
{
    return req.getSubject().getEntryByNid(NID_commonName);
}

// Keeps list order, so one QCOMPARE checks both which extensions are present and the order they
// come in.
QList<int> extNids(const x509extList &list)
{
    QList<int> nids;
    for (const x509ext &e : list)
        nids << e.getNid();
    return nids;
}

// A body as the record file hands it over: the header is not needed by
// the reader beyond its length.
db_header headerFor(int bodySize)
{
    // Value-initialisation leaves every other header field zero. Only len is set, to body plus
    // header, so a 500-byte body gives len = 500 + DB_HEADER_SIZE.
    db_header h{};
    h.len = uint32_t(bodySize + DB_HEADER_SIZE);
    return h;
}

using TestPki::loadBody;

// Wraps create so extensions can be chained into an x509extList with operator<<.
x509ext makeExt(int nid, const QString &value)
{
    x509ext e;
    e.create(nid, value);
    return e;
}

// Counts the attributes carrying one NID by searching onward from the last index found.
int attrCount(X509_REQ *req, int nid)
{
    int n = 0;
    // Starting at -1 makes the first search begin at index 0. The library returns -1 once no
    // further match exists, which ends the loop.
    for (int i = -1; (i = X509_REQ_get_attr_by_NID(req, nid, i)) >= 0;)
        n++;
    return n;
}

} // namespace

class tst_pki_x509req : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Clears the OpenSSL error queue before each test function, so a later check that
    // ERR_peek_error is 0 sees only that test's errors.
    void init() { ERR_clear_error(); }

    void opensslRequestsLoad_data();
    void opensslRequestsLoad();
    void pemAndDerAreTheSameRequest();
    void brokenSignatureDoesNotVerify_data();
    void brokenSignatureDoesNotVerify();

    void ourRequestsPassOpenssl_data();
    void ourRequestsPassOpenssl();
    void createReqDropsIssuerOnlyAndDoubledExtensions();
    void createReqWithoutExtensions();
    void createReqRefusesPublicKey();
    void createReqCancelledLeavesRequestAlone();
    void attributesSurviveResigning();

    void spkacFromOpensslLoads();
    void spkacErrors_data();
    void spkacErrors();
    void spkacWithBadSignature();
    void spkacFileSyntax_data();
    void spkacFileSyntax();

    void recordBodyRoundTrip_data();
    void recordBodyRoundTrip();
    void damagedBodyThrows_data();
    void damagedBodyThrows();
    void unstorableEncoding();
    void unsignedBodyOfOlderVersionsLoads();

    void autoName_data();
    void autoName();
    void autoNameFallsBackToFileName();
    void keyLinkingCountsUses();
    void baseOperations();
    void columnsAndIcons();
    void filesThatCannotBeOpened();
    void writeToDirWritesPem();
    void spkacRequestDumpsAsSpkacFile_data();
    void spkacRequestDumpsAsSpkacFile();

private:
    QString path(const QString &name) const { return tmp.filePath(name); }
    // Runs the command line with the temporary directory as its working directory. Relative key
    // and output names in args therefore refer to files there. Returns the exit code, and fills
    // out with the tool's output when it is given.
    int openssl(const QStringList &args, QByteArray *out = nullptr)
    {
        return TestFiles::openssl(args, tmp.path(), out);
    }
    // A key item with a private part, encrypted without a password.
    pki_key *privateKey(const QString &file);
    // Reads the key through pki_key's own file loader and names the item after the file. Used for
    // the public half and as the reference key in comparisons.
    pki_key *publicKey(const QString &file);
    QString opensslRequest(const QString &key, const QString &subject, bool der);
    QByteArray spkacLine(const QString &key, const QString &digest = "md5");
    bool opensslVerifies(const QString &file, bool der);
    ReqPtr loadReq(const QString &file);

    // Holds every generated key and file for the whole run, so names such as "rsa.pem" resolve
    // here in every test.
    QTemporaryDir tmp;
    // Supplies queued answers to password prompts: a password with queuePassword, an abort with
    // queueCancel.
    ScriptedShell shell;
};

// Generates a 2048-bit RSA key, a 1024-bit RSA key used as an unrelated key, DSA parameters and a
// DSA key, and the public half of the RSA key. Later tests refer to them by file name.
// unstorableEncoding relies on the 2048-bit size for its 256 signature bytes.
void tst_pki_x509req::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(tmp.isValid());
    QCOMPARE(openssl({ "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                       "-out", "rsa.pem" }), 0);
    QCOMPARE(openssl({ "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                       "-out", "other.pem" }), 0);
    QCOMPARE(openssl({ "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                       "dsa_paramgen_bits:1024", "-out", "dsaparam.pem" }), 0);
    QCOMPARE(openssl({ "genpkey", "-paramfile", "dsaparam.pem", "-out", "dsa.pem" }), 0);
    QCOMPARE(openssl({ "pkey", "-in", "rsa.pem", "-pubout", "-out", "rsapub.pem" }), 0);
}

// Reads the PEM through a memory BIO with no password callback, so only unencrypted key files
// load. On failure it returns null instead of throwing, and callers check that with QVERIFY. The
// caller owns the returned item.
pki_key *tst_pki_x509req::privateKey(const QString &file)
{
    const QByteArray pem = TestFiles::readAll(path(file));
    BioPtr bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!pkey)
        return nullptr;
    auto *key = new pki_key(pkey);
    key->setIntName(file);
    key->encryptWithEmptyPass();
    return key;
}

pki_key *tst_pki_x509req::publicKey(const QString &file)
{
    auto *key = new pki_key(file);
    key->loadFromFile(path(file));
    return key;
}

// The static counter gives every call its own output name: the first call with der writes
// ossl1.der, a second PEM call writes ossl2.pem. Earlier files of the run are never overwritten.
// Both extensions are always added, in the order subjectAltName then keyUsage, which
// opensslRequestsLoad expects.
QString tst_pki_x509req::opensslRequest(const QString &key, const QString &subject, bool der)
{
    static int n = 0;
    const QString out = QString("ossl%1.%2").arg(++n).arg(der ? "der" : "pem");
    QByteArray log;
    int rc = openssl({ "req", "-new", "-utf8", "-key", key, "-subj", subject, "-addext",
                       "subjectAltName=DNS:www.example.org", "-addext",
                       "keyUsage=digitalSignature", "-outform", der ? "DER" : "PEM", "-out", out },
                     &log);
    if (rc != 0)
        qWarning() << log;
    // Returns the full path on success. On failure it returns an empty string after logging the
    // tool's output.
    return rc == 0 ? path(out) : QString();
}

// `openssl spkac` prints one "SPKAC=<base64>" line, and trimming drops its line ending. Tests
// strip the six characters of "SPKAC=" with mid(6) to reach the base64 DER. Returns an empty array
// when the tool fails.
QByteArray tst_pki_x509req::spkacLine(const QString &key, const QString &digest)
{
    QByteArray out;
    if (openssl({ "spkac", "-key", key, "-digest", digest, "-challenge", "hello" }, &out) != 0)
        return QByteArray();
    return out.trimmed();
}

bool tst_pki_x509req::opensslVerifies(const QString &file, bool der)
{
    // The command line's exit code does not tell a failed signature check.
    QByteArray out;
    int rc = openssl({ "req", "-verify", "-noout", "-inform", der ? "DER" : "PEM", "-in", file },
                     &out);
    // Counts as verified only with exit code 0, "verify OK" present and no "failure" anywhere in
    // the output.
    return rc == 0 && out.contains("verify OK") && !out.contains("failure");
}

// The internal name starts as the file's base name, and loadFromFile may replace it from the
// subject. Errors are thrown as errorEx, so tests that expect a failure call loadFromFile directly
// instead.
ReqPtr tst_pki_x509req::loadReq(const QString &file)
{
    ReqPtr req(new pki_x509req(pki_base::baseName(file)));
    req->loadFromFile(file);
    return req;
}

// --- what the command line writes, we read -----------------------------------

void tst_pki_x509req::opensslRequestsLoad_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("der");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("commonName");
    QTest::addColumn<QString>("organization");
    QTest::addColumn<QString>("sigAlg");

    const QString plain = "/C=DE/O=Example Org/CN=server.example.org";
    // A multibyte subject, passed with -utf8, checks that non-ASCII names come through the reader
    // unchanged.
    const QString utf8 = "/C=CN/O=示例公司/CN=张三的服务器";
    QTest::newRow("rsa pem") << "rsa.pem" << false << plain << "server.example.org"
                             << "Example Org" << "sha256WithRSAEncryption";
    QTest::newRow("rsa der") << "rsa.pem" << true << plain << "server.example.org"
                             << "Example Org" << "sha256WithRSAEncryption";
    QTest::newRow("dsa pem") << "dsa.pem" << false << plain << "server.example.org"
                             << "Example Org" << "dsa_with_SHA256";
    QTest::newRow("dsa der") << "dsa.pem" << true << plain << "server.example.org"
                             << "Example Org" << "dsa_with_SHA256";
    QTest::newRow("utf8 pem") << "rsa.pem" << false << utf8 << "张三的服务器" << "示例公司"
                              << "sha256WithRSAEncryption";
    QTest::newRow("utf8 der") << "dsa.pem" << true << utf8 << "张三的服务器" << "示例公司"
                              << "dsa_with_SHA256";
}

void tst_pki_x509req::opensslRequestsLoad()
{
    QFETCH(QString, key);
    QFETCH(bool, der);
    QFETCH(QString, subject);
    QFETCH(QString, commonName);
    QFETCH(QString, organization);
    QFETCH(QString, sigAlg);

    const QString file = opensslRequest(key, subject, der);
    QVERIFY(!file.isEmpty());
    ReqPtr req = loadReq(file);
    QCOMPARE(cn(*req), commonName);
    QCOMPARE(req->getSubject().getEntryByNid(NID_organizationName), organization);
    // The subject keeps the order of the file: countryName comes first, as it does in the -subj
    // string.
    QCOMPARE(req->getSubject().nidAt(0), NID_countryName);
    // Loading sets the internal name from the commonName, not from the file name that loadReq
    // gave.
    QCOMPARE(req->getIntName(), commonName);
    QCOMPARE(extNids(req->getExtensions()), QList<int>({ NID_subject_alt_name, NID_key_usage }));
    QCOMPARE(req->getSigAlgName(), sigAlg);
    QVERIFY(!req->isSpki());
    // verify returns 1 for a good signature. The broken-signature test shows it returns 0 for a
    // bad one.
    QCOMPARE(req->verify(), 1);

    // getPubKey hands back a new key item that the caller owns. It must equal the key read from
    // the same file the command line signed with.
    KeyPtr pub(req->getPubKey());
    KeyPtr expected(publicKey(key));
    QVERIFY(pub);
    QVERIFY(expected->compare(pub.get()));
}

// The same request converted to DER by the command line must compare equal to its PEM form. A
// different subject, a null pointer or a bare pki_base must not.
void tst_pki_x509req::pemAndDerAreTheSameRequest()
{
    const QString pem = opensslRequest("rsa.pem", "/CN=same", false);
    QCOMPARE(openssl({ "req", "-in", pem, "-outform", "DER", "-out", "same.der" }), 0);
    ReqPtr a = loadReq(pem);
    ReqPtr b = loadReq(path("same.der"));
    QVERIFY(a->compare(b.get()));
    ReqPtr other = loadReq(opensslRequest("rsa.pem", "/CN=other", false));
    QVERIFY(!a->compare(other.get()));
    QVERIFY(!a->compare(nullptr));
    pki_base notARequest;
    QVERIFY(!a->compare(&notARequest));
}

void tst_pki_x509req::brokenSignatureDoesNotVerify_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("inSignature");
    QTest::newRow("rsa signature byte") << "rsa.pem" << true;
    QTest::newRow("rsa subject byte") << "rsa.pem" << false;
    QTest::newRow("dsa signature byte") << "dsa.pem" << true;
    QTest::newRow("dsa subject byte") << "dsa.pem" << false;
}

void tst_pki_x509req::brokenSignatureDoesNotVerify()
{
    QFETCH(QString, key);
    QFETCH(bool, inSignature);
    const QString file = opensslRequest(key, "/CN=tampered", true);
    QByteArray der = TestFiles::readAll(file);
    // The last byte lies in the signature (for DSA inside its integer s);
    // "tampered" lies in the signed part.
    const int at = inSignature ? int(der.size()) - 1 : int(der.indexOf("tampered"));
    QVERIFY(at > 0);
    // Flips the lowest bit, so the file stays the same length and still parses.
    der[at] = char(der.at(at) ^ 0x01);
    const QString broken = path("broken.der");
    QVERIFY(TestFiles::writeAll(broken, der));

    ReqPtr req = loadReq(broken);
    // A failed check gives 0, not -1, and leaves nothing on the OpenSSL error queue.
    QCOMPARE(req->verify(), 0);
    QCOMPARE(ERR_peek_error(), 0ul);
    // The command line agrees.
    QVERIFY(!opensslVerifies(broken, true));
}

// --- what we write, the command line reads -----------------------------------

void tst_pki_x509req::ourRequestsPassOpenssl_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("digest");
    QTest::addColumn<bool>("pem");
    QTest::addColumn<QString>("commonName");
    QTest::newRow("rsa sha256 pem") << "rsa.pem" << "SHA256" << true << "web.example.org";
    QTest::newRow("rsa sha1 der") << "rsa.pem" << "SHA1" << false << "web.example.org";
    QTest::newRow("dsa sha1 pem") << "dsa.pem" << "SHA1" << true << "dsa.example.org";
    QTest::newRow("dsa sha256 der") << "dsa.pem" << "SHA256" << false << "dsa.example.org";
    QTest::newRow("utf8 name") << "rsa.pem" << "SHA256" << true << "李四 · 证书";
}

// Each row signs with a key and digest looked up by name, writes PEM or DER, and checks the result
// three ways: the command line's verification, its subject and extension text, and reading the
// file back here.
void tst_pki_x509req::ourRequestsPassOpenssl()
{
    QFETCH(QString, key);
    QFETCH(QString, digest);
    QFETCH(bool, pem);
    QFETCH(QString, commonName);

    KeyPtr k(privateKey(key));
    QVERIFY(k);
    x509name dn;
    dn.addEntryByNid(NID_countryName, "CN");
    dn.addEntryByNid(NID_commonName, commonName);
    x509extList el;
    el << makeExt(NID_basic_constraints, "critical,CA:FALSE")
       << makeExt(NID_subject_alt_name, "DNS:alt.example.org");
    pki_x509req req("ours");
    // The digest comes from its name via EVP_get_digestbyname, so "SHA1" and "SHA256" pick the
    // library's digests.
    req.createReq(k.get(), dn, EVP_get_digestbyname(qPrintable(digest)), el);
    QCOMPARE(req.verify(), 1);

    const QString file = path(pem ? "ours.pem" : "ours.der");
    req.writeReq(file, pem);
    QVERIFY(opensslVerifies(file, !pem));
    QByteArray out;
    QCOMPARE(openssl({ "req", "-noout", "-inform", pem ? "PEM" : "DER", "-in", file, "-subject",
                       "-nameopt", "RFC2253,-esc_msb" },
                     &out),
             0);
    // RFC2253 prints the RDNs in reverse order, so the name built as C then CN reads
    // "CN=...,C=CN". Turning off esc_msb keeps UTF-8 bytes unescaped, so the multibyte commonName
    // matches as text.
    QVERIFY2(out.contains(QString("CN=" + commonName + ",C=CN").toUtf8()), out.constData());
    QCOMPARE(openssl({ "req", "-noout", "-text", "-inform", pem ? "PEM" : "DER", "-in", file },
                     &out),
             0);
    QVERIFY(out.contains("X509v3 Basic Constraints: critical"));
    QVERIFY(out.contains("DNS:alt.example.org"));

    // And back: the file reads as the same request.
    ReqPtr back = loadReq(file);
    QVERIFY(back->compare(&req));
}

// Seven extensions go in: keyUsage, subject and authority key identifiers, issuer alternative
// name, an empty extension, basicConstraints and a second keyUsage. Only keyUsage and
// basicConstraints come out.
void tst_pki_x509req::createReqDropsIssuerOnlyAndDoubledExtensions()
{
    KeyPtr k(privateKey("rsa.pem"));
    x509name dn;
    dn.addEntryByNid(NID_commonName, "extensions");
    x509extList el;
    el << makeExt(NID_key_usage, "digitalSignature")
       << makeExt(NID_subject_key_identifier, "01:02:03:04")
       << makeExt(NID_authority_key_identifier, "DER:30:03:80:01:01")
       << makeExt(NID_issuer_alt_name, "email:ca@example.org") << x509ext()
       << makeExt(NID_basic_constraints, "CA:FALSE")
       << makeExt(NID_key_usage, "keyEncipherment");
    QCOMPARE(el.size(), 7);
    // Every non-empty extension was created validly, so anything dropped is dropped by createReq
    // and not by a failed create.
    for (const x509ext &e : std::as_const(el))
        QVERIFY(e.getNid() == NID_undef || e.isValid());
    // A copy taken before signing, to show afterwards that createReq worked on its own list and
    // left the caller's alone.
    const x509extList callers = el;

    pki_x509req req;
    req.createReq(k.get(), dn, EVP_sha256(), el);
    QCOMPARE(el.size(), callers.size());   // the caller's list is untouched
    x509extList got = req.getExtensions();
    // The later keyUsage replaced the earlier one in its place.
    QCOMPARE(extNids(got), QList<int>({ NID_key_usage, NID_basic_constraints }));
    // The value text is the library's rendering of the second keyUsage, "keyEncipherment".
    QCOMPARE(got.at(0).getValueText().trimmed(), QString("Key Encipherment"));
    QCOMPARE(req.verify(), 1);

    req.writeReq(path("ext.pem"), true);
    QByteArray out;
    QCOMPARE(openssl({ "req", "-noout", "-text", "-in", "ext.pem" }, &out), 0);
    // The written file carries exactly one Key Usage, so the doubled extension is merged and not
    // written twice.
    QCOMPARE(out.count("X509v3 Key Usage"), 1);
    QVERIFY(!out.contains("Subject Key Identifier"));
    QVERIFY(!out.contains("Authority Key Identifier"));
    QVERIFY(!out.contains("Issuer Alternative Name"));
}

// An empty extension list leaves the request without extensions, yet it still verifies here and on
// the command line in DER.
void tst_pki_x509req::createReqWithoutExtensions()
{
    KeyPtr k(privateKey("rsa.pem"));
    x509name dn;
    dn.addEntryByNid(NID_commonName, "bare");
    pki_x509req req;
    req.createReq(k.get(), dn, EVP_sha256(), x509extList());
    QVERIFY(req.getExtensions().isEmpty());
    QCOMPARE(req.verify(), 1);
    req.writeReq(path("bare.der"), false);
    QVERIFY(opensslVerifies(path("bare.der"), true));
}

// Snapshots the stored bytes first. Signing with a public-only key or with null must throw and
// leave the request exactly as loaded.
void tst_pki_x509req::createReqRefusesPublicKey()
{
    ReqPtr req = loadReq(opensslRequest("rsa.pem", "/CN=kept", false));
    const QByteArray before = req->toData();
    KeyPtr pub(publicKey("rsapub.pem"));
    QVERIFY(pub->isPubKey());
    x509name dn;
    dn.addEntryByNid(NID_commonName, "new");
    try {
        req->createReq(pub.get(), dn, EVP_sha256(), x509extList());
        QFAIL("a public key signed a request");
    } catch (errorEx &e) {
        // The exact message text carries the " (pki_x509req)" suffix that errorEx adds with the
        // class name.
        QCOMPARE(e.getString(), QString("签署密钥无效（公钥） (pki_x509req)"));
    }
    QVERIFY_THROWS_EXCEPTION(errorEx, req->createReq(nullptr, dn, EVP_sha256(), x509extList()));
    QCOMPARE(req->toData(), before);
}

// Signing needs the private key; with passOwn that needs the key's own password, and answering the
// prompt with cancel must abort createReq before it changes the request.
void tst_pki_x509req::createReqCancelledLeavesRequestAlone()
{
    KeyPtr k(privateKey("rsa.pem"));
    // Queued before setPassMode, which takes this answer when the key switches to its own
    // password.
    shell.queuePassword("own secret");
    k->setPassMode(passOwn);
    QCOMPARE(k->getOwnPass(), int(passOwn));

    ReqPtr req = loadReq(opensslRequest("rsa.pem", "/CN=kept", false));
    const QByteArray before = req->toData();
    x509name dn;
    dn.addEntryByNid(NID_commonName, "new");
    // Answers the password prompt raised while signing, so signing aborts.
    shell.queueCancel();
    try {
        req->createReq(k.get(), dn, EVP_sha256(), x509extList());
        QFAIL("no password, yet signed");
    } catch (errorEx &e) {
        // Only the start is compared, since the message may carry more text after it.
        QVERIFY2(e.getString().startsWith("口令输入中止"), qPrintable(e.getString()));
    }
    QCOMPARE(req->toData(), before);
    QCOMPARE(cn(*req), QString("kept"));
}

// Attributes added before signing must survive, and signing twice must not duplicate either the
// challengePassword or the extension-request attribute.
void tst_pki_x509req::attributesSurviveResigning()
{
    KeyPtr k(privateKey("rsa.pem"));
    x509name dn;
    dn.addEntryByNid(NID_commonName, "attributes");
    pki_x509req req;
    req.addAttribute(NID_pkcs9_challengePassword, "secret123");
    req.addAttribute(NID_pkcs9_unstructuredName, QString());   // adds nothing
    // The empty unstructuredName added nothing, so only challengePassword is present.
    QCOMPARE(X509_REQ_get_attr_count(req.getReq()), 1);

    x509extList el;
    el << makeExt(NID_basic_constraints, "CA:FALSE");
    req.createReq(k.get(), dn, EVP_sha256(), el);
    req.createReq(k.get(), dn, EVP_sha256(), el);   // signing again
    QCOMPARE(attrCount(req.getReq(), NID_pkcs9_challengePassword), 1);
    // Signing again replaces the extension-request attribute instead of adding a second one.
    QCOMPARE(attrCount(req.getReq(), NID_ext_req), 1);
    QCOMPARE(extNids(req.getExtensions()), QList<int>({ NID_basic_constraints }));

    req.writeReq(path("attr.pem"), true);
    QByteArray out;
    QVERIFY(opensslVerifies(path("attr.pem"), false));
    QCOMPARE(openssl({ "req", "-noout", "-text", "-in", "attr.pem" }, &out), 0);
    // The command line sees the challengePassword attribute and its value in the written file.
    QVERIFY(out.contains("challengePassword"));
    QVERIFY(out.contains("secret123"));
}

// --- SPKAC -------------------------------------------------------------------

void tst_pki_x509req::spkacFromOpensslLoads()
{
    // Builds an SPKAC file as a browser form would send it: CRLF line ends, a comment line and the
    // "1." prefix form of a field name.
    const QByteArray line = spkacLine("rsa.pem");
    QVERIFY(line.startsWith("SPKAC="));
    const QString file = path("browser.spkac");
    QVERIFY(TestFiles::writeAll(file, "# made by a browser\r\ncountryName = DE\r\n"
                                      "1.commonName = Alice Example\r\n"
                                      "emailAddress = alice@example.org\r\n" + line + "\r\n"));
    ReqPtr req = loadReq(file);
    QVERIFY(req->isSpki());
    QCOMPARE(req->verify(), 1);
    const x509name subject = req->getSubject();
    // Three entries in file order. The "1." prefix is stripped, so position 1 is commonName.
    QCOMPARE(subject.entryCount(), 3);
    QCOMPARE(subject.nidAt(0), NID_countryName);
    QCOMPARE(subject.nidAt(1), NID_commonName);
    QCOMPARE(subject.nidAt(2), NID_pkcs9_emailAddress);
    QCOMPARE(req->getIntName(), QString("Alice Example"));
    // An SPKAC request has no request signature algorithm of its own, so the name reads
    // "undefined".
    QCOMPARE(req->getSigAlgName(), QString("undefined"));
    KeyPtr pub(req->getPubKey());
    KeyPtr expected(publicKey("rsapub.pem"));
    QVERIFY(pub && expected->compare(pub.get()));

    // What we write of it the command line reads.
    req->writeReq(path("fromspkac.pem"), true);
    QByteArray out;
    QCOMPARE(openssl({ "req", "-noout", "-subject", "-in", "fromspkac.pem" }, &out), 0);
    QVERIFY2(out.contains("CN = Alice Example"), out.constData());

    // The same SPKAC handed over as DER.
    const QByteArray der = QByteArray::fromBase64(line.mid(6));
    pki_x509req direct;
    direct.setSpkiDer(reinterpret_cast<const unsigned char *>(der.constData()), int(der.size()));
    QVERIFY(direct.isSpki());
    QCOMPARE(direct.verify(), 1);

    // UTF-8 subject fields are read as UTF-8.
    QVERIFY(TestFiles::writeAll(file, "CN = 王五\n" + line + "\n"));
    ReqPtr utf8 = loadReq(file);
    QCOMPARE(cn(*utf8), QString("王五"));
}

void tst_pki_x509req::spkacErrors_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    // Said to be empty, as on every page.
    QTest::newRow("empty file") << QByteArray() << "'%1'不是证书申请文件：文件是空的。";
    QTest::newRow("only another section") << QByteArray("[other]\nCN = x\n")
                                          << "在 %1 中找不到键/值对\n";
    QTest::newRow("text without equals") << QByteArray("CN = x\n# fine\nnot a pair\n")
                                         << "error on line 3 of %1\n";
    QTest::newRow("unknown tag") << QByteArray("CN = x\nfoo = bar\nSPKAC = @\n")
                                 << "不明的 tag foo 在 %1\n";
    QTest::newRow("name ending in separator") << QByteArray("commonName. = x\n")
                                              << "不明的 tag commonName. 在 %1\n";
    // Only the text up to the first dot is taken as a prefix, leaving "OU.x", which is not a known
    // field.
    QTest::newRow("prefix cut at first separator") << QByteArray("0.OU.x = y\n")
                                                   << "不明的 tag OU.x 在 %1\n";
    QTest::newRow("no SPKAC") << QByteArray("emailAddress = a@example.org\n")
                              << "无 Netscape SPKAC 结构在 %1\n";
}

// Each bad file must throw with its message, with %1 replaced by the path and " (pki_x509req)"
// appended. It must also leave the item without an SPKAC or subject entries, and leave the OpenSSL
// error queue empty.
void tst_pki_x509req::spkacErrors()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    const QString file = path("bad.spkac");
    QVERIFY(TestFiles::writeAll(file, content));
    pki_x509req req("bad");
    try {
        req.loadFromFile(file);
        QFAIL("loaded");
    } catch (errorEx &e) {
        QCOMPARE(e.getString(), message.arg(file) + " (pki_x509req)");
    }
    QVERIFY(!req.isSpki());
    QCOMPARE(req.getSubject().entryCount(), 0);
    QCOMPARE(ERR_peek_error(), 0ul);
}

// An SPKAC whose signature byte is flipped must be refused when read from a file, leaving neither
// an SPKAC nor a public key behind.
void tst_pki_x509req::spkacWithBadSignature()
{
    const QByteArray line = spkacLine("rsa.pem");
    QByteArray der = QByteArray::fromBase64(line.mid(6));
    QVERIFY(der.size() > 100);
    // The last byte of the decoded DER lies in the SPKAC's signature, so only the signature is
    // damaged.
    der[der.size() - 1] = char(der.at(der.size() - 1) ^ 0x01);   // inside the signature
    const QString file = path("forged.spkac");
    QVERIFY(TestFiles::writeAll(file, "CN=forged\nSPKAC=" + der.toBase64() + "\n"));
    pki_x509req req("forged");
    QVERIFY_THROWS_EXCEPTION(errorEx, req.loadFromFile(file));
    QVERIFY(!req.isSpki());
    QCOMPARE(req.getPubKey(), nullptr);

    // Read from a record, where the signature is not checked on the way in,
    // it still never counts as verified.
    const QString good = path("good.spkac");
    QVERIFY(TestFiles::writeAll(good, "CN=forged\n" + line + "\n"));
    ReqPtr genuine = loadReq(good);
    QByteArray body = genuine->toData();
    // The body of an SPKAC request ends with the SPKAC, so flipping its last byte damages the
    // stored signature.
    body[body.size() - 1] = char(body.at(body.size() - 1) ^ 0x01);
    pki_x509req stored;
    loadBody(stored, body);
    QVERIFY(stored.isSpki());
    QCOMPARE(stored.verify(), 0);
}

// Each row lists the name=value pairs in the order defaultEntries returns them. badLine 0 means
// parsing succeeds; otherwise it is the 1-based line of the error.
void tst_pki_x509req::spkacFileSyntax_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("entries");   // name=value pairs; empty: syntax error
    QTest::addColumn<int>("badLine");

    QTest::newRow("pairs and blanks") << QByteArray("a=1\n\n  b  =  two words  \n")
                                      << QStringList{ "a=1", "b=two words" } << 0;
    QTest::newRow("comments") << QByteArray("# head\na = 1 # tail\n")
                              << QStringList{ "a=1" } << 0;
    // Adjacent quoted parts join, so 'p''q' reads as pq, and a backslash escapes a quote inside
    // single quotes.
    QTest::newRow("quotes keep hashes")
        << QByteArray("a = \"x # y\"\nb = 'p''q'\nc = 'it\\'s'\n")
        << QStringList{ "a=x # y", "b=pq", "c=it's" } << 0;
    QTest::newRow("escapes") << QByteArray("a = \\#x\\ty\n") << QStringList{ "a=#x\ty" } << 0;
    // A trailing backslash joins the next line, giving "abcd".
    QTest::newRow("continued line") << QByteArray("a = ab\\\ncd\nb = 2\n")
                                    << QStringList{ "a=abcd", "b=2" } << 0;
    QTest::newRow("crlf") << QByteArray("a = 1\r\nb = 2\r\n") << QStringList{ "a=1", "b=2" } << 0;
    // A repeated name replaces the earlier value and moves to the end, giving b=2 then a=3.
    QTest::newRow("repeat replaces")
        << QByteArray("a=1\nb=2\na=3\n") << QStringList{ "b=2", "a=3" } << 0;
    // Only the default section counts. Lines before any header belong to it, spaces inside the
    // brackets are ignored, and "default::e" is kept as e while "other::d" is skipped.
    QTest::newRow("sections")
        << QByteArray("a=1\n[ other ]\nb=2\n[default]\nc=3\nother::d=4\ndefault::e=5\n")
        << QStringList{ "a=1", "c=3", "e=5" } << 0;
    QTest::newRow("no expansion") << QByteArray("a = $HOME\nb = ${a}\n")
                                  << QStringList{ "a=$HOME", "b=${a}" } << 0;
    QTest::newRow("include is a plain name")
        << QByteArray(".include = /etc/passwd\n") << QStringList{ ".include=/etc/passwd" } << 0;
    QTest::newRow("empty value") << QByteArray("a =\n") << QStringList{ "a=" } << 0;
    QTest::newRow("missing equals") << QByteArray("a=1\nb\n") << QStringList() << 2;
    QTest::newRow("space in name") << QByteArray("a b = 1\n") << QStringList() << 1;
    QTest::newRow("empty name") << QByteArray("a=1\n\n = 2\n") << QStringList() << 3;
    QTest::newRow("open section") << QByteArray("[abc\n") << QStringList() << 1;
}

// Parses each row and compares the default section with the expected pairs. Where the text has no
// variables or includes, it also compares them with what the library's own configuration reader
// makes of the same text.
void tst_pki_x509req::spkacFileSyntax()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, entries);
    QFETCH(int, badLine);

    spkacFile conf;
    const bool ok = conf.parse(text);
    QCOMPARE(ok, badLine == 0);
    if (!ok) {
        QCOMPARE(conf.errorLine(), badLine);
        return;
    }
    QStringList got;
    for (const spkacFile::entry &e : conf.defaultEntries())
        got << QString::fromLatin1(e.name + "=" + e.value);
    QCOMPARE(got, entries);

    // The library's own configuration reader agrees wherever it does not
    // expand variables or follow includes.
    if (text.contains('$') || text.contains(".include"))
        return;
    BioPtr bio(BIO_new_mem_buf(text.constData(), int(text.size())));
    std::unique_ptr<CONF, decltype(&NCONF_free)> lib(NCONF_new(nullptr), NCONF_free);
    long line = 0;
    // NCONF_load_bio returns 1 on success and stores the line of any error in line.
    QCOMPARE(NCONF_load_bio(lib.get(), bio.get(), &line), 1);
    QStringList fromLib;
    // The library files unsectioned values under "default", the same section defaultEntries
    // reports.
    STACK_OF(CONF_VALUE) *section = NCONF_get_section(lib.get(), "default");
    for (int i = 0; i < sk_CONF_VALUE_num(section); i++) {
        CONF_VALUE *v = sk_CONF_VALUE_value(section, i);
        fromLib << QString::fromLatin1(v->name) + "=" + QString::fromLatin1(v->value);
    }
    QCOMPARE(got, fromLib);
}

// --- record bodies -----------------------------------------------------------

void tst_pki_x509req::recordBodyRoundTrip_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("from openssl") << "openssl";
    QTest::newRow("made here") << "created";
    QTest::newRow("with SPKAC") << "spkac";
}

// Each source, a request from the command line, one created here with an attribute, or one from an
// SPKAC, must give a body that reads back into an equal request.
void tst_pki_x509req::recordBodyRoundTrip()
{
    QFETCH(QString, source);
    ReqPtr req;
    if (source == "openssl") {
        req = loadReq(opensslRequest("dsa.pem", "/CN=record", true));
    } else if (source == "created") {
        KeyPtr k(privateKey("rsa.pem"));
        x509name dn;
        dn.addEntryByNid(NID_commonName, "记录");
        req.reset(new pki_x509req("made"));
        req->addAttribute(NID_pkcs9_challengePassword, "pw");
        req->createReq(k.get(), dn, EVP_sha256(),
                       x509extList{ makeExt(NID_key_usage, "digitalSignature") });
    } else {
        const QString file = path("record.spkac");
        QVERIFY(TestFiles::writeAll(file, "CN=spkac record\n" + spkacLine("dsa.pem", "sha1") + "\n"));
        req = loadReq(file);
    }
    const QByteArray body = req->toData();
    QVERIFY(!body.isEmpty());

    pki_x509req back;
    loadBody(back, body);
    // Reading the body and writing it again must reproduce the same bytes.
    QCOMPARE(back.toData(), body);
    QVERIFY(back.compare(req.get()));
    QCOMPARE(back.isSpki(), req->isSpki());
    QCOMPARE(back.getSubject().oneLine(0), req->getSubject().oneLine(0));
    QCOMPARE(back.verify(), 1);

    pki_x509req old;
    // fromOldData takes the same bytes without a header and must also write back identically.
    old.fromOldData(reinterpret_cast<const unsigned char *>(body.constData()), int(body.size()));
    QCOMPARE(old.toData(), body);
}

void tst_pki_x509req::damagedBodyThrows_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("empty") << "empty";
    QTest::newRow("header shorter than itself") << "negative";
    QTest::newRow("cut in half") << "half";
    QTest::newRow("last byte missing") << "minus one";
    QTest::newRow("garbage") << "garbage";
    QTest::newRow("request then garbage") << "tail";
    QTest::newRow("SPKAC cut short") << "spkac short";
    QTest::newRow("byte after SPKAC") << "spkac extra";
}

// Every damaged body must throw from fromData, and from fromOldData where the length comes from
// the body. The item must keep its previous contents, and no OpenSSL error may remain queued.
void tst_pki_x509req::damagedBodyThrows()
{
    QFETCH(QString, damage);
    const QString file = path("damage.spkac");
    QVERIFY(TestFiles::writeAll(file, "CN=damage\n" + spkacLine("rsa.pem") + "\n"));
    ReqPtr spkac = loadReq(file);
    ReqPtr plain = loadReq(opensslRequest("rsa.pem", "/CN=damage", false));
    const QByteArray plainBody = plain->toData();
    const QByteArray spkacBody = spkac->toData();

    QByteArray body;
    // -1 means the header length is derived from the body size; only the "negative" case sets it
    // by hand.
    int len = -1;
    if (damage == "negative") {
        body = plainBody;
        len = 50;   // a length field below the header size
    } else if (damage == "half") {
        body = plainBody.left(plainBody.size() / 2);
    } else if (damage == "minus one") {
        body = plainBody.left(plainBody.size() - 1);
    } else if (damage == "garbage") {
        // 300 identical bytes, not a request.
        body = QByteArray(300, '\x30');
    } else if (damage == "tail") {
        // Four extra bytes after a complete request, which must not be ignored.
        body = plainBody + QByteArray("\x30\x82\x7f\xff", 4);
    } else if (damage == "spkac short") {
        body = spkacBody.left(spkacBody.size() - 3);
    } else if (damage == "spkac extra") {
        // One zero byte after a complete SPKAC.
        body = spkacBody + '\0';
    }

    // The reader must stay within the body: a copy on the heap lets the
    // sanitizer see any read beyond it.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[size_t(body.size()) + 1]);
    // The +1 in the allocation keeps it valid for the empty body; only body.size() bytes are
    // copied and passed.
    memcpy(exact.get(), body.constData(), size_t(body.size()));
    db_header h = headerFor(int(body.size()));
    if (len >= 0)
        h.len = uint32_t(len);

    pki_x509req item("victim");
    // Preloaded with a good body, so a failed fromData can be shown to leave it unchanged.
    loadBody(item, plainBody);
    QVERIFY_THROWS_EXCEPTION(errorEx, item.fromData(exact.get(), &h));
    QCOMPARE(item.toData(), plainBody);   // left as it was
    if (len < 0)
        QVERIFY_THROWS_EXCEPTION(errorEx, item.fromOldData(exact.get(), int(body.size())));
    QCOMPARE(ERR_peek_error(), 0ul);
}

// The library reads an empty constructed [UNIVERSAL 0] as the signature
// algorithm's parameter, but writes it back as 00 00, which it refuses
// itself: such a request or SPKAC would be stored and lost at the next open.
void tst_pki_x509req::unstorableEncoding()
{
    // 2048-bit RSA: 256 bytes of signature.
    const auto eoc = [](const QByteArray &der) { return TestPki::withEocSigAlgParam(der, 256); };
    const QString reqFile = opensslRequest("rsa.pem", "/CN=eoc", true);
    QVERIFY(!reqFile.isEmpty());
    const QByteArray badReq = eoc(TestFiles::readAll(reqFile));
    QVERIFY(!badReq.isEmpty());
    QVERIFY(TestFiles::writeAll(path("eoc.csr"), badReq));
    const QByteArray badSpki = eoc(QByteArray::fromBase64(spkacLine("rsa.pem").mid(6)));
    QVERIFY(!badSpki.isEmpty());
    QVERIFY(TestFiles::writeAll(path("eoc.spkac"), "CN=eoc\nSPKAC=" + badSpki.toBase64() + "\n"));

    // Another request's body, used to show the item keeps it through all the failures below.
    const QByteArray kept = loadReq(opensslRequest("rsa.pem", "/CN=keep", false))->toData();
    pki_x509req item("keep");
    loadBody(item, kept);
    try {
        item.loadFromFile(path("eoc.csr"));
        QFAIL("no error for a request that cannot be stored");
    } catch (errorEx &e) {
        // A file that cannot be stored is refused at import with the decode message naming the
        // file.
        QCOMPARE(e.getString(),
                 "申请解码失败：文件已损坏：'" + path("eoc.csr") + "' (pki_x509req)");
    }
    QVERIFY_THROWS_EXCEPTION(errorEx, item.loadFromFile(path("eoc.spkac")));
    // The same in record bodies.
    QVERIFY_THROWS_EXCEPTION(errorEx, loadBody(item, badReq));
    // A good request followed by the rewritten SPKAC must be refused as well.
    QVERIFY_THROWS_EXCEPTION(errorEx, loadBody(item, kept + badSpki));
    QCOMPARE(item.toData(), kept);
    QVERIFY(!item.isSpki());
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_x509req::unsignedBodyOfOlderVersionsLoads()
{
    // Older versions stored the absent signature algorithm of an SPKAC
    // request as an empty object identifier: 30 02 06 00 03 01 00.
    const QString file = path("legacy.spkac");
    QVERIFY(TestFiles::writeAll(file, "CN=legacy\n" + spkacLine("rsa.pem") + "\n"));
    ReqPtr req = loadReq(file);
    const QByteArray body = req->toData();
    // How a current SPKAC request's DER ends; the check below confirms the body really ends its
    // request part this way.
    const QByteArray tail("\x30\x03\x06\x01\x00\x03\x01\x00", 8);
    const unsigned char *start = reinterpret_cast<const unsigned char *>(body.constData());
    const unsigned char *end = start;
    // d2i advances end past the request, so end - start is the request's length and the rest of
    // the body follows it.
    QVERIFY(X509ReqPtr(d2i_X509_REQ(nullptr, &end, long(body.size()))));
    const int reqLen = int(end - start);
    QVERIFY(body.left(reqLen).endsWith(tail));
    // Rebuild the outer SEQUENCE one byte shorter (lengths below 64 KiB).
    QCOMPARE(uchar(body.at(0)), uchar(0x30));
    // 0x82 means two length bytes follow, so the request's header is four bytes long.
    QCOMPARE(uchar(body.at(1)), uchar(0x82));
    // Content without the four-byte header and the eight-byte tail. With reqLen 700, inner is 688
    // and newLen is 688 + 7 = 695.
    const int inner = reqLen - 4 - int(tail.size());
    const int newLen = inner + 7;
    QByteArray legacy;
    legacy += '\x30';
    legacy += '\x82';
    legacy += char(newLen >> 8);
    legacy += char(newLen & 0xff);
    legacy += body.mid(4, inner);
    legacy += QByteArray("\x30\x02\x06\x00\x03\x01\x00", 7);
    // Whatever followed the request in the body is kept unchanged.
    legacy += body.mid(reqLen);
    // The library itself no longer reads that form.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(legacy.constData());
    QVERIFY(!X509ReqPtr(d2i_X509_REQ(nullptr, &p, long(legacy.size()))));
    // The refused d2i left errors on the queue. They are cleared so they cannot affect later
    // library calls.
    ERR_clear_error();

    pki_x509req back;
    loadBody(back, legacy);
    QVERIFY(back.isSpki());
    QCOMPARE(back.verify(), 1);
    QCOMPARE(cn(back), QString("legacy"));
    // Loading the older form writes back the current form, byte for byte the original body.
    QCOMPARE(back.toData(), body);
}

// --- names, keys, columns ----------------------------------------------------

void tst_pki_x509req::autoName_data()
{
    QTest::addColumn<QList<int>>("nids");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("name");
    // Rows drop fields from the end: commonName is preferred, then emailAddress, then
    // organizationalUnitName, then organizationName.
    const QList<int> all{ NID_organizationName, NID_organizationalUnitName,
                          NID_pkcs9_emailAddress, NID_commonName };
    const QStringList vals{ "Org", "Unit", "mail@example.org", "Common" };
    QTest::newRow("commonName first") << all << vals << "Common";
    QTest::newRow("then emailAddress") << all.mid(0, 3) << vals.mid(0, 3) << "mail@example.org";
    QTest::newRow("then unit before organization") << all.mid(0, 2) << vals.mid(0, 2) << "Unit";
    QTest::newRow("organization") << all.mid(0, 1) << vals.mid(0, 1) << "Org";
    QTest::newRow("none of them") << QList<int>{ NID_countryName } << QStringList{ "DE" } << "";
    QTest::newRow("first of two commonNames")
        << QList<int>{ NID_commonName, NID_commonName } << QStringList{ "one", "two" } << "one";
    // 30 three-byte characters are 90 bytes; 26 of them fit into 79.
    QTest::newRow("long name cut at a character")
        << QList<int>{ NID_commonName } << QStringList{ QString(30, QChar(0x8BC1)) }
        << QString(26, QChar(0x8BC1));
    // 64 ASCII bytes fit within 79 and are kept whole.
    QTest::newRow("long ascii name")
        << QList<int>{ NID_organizationName } << QStringList{ QString(64, 'o') }
        << QString(64, 'o');
}

void tst_pki_x509req::autoName()
{
    QFETCH(QList<int>, nids);
    QFETCH(QStringList, values);
    QFETCH(QString, name);
    x509name dn;
    for (int i = 0; i < nids.size(); i++)
        dn.addEntryByNid(nids.at(i), values.at(i));
    pki_x509req req("before");
    req.setSubject(dn);
    req.setAutoIntName();
    QCOMPARE(req.getIntName(), name);
    // Whatever the subject, the internal name never exceeds 79 UTF-8 bytes.
    QVERIFY(req.getIntName().toUtf8().size() <= 79);
}

// None of the preferred fields is in the subject, so the internal name falls back to the file's
// base name, replacing "given".
void tst_pki_x509req::autoNameFallsBackToFileName()
{
    const QString file = opensslRequest("rsa.pem", "/C=DE/L=Berlin", false);
    pki_x509req req("given");
    req.loadFromFile(file);
    QCOMPARE(req.getIntName(), pki_base::baseName(file));
}

// Linking must accept only the private key matching the request's public key, count each holder
// once, and give the count back on unlink, on deletion and when a record body is read.
void tst_pki_x509req::keyLinkingCountsUses()
{
    KeyPtr key(privateKey("rsa.pem"));
    KeyPtr twin(privateKey("rsa.pem"));
    KeyPtr other(privateKey("other.pem"));
    KeyPtr pub(publicKey("rsapub.pem"));
    // The number of live pki_base items, used to show that no key items are left over from
    // linking.
    const int before = pki_base::getCounter();

    ReqPtr req = loadReq(opensslRequest("rsa.pem", "/CN=linked", false));
    req->linkPrivKey(pub.get());      // public only
    req->linkPrivKey(other.get());    // another key
    req->linkPrivKey(nullptr);
    QCOMPARE(req->getPrivKey(), nullptr);
    QCOMPARE(other->getUseCount(), 0);
    QCOMPARE(pki_base::getCounter(), before + 1);   // temporary keys freed

    req->linkPrivKey(key.get());
    QCOMPARE(req->getPrivKey(), key.get());
    QCOMPARE(key->getUseCount(), 1);
    req->linkPrivKey(twin.get());     // never replaces a link
    req->linkPrivKey(key.get());      // nor counts twice
    QCOMPARE(req->getPrivKey(), key.get());
    QCOMPARE(key->getUseCount(), 1);
    QCOMPARE(twin->getUseCount(), 0);

    // Unlinking a key that is not linked, or null, changes nothing.
    req->unlinkPrivKey(twin.get());
    req->unlinkPrivKey(nullptr);
    QCOMPARE(key->getUseCount(), 1);
    req->unlinkPrivKey(key.get());
    QCOMPARE(req->getPrivKey(), nullptr);
    QCOMPARE(key->getUseCount(), 0);

    // Every holder counts once; a deleted holder gives its count back.
    ReqPtr second = loadReq(opensslRequest("rsa.pem", "/CN=second", true));
    req->linkPrivKey(key.get());
    second->linkPrivKey(key.get());
    QCOMPARE(key->getUseCount(), 2);
    // Deleting the second holder gives its use back.
    second.reset();
    QCOMPARE(key->getUseCount(), 1);

    // Reading a record body clears the link of the request it replaces.
    loadBody(*req, req->toData());
    QCOMPARE(req->getPrivKey(), nullptr);
    QCOMPARE(key->getUseCount(), 0);
}

// The base class answers its queries with empty defaults: verify -1, no key, no subject entries,
// no extensions.
void tst_pki_x509req::baseOperations()
{
    pki_x509super base("base");
    QCOMPARE(base.getSubject().entryCount(), 0);
    QCOMPARE(base.verify(), -1);
    QCOMPARE(base.getPubKey(), nullptr);
    QVERIFY(base.getExtensions().isEmpty());
    base.setAutoIntName();
    QCOMPARE(base.getIntName(), QString());
    KeyPtr key(privateKey("rsa.pem"));
    base.linkPrivKey(key.get());   // no public key of its own: nothing to match
    QCOMPARE(base.getPrivKey(), nullptr);

    // A new request has no key and does not verify; neither throws.
    pki_x509req empty;
    // A new request stores as REQ_RECORD, version 1, and shows two columns.
    QCOMPARE(empty.getType(), int(REQ_RECORD));
    QCOMPARE(empty.getVersion(), 1);
    QCOMPARE(empty.getColumnCount(), 2);
    QCOMPARE(empty.getClassName(), QString("pki_x509req"));
    QCOMPARE(empty.getPubKey(), nullptr);
    QCOMPARE(empty.verify(), 0);
    QVERIFY(empty.getExtensions().isEmpty());
    QCOMPARE(ERR_peek_error(), 0ul);
}

// The three static icons mean plain, with private key, and from SPKAC. Distinct widths of 1, 2 and
// 3 let the test tell which one getIcon chose.
void tst_pki_x509req::columnsAndIcons()
{
    QPixmap plain(1, 1), keyed(2, 2), spkac(3, 3);
    pki_x509req::icons[0] = &plain;
    pki_x509req::icons[1] = &keyed;
    pki_x509req::icons[2] = &spkac;
    auto iconSize = [](const pki_x509req &r) { return r.getIcon().value<QPixmap>().width(); };

    // Declared first: a linked key must outlive the requests holding it.
    KeyPtr key(privateKey("rsa.pem"));
    ReqPtr req = loadReq(opensslRequest("rsa.pem", "/O=Org/CN=column", false));
    req->setIntName("internal");
    // Column 0 is the internal name, column 1 the commonName.
    QCOMPARE(req->columnData(0).toString(), QString("internal"));
    QCOMPARE(req->columnData(1).toString(), QString("column"));
    // A column beyond the count gives an invalid variant.
    QVERIFY(!req->columnData(2).isValid());
    QCOMPARE(iconSize(*req), 1);
    req->linkPrivKey(key.get());
    QCOMPARE(iconSize(*req), 2);

    const QString file = path("icon.spkac");
    QVERIFY(TestFiles::writeAll(file, "O=Org\n" + spkacLine("rsa.pem") + "\n"));
    ReqPtr fromSpkac = loadReq(file);
    // That SPKAC subject has only O, so the commonName column is empty.
    QCOMPARE(fromSpkac->columnData(1).toString(), QString());
    fromSpkac->linkPrivKey(key.get());
    QCOMPARE(iconSize(*fromSpkac), 3);
    // Both requests hold the key, so it counts two uses.
    QCOMPARE(key->getUseCount(), 2);

    // Resets the static pointers before the local pixmaps go out of scope; with no icons, getIcon
    // gives an invalid variant.
    pki_x509req::icons[0] = pki_x509req::icons[1] = pki_x509req::icons[2] = nullptr;
    QVERIFY(!req->getIcon().isValid());
}

// The path lies in a directory that does not exist. Loading fails with the exact open error, and
// writing fails without creating the file.
void tst_pki_x509req::filesThatCannotBeOpened()
{
    pki_x509req req("x");
    const QString missing = path("missing/none.csr");
    try {
        req.loadFromFile(missing);
        QFAIL("loaded a missing file");
    } catch (errorEx &e) {
        QCOMPARE(e.getString(), "打开文件出错：'" + missing + "' (pki_x509req)");
    }
    ReqPtr good = loadReq(opensslRequest("rsa.pem", "/CN=unwritten", false));
    QVERIFY_THROWS_EXCEPTION(errorEx, good->writeReq(missing, true));
    QVERIFY(!QFile::exists(missing));
}

// Dumps the request as PEM into a directory. The internal name "../dumped req" gives the file name
// "_dumped_req.csr" inside that directory.
void tst_pki_x509req::writeToDirWritesPem()
{
    ReqPtr req = loadReq(opensslRequest("rsa.pem", "/CN=dumped", false));
    req->setIntName("../dumped req");
    QDir dir(tmp.path());
    QVERIFY(dir.mkpath("dump"));
    req->writeToDir(path("dump"));
    const QString written = path("dump/_dumped_req.csr");
    QVERIFY(QFile::exists(written));
    QVERIFY(TestFiles::readAll(written).startsWith("-----BEGIN CERTIFICATE REQUEST-----"));
    QVERIFY(opensslVerifies(written, false));
}

void tst_pki_x509req::spkacRequestDumpsAsSpkacFile_data()
{
    // Subjects with repeated types, multibyte text, quotes, hashes, backslashes, equals signs,
    // blanks at the ends, dollar signs and line breaks. The dump must write them so the SPKAC
    // parser reads them back unchanged.
    QTest::addColumn<QList<int>>("nids");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("key");
    QTest::newRow("country and name")
        << QList<int>{ NID_countryName, NID_commonName } << QStringList{ "DE", "Alice Example" } << "rsa.pem";
    QTest::newRow("one type twice, DSA")
        << QList<int>{ NID_organizationalUnitName, NID_organizationalUnitName, NID_commonName }
        << QStringList{ "first", "second", "dsa" } << "dsa.pem";
    QTest::newRow("UTF-8") << QList<int>{ NID_commonName, NID_organizationName }
                           << QStringList{ "王五", "示例公司" } << "rsa.pem";
    QTest::newRow("quotes, hash, backslash, equals")
        << QList<int>{ NID_commonName } << QStringList{ "a \"b\" # c \\ d = 'e'" } << "rsa.pem";
    QTest::newRow("blanks at the ends, dollar")
        << QList<int>{ NID_commonName } << QStringList{ "  $HOME  " } << "rsa.pem";
    QTest::newRow("line breaks") << QList<int>{ NID_organizationName }
                                 << QStringList{ "two\nlines\r\nand a backslash at the end\\" } << "rsa.pem";
}

// A request made from an SPKAC has only the SPKAC's signature: the dump
// keeps it as an SPKAC file, which the command line verifies and the
// request tab's import reads back as the same request with its SPKAC.
void tst_pki_x509req::spkacRequestDumpsAsSpkacFile()
{
    QFETCH(QList<int>, nids);
    QFETCH(QStringList, values);
    QFETCH(QString, key);
    const QString source = path("source.spkac");
    // The placeholder commonName is replaced below. verify still gives 1, since an SPKAC's
    // signature covers the key and challenge and not the subject.
    QVERIFY(TestFiles::writeAll(source, "CN = placeholder\n" + spkacLine(key, "sha256") + "\n"));
    ReqPtr req = loadReq(source);
    x509name subject;
    for (int i = 0; i < nids.size(); i++)
        subject.addEntryByNid(nids.at(i), values.at(i));
    req->setSubject(subject);
    req->setIntName("../spkac req");
    QCOMPARE(req->verify(), 1);

    // One directory per data row, named from the tag with spaces replaced, so each row's dump can
    // be checked on its own.
    const QString dumpDir = path(QString("spkacdump%1").arg(QTest::currentDataTag()).replace(' ', '_'));
    QVERIFY(QDir().mkpath(dumpDir));
    req->writeToDir(dumpDir);
    // Only the SPKAC file is written, named from the internal name; no .csr appears beside it.
    QCOMPARE(QDir(dumpDir).entryList(QDir::Files), QStringList{ "_spkac_req.spkac" });
    const QString written = dumpDir + "/_spkac_req.spkac";

    QByteArray out;
    // `openssl spkac -verify` prints "Signature OK" when the SPKAC's signature holds.
    QCOMPARE(TestFiles::openssl({ "spkac", "-in", written, "-verify", "-noout" }, tmp.path(), &out), 0);
    QVERIFY2(out.contains("Signature OK"), out.constData());

    ReqPtr back = loadReq(written);
    QVERIFY(back->isSpki());
    QCOMPARE(back->verify(), 1);
    // Entries are compared by position, so repeated types and their order must survive the round
    // trip.
    QCOMPARE(back->getSubject().entryCount(), nids.size());
    for (int i = 0; i < nids.size(); i++) {
        QCOMPARE(back->getSubject().nidAt(i), nids.at(i));
        QCOMPARE(back->getSubject().getEntry(i), values.at(i));
    }
    // Request and SPKAC, byte for byte.
    QCOMPARE(back->toData().toHex(), req->toData().toHex());
}

// QTEST_MAIN supplies main(), which runs every private slot of the test object.
QTEST_MAIN(tst_pki_x509req)
#include "tst_pki_x509req.moc"
