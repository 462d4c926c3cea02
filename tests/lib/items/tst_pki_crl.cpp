/*
 * Exercises pki_crl against certificate revocation lists produced by the openssl command line and
 * against lists it issues itself. initTestCase builds a throwaway CA in a temporary directory,
 * writes "openssl ca" databases by hand, and issues a version 1 list, a version 2 list and a
 * 10000-entry list, each in PEM and DER. The tests load those files or raw record bodies and check
 * the parsed fields, verification against the CA's keys, byte-exact round trips, and that failed
 * loads keep the list held before. Lists built through issue() are fed back to openssl for
 * verification and text output. The directory, CA certificate and keys are set up once and shared
 * by every test; init empties the OpenSSL error queue so each test can require it to stay empty.
 */
#include <QtTest>

#include <QTemporaryDir>

#include <memory>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "db_file.h"
#include "errorOf.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "x509extList.h"

namespace {

// Views the array's storage as unsigned bytes for fromData and fromOldData; the pointer lasts only
// as long as the array is alive and unchanged.
const unsigned char *bytes(const QByteArray &b)
{
    return reinterpret_cast<const unsigned char *>(b.constData());
}

using TestPki::loadBody;

// Time fields default to midnight, so at(2024, 1, 1) is 2024-01-01 00:00:00.
a1time at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    a1time t;
    t.setDateTime(y, mo, d, h, mi, s);
    return t;
}

// The entry gets only a serial and a date and no reason extension, so reasonOf gives -1 for it.
x509rev revoked(long serial, const a1time &date)
{
    x509rev r;
    r.setSerial(a1int(serial));
    r.setDate(date);
    return r;
}

// The reason code of a revoked entry; -1 when it has none.
int reasonOf(const x509rev &rev)
{
    // X509RevokedPtr owns what rev.get() returns, so both return paths release it.
    X509RevokedPtr r(rev.get());
    int crit = 0;
    // X509_REVOKED_get_ext_d2i decodes a fresh object, or gives null when the entry has no reason
    // extension; the decoded value is freed once it has been read.
    ASN1_ENUMERATED *e = static_cast<ASN1_ENUMERATED *>(
        X509_REVOKED_get_ext_d2i(r.get(), NID_crl_reason, &crit, nullptr));
    if (!e)
        return -1;
    const long v = ASN1_ENUMERATED_get(e);
    ASN1_ENUMERATED_free(e);
    return int(v);
}

// One line of an "openssl ca" database for a revoked certificate.
QByteArray indexLine(int serial, const QByteArray &revocation)
{
    // Tab-separated fields: status R, expiry, revocation time with an optional ",reason", serial
    // in upper-case hex padded to four digits, file "unknown", subject. For example,
    // indexLine(0x10, "240101000000Z") yields
    // "R\t491231235959Z\t240101000000Z\t0010\tunknown\t/CN=cert 16\n".
    return "R\t491231235959Z\t" + revocation + "\t" +
           QByteArray::number(serial, 16).toUpper().rightJustified(4, '0') + "\tunknown\t/CN=cert " +
           QByteArray::number(serial) + "\n";
}

} // namespace

// Registers a1time so it can serve as a QTest data column in datesEncodedByYear_data.
Q_DECLARE_METATYPE(a1time)

class tst_pki_crl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Runs before each test function, so a test's final ERR_peek_error() check sees only errors
    // raised during that test.
    void init() { ERR_clear_error(); }

    // Reading what the openssl command line issues.
    void loadsOpensslCrls_data();
    void loadsOpensslCrls();
    void pemAndDerCompareEqual();
    void loadFailures();
    void recordRoundTrip();
    void changedListStoresItsChange_data();
    void changedListStoresItsChange();
    void everyChangeReachesTheRecord_data();
    void everyChangeReachesTheRecord();
    void damagedBody_data();
    void damagedBody();
    void unstorableEncoding();

    // Issuing.
    void issuedCrlPassesOpenssl_data();
    void issuedCrlPassesOpenssl();
    void datesEncodedByYear_data();
    void datesEncodedByYear();
    void signWithoutPrivateKeyFails();
    void createWithoutIssuer();

    // Display.
    void freshItem();
    void columnsOfIssuedCrl();
    void writeToDirUsesSafeName();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    QByteArray openssl(const QStringList &args) { return TestFiles::runOpenssl(args, dir.path()); }
    // Returns a signed list that the caller owns and must wrap.
    pki_crl *issue(const QList<x509rev> &entries, const a1time &last, const a1time &next);

    // Holds ca.pem, ca.key, other.key and the generated lists for every test; individual tests add
    // their own files here.
    QTemporaryDir dir;
    std::unique_ptr<pki_x509> ca;
    std::unique_ptr<pki_key> caKey;     // private, under the empty password
    std::unique_ptr<pki_key> caPub;     // public only
    // A key unrelated to the CA, used where verification must fail.
    std::unique_ptr<pki_key> otherPub;
};

void tst_pki_crl::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    // The non-ASCII common name is what loadsOpensslCrls and columnsOfIssuedCrl expect to read
    // back from the issuer name.
    QVERIFY(TestPki::selfSigned(dir.path(), "ca", "/CN=Sperr-CA 根/O=Test",
                                { "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                  "keyUsage=critical,keyCertSign,cRLSign", "-addext",
                                  "subjectKeyIdentifier=hash" }));
    // The key file stands for a signer that did not issue any of the lists.
    QVERIFY(!openssl({ "genpkey", "-algorithm", "RSA", "-out", "other.key" }).isNull());

    // An "openssl ca" set-up whose database is written by hand.
    QVERIFY(TestFiles::writeAll(path("ca.cnf"),
                                "[ca]\ndefault_ca = CA_default\n"
                                "[CA_default]\ndatabase = index.txt\ncertificate = ca.pem\n"
                                "private_key = ca.key\ndefault_md = sha256\n"
                                "default_crl_days = 36500\n"
                                "[v2]\ncrlnumber = crlnumber\n"
                                "database = index.txt\ncertificate = ca.pem\n"
                                "private_key = ca.key\ndefault_md = sha256\n"
                                "default_crl_days = 36500\n"
                                "[crl_ext]\nauthorityKeyIdentifier = keyid:always\n"));
    // Entries without a reason give a version 1 list; reasons need version 2.
    QVERIFY(TestFiles::writeAll(path("index.txt"),
                                indexLine(0x10, "240101000000Z") + indexLine(0x11, "240202000000Z") +
                                    indexLine(0x12, "240303000000Z") +
                                    indexLine(0x13, "240404000000Z")));
    // Uses the CA_default section, which sets no crlnumber file and no CRL extensions.
    QVERIFY(!openssl({ "ca", "-gencrl", "-config", "ca.cnf", "-out", "v1.pem" }).isNull());
    // Reasons for the version 2 list: keyCompromise, none, superseded and cessationOfOperation.
    // These are codes 1, -1, 4 and 5 in the `four` row of loadsOpensslCrls_data.
    QVERIFY(TestFiles::writeAll(path("index.txt"),
                                indexLine(0x10, "240101000000Z,keyCompromise") +
                                    indexLine(0x11, "240202000000Z") +
                                    indexLine(0x12, "240303000000Z,superseded") +
                                    indexLine(0x13, "240404000000Z,cessationOfOperation")));
    // Seeds the CRL number for the v2 section. -crlexts then also adds the authority key
    // identifier.
    QVERIFY(TestFiles::writeAll(path("crlnumber"), "1000\n"));
    QVERIFY(!openssl({ "ca", "-gencrl", "-config", "ca.cnf", "-name", "v2", "-crlexts", "crl_ext",
                       "-out", "v2.pem" })
                 .isNull());
    // Serials run from 0x1000 to 0x1000 + 9999 = 0x370F. Every i not divisible by 3 gets
    // affiliationChanged (code 3), so the first four entries have reasons -1, 3, 3, -1.
    QByteArray big;
    for (int i = 0; i < 10000; i++)
        big += indexLine(0x1000 + i, i % 3 ? "250101000000Z,affiliationChanged" : "250101000000Z");
    QVERIFY(TestFiles::writeAll(path("index.txt"), big));
    QVERIFY(!openssl({ "ca", "-gencrl", "-config", "ca.cnf", "-name", "v2", "-out", "big.pem" })
                 .isNull());
    // Each PEM list is converted to DER by openssl, so DER loading and the stored record body can
    // be compared with the library's own encoding.
    for (const char *name : { "v1", "v2", "big" })
        QVERIFY(!openssl({ "crl", "-in", QString(name) + ".pem", "-outform", "DER", "-out",
                           QString(name) + ".der" })
                     .isNull());

    ca = std::make_unique<pki_x509>();
    ca->loadFromFile(path("ca.pem"));
    // The CA's public key is taken from its certificate, giving a key without a private part.
    caPub.reset(ca->getPubKey());
    QVERIFY(caPub);
    caKey = std::make_unique<pki_key>();
    caKey->loadFromFile(path("ca.key"));
    QVERIFY(caKey->isPrivKey());
    otherPub = std::make_unique<pki_key>();
    otherPub->loadFromFile(path("other.key"));
}

void tst_pki_crl::loadsOpensslCrls_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QList<int>>("reasons");
    // A reason of -1 means the entry has no reason extension. Only the first reasons.size()
    // entries are compared.
    const QList<int> four = { 1, -1, 4, 5 };
    const QList<int> none = { -1, -1, -1, -1 };
    QTest::newRow("v1 PEM") << "v1.pem" << 4 << "--" << none;
    QTest::newRow("v1 DER") << "v1.der" << 4 << "--" << none;
    QTest::newRow("v2 PEM") << "v2.pem" << 4 << "1" << four;
    QTest::newRow("v2 DER") << "v2.der" << 4 << "1" << four;
    QTest::newRow("10000 entries") << "big.pem" << 10000 << "1" << QList<int>({ -1, 3, 3, -1 });
}

void tst_pki_crl::loadsOpensslCrls()
{
    QFETCH(QString, file);
    QFETCH(int, count);
    QFETCH(QString, version);
    QFETCH(QList<int>, reasons);
    ScriptedShell shell;    // no prompt may appear
    pki_crl crl;
    crl.loadFromFile(path(file));
    // The internal name is the file's complete base name, e.g. "v2" for "v2.pem".
    QCOMPARE(crl.getIntName(), QFileInfo(file).completeBaseName());
    QCOMPARE(crl.revokedCount(), count);
    QCOMPARE(crl.getVersion().toDec(), version);
    QVERIFY(crl.verify(caPub.get()));
    // The private CA key verifies as well, since it carries the public half.
    QVERIFY(crl.verify(caKey.get()));
    QVERIFY(!crl.verify(otherPub.get()));
    QVERIFY(!crl.verify(nullptr));
    QCOMPARE(crl.getIssuerName().getEntryByNid(NID_commonName), QString("Sperr-CA 根"));
    QCOMPARE(crl.getSigAlgName(), QString("sha256WithRSAEncryption"));
    QVERIFY(crl.getNextUpdate() > crl.getLastUpdate());
    for (int i = 0; i < reasons.size(); i++)
        QCOMPARE(reasonOf(crl.getRevoked(i)), reasons.at(i));
    // The first and last serials depend on the row: "10" and "13" for the four-entry lists, "1000"
    // and "370F" for the big one.
    QCOMPARE(crl.getRevoked(0).getSerial().toHex(), QString(count == 4 ? "10" : "1000"));
    QCOMPARE(crl.getRevoked(count - 1).getSerial().toHex(), QString(count == 4 ? "13" : "370F"));
    // openssl ca wrote a two-digit-year UTCTime, yet toRawText is expected to give the
    // four-digit-year form.
    QCOMPARE(crl.getRevoked(0).getDate().toRawText(),
             QString(count == 4 ? "20240101000000Z" : "20250101000000Z"));
    QCOMPARE(shell.prompts, QStringList());
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_crl::pemAndDerCompareEqual()
{
    pki_crl pem, der;
    pem.loadFromFile(path("v2.pem"));
    der.loadFromFile(path("v2.der"));
    QVERIFY(pem.compare(&der));
    QVERIFY(der.compare(&pem));
    // Same issuer, other dates.
    std::unique_ptr<pki_crl> other(issue({}, at(2001, 1, 1), pem.getNextUpdate()));
    QVERIFY(!pem.compare(other.get()));
    other->setLastUpdate(pem.getLastUpdate());
    QVERIFY(pem.compare(other.get()));
    pki_base notCrl;
    // An item of another kind never compares equal to a list.
    QVERIFY(!pem.compare(&notCrl));
}

void tst_pki_crl::loadFailures()
{
    // PEM armour with no end line and a body too short to decode.
    QVERIFY(TestFiles::writeAll(path("junk.crl"), "-----BEGIN X509 CRL-----\nAAAA\n"));
    pki_crl crl("keep");
    const QString err = errorOf([&] { crl.loadFromFile(path("junk.crl")); });
    // The message starts with a fixed text and the path, then the decoder's detail, and ends with
    // the class tag.
    QVERIFY2(err.startsWith(QString::fromUtf8("吊销列表文件已损坏，无法读取：'%1'\n").arg(path("junk.crl"))),
             qPrintable(err));
    QVERIFY(err.endsWith(" (pki_crl)"));
    QCOMPARE(errorOf([&] { crl.loadFromFile(path("missing.crl")); }),
             QString("打开文件出错：'%1' (pki_crl)").arg(path("missing.crl")));
    // A certificate is no CRL.
    QCOMPARE(errorOf([&] { crl.loadFromFile(path("ca.pem")); }),
             QString::fromUtf8("'%1'不是吊销列表文件：它看起来是一个证书，请在相应的页面导入。 (pki_crl)")
                 .arg(path("ca.pem")));
    // None of the three failures leaves entries behind, and the errors they raised were taken off
    // the OpenSSL queue.
    QCOMPARE(crl.revokedCount(), 0);
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_crl::recordRoundTrip()
{
    pki_crl crl;
    crl.loadFromFile(path("big.pem"));
    const QByteArray body = crl.toData();
    // The body is the list's DER, as the library writes it.
    QCOMPARE(body, TestFiles::readAll(path("big.der")));
    pki_crl back;
    loadBody(back, body);
    QVERIFY(back.compare(&crl));
    QCOMPARE(back.revokedCount(), 10000);
    QVERIFY(back.verify(caPub.get()));
    // A body read from a record is stored again byte for byte.
    QCOMPARE(back.toData(), body);

    pki_crl old;
    // The legacy record reader takes the same raw DER together with its length.
    old.fromOldData(bytes(body), int(body.size()));
    QVERIFY(old.compare(&crl));
}

void tst_pki_crl::damagedBody_data()
{
    QTest::addColumn<QByteArray>("body");
    const QByteArray good = TestFiles::readAll(path("v2.der"));
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("cut by one byte") << good.left(good.size() - 1);
    QTest::newRow("cut in half") << good.left(good.size() / 2);
    QTest::newRow("trailing byte") << good + QByteArray(1, '\0');
    QByteArray flipped = good;
    // The second DER byte is the outer SEQUENCE's first length octet. Forcing it to 0x7f claims a
    // short 127-byte length that does not match the list.
    flipped[1] = char(0x7f);
    QTest::newRow("wrong outer length") << flipped;
    QTest::newRow("not DER") << QByteArray("hello, world");
}

void tst_pki_crl::damagedBody()
{
    QFETCH(QByteArray, body);
    pki_crl crl;
    // Starts from a valid version 1 list so the test can check that a failed load does not replace
    // it.
    crl.loadFromFile(path("v1.der"));
    const QByteArray before = crl.toData();
    QVERIFY(!errorOf([&] { loadBody(crl, body); }).isEmpty());
    // The list held before stays.
    QCOMPARE(crl.toData(), before);
    QCOMPARE(ERR_peek_error(), 0ul);
    // A header shorter than itself must not turn into a huge body.
    db_header head {};
    // head is zero-initialised, so only len differs from an empty header.
    head.len = 10;
    QVERIFY(!errorOf([&] { crl.fromData(bytes(body), &head); }).isEmpty());
}

// A list read from a file or a record is stored as the bytes it came from;
// once changed, it must be stored as it now is, never as those bytes.
void tst_pki_crl::changedListStoresItsChange_data()
{
    QTest::addColumn<bool>("fromRecord");
    QTest::newRow("read from a file") << false;
    QTest::newRow("read from a record") << true;
}

void tst_pki_crl::changedListStoresItsChange()
{
    QFETCH(bool, fromRecord);
    const QByteArray der = TestFiles::readAll(path("big.der"));
    pki_crl crl;
    if (fromRecord)
        loadBody(crl, der);
    else
        crl.loadFromFile(path("big.pem"));
    QCOMPARE(crl.toData(), der);

    a1time next;
    next.setDateTime(2044, 4, 4, 4, 4, 4);
    // The new date reaches the stored encoding only after the list is signed again.
    crl.setNextUpdate(next);
    crl.sign(caKey.get(), EVP_sha256());
    const QByteArray body = crl.toData();
    QVERIFY(body != der);
    pki_crl back;
    loadBody(back, body);
    QCOMPARE(back.getNextUpdate(), next);
    QCOMPARE(back.revokedCount(), 10000);
    // Verification of the reloaded list shows the new signature covers the changed encoding.
    QVERIFY(back.verify(caPub.get()));
    QCOMPARE(crl.toData(), body);
    QCOMPARE(ERR_peek_error(), 0ul);
}

// Storing an unchanged list reuses its encoding; each kind of change must
// make the next store encode the list as it now is.
void tst_pki_crl::everyChangeReachesTheRecord_data()
{
    QTest::addColumn<QString>("change");
    // "signature" changes nothing but the digest, sha1 instead of sha256, and still must alter the
    // stored body.
    for (const char *c : { "last update", "next update", "entry", "extension", "signature" })
        QTest::newRow(c) << QString(c);
}

void tst_pki_crl::everyChangeReachesTheRecord()
{
    QFETCH(QString, change);
    const QByteArray der = TestFiles::readAll(path("big.der"));
    pki_crl crl;
    loadBody(crl, der);
    QCOMPARE(crl.toData(), der);
    a1time when;
    when.setDateTime(2044, 4, 4, 4, 4, 4);
    if (change == "last update")
        crl.setLastUpdate(when);
    else if (change == "next update")
        crl.setNextUpdate(when);
    else if (change == "entry")
        crl.addRevoked(revoked(999999, when));
    else if (change == "extension")
        crl.addExtension(x509ext().create(NID_crl_number, "4711", nullptr));
    // The library encodes changed dates and extensions only once the list
    // is signed again, as every caller does; a new entry shows at once.
    if (change != "entry")
        crl.sign(caKey.get(), EVP_sha1());
    const QByteArray body = crl.toData();
    QVERIFY(body != der);
    pki_crl back;
    loadBody(back, body);
    if (change == "last update")
        QCOMPARE(back.getLastUpdate(), when);
    else if (change == "next update")
        QCOMPARE(back.getNextUpdate(), when);
    else if (change == "entry")
        QCOMPARE(back.revokedCount(), 10001);
    else if (change == "extension")
        QVERIFY(back.getExtByNid(NID_crl_number).isValid());
    if (change != "entry")
        QCOMPARE(back.getSigAlgName(), QString(OBJ_nid2ln(NID_sha1WithRSAEncryption)));
    // And once stored, the list is current again.
    QCOMPARE(crl.toData(), body);
    QCOMPARE(ERR_peek_error(), 0ul);
}

// The library reads an empty constructed [UNIVERSAL 0] as the signature
// algorithm's parameter, but writes it back as 00 00, which it refuses
// itself: such a list would be stored and lost at the next open.
void tst_pki_crl::unstorableEncoding()
{
    pki_crl good;
    good.loadFromFile(path("v2.der"));
    const ASN1_BIT_STRING *sig = nullptr;
    X509_CRL_get0_signature(good.getCrl(), &sig, nullptr);
    const QByteArray bad =
            TestPki::withEocSigAlgParam(TestFiles::readAll(path("v2.der")), ASN1_STRING_length(sig));
    QVERIFY(!bad.isEmpty());
    QVERIFY(TestFiles::writeAll(path("eoc.crl"), bad));

    pki_crl crl("keep");
    crl.loadFromFile(path("v1.der"));
    const QByteArray before = crl.toData();
    const QString err = errorOf([&] { crl.loadFromFile(path("eoc.crl")); });
    // This decode-failure message differs from the one for unreadable data in loadFailures.
    QCOMPARE(err, QString("吊销列表解码失败：文件已损坏：'%1' (pki_crl)").arg(path("eoc.crl")));
    // The same inside PEM armour.
    QByteArray pem = "-----BEGIN X509 CRL-----\n";
    const QByteArray b64 = bad.toBase64();
    // PEM wraps base64 at 64 characters per line.
    for (int i = 0; i < b64.size(); i += 64)
        pem += b64.mid(i, 64) + "\n";
    pem += "-----END X509 CRL-----\n";
    QVERIFY(TestFiles::writeAll(path("eoc.pem"), pem));
    QCOMPARE(errorOf([&] { crl.loadFromFile(path("eoc.pem")); }),
             QString("吊销列表解码失败：文件已损坏：'%1' (pki_crl)").arg(path("eoc.pem")));
    QVERIFY(!errorOf([&] { loadBody(crl, bad); }).isEmpty());
    QVERIFY(!errorOf([&] { crl.fromOldData(bytes(bad), int(bad.size())); }).isEmpty());
    QCOMPARE(crl.toData(), before);
    // The successful load at the start renamed the item from "keep" to "v1". The failed loads
    // leave that name as it was.
    QCOMPARE(crl.getIntName(), QString("v1"));
    QCOMPARE(ERR_peek_error(), 0ul);
}

pki_crl *tst_pki_crl::issue(const QList<x509rev> &entries, const a1time &last, const a1time &next)
{
    auto crl = std::make_unique<pki_crl>();
    // Sets the name "issued" and the issuer that columnsOfIssuedCrl reads back.
    crl->createCrl("issued", ca.get());
    for (const x509rev &r : entries)
        crl->addRevoked(r);
    X509V3_CTX ctx;
    // Giving the issuer certificate lets "keyid:always" copy the CA's subject key identifier,
    // which initTestCase requested with subjectKeyIdentifier=hash.
    X509V3_set_ctx(&ctx, ca->getCert(), nullptr, nullptr, crl->getCrl(), 0);
    crl->addExtension(x509ext().create(NID_authority_key_identifier, "keyid:always", &ctx));
    crl->addExtension(x509ext());    // a placeholder never reaches the list
    // Dates and extensions come before signing, because the library encodes them only when the
    // list is signed.
    crl->setLastUpdate(last);
    crl->setNextUpdate(next);
    crl->sign(caKey.get(), EVP_sha256());
    return crl.release();
}

void tst_pki_crl::issuedCrlPassesOpenssl_data()
{
    QTest::addColumn<bool>("pem");
    QTest::addColumn<int>("entries");
    QTest::newRow("PEM, empty") << true << 0;
    QTest::newRow("PEM, three entries") << true << 3;
    QTest::newRow("DER, three entries") << false << 3;
}

void tst_pki_crl::issuedCrlPassesOpenssl()
{
    QFETCH(bool, pem);
    QFETCH(int, entries);
    QList<x509rev> revs;
    for (int i = 0; i < entries; i++)
        revs << revoked(0x100 + i, at(2020 + i * 20, 6, 1));
    ScriptedShell shell;
    std::unique_ptr<pki_crl> crl(issue(revs, a1time(), a1time().setNow(30 * 86400)));
    QCOMPARE(shell.prompts, QStringList());
    QVERIFY(crl->verify(caPub.get()));
    // A version value of 1 is the version 2 format that openssl prints as "Version 2".
    QCOMPARE(crl->getVersion().toDec(), QString("1"));
    // getIssuer is expected to return the very certificate object given to createCrl.
    QCOMPARE(crl->getIssuer(), ca.get());

    const QString file = pem ? "ours.pem" : "ours.der";
    crl->writeCrl(path(file), pem);
    const QString form = pem ? "PEM" : "DER";
    const QByteArray out = openssl({ "crl", "-inform", form, "-in", file, "-CAfile", "ca.pem",
                                     "-noout" });
    QVERIFY(!out.isNull());
    // With -CAfile, openssl checks the signature against ca.pem and reports "verify OK".
    QVERIFY2(out.contains("verify OK"), out.constData());
    const QByteArray text = openssl({ "crl", "-inform", form, "-in", file, "-noout", "-text" });
    QVERIFY(text.contains("Version 2"));
    QVERIFY(text.contains("X509v3 Authority Key Identifier"));
    QCOMPARE(int(text.count("Serial Number:")), entries);
    if (entries) {
        QVERIFY(text.contains("Serial Number: 0100"));
        QVERIFY(text.contains("Revocation Date: Jun  1 00:00:00 2020 GMT"));
        // 2060 lies past UTCTime: written as GeneralizedTime, still read right.
        QVERIFY(text.contains("Revocation Date: Jun  1 00:00:00 2060 GMT"));
    }

    pki_crl back;
    back.loadFromFile(path(file));
    QVERIFY(back.compare(crl.get()));
    QCOMPARE(back.revokedCount(), entries);
    for (int i = 0; i < entries; i++)
        QVERIFY(back.getRevoked(i) == revs.at(i));
}

void tst_pki_crl::datesEncodedByYear_data()
{
    QTest::addColumn<a1time>("last");
    QTest::addColumn<a1time>("next");
    QTest::addColumn<int>("lastType");
    QTest::addColumn<int>("nextType");
    QTest::addColumn<QByteArray>("nextText");
    // Within the UTCTime range, 1950 to 2049 inclusive: 2049-12-31 23:59:59 is its last second and
    // 1950-01-01 its first. A next update earlier than the last update is accepted.
    QTest::newRow("both UTCTime") << at(2049, 12, 31, 23, 59, 59) << at(1950, 1, 1)
                                  << V_ASN1_UTCTIME << V_ASN1_UTCTIME
                                  << QByteArray("Next Update: Jan  1 00:00:00 1950 GMT");
    QTest::newRow("next from 2050") << at(2049, 12, 31, 23, 59, 59) << at(2050, 1, 1)
                                    << V_ASN1_UTCTIME << V_ASN1_GENERALIZEDTIME
                                    << QByteArray("Next Update: Jan  1 00:00:00 2050 GMT");
    // Both years are outside that range, so both dates use GeneralizedTime.
    QTest::newRow("before 1950") << at(1949, 12, 31) << at(2200, 7, 4, 12, 0, 0)
                                 << V_ASN1_GENERALIZEDTIME << V_ASN1_GENERALIZEDTIME
                                 << QByteArray("Next Update: Jul  4 12:00:00 2200 GMT");
}

void tst_pki_crl::datesEncodedByYear()
{
    QFETCH(a1time, last);
    QFETCH(a1time, next);
    QFETCH(int, lastType);
    QFETCH(int, nextType);
    QFETCH(QByteArray, nextText);
    std::unique_ptr<pki_crl> crl(issue({}, last, next));
    QCOMPARE(ASN1_STRING_type(X509_CRL_get0_lastUpdate(crl->getCrl())), lastType);
    QCOMPARE(ASN1_STRING_type(X509_CRL_get0_nextUpdate(crl->getCrl())), nextType);
    QVERIFY(crl->getLastUpdate() == last);
    QVERIFY(crl->getNextUpdate() == next);

    crl->writeCrl(path("dates.pem"), true);
    const QByteArray text = openssl({ "crl", "-in", "dates.pem", "-noout", "-text" });
    // openssl prints the right year even when dates are GeneralizedTime.
    QVERIFY2(text.contains(nextText), text.constData());
    pki_crl back;
    back.loadFromFile(path("dates.pem"));
    QVERIFY(back.getNextUpdate() == next);
}

void tst_pki_crl::signWithoutPrivateKeyFails()
{
    pki_crl crl;
    crl.createCrl("unsigned", ca.get());
    crl.setLastUpdate(a1time());
    // A null key and a key without a private part are refused with the same message.
    QCOMPARE(errorOf([&] { crl.sign(nullptr, EVP_sha256()); }),
             QString("没有用于签发的私钥 (pki_crl)"));
    QCOMPARE(errorOf([&] { crl.sign(caPub.get(), EVP_sha256()); }),
             QString("没有用于签发的私钥 (pki_crl)"));
    // Both refusals leave the list unsigned: verification fails and no signature algorithm is
    // named.
    QVERIFY(!crl.verify(caPub.get()));
    QCOMPARE(crl.getSigAlgName(), QString("undefined"));
}

void tst_pki_crl::createWithoutIssuer()
{
    pki_crl crl;
    // The name is applied before the missing issuer is reported.
    QCOMPARE(errorOf([&] { crl.createCrl("named", nullptr); }),
             QString("未选择签发者证书 (pki_crl)"));
    QCOMPARE(crl.getIntName(), QString("named"));
    QCOMPARE(crl.getIssuer(), nullptr);
}

void tst_pki_crl::freshItem()
{
    pki_crl crl;
    QCOMPARE(crl.getType(), int(CRL_RECORD));
    // The cast reaches the base class's integer getVersion rather than pki_crl's, which returns
    // a1int.
    QCOMPARE(static_cast<pki_base &>(crl).getVersion(), 1);
    QCOMPARE(crl.getColumnCount(), 3);
    QCOMPARE(crl.revokedCount(), 0);
    QCOMPARE(crl.getIssuerName().entryCount(), 0);
    // With no issuer, column 1 shows a fixed text, column 2 stays empty, column 4 shows the epoch
    // date and column 5 has no value.
    QCOMPARE(crl.columnData(1).toString(), QString("未知"));
    QCOMPARE(crl.columnData(2).toString(), QString());
    QCOMPARE(crl.columnData(4).toString(), QString("1970-01-01 GMT"));
    QVERIFY(!crl.columnData(5).isValid());
    QCOMPARE(crl.getSigAlgName(), QString("undefined"));
    QCOMPARE(crl.getExtensionsHtml(), QString());
    QVERIFY(!crl.getExtByNid(NID_crl_number).isValid());
    // On an empty list, entry 0 has no serial and prints as "--".
    QCOMPARE(crl.getRevoked(0).getSerial().toHex(), QString("--"));
}

void tst_pki_crl::columnsOfIssuedCrl()
{
    std::unique_ptr<pki_crl> crl(
        issue({ revoked(1, at(2024, 1, 1)), revoked(2, at(2024, 1, 2)) }, at(2024, 2, 1),
              at(2024, 3, 1)));
    // The rename happens after issuing, yet column 1 shows it, so that column reads the issuer's
    // current name.
    ca->setIntName("my ca");
    QCOMPARE(crl->columnData(0).toString(), QString("issued"));
    QCOMPARE(crl->columnData(1).toString(), QString("my ca"));
    QCOMPARE(crl->columnData(2).toString(), QString("Sperr-CA 根"));
    // Column 3 counts the entries and column 4 shows the next update as a GMT date.
    QCOMPARE(crl->columnData(3).toInt(), 2);
    QCOMPARE(crl->columnData(4).toString(), QString("2024-03-01 GMT"));
    QVERIFY(crl->getExtensionsHtml().contains("Authority Key Identifier"));
    QVERIFY(crl->getExtByNid(NID_authority_key_identifier).isValid());
}

void tst_pki_crl::writeToDirUsesSafeName()
{
    QTemporaryDir out;
    pki_crl crl;
    crl.loadFromFile(path("v1.pem"));
    crl.setIntName("my crl");
    crl.writeToDir(out.path());
    // The space in the internal name becomes an underscore and ".crl" is appended.
    const QByteArray data = TestFiles::readAll(out.filePath("my_crl.crl"));
    QVERIFY(data.startsWith("-----BEGIN X509 CRL-----"));
    // The file is written as PEM, byte for byte the same as the openssl file it was loaded from.
    QCOMPARE(data, TestFiles::readAll(path("v1.pem")));
}

// QtTest runs initTestCase first and then each test slot in declaration order, calling init before
// each one.
QTEST_MAIN(tst_pki_crl)
#include "tst_pki_crl.moc"
