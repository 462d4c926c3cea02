/*
 * Tests the conversions between OpenSSL ASN1_STRING objects and QString. qstringFromAsn1 must turn
 * each string type into text, including malformed BMPString input and 8-bit bytes in narrow types;
 * asn1FromQString must pick the string type allowed by the process-wide default string mask and
 * the attribute's NID, or refuse and leave an error queued. The default mask is global OpenSSL
 * state, so initTestCase records it and cleanup restores it after every row, while init clears the
 * error queue so each row's checks on that queue see only its own errors.
 */
#include <QtTest>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include "asn1String.h"
#include "openssl_ptr.h"
#include "opensslInit.h"

// Stores the bytes as they are, without checking that they suit the type, so malformed contents
// such as an odd-length BMPString can reach the decoder; the returned pointer owns the object.
static Asn1StringPtr makeString(int type, const QByteArray &bytes)
{
    Asn1StringPtr s(ASN1_STRING_type_new(type));
    ASN1_STRING_set(s.get(), bytes.constData(), int(bytes.size()));
    return s;
}

class tst_asn1String : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void fromAsn1_data();
    void fromAsn1();
    void fromNullIsEmpty();
    void fromQString_data();
    void fromQString();

private:
    // Default mask in force before any row ran, restored after every row because fromQString sets
    // it.
    unsigned long savedMask = 0;
};

void tst_asn1String::initTestCase()
{
    // OpenSSL must be initialised before its default mask is read.
    QVERIFY(opensslInit());
    savedMask = ASN1_STRING_get_default_mask();
}

void tst_asn1String::init()
{
    ERR_clear_error();
}

void tst_asn1String::cleanup()
{
    ASN1_STRING_set_default_mask(savedMask);
}

void tst_asn1String::fromAsn1_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    const QString mixed = QString::fromUtf8("Grüße 中文");
    QTest::newRow("UTF8String") << V_ASN1_UTF8STRING << mixed.toUtf8() << mixed;
    QTest::newRow("BMPString") << V_ASN1_BMPSTRING << QByteArray::fromHex("00414e2d")
                               << QString::fromUtf8("A中");
    // Three bytes: the first two make 'A', and the lone trailing byte cannot form a character and
    // is dropped.
    QTest::newRow("BMPString odd last byte dropped") << V_ASN1_BMPSTRING << QByteArray::fromHex("00414e")
                                                     << QString("A");
    // A UTF-16 surrogate pair must be joined into one character outside the BMP, not kept as two
    // separate units.
    QTest::newRow("BMPString surrogate pair") << V_ASN1_BMPSTRING << QByteArray::fromHex("0041d83dde00")
                                              << QString::fromUtf8("A😀");
    // UniversalString uses four bytes per character, so a character beyond the BMP fits in a
    // single unit.
    QTest::newRow("UniversalString") << V_ASN1_UNIVERSALSTRING
                                     << QByteArray::fromHex("0000004100004e2d0001f600")
                                     << QString::fromUtf8("A中😀");
    // A T61String is read as UTF-8 when its bytes are valid UTF-8 and as Latin-1 otherwise, so
    // both spellings of the same name give the same text.
    QTest::newRow("T61String holding UTF-8") << V_ASN1_T61STRING << QString::fromUtf8("Müller").toUtf8()
                                             << QString::fromUtf8("Müller");
    QTest::newRow("T61String holding Latin-1") << V_ASN1_T61STRING << QByteArray("M\xfcller")
                                               << QString::fromUtf8("Müller");
    QTest::newRow("PrintableString") << V_ASN1_PRINTABLESTRING << QByteArray("Root CA 1") << QString("Root CA 1");
    QTest::newRow("IA5String") << V_ASN1_IA5STRING << QByteArray("ops@example.org") << QString("ops@example.org");
    // 8-bit bytes in IA5String and GeneralString are taken as Latin-1.
    QTest::newRow("IA5String 8-bit as Latin-1") << V_ASN1_IA5STRING << QByteArray("caf\xe9")
                                                << QString::fromUtf8("café");
    QTest::newRow("NumericString") << V_ASN1_NUMERICSTRING << QByteArray("0123 456") << QString("0123 456");
    QTest::newRow("VisibleString") << V_ASN1_VISIBLESTRING << QByteArray("a-b_c") << QString("a-b_c");
    QTest::newRow("GeneralString as Latin-1") << V_ASN1_GENERALSTRING << QByteArray("\xe9t\xe9")
                                              << QString::fromUtf8("été");
    // No bytes give empty text.
    QTest::newRow("empty UTF8String") << V_ASN1_UTF8STRING << QByteArray() << QString();
}

void tst_asn1String::fromAsn1()
{
    QFETCH(int, type);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    Asn1StringPtr s = makeString(type, bytes);
    QCOMPARE(qstringFromAsn1(s.get()), text);
    // Decoding must leave nothing on the error queue, which init emptied before the row.
    QCOMPARE(ERR_peek_error(), 0UL);
}

void tst_asn1String::fromNullIsEmpty()
{
    QVERIFY(qstringFromAsn1(nullptr).isEmpty());
}

void tst_asn1String::fromQString_data()
{
    QTest::addColumn<QString>("mask");
    QTest::addColumn<int>("nid");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("type");     // -1: refused
    QTest::addColumn<QString>("back"); // what reading it gives

    const QString german = QString::fromUtf8("Jürgen Müller");
    const QString chinese = QString::fromUtf8("张三");
    const QString emoji = QString::fromUtf8("Smile 😀");
    // A country name becomes a two-letter PrintableString even under utf8only; a third letter is
    // refused.
    QTest::newRow("country printable") << "utf8only" << NID_countryName << "DE" << V_ASN1_PRINTABLESTRING << "DE";
    QTest::newRow("country of three letters refused") << "utf8only" << NID_countryName << "DEU" << -1 << "";
    // Under utf8only an email address still becomes an IA5String, as the NID requires.
    QTest::newRow("email IA5") << "utf8only" << NID_pkcs9_emailAddress << "ops@example.org"
                               << V_ASN1_IA5STRING << "ops@example.org";
    QTest::newRow("utf8only ascii") << "utf8only" << NID_commonName << "Root" << V_ASN1_UTF8STRING << "Root";
    QTest::newRow("utf8only chinese") << "utf8only" << NID_commonName << chinese << V_ASN1_UTF8STRING << chinese;
    // With the default mask the chosen type follows the widest character: PrintableString for
    // plain ASCII, T61String for Latin-1, BMPString for BMP characters and UTF8String beyond.
    QTest::newRow("default ascii") << "default" << NID_commonName << "Root" << V_ASN1_PRINTABLESTRING << "Root";
    QTest::newRow("default latin-1") << "default" << NID_commonName << german << V_ASN1_T61STRING << german;
    QTest::newRow("default chinese") << "default" << NID_commonName << chinese << V_ASN1_BMPSTRING << chinese;
    QTest::newRow("default beyond BMP") << "default" << NID_commonName << emoji << V_ASN1_UTF8STRING << emoji;
    // Under pkix the same Latin-1 text becomes a BMPString, not a T61String.
    QTest::newRow("pkix latin-1") << "pkix" << NID_commonName << german << V_ASN1_BMPSTRING << german;
    QTest::newRow("nombstr latin-1") << "nombstr" << NID_commonName << german << V_ASN1_T61STRING << german;
    // nombstr allows no type that can hold characters beyond Latin-1, so Chinese text is refused.
    QTest::newRow("nombstr chinese refused") << "nombstr" << NID_commonName << chinese << -1 << "";
    // 65 characters, one past the 64-character upper bound for a common name.
    QTest::newRow("common name too long") << "utf8only" << NID_commonName << QString(65, 'x') << -1 << "";
    // The conversion stops at the first NUL, so the text after it is dropped rather than embedded.
    QTest::newRow("stops at NUL") << "utf8only" << NID_commonName << QString::fromUtf8("ab\0cd", 5)
                                  << V_ASN1_UTF8STRING << "ab";
}

void tst_asn1String::fromQString()
{
    QFETCH(QString, mask);
    QFETCH(int, nid);
    QFETCH(QString, text);
    QFETCH(int, type);
    QFETCH(QString, back);
    // Sets the process-wide default mask by name; cleanup puts back the saved one afterwards.
    QVERIFY(ASN1_STRING_set_default_mask_asc(mask.toLatin1().constData()));
    Asn1StringPtr s(asn1FromQString(text, nid));
    if (type < 0) {
        QVERIFY(!s);
        // The reason stays queued for the caller's message.
        QVERIFY(ERR_peek_error() != 0);
        return;
    }
    QVERIFY(s);
    // The type is checked first, since reading back alone would accept any type that decodes to
    // the same text.
    QCOMPARE(ASN1_STRING_type(s.get()), type);
    QCOMPARE(qstringFromAsn1(s.get()), back);
}

QTEST_MAIN(tst_asn1String)
#include "tst_asn1String.moc"
