#include <QtTest>

#include <QTemporaryDir>

#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "derOf.h"
#include "errorEx.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "x509Light.h"

// Certificates read from a record body are kept in their DER form and
// decoded only when needed: they must answer exactly as decoded ones, refuse
// at read time what the library refuses, and check signatures over the raw
// bytes as the library does.

namespace {

using TestPki::loadBody;

QByteArray certDer(const pki_x509 &c)
{
    return derOf<X509>(c.getCert(), i2d_X509);
}

// What reading a record body did before certificates were kept undecoded:
// decode, and refuse what does not decode or would not read back once
// written again.
bool libraryAccepts(const QByteArray &der)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    const unsigned char *const start = p;
    ERR_set_mark();
    X509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
    bool ok = x != nullptr;
    if (ok) {
        const QByteArray again = derOf<X509>(x.get(), i2d_X509);
        const bool same = again.size() == p - start &&
                          memcmp(again.constData(), start, size_t(again.size())) == 0;
        ok = same || storable<X509>(x.get(), i2d_X509, d2i_X509, X509_free);
    }
    ERR_pop_to_mark();
    return ok;
}

// The record body of a certificate file, as a loaded item stores it.
QByteArray bodyOf(const QString &file)
{
    pki_x509 c("body");
    c.loadFromFile(file);
    c.setTrust(trustAlways);
    c.setCaTemplate("tmpl");
    return c.toData();
}

std::unique_ptr<pki_x509> lazyFrom(const QByteArray &body)
{
    auto c = std::make_unique<pki_x509>(QString("lazy"));
    loadBody(*c, body);
    return c;
}

// A certificate body with the DER part replaced by der.
QByteArray withDer(const QByteArray &body, int oldDerSize, const QByteArray &der)
{
    return der + body.mid(oldDerSize);
}

// The offset of the n-th (0-based) occurrence of needle in hay, or -1.
int nth(const QByteArray &hay, const QByteArray &needle, int n)
{
    int at = -1;
    for (int i = 0; i <= n; i++) {
        at = int(hay.indexOf(needle, at + 1));
        if (at < 0)
            return -1;
    }
    return at;
}

} // namespace

class tst_pki_x509_lazy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { ERR_clear_error(); }

    void lazyAnswersAsDecoded_data();
    void lazyAnswersAsDecoded();
    void damagedCertificatesRefusedAtRead_data();
    void damagedCertificatesRefusedAtRead();
    void everyByteFlipJudgedAsTheLibrary();
    void changesMakeTheDecodedCertificateAuthoritative();
    void signerCheckedOverRawBytes_data();
    void signerCheckedOverRawBytes();
    void equalNamesInOtherEncodingsLink();
    void keyBitsOfDamagedKeyInfo();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    bool run(const QStringList &args) { return !TestFiles::runOpenssl(args, dir.path()).isNull(); }
    QByteArray fileDer(const QString &name) { return TestFiles::readAll(path(name + ".der")); }

    QTemporaryDir dir;
    ScriptedShell shell;
};

void tst_pki_x509_lazy::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    QVERIFY(TestPki::selfSigned(dir.path(), "ca", "/CN=Prüf-CA 根/O=Ünïcode Org",
                                { "-set_serial", "0x1A2B", "-addext",
                                  "basicConstraints=critical,CA:TRUE" }));
    // Same subject, other key.
    QVERIFY(TestPki::selfSigned(dir.path(), "impostor", "/CN=Prüf-CA 根/O=Ünïcode Org",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestFiles::writeAll(path("leaf.ext"), "basicConstraints=CA:FALSE\n"
                                                  "subjectAltName=DNS:example.org\n"));
    QVERIFY(TestPki::issued(dir.path(), "leaf", "/CN=Zoë 服务器/emailAddress=op@example.org", "ca",
                            4660, "leaf.ext"));
    // RSA-PSS: an algorithm with parameters and no plain digest.
    QVERIFY(run({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "pss.key", "-out",
                  "pss.csr", "-subj", "/CN=PSS Leaf" }));
    QVERIFY(run({ "x509", "-req", "-in", "pss.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                  "-set_serial", "77", "-days", "36500", "-sha256", "-sigopt",
                  "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32", "-out", "pss.pem" }));
    // DSA with SHA-1, self-signed, and a leaf it signed with SHA-256.
    QVERIFY(run({ "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048",
                  "-out", "dsa.param" }));
    QVERIFY(run({ "req", "-x509", "-newkey", "dsa:dsa.param", "-nodes", "-keyout", "dsa.key", "-out",
                  "dsa.pem", "-days", "36500", "-sha1", "-subj", "/CN=DSA Root/OU=Unit",
                  "-set_serial", "255" }));
    QVERIFY(run({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "dsaleaf.key", "-out",
                  "dsaleaf.csr", "-subj", "/CN=DSA Leaf" }));
    QVERIFY(run({ "x509", "-req", "-in", "dsaleaf.csr", "-CA", "dsa.pem", "-CAkey", "dsa.key",
                  "-set_serial", "3", "-days", "36500", "-sha256", "-out", "dsaleaf.pem" }));
    for (const char *name : { "ca", "impostor", "leaf", "pss", "dsa", "dsaleaf" })
        QVERIFY(run({ "x509", "-in", QString(name) + ".pem", "-outform", "DER", "-out",
                      QString(name) + ".der" }));
}

// --- a lazily read item answers as a decoded one ---------------------------------

void tst_pki_x509_lazy::lazyAnswersAsDecoded_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("RSA CA") << "ca";
    QTest::newRow("RSA leaf with extensions") << "leaf";
    QTest::newRow("RSA-PSS signed") << "pss";
    QTest::newRow("DSA self-signed") << "dsa";
    QTest::newRow("signed by DSA") << "dsaleaf";
}

void tst_pki_x509_lazy::lazyAnswersAsDecoded()
{
    QFETCH(QString, name);
    const QByteArray body = bodyOf(path(name + ".pem"));
    auto lazy = lazyFrom(body);
    auto full = lazyFrom(body);
    full->getCert();
    pki_x509 file("file");
    file.loadFromFile(path(name + ".der"));

    QVERIFY(!lazy->isDecoded());
    QVERIFY(lazy->getSubject() == full->getSubject());
    QVERIFY(lazy->getIssuer() == full->getIssuer());
    QCOMPARE(lazy->getSerial().toHex(), full->getSerial().toHex());
    QCOMPARE(lazy->getNotBefore().toRawText(), full->getNotBefore().toRawText());
    QCOMPARE(lazy->getNotAfter().toRawText(), full->getNotAfter().toRawText());
    QCOMPARE(lazy->getSigAlgName(), full->getSigAlgName());
    QCOMPARE(lazy->getDigest(), full->getDigest());
    QCOMPARE(lazy->fingerprint(EVP_sha1()), full->fingerprint(EVP_sha1()));
    QCOMPARE(lazy->fingerprint(EVP_sha256()), file.fingerprint(EVP_sha256()));
    QCOMPARE(lazy->hashCertInfo(EVP_md5()).toHex(), full->hashCertInfo(EVP_md5()).toHex());
    QCOMPARE(lazy->subjectKey(), x509Light::nameKey(X509_get_subject_name(file.getCert())));
    QCOMPARE(lazy->issuerKey(), x509Light::nameKey(X509_get_issuer_name(file.getCert())));
    QCOMPARE(lazy->subjectKey(), full->subjectKey());
    for (int col = 0; col < 6; col++)
        QCOMPARE(lazy->columnData(col), full->columnData(col));
    QVERIFY(lazy->compare(full.get()) && full->compare(lazy.get()));
    QVERIFY(lazy->compare(&file) && file.compare(lazy.get()));
    QVERIFY(!lazy->issuerAndSerialDiffer(full.get()));
    QCOMPARE(lazy->toData(), body);
    QCOMPARE(full->toData(), body);
    QCOMPARE(lazy->fileBytes("x", false), fileDer(name));
    QCOMPARE(lazy->fileBytes("x", true), file.fileBytes("x", true));
    // Nothing above needed the whole certificate decoded.
    QVERIFY(!lazy->isDecoded());

    // The key's bytes, and the key alone, without decoding the rest.
    QCOMPARE(lazy->publicKeyDer(), full->publicKeyDer());
    QVERIFY(!lazy->publicKeyDer().isEmpty());
    QCOMPARE(TestFiles::openssl({ "x509", "-in", name + ".pem", "-pubkey", "-noout", "-out",
                                  name + ".pub" },
                                dir.path()),
             0);
    QCOMPARE(TestFiles::openssl({ "pkey", "-pubin", "-in", name + ".pub", "-outform", "DER",
                                  "-out", name + ".spki" },
                                dir.path()),
             0);
    QCOMPARE(lazy->publicKeyDer(), TestFiles::readAll(path(name + ".spki")));
    std::unique_ptr<pki_key> a(lazy->getPubKey()), b(file.getPubKey());
    QVERIFY(a && b && a->compare(b.get()));
    // Keys are matched by their bits: the same from the stored bytes, the
    // decoded certificate and the key item.
    QVERIFY(!lazy->publicKeyBits().isEmpty());
    QCOMPARE(lazy->publicKeyBits(), a->publicKeyBits());
    QCOMPARE(lazy->publicKeyBits(), full->publicKeyBits());
    QVERIFY(!lazy->isDecoded());

    // A copy stays undecoded and the same.
    pki_x509 copy(lazy.get());
    QVERIFY(!copy.isDecoded());
    QCOMPARE(copy.toData(), body);
    QVERIFY(copy.compare(&file));

    // What needs the decoded certificate gets it, and nothing changes.
    QCOMPARE(lazy->getCertExtensions().size(), full->getCertExtensions().size());
    QVERIFY(lazy->isDecoded());
    QCOMPARE(lazy->toData(), body);
    QCOMPARE(certDer(*lazy), fileDer(name));
    QCOMPARE(ERR_peek_error(), 0ul);

    // Another certificate compares different, undecoded or not.
    auto other = lazyFrom(bodyOf(path(name == "ca" ? "leaf.pem" : "ca.pem")));
    QVERIFY(!other->compare(lazy.get()) && !lazy->compare(other.get()));
    QVERIFY(!other->compare(&file) && !file.compare(other.get()));
}

// --- damaged certificates are refused when read -------------------------------------

void tst_pki_x509_lazy::damagedCertificatesRefusedAtRead_data()
{
    QTest::addColumn<QByteArray>("der");
    const QByteArray good = fileDer("leaf");
    QVERIFY(good.size() > 300 && quint8(good[1]) == 0x82);

    // Cut every few bytes: alone, and followed by the rest of a body.
    for (int len = 0; len < good.size(); len += 7)
        QTest::addRow("cut at %d", len) << good.left(len);
    QTest::newRow("last byte missing") << good.left(good.size() - 1);

    auto patched = [&good](int at, char value) {
        QByteArray d = good;
        d[at] = value;
        return d;
    };
    QTest::newRow("outer length past the end") << patched(3, char(quint8(good[3]) + 1));
    QTest::newRow("outer length of five bytes") << patched(1, char(0x85));
    QTest::newRow("indefinite outer length, no end") << patched(1, char(0x80));
    QTest::newRow("outer not a SEQUENCE") << patched(0, char(0x31));
    QTest::newRow("to-be-signed not a SEQUENCE") << patched(4, char(0x04));
    QTest::newRow("to-be-signed length past the outer end")
        << patched(7, char(quint8(good[7]) + 0x10));
    // After the to-be-signed part: the outer algorithm, then the signature.
    const int tbsEnd = 4 + 4 + ((quint8(good[6]) << 8) | quint8(good[7]));
    QTest::newRow("outer algorithm not a SEQUENCE") << patched(tbsEnd, char(0x04));
    const int sigAt = tbsEnd + 2 + quint8(good[tbsEnd + 1]);
    QTest::newRow("signature not a BIT STRING") << patched(sigAt, char(0x04));
    QTest::newRow("unused bits count of nine") << patched(sigAt + 4, char(0x09));
    // Inside: version [0], serial INTEGER.
    QTest::newRow("version tag wrong") << patched(8, char(0xa5));
    const int serialAt = 8 + 2 + quint8(good[9]);
    QTest::newRow("serial not an INTEGER") << patched(serialAt, char(0x04));
    QTest::newRow("serial length past its SEQUENCE") << patched(serialAt + 1, char(0x7f));
    QTest::newRow("trailing bytes inside the outer SEQUENCE")
        << [&good] {
               QByteArray d = good;
               d.insert(good.size(), "\x05\x00", 2);
               d[3] = char(quint8(d[3]) + 2);
               return d;
           }();
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("only the outer header") << good.left(4);
}

void tst_pki_x509_lazy::damagedCertificatesRefusedAtRead()
{
    QFETCH(QByteArray, der);
    QVERIFY(!libraryAccepts(der));
    const QByteArray good = fileDer("leaf");
    const QByteArray body = bodyOf(path("leaf.pem"));
    pki_x509 target("kept");
    target.loadFromFile(path("ca.pem"));
    const QByteArray kept = target.toData();

    // Alone (a body cut inside its certificate), and followed by the body's
    // other fields, which a careless parser would take for the rest.
    for (const QByteArray &b : { der, withDer(body, int(good.size()), der) }) {
        try {
            loadBody(target, b);
            QFAIL("a damaged certificate was read");
        } catch (errorEx &e) {
            // Followed by the other fields, a certificate cut in its
            // signature takes some of them for the rest: a later field
            // then fails.
            if (b == der && !der.isEmpty())
                QVERIFY2(e.getString().startsWith("证书解码失败"), qPrintable(e.getString()));
        }
        QCOMPARE(target.toData(), kept);
        // An old dump's bare certificate has nothing after it to trip on.
        if (b != der)
            continue;
        QVERIFY_THROWS_EXCEPTION(errorEx, target.fromOldData(
                                              reinterpret_cast<const unsigned char *>(b.constData()),
                                              int(b.size())));
        QCOMPARE(target.toData(), kept);
    }
}

void tst_pki_x509_lazy::everyByteFlipJudgedAsTheLibrary()
{
    // Every byte of a certificate turned over in turn: read as a record body,
    // it must be refused exactly when the library would refuse it, and when
    // read it must write itself back unchanged and look like the decoded one.
    for (const char *name : { "leaf", "dsa", "pss" }) {
        const QByteArray good = fileDer(name);
        const QByteArray body = bodyOf(path(QString(name) + ".pem"));
        for (int i = 0; i < good.size(); i++) {
            for (const char mask : { char(0xff), char(0x01) }) {
                QByteArray der = good;
                der[i] = char(der[i] ^ mask);
                const QByteArray b = withDer(body, int(good.size()), der);
                const bool accepts = libraryAccepts(der);
                pki_x509 c("flip");
                bool read = true;
                try {
                    loadBody(c, b);
                } catch (errorEx &) {
                    read = false;
                }
                QVERIFY2(read == accepts,
                         qPrintable(QString("%1: byte %2 mask %3").arg(name).arg(i).arg(int(quint8(mask)))));
                if (!read)
                    continue;
                const QByteArray back = c.toData();
                const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
                pki_x509 lib(d2i_X509(nullptr, &p, long(der.size())));
                QVERIFY(c.compare(&lib));
                QCOMPARE(c.getSerial().toHex(), lib.getSerial().toHex());
                QVERIFY(c.getSubject() == lib.getSubject());
                QVERIFY(c.getIssuer() == lib.getIssuer());
                if (!c.isDecoded()) {
                    QCOMPARE(back, b);
                }
                QVERIFY(c.getCert() != nullptr);
            }
        }
    }
    ERR_clear_error();
}

void tst_pki_x509_lazy::changesMakeTheDecodedCertificateAuthoritative()
{
    const QByteArray body = bodyOf(path("leaf.pem"));
    auto c = lazyFrom(body);
    const quint64 oldKey = c->subjectKey();
    x509name n;
    n.addEntryByNid(NID_commonName, "Neu");
    c->setSubject(n);
    QVERIFY(c->isDecoded());
    QCOMPARE(c->getSubject().getEntryByNid(NID_commonName), QString("Neu"));
    QCOMPARE(c->columnData(1).toString(), QString("Neu"));
    QVERIFY(c->subjectKey() != oldKey);
    QCOMPARE(c->subjectKey(), x509Light::nameKey(X509_get_subject_name(c->getCert())));
    c->setSerial(a1int(0x4242));
    QCOMPARE(c->getSerial().toHex(), QString("4242"));
    const QByteArray changed = c->toData();
    QVERIFY(changed != body);
    auto back = lazyFrom(changed);
    QCOMPARE(back->getSubject().getEntryByNid(NID_commonName), QString("Neu"));
    QCOMPARE(back->getSerial().toHex(), QString("4242"));
    QVERIFY(!back->compare(lazyFrom(body).get()));

    // Handed out, the decoded certificate holds it from then on.
    auto out = lazyFrom(body);
    X509 *x = out->getCert();
    QVERIFY(x && out->isDecoded());
    ASN1_INTEGER_set(X509_get_serialNumber(x), 99);
    QCOMPARE(out->getSerial().toHex(), QString("63"));
}

// --- signer links over the raw to-be-signed bytes ------------------------------------

void tst_pki_x509_lazy::signerCheckedOverRawBytes_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("signer");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("links");

    QTest::newRow("RSA leaf, right CA") << "leaf" << "ca" << "" << true;
    QTest::newRow("RSA CA, itself") << "ca" << "ca" << "" << true;
    QTest::newRow("same name, other key") << "leaf" << "impostor" << "" << false;
    QTest::newRow("other name") << "leaf" << "dsa" << "" << false;
    QTest::newRow("not self-signed") << "leaf" << "leaf" << "" << false;
    QTest::newRow("outer algorithm differs from the inner")
        << "leaf" << "ca" << "outer algorithm" << false;
    QTest::newRow("both algorithms changed alike") << "leaf" << "ca" << "both algorithms" << false;
    QTest::newRow("to-be-signed part tampered") << "leaf" << "ca" << "tbs" << false;
    QTest::newRow("signature tampered") << "leaf" << "ca" << "signature" << false;
    QTest::newRow("DSA with SHA-1, itself") << "dsa" << "dsa" << "" << true;
    QTest::newRow("signed by DSA") << "dsaleaf" << "dsa" << "" << true;
    QTest::newRow("signed by DSA, tampered") << "dsaleaf" << "dsa" << "tbs" << false;
    QTest::newRow("RSA-PSS, right CA") << "pss" << "ca" << "" << true;
    QTest::newRow("RSA-PSS, other key") << "pss" << "impostor" << "" << false;
    QTest::newRow("RSA-PSS, tampered") << "pss" << "ca" << "tbs" << false;
}

void tst_pki_x509_lazy::signerCheckedOverRawBytes()
{
    QFETCH(QString, cert);
    QFETCH(QString, signer);
    QFETCH(QString, damage);
    QFETCH(bool, links);

    QByteArray der = fileDer(cert);
    const QByteArray sha256Rsa = QByteArray::fromHex("2a864886f70d01010b");
    const QByteArray sha384Rsa = QByteArray::fromHex("2a864886f70d01010c");
    if (damage == "outer algorithm") {
        const int at = nth(der, sha256Rsa, 1);
        QVERIFY(at > 0);
        der.replace(at, int(sha384Rsa.size()), sha384Rsa);
    } else if (damage == "both algorithms") {
        der.replace(sha256Rsa, sha384Rsa);
    } else if (damage == "tbs") {
        // A byte of the subject's common name.
        const QByteArray cn = cert == "leaf" ? QByteArray("Zo") : QByteArray("Leaf");
        const int at = int(der.indexOf(cn));
        QVERIFY(at > 0);
        der[at] = char(der[at] ^ 0x20);
    } else if (damage == "signature") {
        der[der.size() - 5] = char(der[der.size() - 5] ^ 0x01);
    }
    const QByteArray body = bodyOf(path(cert + ".pem"));
    auto c = lazyFrom(withDer(body, int(fileDer(cert).size()), der));
    auto s = cert == signer ? std::unique_ptr<pki_x509>() : lazyFrom(bodyOf(path(signer + ".pem")));
    pki_x509 *candidate = s ? s.get() : c.get();

    // The library's verdict over the same bytes.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    X509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
    QVERIFY(x);
    const bool libLinks =
        X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(candidate->getCert())) ==
            0 &&
        X509_verify(x.get(), X509_get0_pubkey(candidate->getCert())) == 1;
    ERR_clear_error();
    QCOMPARE(libLinks, links);

    QCOMPARE(c->verifySigner(candidate), links);
    QCOMPARE(c->getSigner(), links ? candidate : nullptr);
    QCOMPARE(ERR_peek_error(), 0ul);
    // Plain digests need no decoded certificate below the signer.
    if (cert != signer && cert != "pss" && damage.isEmpty())
        QVERIFY(!c->isDecoded());
    QVERIFY(c->toData().startsWith(der));
}

void tst_pki_x509_lazy::equalNamesInOtherEncodingsLink()
{
    // The issuer written as PrintableString in other case and spacing, the
    // CA's subject as UTF8String: the bytes differ, the names are equal.
    EvpPkeyPtr caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    QVERIFY(caKey);
    auto name = [](int type, const char *cn) {
        X509NamePtr n(X509_NAME_new());
        X509_NAME_add_entry_by_NID(n.get(), NID_commonName, type,
                                   reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
        return n;
    };
    auto make = [&](X509_NAME *subject, X509_NAME *issuer) {
        X509Ptr x(X509_new());
        X509_set_version(x.get(), X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 5);
        X509_set_subject_name(x.get(), subject);
        X509_set_issuer_name(x.get(), issuer);
        X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
        X509_set_pubkey(x.get(), caKey.get());
        X509_sign(x.get(), caKey.get(), EVP_sha256());
        pki_x509 item(x.release());
        return item.toData();
    };
    X509NamePtr utf8 = name(V_ASN1_UTF8STRING, "Root  CA");
    X509NamePtr printable = name(V_ASN1_PRINTABLESTRING, "root ca");
    X509NamePtr leafName = name(V_ASN1_UTF8STRING, "Leaf");
    auto ca = lazyFrom(make(utf8.get(), utf8.get()));
    auto leaf = lazyFrom(make(leafName.get(), printable.get()));
    QVERIFY(leaf->issuerKey() == ca->subjectKey());
    QVERIFY(leaf->issuerIsSubjectOf(ca.get()));
    QVERIFY(leaf->verifySigner(ca.get()));
    QVERIFY(!ca->issuerIsSubjectOf(leaf.get()));
}

// Whatever is not a whole SubjectPublicKeyInfo gives no bits, so no key
// is ever matched on a misread.
void tst_pki_x509_lazy::keyBitsOfDamagedKeyInfo()
{
    const QByteArray spki = TestFiles::readAll(path("ca.spki"));
    QVERIFY(spki.size() > 40);
    const QByteArray bits = x509Light::keyBits(spki);
    // An RSA key: the bits hold the unused-bits count and RSAPublicKey.
    QCOMPARE(bits.left(2), QByteArray("\x00\x30", 2));
    QVERIFY(spki.endsWith(bits));

    QList<QByteArray> bad = { QByteArray(), spki + QByteArray(1, '\0'), QByteArray("\x30\x80", 2) };
    for (int cut = 1; cut < spki.size(); cut += 13)
        bad << spki.left(cut);
    QByteArray wrongOuter = spki;
    wrongOuter[0] = 0x31;
    QByteArray wrongBits = spki;
    const int tag = spki.size() - bits.size() - 4; // 03 82 xx xx: the BIT STRING's header
    QCOMPARE(spki.at(tag), '\x03');
    wrongBits[tag] = 0x04;
    bad << wrongOuter << wrongBits;
    for (const QByteArray &b : bad)
        QVERIFY2(x509Light::keyBits(b).isEmpty(), b.toHex().right(40).constData());
}

QTEST_MAIN(tst_pki_x509_lazy)
#include "tst_pki_x509_lazy.moc"
