/*
 * Tests two wrappers, x509name for distinguished names and x509rev for revoked-certificate
 * entries, against both the OpenSSL library and the openssl command line. initTestCase makes one
 * RSA key in a temporary directory. makeCert then writes a config and runs "openssl req" to
 * produce cert.pem there, and opensslSubject prints that same cert.pem, so it must follow a
 * makeCert call. Tests that change the process-wide ASN.1 string mask rely on cleanup to restore
 * it. init empties the OpenSSL error queue, so each ERR_peek_error check sees only errors raised
 * by its own test.
 */
#include <QtTest>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "TestFiles.h"
#include "a1int.h"
#include "a1time.h"
#include "derOf.h"
#include "errorEx.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "x509name.h"
#include "x509rev.h"

static QByteArray nameDer(const X509_NAME *n)
{
    return derOf<X509_NAME>(n, i2d_X509_NAME);
}

static QByteArray revokedDer(const X509_REVOKED *r)
{
    return derOf<X509_REVOKED>(r, i2d_X509_REVOKED);
}

// One "/key=value" path of -subj, split into (key, value) pairs; "+"
// joins the entries of a multi-valued set.
static QList<QPair<QString, QString>> subjectEntries(const QString &subj)
{
    QList<QPair<QString, QString>> entries;
    // SkipEmptyParts drops the empty piece before the leading '/'; for example
    // "/O=Org/CN=Alice+UID=alice" gives (O,Org), (CN,Alice), (UID,alice).
    for (const QString &rdn : subj.split('/', Qt::SkipEmptyParts)) {
        for (const QString &ava : rdn.split('+'))
            entries << qMakePair(ava.section('=', 0, 0), ava.section('=', 1));
    }
    return entries;
}

class tst_x509name : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void matchesOpensslCertificate_data();
    void matchesOpensslCertificate();
    void entryAccessOutOfRange();
    void entryList();
    void entryByNid();
    void addEntryRefused_data();
    void addEntryRefused();
    void emptyValueAddsNothing();
    void delEntry();
    void compare_data();
    void compare();
    void nidFromText_data();
    void nidFromText();
    void derRoundTrip();
    void d2iKeepsNameOnBadInput_data();
    void d2iKeepsNameOnBadInput();
    void copiesAreIndependent();

    void revokedFields_data();
    void revokedFields();
    void revokedCompare();
    void revokedDateWithoutTimeIsIgnored();
    void revokedCopies();
    void revokedFromOpensslCrl();
    void revokedReadByOpenssl();

private:
    X509Ptr makeCert(const QString &subj, const QString &mask, bool multi);
    QString opensslSubject(const QString &nameopt);

    // One directory shared by every test; key.pem, cert.pem, the configs and the CRL files all
    // live here, and later writes overwrite earlier ones.
    QTemporaryDir tmp;
    // Default string mask as found at start, put back after each test.
    unsigned long savedMask = 0;
};

void tst_x509name::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(tmp.isValid());
    // Saved before any test can change the mask.
    savedMask = ASN1_STRING_get_default_mask();
    // A single 2048-bit key, reused to sign every certificate and revocation list.
    QCOMPARE(TestFiles::openssl({ "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                  "-out", "key.pem" }, tmp.path()), 0);
}

void tst_x509name::init()
{
    // Leftover errors from a previous test would otherwise make the ERR_peek_error() == 0 checks
    // fail.
    ERR_clear_error();
}

void tst_x509name::cleanup()
{
    // matchesOpensslCertificate and compare set the global mask, and later tests such as
    // entryAccessOutOfRange expect entry types chosen under the original mask.
    ASN1_STRING_set_default_mask(savedMask);
}

// A self-signed certificate made by the command line with this subject,
// its entries encoded under the given string mask.
X509Ptr tst_x509name::makeCert(const QString &subj, const QString &mask, bool multi)
{
    // The string_mask line decides which ASN.1 string types req picks for the subject entries; the
    // dn section stays empty because -subj supplies the name.
    QByteArray cnf = "[req]\ndistinguished_name = dn\nstring_mask = " + mask.toLatin1() + "\n[dn]\n";
    if (!TestFiles::writeAll(tmp.filePath("req.cnf"), cnf))
        return nullptr;
    // -utf8 makes req read the subject as UTF-8, so non-ASCII subjects arrive intact.
    QStringList args = { "req", "-x509", "-new", "-key", "key.pem", "-config", "req.cnf", "-utf8",
                         "-days", "36500", "-subj", subj, "-out", "cert.pem" };
    // Without this flag a '+' would not form a multi-valued set.
    if (multi)
        args << "-multivalue-rdn";
    QByteArray out;
    if (TestFiles::openssl(args, tmp.path(), &out) != 0) {
        // The command output is logged, and the null return then makes the caller's QVERIFY fail.
        qWarning("%s", out.constData());
        return nullptr;
    }
    BioPtr bio(BIO_new_file(tmp.filePath("cert.pem").toLocal8Bit().constData(), "r"));
    // Returns null when the file cannot be opened or holds no PEM certificate.
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

QString tst_x509name::opensslSubject(const QString &nameopt)
{
    QByteArray out;
    // Always reads cert.pem, so the result describes the certificate from the latest makeCert
    // call.
    if (TestFiles::openssl({ "x509", "-in", "cert.pem", "-noout", "-subject", "-nameopt", nameopt },
                           tmp.path(), &out) != 0)
        return "failed: " + QString::fromUtf8(out);
    QString line = QString::fromUtf8(out);
    if (line.endsWith('\n'))
        line.chop(1);
    // Strips the newline and the 8-character "subject=" prefix, so "subject=CN=Root CA\n" becomes
    // "CN=Root CA".
    return line.startsWith("subject=") ? line.mid(8) : line;
}

void tst_x509name::matchesOpensslCertificate_data()
{
    QTest::addColumn<QString>("subj");
    QTest::addColumn<bool>("multi");
    QTest::addColumn<QString>("lastType");
    QTest::addColumn<QString>("mask");

    struct Subject {
        const char *name;
        const char *subj;
        bool multi;
        const char *lastType[3]; // string type of the last entry per mask below
    };
    const Subject subjects[] = {
        { "ascii", "/C=DE/ST=Berlin/O=Example Org/OU=PKI/CN=Root CA", false,
          { "UTF8STRING", "PRINTABLESTRING", "PRINTABLESTRING" } },
        { "german", "/C=DE/L=München/O=Grüße GmbH/CN=Jürgen Müller", false,
          { "UTF8STRING", "T61STRING", "BMPSTRING" } },
        { "chinese", "/C=CN/O=示例公司/CN=张三", false,
          { "UTF8STRING", "BMPSTRING", "BMPSTRING" } },
        { "beyond BMP", "/O=Lab/CN=Smile 😀", false,
          { "UTF8STRING", "UTF8STRING", "UTF8STRING" } },
        { "RFC 2253 specials", "/O=Foo, Inc./CN=\"quoted\" <tag>;semi=x ", false,
          { "UTF8STRING", "T61STRING", "BMPSTRING" } },
        { "leading hash", "/CN=#hash", false, { "UTF8STRING", "T61STRING", "BMPSTRING" } },
        { "e-mail", "/CN=Ops/emailAddress=ops@example.org", false,
          { "IA5STRING", "IA5STRING", "IA5STRING" } },
        { "multi-valued", "/O=Org/CN=Alice+UID=alice", true,
          { "UTF8STRING", "PRINTABLESTRING", "PRINTABLESTRING" } },
    };
    // The order must match the three lastType columns in the table above.
    const char *masks[] = { "utf8only", "default", "pkix" };
    for (const Subject &s : subjects) {
        for (int m = 0; m < 3; m++) {
            // Eight subjects times three masks gives 24 rows, named like "german, pkix".
            QTest::addRow("%s, %s", s.name, masks[m])
                << QString::fromUtf8(s.subj) << s.multi << QString(s.lastType[m]) << QString(masks[m]);
        }
    }
}

void tst_x509name::matchesOpensslCertificate()
{
    QFETCH(QString, subj);
    QFETCH(bool, multi);
    QFETCH(QString, lastType);
    QFETCH(QString, mask);

    X509Ptr cert = makeCert(subj, mask, multi);
    QVERIFY(cert);
    x509name name(X509_get_subject_name(cert.get()));

    // One-line forms as the command line prints them.
    QCOMPARE(name.oneLine(XN_FLAG_RFC2253), opensslSubject("RFC2253"));
    // Clearing ESC_MSB on our side matches "-esc_msb" on the command line, so bytes with the high
    // bit set stay unescaped in both strings.
    QCOMPARE(name.oneLine(XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB), opensslSubject("oneline,-esc_msb"));

    // Entry by entry, whatever string type the mask chose.
    const auto entries = subjectEntries(subj);
    // For the multi-valued row this is three entries, one for each key=value pair, even though two
    // share one set.
    QCOMPARE(name.entryCount(), int(entries.size()));
    for (int i = 0; i < entries.size(); i++) {
        QCOMPARE(name.nidAt(i), x509name::nidFromText(entries.at(i).first));
        QCOMPARE(name.getEntry(i), entries.at(i).second);
    }
    // The last entry is the one whose type differs most between masks, as the table records.
    QCOMPARE(name.getEntryTypeName(name.entryCount() - 1), lastType);

    // Built entry by entry under the same mask, the name encodes exactly as
    // the command line's (a multi-valued set cannot be built this way).
    if (!multi) {
        // The built name only encodes like the certificate if addEntryByNid picks string types
        // under the same global mask that req used; cleanup restores it.
        QVERIFY(ASN1_STRING_set_default_mask_asc(mask.toLatin1().constData()));
        x509name built;
        for (const auto &e : entries)
            built.addEntryByNid(x509name::nidFromText(e.first), e.second);
        X509NamePtr raw(built.get());
        // Comparing hex makes a mismatch readable in the test log.
        QCOMPARE(nameDer(raw.get()).toHex(), nameDer(X509_get_subject_name(cert.get())).toHex());
        QVERIFY(built == name);
    }
    // None of the calls above may leave an error on the queue.
    QCOMPARE(ERR_peek_error(), 0UL);
}

void tst_x509name::entryAccessOutOfRange()
{
    x509name empty;
    QCOMPARE(empty.getEntry(0), QString());
    // An empty name has no last entry, so the type name falls back to a fixed marker text instead
    // of an empty string.
    QCOMPARE(empty.getEntryTypeName(0), QString::fromUtf8("非法"));
    QCOMPARE(empty.nidAt(0), NID_undef);

    x509name name;
    name.addEntryByNid(NID_countryName, "DE");
    name.addEntryByNid(NID_commonName, "Root");
    QCOMPARE(name.getEntry(-1), QString());
    QCOMPARE(name.getEntry(2), QString());
    QCOMPARE(name.nidAt(2), NID_undef);
    // An index outside the name means its last entry.
    QCOMPARE(name.getEntryTypeName(7), QString("UTF8STRING"));
    QCOMPARE(name.getEntryTypeName(-1), QString("UTF8STRING"));
    // The country entry gets PRINTABLESTRING under the mask cleanup restores, unlike the
    // UTF8STRING common name.
    QCOMPARE(name.getEntryTypeName(0), QString("PRINTABLESTRING"));
}

void tst_x509name::entryList()
{
    x509name name;
    name.addEntryByNid(NID_commonName, QString::fromUtf8("Jürgen 张"));
    // Order is short name, long name, value, then string type name.
    QCOMPARE(name.entryList(0), QStringList({ "CN", "commonName", QString::fromUtf8("Jürgen 张"), "UTF8STRING" }));
}

void tst_x509name::entryByNid()
{
    x509name name;
    name.addEntryByNid(NID_organizationalUnitName, "first");
    name.addEntryByNid(NID_commonName, "cn");
    name.addEntryByNid(NID_organizationalUnitName, "second");
    // With two OU entries, the first one added is returned.
    QCOMPARE(name.getEntryByNid(NID_organizationalUnitName), QString("first"));
    // A NID the name does not contain gives an empty string, not an exception.
    QCOMPARE(name.getEntryByNid(NID_countryName), QString());
    // A number the library has no object for is not an error to keep.
    QCOMPARE(name.getEntryByNid(99999), QString());
    QCOMPARE(ERR_peek_error(), 0UL);
}

void tst_x509name::addEntryRefused_data()
{
    QTest::addColumn<int>("nid");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("prefix");
    // A country must be two letters, so three are refused.
    QTest::newRow("country of three letters") << int(NID_countryName) << "DEU" << "countryName:\n";
    // 65 characters is one more than the library's limit for a common name.
    QTest::newRow("common name too long") << int(NID_commonName) << QString(65, 'x') << "commonName:\n";
    // A NID with no object has no name, so the message prefix is only ":\n".
    QTest::newRow("unknown object") << 99999 << "value" << ":\n";
}

void tst_x509name::addEntryRefused()
{
    QFETCH(int, nid);
    QFETCH(QString, value);
    QFETCH(QString, prefix);
    x509name name;
    name.addEntryByNid(NID_organizationName, "Org");
    // Encoding taken before the refused add, so the name can be shown unchanged afterwards.
    QByteArray before = nameDer(X509NamePtr(name.get()).get());
    try {
        name.addEntryByNid(nid, value);
        QFAIL("no throw");
    } catch (errorEx &e) {
        QVERIFY2(e.getString().startsWith(prefix), qPrintable(e.getString()));
        QVERIFY(e.getString().endsWith("(x509name)"));
        // The library's reason is part of the message.
        QVERIFY(e.getString().size() > prefix.size() + 12);
    }
    QCOMPARE(nameDer(X509NamePtr(name.get()).get()), before);
    // The throw must also leave the error queue empty.
    QCOMPARE(ERR_peek_error(), 0UL);
}

void tst_x509name::emptyValueAddsNothing()
{
    x509name name;
    // An empty value is skipped silently: no exception and no entry.
    name.addEntryByNid(NID_countryName, QString());
    QCOMPARE(name.entryCount(), 0);
}

void tst_x509name::delEntry()
{
    x509name name;
    name.addEntryByNid(NID_countryName, "DE");
    name.addEntryByNid(NID_organizationName, "Org");
    name.addEntryByNid(NID_commonName, "CN");
    // Removes the middle entry, O; later entries shift down, so CN moves from index 2 to 1.
    name.delEntry(1);
    QCOMPARE(name.entryCount(), 2);
    QCOMPARE(name.getEntry(1), QString("CN"));
    // Indices outside the name are ignored, as the unchanged count shows.
    name.delEntry(5);
    name.delEntry(-1);
    QCOMPARE(name.entryCount(), 2);
    // RFC 2253 prints entries last first, hence "CN=CN,C=DE" for C then CN.
    QCOMPARE(name.oneLine(XN_FLAG_RFC2253), QString("CN=CN,C=DE"));
}

void tst_x509name::compare_data()
{
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QStringList>("left");  // alternating short name, value
    QTest::addColumn<QStringList>("right");
    QTest::addColumn<bool>("equal");
    QTest::newRow("same order") << "utf8only" << QStringList({ "C", "DE", "CN", "a" })
                                << QStringList({ "C", "DE", "CN", "a" }) << true;
    // Same entries in another order count as a different name.
    QTest::newRow("other order") << "utf8only" << QStringList({ "C", "DE", "CN", "a" })
                                 << QStringList({ "CN", "a", "C", "DE" }) << false;
    QTest::newRow("other value") << "utf8only" << QStringList({ "CN", "a" }) << QStringList({ "CN", "b" }) << false;
    // Under this mask, "Root  CA" and " root ca" must compare equal despite case and the extra
    // spaces.
    QTest::newRow("case and spaces ignored") << "default" << QStringList({ "CN", "Root  CA" })
                                             << QStringList({ "CN", " root ca" }) << true;
    QTest::newRow("one more entry") << "utf8only" << QStringList({ "CN", "a" })
                                    << QStringList({ "CN", "a", "O", "b" }) << false;
}

void tst_x509name::compare()
{
    QFETCH(QString, mask);
    QFETCH(QStringList, left);
    QFETCH(QStringList, right);
    QFETCH(bool, equal);
    QVERIFY(ASN1_STRING_set_default_mask_asc(mask.toLatin1().constData()));
    x509name a, b;
    // Reads name, value pairs; an odd trailing element is skipped by the i + 1 bound.
    for (int i = 0; i + 1 < left.size(); i += 2)
        a.addEntryByNid(x509name::nidFromText(left.at(i)), left.at(i + 1));
    for (int i = 0; i + 1 < right.size(); i += 2)
        b.addEntryByNid(x509name::nidFromText(right.at(i)), right.at(i + 1));
    QCOMPARE(a == b, equal);
    // Checked both ways so == is symmetric.
    QCOMPARE(b == a, equal);
}

void tst_x509name::nidFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("nid");
    QTest::newRow("short name") << "CN" << int(NID_commonName);
    QTest::newRow("long name") << "commonName" << int(NID_commonName);
    QTest::newRow("dotted") << "2.5.4.3" << int(NID_commonName);
    QTest::newRow("unknown") << "noSuchObject" << int(NID_undef);
    // Empty text maps to NID_undef like unknown text.
    QTest::newRow("empty") << "" << int(NID_undef);
}

void tst_x509name::nidFromText()
{
    QFETCH(QString, text);
    QFETCH(int, nid);
    QCOMPARE(x509name::nidFromText(text), nid);
    // Failed lookups must not leave errors behind.
    QCOMPARE(ERR_peek_error(), 0UL);
}

void tst_x509name::derRoundTrip()
{
    x509name name;
    name.addEntryByNid(NID_countryName, "CN");
    name.addEntryByNid(NID_commonName, QString::fromUtf8("张三"));
    // Four extra bytes of 0x55 act as a guard: a write past derSize would overwrite the byte
    // checked below.
    QByteArray buf(name.derSize() + 4, '\x55');
    unsigned char *start = reinterpret_cast<unsigned char *>(buf.data());
    // i2d returns the position just past the last byte it wrote.
    unsigned char *end = name.i2d(start);
    QCOMPARE(int(end - start), name.derSize());
    QCOMPARE(buf.at(name.derSize()), '\x55');

    x509name back;
    const unsigned char *p = start;
    // Given the whole buffer, guard bytes included, d2i must stop after the name and return p +
    // derSize.
    QCOMPARE(back.d2i(p, int(buf.size())), p + name.derSize());
    QVERIFY(back == name);
    QCOMPARE(back.getEntry(1), QString::fromUtf8("张三"));
}

void tst_x509name::d2iKeepsNameOnBadInput_data()
{
    // -2 keeps only the first byte, -3 passes zero bytes.
    QTest::addColumn<int>("cut"); // bytes taken off the end; -1: garbage
    QTest::newRow("one byte short") << 1;
    QTest::newRow("all but the tag") << -2;
    QTest::newRow("nothing") << -3;
    QTest::newRow("garbage") << -1;
}

void tst_x509name::d2iKeepsNameOnBadInput()
{
    QFETCH(int, cut);
    x509name source;
    source.addEntryByNid(NID_commonName, "source");
    QByteArray der(source.derSize(), '\0');
    source.i2d(reinterpret_cast<unsigned char *>(der.data()));
    // For a name of N bytes: cut 1 gives N-1, -2 gives 1, -3 gives 0; for -1 the size is taken
    // later from the replacement bytes.
    int size = cut >= 0 ? int(der.size()) - cut : cut == -2 ? 1 : 0;
    if (cut == -1)
        der = QByteArray::fromHex("3003020100");

    x509name name;
    name.addEntryByNid(NID_commonName, "kept");
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    // On failure d2i returns the input pointer unmoved and the name keeps its old entry.
    QCOMPARE(name.d2i(p, cut == -1 ? int(der.size()) : size), p);
    QCOMPARE(name.getEntry(0), QString("kept"));
    // The failed parse is expected to leave library errors; they are cleared here.
    ERR_clear_error();
}

void tst_x509name::copiesAreIndependent()
{
    x509name a;
    a.addEntryByNid(NID_commonName, "a");
    x509name b(a);
    x509name c;
    // Tests the copy constructor and assignment separately; the counts below show each change
    // stays in its own object.
    c = a;
    b.addEntryByNid(NID_organizationName, "b");
    c.delEntry(0);
    QCOMPARE(a.entryCount(), 1);
    QCOMPARE(b.entryCount(), 2);
    QCOMPARE(c.entryCount(), 0);
    // Self-assignment must keep the content.
    a = a;
    QCOMPARE(a.getEntry(0), QString("a"));
    // The cast picks the const X509_NAME* constructor; null gives an empty name.
    x509name fromNull(static_cast<const X509_NAME *>(nullptr));
    QCOMPARE(fromNull.entryCount(), 0);
}

void tst_x509name::revokedFields_data()
{
    QTest::addColumn<QString>("date");
    QTest::addColumn<int>("encodedType");
    // Years through 2049 encode as UTCTime, 2050 onward and before 1950 as GeneralizedTime,
    // following RFC 5280.
    QTest::newRow("2024") << "20240131120000Z" << V_ASN1_UTCTIME;
    QTest::newRow("last UTCTime second") << "20491231235959Z" << V_ASN1_UTCTIME;
    QTest::newRow("2050") << "20500101000000Z" << V_ASN1_GENERALIZEDTIME;
    QTest::newRow("1949") << "19491231235959Z" << V_ASN1_GENERALIZEDTIME;
}

void tst_x509name::revokedFields()
{
    QFETCH(QString, date);
    QFETCH(int, encodedType);
    a1time when;
    when.setRawText(date);
    QCOMPARE(when.toRawText(), date);

    x509rev rev;
    // setHex returns the a1int, so it can be passed on directly.
    rev.setSerial(a1int().setHex("1A2B"));
    rev.setDate(when);
    QCOMPARE(rev.getSerial().toHex(), QString("1A2B"));
    QCOMPARE(rev.getDate().toRawText(), date);

    X509RevokedPtr raw(rev.get());
    // Checks the time type actually stored in the entry, not just the text.
    QCOMPARE(ASN1_STRING_type(X509_REVOKED_get0_revocationDate(raw.get())), encodedType);
    // Encodes, and decodes to the same entry.
    QByteArray der = revokedDer(raw.get());
    QVERIFY(!der.isEmpty());
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    X509RevokedPtr decoded(d2i_X509_REVOKED(nullptr, &p, long(der.size())));
    QVERIFY(decoded);
    // Equality after decoding shows serial and date survived the round trip.
    QVERIFY(x509rev(decoded.get()) == rev);
}

void tst_x509name::revokedCompare()
{
    a1time t1, t2;
    t1.setRawText("20240131120000Z");
    t2.setRawText("20240131120001Z");
    x509rev a, b, c;
    a.setSerial(a1int(42L));
    a.setDate(t1);
    b.setSerial(a1int(42L));
    b.setDate(t1);
    c.setSerial(a1int(42L));
    c.setDate(t2);
    QVERIFY(a == b);
    // One second apart in date is enough for inequality.
    QVERIFY(!(a == c));
    b.setSerial(a1int(43L));
    // So is a different serial with the same date.
    QVERIFY(!(a == b));
}

void tst_x509name::revokedDateWithoutTimeIsIgnored()
{
    a1time when;
    when.setRawText("20240131120000Z");
    x509rev rev;
    rev.setDate(when);
    // A time built from null must not replace the date set before.
    rev.setDate(a1time(static_cast<const ASN1_TIME *>(nullptr)));
    QCOMPARE(rev.getDate().toRawText(), QString("20240131120000Z"));
}

void tst_x509name::revokedCopies()
{
    // A new entry cannot be encoded yet, yet it copies.
    x509rev fresh;
    x509rev copy(fresh);
    x509rev assigned;
    assigned = fresh;
    QVERIFY(copy == fresh);

    // Entry extensions travel with a copy.
    x509rev rev;
    rev.setSerial(a1int(7L));
    // Without a date the entry could not be encoded for the extension step.
    rev.setDate(a1time());
    X509RevokedPtr raw(rev.get());
    Asn1StringPtr reason(ASN1_ENUMERATED_new());
    ASN1_ENUMERATED_set(reason.get(), CRL_REASON_KEY_COMPROMISE);
    // Adds a non-critical reason code extension to the raw entry.
    QVERIFY(X509_REVOKED_add1_ext_i2d(raw.get(), NID_crl_reason, reason.get(), 0, 0));
    x509rev withReason(raw.get());
    x509rev second;
    second = withReason;
    X509RevokedPtr out(second.get());
    // An assigned copy of a copy still encodes with the extension, byte for byte.
    QCOMPARE(revokedDer(out.get()).toHex(), revokedDer(raw.get()).toHex());
}

// What the command line writes into a revocation list we read, entry for
// entry, and an entry we build from the same serial and date encodes alike.
void tst_x509name::revokedFromOpensslCrl()
{
    // Also leaves cert.pem and key.pem as the issuer certificate and key for -gencrl.
    QVERIFY(makeCert("/CN=CRL Issuer", "utf8only", false));
    QByteArray cnf = "[ca]\ndefault_ca = ca\n[ca]\ndatabase = index.txt\ndefault_md = sha256\n"
                     "default_crl_days = 36500\n";
    QVERIFY(TestFiles::writeAll(tmp.filePath("ca.cnf"), cnf));
    // CA database rows: status R, expiry, revocation date, hex serial, file, subject; two-digit
    // years expand, so 240131120000Z becomes 20240131120000Z.
    QVERIFY(TestFiles::writeAll(tmp.filePath("index.txt"),
                                "R\t491231235959Z\t240131120000Z\t1A2B\tunknown\t/CN=Revoked One\n"
                                "R\t491231235959Z\t450615081500Z\t0C\tunknown\t/CN=Revoked Two\n"));
    QByteArray out;
    QCOMPARE(TestFiles::openssl({ "ca", "-gencrl", "-config", "ca.cnf", "-keyfile", "key.pem", "-cert",
                                  "cert.pem", "-out", "crl.pem" }, tmp.path(), &out), 0);
    BioPtr bio(BIO_new_file(tmp.filePath("crl.pem").toLocal8Bit().constData(), "r"));
    X509CrlPtr crl(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    QVERIFY(crl);
    STACK_OF(X509_REVOKED) *entries = X509_CRL_get_REVOKED(crl.get());
    QCOMPARE(sk_X509_REVOKED_num(entries), 2);

    // Keyed by serial so the order of entries in the list does not matter.
    QMap<QString, QString> expected{ { "1A2B", "20240131120000Z" }, { "0C", "20450615081500Z" } };
    for (int i = 0; i < 2; i++) {
        X509_REVOKED *entry = sk_X509_REVOKED_value(entries, i);
        x509rev rev(entry);
        QString serial = rev.getSerial().toHex();
        QVERIFY2(expected.contains(serial), qPrintable(serial));
        QCOMPARE(rev.getDate().toRawText(), expected.value(serial));

        x509rev built;
        built.setSerial(a1int().setHex(serial));
        built.setDate(rev.getDate());
        X509RevokedPtr raw(built.get());
        // An entry rebuilt from only serial and date must encode exactly like the command line's.
        QCOMPARE(revokedDer(raw.get()).toHex(), revokedDer(entry).toHex());
        QVERIFY(built == rev);
    }
}

// Entries we build, signed into a revocation list, read back by the
// command line.
void tst_x509name::revokedReadByOpenssl()
{
    // Rewrites cert.pem, later passed as -CAfile to check the signature.
    X509Ptr issuer = makeCert("/CN=Our Issuer", "utf8only", false);
    QVERIFY(issuer);
    BioPtr keyBio(BIO_new_file(tmp.filePath("key.pem").toLocal8Bit().constData(), "r"));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    QVERIFY(key);

    X509CrlPtr crl(X509_CRL_new());
    QVERIFY(X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2));
    QVERIFY(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.get())));
    Asn1TimePtr now(a1time().toRfc5280());
    QVERIFY(X509_CRL_set1_lastUpdate(crl.get(), now.get()));

    // The 2051 date makes this entry use GeneralizedTime, the 2024 one UTCTime.
    const char *rows[][2] = { { "1A2B", "20240131120000Z" }, { "01", "20510301101010Z" } };
    for (const auto &row : rows) {
        a1time when;
        when.setRawText(row[1]);
        x509rev rev;
        rev.setSerial(a1int().setHex(row[0]));
        rev.setDate(when);
        // add0 gives the CRL ownership of the entry returned by get().
        QVERIFY(X509_CRL_add0_revoked(crl.get(), rev.get()));
    }
    // X509_CRL_sign returns the signature size, so success is a positive value.
    QVERIFY(X509_CRL_sign(crl.get(), key.get(), EVP_sha256()) > 0);
    BioPtr outBio(BIO_new_file(tmp.filePath("ours.crl").toLocal8Bit().constData(), "w"));
    QVERIFY(PEM_write_bio_X509_CRL(outBio.get(), crl.get()));
    // Freeing the BIO flushes and closes the file before the command line reads it.
    outBio.reset();

    QByteArray text;
    QCOMPARE(TestFiles::openssl({ "crl", "-in", "ours.crl", "-noout", "-text" }, tmp.path(), &text), 0);
    QVERIFY(text.contains("Serial Number: 1A2B"));
    QVERIFY(text.contains("Revocation Date: Jan 31 12:00:00 2024 GMT"));
    QVERIFY(text.contains("Serial Number: 01"));
    // The command line pads one-digit days with a space, hence "Mar  1".
    QVERIFY(text.contains("Revocation Date: Mar  1 10:10:10 2051 GMT"));
    // Exit status 0 is expected when the command line checks the list's signature against
    // cert.pem.
    QCOMPARE(TestFiles::openssl({ "crl", "-in", "ours.crl", "-noout", "-CAfile", "cert.pem" }, tmp.path(), &text), 0);
}

// QTEST_MAIN supplies main, and the .moc include is needed because the Q_OBJECT class is declared
// in this .cpp file.
QTEST_MAIN(tst_x509name)
#include "tst_x509name.moc"
