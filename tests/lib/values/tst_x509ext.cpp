/*
 * Checks the x509ext wrapper and x509extList against OpenSSL. Extensions built from configuration
 * text are compared byte for byte as DER with those the openssl command line writes into a
 * self-signed certificate, and HTML rendering, decoding, copying, deletion, stack conversion,
 * non-ASCII IA5 detection and merging are tested on their own. initTestCase must run first,
 * because it makes the temporary directory, RSA key and minimal request config that
 * matchesOpensslAddext reuses for every row. init empties the OpenSSL error queue before each
 * test, so every ERR_peek_error check sees only errors raised by that test.
 */
#include <QtTest>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "TestFiles.h"
#include "derOf.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "x509ext.h"
#include "x509extList.h"

// Encodes a raw extension with i2d_X509_EXTENSION, so two extensions compare equal only when
// object, critical flag and value bytes all match.
static QByteArray extDer(const X509_EXTENSION *e)
{
    return derOf<X509_EXTENSION>(e, i2d_X509_EXTENSION);
}

static QByteArray extDer(const x509ext &e)
{
    // The extension from get() is held in X509ExtensionPtr for as long as the encoding needs it.
    X509ExtensionPtr raw(e.get());
    return extDer(raw.get());
}

// An extension with an object the library has never heard of, holding a
// UTF8String.
static x509ext unknownExtension(const QByteArray &text)
{
    // The 1 makes OBJ_txt2obj accept only the dotted numeric form, and this arc has no library
    // name, so the wrapper reports NID_undef for it.
    Asn1ObjectPtr obj(OBJ_txt2obj("1.3.6.1.4.1.99999.7.7", 1));
    Asn1StringPtr str(ASN1_UTF8STRING_new());
    ASN1_STRING_set(str.get(), text.constData(), int(text.size()));
    // An extension value is an OCTET STRING holding the DER of the inner value: i2d allocates der,
    // ASN1_OCTET_STRING_set copies it, and then der is released.
    unsigned char *der = nullptr;
    int len = i2d_ASN1_UTF8STRING(str.get(), &der);
    Asn1StringPtr octets(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(octets.get(), der, len);
    OPENSSL_free(der);
    // Critical flag 0, so the unknown extension is always non-critical.
    X509ExtensionPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, octets.get()));
    return x509ext(ext.get());
}

// Builds without a context, so texts that need a certificate (hash, keyid, copy) are refused, as
// contextlessNeedsNoCertificate shows.
static x509ext built(int nid, const QString &text)
{
    return x509ext().create(nid, text);
}

class tst_x509ext : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void matchesOpensslAddext_data();
    void matchesOpensslAddext();
    void emptyOrRefusedText_data();
    void emptyOrRefusedText();
    void contextlessNeedsNoCertificate();
    void htmlOfCriticalExtension();
    void unknownObject();
    void htmlEscapesCertificateText_data();
    void htmlEscapesCertificateText();
    void decode();
    void copies();

    void listHtml();
    void delByNid_data();
    void delByNid();
    void delInvalid();
    void stackRoundTrip();
    void nonAsciiIA5_data();
    void nonAsciiIA5();
    void merge_data();
    void merge();

private:
    // Shared by all rows: key.pem and req.cnf are written once, and cert.pem is rewritten by each
    // matchesOpensslAddext row.
    QTemporaryDir tmp;
};

void tst_x509ext::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(tmp.isValid());
    // One 2048-bit RSA key signs every certificate the command line makes.
    QCOMPARE(TestFiles::openssl({ "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                                  "-out", "key.pem" }, tmp.path()), 0);
    // The empty dn section lets -subj supply the whole name; since the config has no other
    // sections, section references such as dir_sect fail.
    QVERIFY(TestFiles::writeAll(tmp.filePath("req.cnf"), "[req]\ndistinguished_name = dn\n[dn]\n"));
}

void tst_x509ext::init()
{
    // Without this, an error left by an earlier test would fail the ERR_peek_error checks of the
    // next one.
    ERR_clear_error();
}

void tst_x509ext::matchesOpensslAddext_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    // Texts such as issuer:copy or keyid read from extensions already in the certificate, so those
    // extensions are added first.
    QTest::addColumn<QStringList>("before"); // extensions the text refers to

    QTest::newRow("CA, critical") << "basicConstraints" << "critical,CA:TRUE" << QStringList();
    QTest::newRow("CA with path length") << "basicConstraints" << "CA:TRUE, pathlen:2" << QStringList();
    QTest::newRow("end entity") << "basicConstraints" << "CA:FALSE" << QStringList();
    QTest::newRow("key usage") << "keyUsage" << "critical, digitalSignature, keyEncipherment, keyCertSign"
                               << QStringList();
    QTest::newRow("extended key usage") << "extendedKeyUsage" << "serverAuth,clientAuth,1.3.6.1.5.5.7.3.9"
                                        << QStringList();
    QTest::newRow("alt names") << "subjectAltName"
                               << "DNS:example.org,DNS:*.example.org,IP:192.0.2.1,IP:2001:db8::1,"
                                  "email:ops@example.org,URI:https://example.org/pki"
                               << QStringList();
    QTest::newRow("alt name e-mail copied") << "subjectAltName" << "email:copy,DNS:host.example.org"
                                            << QStringList();
    // dir_sect is not in req.cnf, so the command line fails and the row takes the refusal branch.
    QTest::newRow("directory name needs a section") << "subjectAltName" << "dirName:dir_sect" << QStringList();
    QTest::newRow("issuer alt name copied") << "issuerAltName" << "issuer:copy"
                                            << QStringList({ "subjectAltName=DNS:ca.example.org" });
    QTest::newRow("key identifier") << "subjectKeyIdentifier" << "hash" << QStringList();
    QTest::newRow("authority key identifier") << "authorityKeyIdentifier" << "keyid,issuer"
                                              << QStringList({ "subjectKeyIdentifier=hash" });
    QTest::newRow("authority key always") << "authorityKeyIdentifier" << "keyid:always"
                                          << QStringList({ "subjectKeyIdentifier=hash" });
    QTest::newRow("CRL distribution point") << "crlDistributionPoints"
                                            << "URI:http://crl.example.org/ca.crl" << QStringList();
    QTest::newRow("authority info access") << "authorityInfoAccess"
                                           << "OCSP;URI:http://ocsp.example.org/,"
                                              "caIssuers;URI:http://example.org/ca.crt"
                                           << QStringList();
    QTest::newRow("policy without section") << "certificatePolicies" << "1.3.6.1.4.1.99999.1.2, 2.23.140.1.2.1"
                                            << QStringList();
    QTest::newRow("name constraints") << "nameConstraints" << "critical,permitted;DNS:example.org,excluded;IP:0.0.0.0/0.0.0.0"
                                      << QStringList();
    QTest::newRow("netscape cert type") << "nsCertType" << "server, client, email" << QStringList();
    QTest::newRow("netscape comment") << "nsComment" << QString::fromUtf8("Issued by the lab CA") << QStringList();
    QTest::newRow("netscape base URL") << "nsBaseUrl" << "https://example.org/" << QStringList();
}

// The extension built from a configuration text encodes exactly as the
// one the command line puts into a certificate from the same text.
void tst_x509ext::matchesOpensslAddext()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QStringList, before);

    // A self-signed certificate makes issuer and subject the same, so copy and key identifier
    // texts have a source on both sides.
    QStringList args = { "req", "-x509", "-new", "-key", "key.pem", "-config", "req.cnf", "-days", "36500",
                         "-subj", "/CN=Extension Test/emailAddress=ops@example.org", "-out", "cert.pem" };
    for (const QString &b : before)
        args << "-addext" << b;
    args << "-addext" << name + "=" + text;
    QByteArray out;
    // out holds the tool's output, which is printed if the extension is missing from the
    // certificate.
    int rc = TestFiles::openssl(args, tmp.path(), &out);

    BioPtr bio(BIO_new_file(tmp.filePath("cert.pem").toLocal8Bit().constData(), "r"));
    // Reading only when rc is 0 keeps a cert.pem from an earlier row from being used after a
    // failed run.
    X509Ptr cert(rc == 0 && bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Drops any errors from reading the file, so the final queue check sees only errors raised by
    // create.
    ERR_clear_error();

    int nid = OBJ_sn2nid(name.toLatin1().constData());
    X509V3_CTX ctx;
    // The certificate serves as both issuer and subject, as in the tool, so hash, keyid and copy
    // resolve to the same values.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (!cert) {
        // The command line refused it (a section reference here): so do we.
        X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
        x509ext ext = x509ext().create(nid, text, &ctx);
        QVERIFY(!ext.isValid());
        ERR_clear_error();
        return;
    }
    // -1 starts the search at the first extension; a negative result means the tool did not write
    // the extension.
    int idx = X509_get_ext_by_NID(cert.get(), nid, -1);
    QVERIFY2(idx >= 0, out.constData());
    x509ext ext = x509ext().create(nid, text, &ctx);
    QVERIFY(ext.isValid());
    QCOMPARE(ext.getNid(), nid);
    // Compared as hex so that a mismatch prints readable bytes.
    QCOMPARE(extDer(ext).toHex(), extDer(X509_get_ext(cert.get(), idx)).toHex());
    QCOMPARE(ERR_peek_error(), 0UL);
}

void tst_x509ext::emptyOrRefusedText_data()
{
    QTest::addColumn<int>("nid");
    QTest::addColumn<QString>("text");
    // The empty-text row expects a refusal that leaves nothing on the queue; the other rows expect
    // the library's error to remain.
    QTest::addColumn<bool>("queued"); // the library's reason stays queued
    QTest::newRow("empty text") << int(NID_basic_constraints) << "" << false;
    QTest::newRow("bad value") << int(NID_basic_constraints) << "CA:MAYBE" << true;
    QTest::newRow("unknown usage") << int(NID_key_usage) << "digitalSignature,flying" << true;
    QTest::newRow("no such extension") << int(NID_commonName) << "x" << true;
}

void tst_x509ext::emptyOrRefusedText()
{
    QFETCH(int, nid);
    QFETCH(QString, text);
    QFETCH(bool, queued);
    // Starts from a valid extension to show that a failed create clears it: NID_undef and not
    // critical afterwards.
    x509ext ext = built(NID_key_usage, "digitalSignature");
    QVERIFY(ext.isValid());
    ext.create(nid, text);
    QVERIFY(!ext.isValid());
    QCOMPARE(ext.getNid(), NID_undef);
    QVERIFY(!ext.isCritical());
    QCOMPARE(ERR_peek_error() != 0, queued);
}

void tst_x509ext::contextlessNeedsNoCertificate()
{
    // Without a context, texts that need a certificate are refused, not fatal.
    QVERIFY(!built(NID_authority_key_identifier, "keyid:always").isValid());
    QVERIFY(!built(NID_subject_alt_name, "email:copy").isValid());
    QVERIFY(!built(NID_subject_key_identifier, "hash").isValid());
    // Drops the errors queued by the three refusals before the build that has to succeed.
    ERR_clear_error();
    QVERIFY(built(NID_subject_alt_name, "DNS:example.org").isValid());
}

void tst_x509ext::htmlOfCriticalExtension()
{
    x509ext ext = built(NID_basic_constraints, "critical, CA:TRUE");
    QVERIFY(ext.isValid());
    QVERIFY(ext.isCritical());
    // Known object names render green with a leading space; the unknown numeric object below
    // renders blue.
    QCOMPARE(ext.getObjectHtml(), QString(" <font color=\"green\">X509v3 Basic Constraints</font>"));
    // The critical marker goes in red between the name and the colon, and the value sits inside
    // tt/pre.
    QCOMPARE(ext.getHtml(), QString("<b><u> <font color=\"green\">X509v3 Basic Constraints</font>"
                                    " <font color=\"red\">critical</font>:</u></b><tt><pre>CA:TRUE</pre></tt>"));
    x509ext plain = built(NID_key_usage, "keyCertSign, cRLSign");
    QCOMPARE(plain.getHtml(), QString("<b><u> <font color=\"green\">X509v3 Key Usage</font>:</u></b>"
                                      "<tt><pre>Certificate Sign, CRL Sign</pre></tt>"));
}

void tst_x509ext::unknownObject()
{
    x509ext ext = unknownExtension("hello");
    QVERIFY(ext.isValid());
    QCOMPARE(ext.getNid(), NID_undef);
    QCOMPARE(ext.getObjectHtml(), QString(" <font color=\"blue\">1.3.6.1.4.1.99999.7.7</font>"));
    QString value = ext.getValueText();
    // For an unregistered object the value text is a dump naming the ASN.1 type, so both
    // UTF8STRING and the content appear.
    QVERIFY2(value.contains("UTF8STRING") && value.contains("hello"), qPrintable(value));
    // d2i gives null for an object the library cannot decode and queues no error.
    QVERIFY(!ext.d2i());
    QCOMPARE(ERR_peek_error(), 0UL);
}

void tst_x509ext::htmlEscapesCertificateText_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("comment") << "nsComment" << "<b>bold</b> & more" << "&lt;b&gt;bold&lt;/b&gt; &amp; more";
    QTest::newRow("URI") << "subjectAltName" << "URI:http://x.example/<script>"
                         << "URI:http://x.example/&lt;script&gt;";
}

void tst_x509ext::htmlEscapesCertificateText()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QString, escaped);
    x509ext ext = built(OBJ_sn2nid(name.toLatin1().constData()), text);
    QVERIFY(ext.isValid());
    QVERIFY(ext.getValueText().contains(text.section(':', -1).left(4)));
    QString html = ext.getHtml();
    QVERIFY2(html.contains(escaped), qPrintable(html));
    // No raw markup from the certificate survives into the HTML.
    QVERIFY(!html.contains("<script>") && !html.contains("<b>bold"));

    x509extList list;
    // The list's HTML escapes the dump of an unknown extension as well as known values.
    list << ext << unknownExtension("<i>raw</i>");
    QString all = list.getHtml("<br>");
    QVERIFY(!all.contains("<i>raw"));
    QVERIFY(all.contains("&lt;i&gt;raw"));
}

void tst_x509ext::decode()
{
    x509ext ext = built(NID_basic_constraints, "CA:TRUE,pathlen:3");
    // The caller owns the decoded structure and frees it below with BASIC_CONSTRAINTS_free.
    auto *bc = static_cast<BASIC_CONSTRAINTS *>(ext.d2i());
    QVERIFY(bc);
    QVERIFY(bc->ca);
    QCOMPARE(ASN1_INTEGER_get(bc->pathlen), 3L);
    BASIC_CONSTRAINTS_free(bc);
    // An empty wrapper decodes to null without queuing an error.
    QVERIFY(!x509ext().d2i());
    QCOMPARE(ERR_peek_error(), 0UL);
}

void tst_x509ext::copies()
{
    x509ext empty;
    x509ext emptyCopy(empty);
    QVERIFY(!emptyCopy.isValid());
    QCOMPARE(emptyCopy.getNid(), NID_undef);
    // Building from a null pointer gives the same empty state as the default constructor.
    QCOMPARE(x509ext(static_cast<const X509_EXTENSION *>(nullptr)).getNid(), NID_undef);

    x509ext a = built(NID_basic_constraints, "critical,CA:TRUE");
    x509ext b(a);
    x509ext c;
    c = a;
    QCOMPARE(extDer(b), extDer(a));
    QCOMPARE(extDer(c), extDer(a));
    // Changing b must leave a and c as they were, so copies are independent of one another.
    b.create(NID_key_usage, "digitalSignature");
    QCOMPARE(a.getNid(), int(NID_basic_constraints));
    QVERIFY(c.isCritical());
    // Self-assignment must leave the extension valid.
    a = a;
    QVERIFY(a.isValid());
}

void tst_x509ext::listHtml()
{
    x509ext bc = built(NID_basic_constraints, "CA:FALSE");
    x509ext ku = built(NID_key_usage, "digitalSignature");
    // The separator goes only between entries: none for an empty list, none after a single entry.
    QCOMPARE(x509extList().getHtml("<br>"), QString());
    QCOMPARE(x509extList({ bc }).getHtml("<br>"), bc.getHtml());
    QCOMPARE(x509extList({ bc, ku }).getHtml("<br>"), bc.getHtml() + "<br>" + ku.getHtml());
}

void tst_x509ext::delByNid_data()
{
    QTest::addColumn<QList<int>>("nids"); // 0: the empty extension
    QTest::addColumn<int>("remove");
    QTest::addColumn<QList<int>>("left");
    QTest::addColumn<bool>("removed");
    const int bc = NID_basic_constraints, ku = NID_key_usage, san = NID_subject_alt_name;
    // Both adjacent matches go, so removing one entry does not skip the entry after it.
    QTest::newRow("two adjacent") << QList<int>{ ku, bc, bc, san } << bc << QList<int>{ ku, san } << true;
    QTest::newRow("first and last") << QList<int>{ bc, ku, bc } << bc << QList<int>{ ku } << true;
    QTest::newRow("absent") << QList<int>{ ku, san } << bc << QList<int>{ ku, san } << false;
    // removed is false whenever no entry matched, even on an empty list.
    QTest::newRow("empty list") << QList<int>{} << bc << QList<int>{} << false;
}

// Each known nid gets a fixed valid text; any other value, such as 0, gives the empty extension,
// whose nid is NID_undef.
static x509extList listOf(const QList<int> &nids)
{
    x509extList list;
    for (int nid : nids) {
        if (nid == NID_basic_constraints)
            list << built(nid, "CA:TRUE");
        else if (nid == NID_key_usage)
            list << built(nid, "digitalSignature");
        else if (nid == NID_subject_alt_name)
            list << built(nid, "DNS:example.org");
        else
            list << x509ext();
    }
    return list;
}

static QList<int> nidsOf(const x509extList &list)
{
    QList<int> nids;
    for (const x509ext &e : list)
        nids << e.getNid();
    return nids;
}

void tst_x509ext::delByNid()
{
    QFETCH(QList<int>, nids);
    QFETCH(int, remove);
    QFETCH(QList<int>, left);
    QFETCH(bool, removed);
    x509extList list = listOf(nids);
    QCOMPARE(list.delByNid(remove), removed);
    QCOMPARE(nidsOf(list), left);
}

void tst_x509ext::delInvalid()
{
    // delInvalid returns true when it removed at least one entry; the second call on mixed returns
    // false.
    x509extList placeholders = listOf({ 0, 0, 0 });
    QVERIFY(placeholders.delInvalid());
    QVERIFY(placeholders.isEmpty());

    x509extList mixed = listOf({ 0, NID_key_usage, 0, 0, NID_basic_constraints });
    QVERIFY(mixed.delInvalid());
    QCOMPARE(nidsOf(mixed), QList<int>({ NID_key_usage, NID_basic_constraints }));
    QVERIFY(!mixed.delInvalid());
}

void tst_x509ext::stackRoundTrip()
{
    x509extList list = listOf({ NID_basic_constraints, NID_key_usage, NID_subject_alt_name });
    // The stack is owned by X509ExtStackPtr and holds the three extensions in list order.
    X509ExtStackPtr sk(list.getStack());
    QCOMPARE(sk_X509_EXTENSION_num(sk.get()), 3);
    for (int i = 0; i < 3; i++)
        QCOMPARE(extDer(sk_X509_EXTENSION_value(sk.get(), i)), extDer(list.at(i)));

    x509extList back;
    // A leftover entry shows that setStack replaces the list's contents rather than appending to
    // them.
    back << x509ext();
    back.setStack(sk.get());
    QCOMPARE(nidsOf(back), nidsOf(list));
    // The stack is freed before the comparison below.
    sk.reset();
    // The list holds copies, not the stack's extensions.
    QCOMPARE(extDer(back.at(2)), extDer(list.at(2)));

    // A null stack leaves the list empty.
    back.setStack(nullptr);
    QVERIFY(back.isEmpty());
}

void tst_x509ext::nonAsciiIA5_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    // found lists, in printed form, the IA5 entries that hold non-ASCII characters; it is empty
    // when every entry is ASCII.
    QTest::addColumn<QStringList>("found");

    const auto u = [](const char *s) { return QString::fromUtf8(s); };
    // Only the non-ASCII DNS name is reported; ok.example is not.
    QTest::newRow("DNS name") << "subjectAltName" << u("DNS:例子.中国,DNS:ok.example")
                              << QStringList{u("DNS:例子.中国")};
    QTest::newRow("mail address and URI")
        << "subjectAltName" << u("email:用户@例子.中国,URI:http://example.org/路径")
        << QStringList{u("email:用户@例子.中国"), u("URI:http://example.org/路径")};
    // Addresses are octets and otherName carries its own string type.
    QTest::newRow("binary and UTF8 names pass")
        << "subjectAltName"
        << u("IP:200.200.200.200,IP:fe80::ffff,RID:1.2.3.4,"
             "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:用户@例子.中国")
        << QStringList();
    QTest::newRow("issuer alt name") << "issuerAltName" << u("URI:http://例子.中国/")
                                     << QStringList{u("URI:http://例子.中国/")};
    QTest::newRow("CRL distribution point")
        << "crlDistributionPoints" << u("URI:http://ok.example/a.crl,URI:http://例子/b.crl")
        << QStringList{u("URI:http://例子/b.crl")};
    QTest::newRow("access location")
        << "authorityInfoAccess" << u("OCSP;URI:http://例子/,caIssuers;URI:http://ok.example/")
        << QStringList{u("URI:http://例子/")};
    QTest::newRow("netscape comment") << "nsComment" << u("模版注释 comment ✓")
                                      << QStringList{u("模版注释 comment ✓")};
    QTest::newRow("netscape policy URL") << "nsCaPolicyUrl" << u("http://例子/policy")
                                         << QStringList{u("http://例子/policy")};
    // An ASCII-only comment and an extension with no strings report nothing.
    QTest::newRow("ASCII comment") << "nsComment" << "plain comment" << QStringList();
    QTest::newRow("no strings at all") << "basicConstraints" << "CA:TRUE" << QStringList();
}

void tst_x509ext::nonAsciiIA5()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QStringList, found);
    const x509ext e = built(OBJ_sn2nid(name.toLatin1().constData()), text);
    QVERIFY(e.isValid());
    QCOMPARE(e.nonAsciiIA5(), found);
}

// "name=value" texts; an empty text is the empty extension.
static x509extList builtList(const QStringList &texts)
{
    x509extList list;
    for (const QString &t : texts) {
        // No '=' (the empty string too) gives the empty extension; otherwise the text splits at
        // the first '='. For "subjectAltName=DNS:a.example", at is 14, the short name is
        // "subjectAltName" and the text is "DNS:a.example".
        const int at = t.indexOf('=');
        list << (at < 0 ? x509ext() : built(OBJ_sn2nid(t.left(at).toLatin1().constData()), t.mid(at + 1)));
    }
    return list;
}

void tst_x509ext::merge_data()
{
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QStringList>("result");
    // replaced lists the present extensions that merge returns because an added extension of the
    // same single-valued kind overwrote them.
    QTest::addColumn<QStringList>("replaced");

    // List-like kinds are joined: present entries first, new ones appended, duplicates kept once,
    // and the result is critical if either side was critical.
    QTest::newRow("names joined, each once, critical from either")
        << QStringList{"subjectAltName=critical,DNS:a.example,IP:192.0.2.1", "keyUsage=digitalSignature"}
        << QStringList{"subjectAltName=DNS:b.example,DNS:a.example,email:op@example.org"}
        << QStringList{"subjectAltName=critical,DNS:a.example,IP:192.0.2.1,DNS:b.example,"
                       "email:op@example.org",
                       "keyUsage=digitalSignature"}
        << QStringList();
    QTest::newRow("usages joined")
        << QStringList{"extendedKeyUsage=serverAuth"}
        << QStringList{"extendedKeyUsage=critical,clientAuth,serverAuth"}
        << QStringList{"extendedKeyUsage=critical,serverAuth,clientAuth"} << QStringList();
    QTest::newRow("issuer names, points and access joined")
        << QStringList{"issuerAltName=URI:http://a.example/",
                       "crlDistributionPoints=URI:http://a.example/ca.crl",
                       "authorityInfoAccess=OCSP;URI:http://ocsp.example/"}
        << QStringList{"authorityInfoAccess=caIssuers;URI:http://a.example/ca.crt",
                       "crlDistributionPoints=URI:http://b.example/ca.crl",
                       "issuerAltName=URI:http://a.example/"}
        << QStringList{"issuerAltName=URI:http://a.example/",
                       "crlDistributionPoints=URI:http://a.example/ca.crl,URI:http://b.example/ca.crl",
                       "authorityInfoAccess=OCSP;URI:http://ocsp.example/,"
                       "caIssuers;URI:http://a.example/ca.crt"}
        << QStringList();
    // Single-valued kinds are replaced at their existing position, and only the values that differ
    // come back as dropped; an identical keyUsage is not returned, and the empty added entry is
    // ignored.
    QTest::newRow("single values replaced in place")
        << QStringList{"basicConstraints=CA:FALSE", "keyUsage=digitalSignature", "nsComment=req"}
        << QStringList{"keyUsage=digitalSignature", "basicConstraints=critical,CA:TRUE", "",
                       "nsComment=wizard"}
        << QStringList{"basicConstraints=critical,CA:TRUE", "keyUsage=digitalSignature",
                       "nsComment=wizard"}
        << QStringList{"basicConstraints=CA:FALSE", "nsComment=req"};
    // An empty present entry stays in place, an empty added entry is not appended, and a new kind
    // goes at the end.
    QTest::newRow("new kinds appended")
        << QStringList{"", "keyUsage=digitalSignature"}
        << QStringList{"subjectAltName=DNS:a.example", ""}
        << QStringList{"", "keyUsage=digitalSignature", "subjectAltName=DNS:a.example"}
        << QStringList();
}

void tst_x509ext::merge()
{
    QFETCH(QStringList, present);
    QFETCH(QStringList, added);
    QFETCH(QStringList, result);
    QFETCH(QStringList, replaced);
    x509extList list = builtList(present);
    // merge changes list in place and returns the extensions it displaced.
    const x509extList dropped = list.merge(builtList(added));
    // Merged as if the joined text had been built at once.
    const x509extList expected = builtList(result);
    // Compared position by position as DER, so both order and encoding must match the text built
    // in one go.
    QCOMPARE(list.size(), expected.size());
    for (int i = 0; i < list.size(); i++)
        QCOMPARE(extDer(list.at(i)), extDer(expected.at(i)));
    const x509extList expectedDropped = builtList(replaced);
    QCOMPARE(dropped.size(), expectedDropped.size());
    for (int i = 0; i < dropped.size(); i++)
        QCOMPARE(extDer(dropped.at(i)), extDer(expectedDropped.at(i)));
}

// Generates main, which runs the slots in order with initTestCase first and calls init before each
// test.
QTEST_MAIN(tst_x509ext)
#include "tst_x509ext.moc"
