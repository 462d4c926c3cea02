/*
 * Tests the a1int and a1time value types against OpenSSL. a1int holds an ASN.1 INTEGER that may be
 * empty: the rows check its hex and decimal text, errors, increments, ordering, deep copies,
 * conversion to long and DER, and agreement with the openssl command line. a1time holds an ASN.1
 * time, or no time when built from a null pointer or a failed decode; the rows check how it takes
 * times from the library, from seconds, text and calendar fields, and how it prints, orders,
 * encodes and converts to UTCTime or the RFC 5280 form. Helpers build raw OpenSSL objects so
 * damaged or foreign records can be loaded. init clears the error queue, and cleanup requires each
 * test to leave it empty.
 */
#include <climits>

#include <QTemporaryDir>
#include <QtTest>

#include <openssl/err.h>

#include "TestFiles.h"
#include "a1int.h"
#include "a1time.h"
#include "errorEx.h"
#include "openssl_ptr.h"
#include "opensslInit.h"

// An a1int built the way a row of a table says.
static a1int makeInt(const QString &kind, const QByteArray &input)
{
    // Any kind not listed, such as "none", leaves the default-constructed integer, which prints as
    // "--".
    a1int i;
    if (kind == "hex")
        i.setHex(QString::fromLatin1(input));
    else if (kind == "dec")
        i.setDec(QString::fromLatin1(input));
    else if (kind == "long")
        i.setLong(input.toLong());
    else if (kind == "raw")
        i.setRaw(reinterpret_cast<const unsigned char *>(input.constData()), int(input.size()));
    else if (kind == "null")
        i = a1int(static_cast<const ASN1_INTEGER *>(nullptr));
    return i;
}

// The DER encoding an a1int or a1time writes, checked against its size.
template <typename Value>
static QByteArray derOf(const Value &v)
{
    // The buffer is sized from derSize; if i2d advances by a different amount, a marker text is
    // returned so the comparison with the expected bytes fails visibly.
    QByteArray der(v.derSize(), '\0');
    unsigned char *p = reinterpret_cast<unsigned char *>(der.data());
    unsigned char *end = v.i2d(p);
    if (end - p != der.size())
        return QByteArray("size mismatch");
    return der;
}

// A time object of the given type holding exactly text, unchecked, as a
// damaged or foreign record could bring it.
static Asn1TimePtr rawTime(int type, const QByteArray &text)
{
    // ASN1_STRING_set copies the bytes with no format check, so texts the time parser would reject
    // survive here.
    Asn1TimePtr t(ASN1_STRING_type_new(type));
    ASN1_STRING_set(t.get(), text.constData(), int(text.size()));
    return t;
}

static QByteArray timeDer(const ASN1_TIME *t)
{
    // The first call, with no output, only measures the encoding; the second writes into the sized
    // buffer.
    QByteArray der(i2d_ASN1_TIME(t, nullptr), '\0');
    unsigned char *p = reinterpret_cast<unsigned char *>(der.data());
    i2d_ASN1_TIME(t, &p);
    return der;
}

// Makes t hold the text as it is, with the given type, as a record body
// would bring it back (an empty text: no time). Filled in place, since a
// copy of an a1time takes the GeneralizedTime form.
static void loadHeld(a1time &t, int type, const QByteArray &text)
{
    if (text.isEmpty()) {
        // Decoding nothing turns t into a no-time object, which prints as empty text.
        t.d2i(nullptr, 0);
        return;
    }
    const Asn1TimePtr raw = rawTime(type, text);
    const QByteArray der = timeDer(raw.get());
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    // A decode that moved p has succeeded and t now holds the time with its type, so nothing more
    // is done.
    if (t.d2i(p, int(der.size())) != p)
        return;
    // The decoder refuses some damaged texts; taking the object keeps
    // what the library cannot read as it is.
    ERR_clear_error();
    // Reached only for texts the decoder refused; set keeps such text as it came, so t holds
    // exactly the row's bytes either way.
    t.set(raw.get());
}

// The type of the time an a1time holds, 0 for no time.
static int typeOf(const a1time &t)
{
    // get hands back a new object owned by the caller, freed here by the wrapper; a no-time a1time
    // gives null.
    const Asn1TimePtr copy(t.get());
    return copy ? ASN1_STRING_type(copy.get()) : 0;
}

// Read as Latin-1 with the stored length, so the bytes come through as they are; a null pointer
// prints "null", which rows use as the expected text of a missing result.
static QString rawText(const ASN1_STRING *s)
{
    if (!s)
        return QStringLiteral("null");
    return QString::fromLatin1(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                               ASN1_STRING_length(s));
}

class tst_asn1_values : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { opensslInit(); }
    void init() { ERR_clear_error(); }
    // Each test must leave the queue empty, so a library error left behind by an a1int or a1time
    // method fails the test here.
    void cleanup() { QCOMPARE(ERR_peek_error(), 0ul); }

    // a1int
    void intText_data();
    void intText();
    void intBadText_data();
    void intBadText();
    void intErrorCarriesQueue();
    void intIncrement_data();
    void intIncrement();
    void intPostfixIncrement();
    void intCompare_data();
    void intCompare();
    void intCopiesAreDeep();
    void intGetLong_data();
    void intGetLong();
    void intDer_data();
    void intDer();
    void intAgainstCommandLine();

    // a1time
    void timeDefaultIsNow();
    void timeTakenFromLibrary_data();
    void timeTakenFromLibrary();
    void timeAssignment_data();
    void timeAssignment();
    void timeSetTime_data();
    void timeSetTime();
    void timeSetNow();
    void timeSetNowKeepsType();
    void timeSetRawText_data();
    void timeSetRawText();
    void timeSetDateTime();
    void timeGetDateTime_data();
    void timeGetDateTime();
    void timeToDateString_data();
    void timeToDateString();
    void timeToReadable();
    void timeNoTime();
    void timeGetUTCTime_data();
    void timeGetUTCTime();
    void timeToRfc5280_data();
    void timeToRfc5280();
    void timeCompare_data();
    void timeCompare();
    void timeDerRoundTrip_data();
    void timeDerRoundTrip();
    void timeBadDer_data();
    void timeBadDer();
    void timeAgainstCommandLine();
};

// ---------------------------------------------------------------- a1int

void tst_asn1_values::intText_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QString>("dec");
    // Default construction, a long of 0 and a null library pointer all give the empty integer,
    // printed "--" in both forms.
    QTest::newRow("default is empty") << "none" << QByteArray() << "--" << "--";
    QTest::newRow("long 0 is empty") << "long" << QByteArray("0") << "--" << "--";
    QTest::newRow("null pointer is empty") << "null" << QByteArray() << "--" << "--";
    // A parsed zero and an empty raw byte string give a real zero, printed "0", unlike the empty
    // integer.
    QTest::newRow("hex 0 is a zero") << "hex" << QByteArray("0") << "0" << "0";
    QTest::newRow("dec 0 is a zero") << "dec" << QByteArray("0") << "0" << "0";
    QTest::newRow("raw nothing is a zero") << "raw" << QByteArray() << "0" << "0";
    QTest::newRow("hex lower case") << "hex" << QByteArray("1a2b") << "1A2B" << "6699";
    // Parsing stops at the first non-hex character and keeps the digits before it.
    QTest::newRow("hex stops at non-digit") << "hex" << QByteArray("1a2bZZ") << "1A2B" << "6699";
    QTest::newRow("hex negative") << "hex" << QByteArray("-ff") << "-FF" << "-255";
    // Leading zeros are dropped, but hex output is padded to whole bytes, so 1 prints as 01.
    QTest::newRow("hex leading zeros dropped") << "hex" << QByteArray("0001") << "01" << "1";
    QTest::newRow("dec to two bytes") << "dec" << QByteArray("256") << "0100" << "256";
    // Decimal parsing stops at "a", so 12 is kept, which is 0C in hex.
    QTest::newRow("dec stops at non-digit") << "dec" << QByteArray("12ab") << "0C" << "12";
    QTest::newRow("long 1") << "long" << QByteArray("1") << "01" << "1";
    QTest::newRow("long negative") << "long" << QByteArray("-1") << "-01" << "-1";
    // Raw bytes are an unsigned big-endian magnitude: FF is 255, not -1.
    QTest::newRow("raw is unsigned") << "raw" << QByteArray("\xff", 1) << "FF" << "255";
    // Bytes 00 01 00: the leading zero byte goes and 0x0100, that is 256, remains.
    QTest::newRow("raw leading zero") << "raw" << QByteArray("\x00\x01\x00", 3) << "0100" << "256";
    // A value far wider than 64 bits, the size of the longest serial numbers, which must not pass
    // through a machine integer.
    QTest::newRow("20-byte serial")
        << "hex" << QByteArray("7fffffffffffffffffffffffffffffffffffffff")
        << "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
        << "730750818665451459101842416358141509827966271487";
}

void tst_asn1_values::intText()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, input);
    QFETCH(QString, hex);
    QFETCH(QString, dec);
    const a1int i = makeInt(kind, input);
    QCOMPARE(i.toHex(), hex);
    QCOMPARE(i.toDec(), dec);
    // Both text forms read back to the same value, the empty integer's
    // "--" too: records store serials as text.
    a1int back(-0x1234L);
    // The starting value is negative and non-empty, so this shows setHex replaces both sign and
    // magnitude, and that "--" gives the empty integer back.
    back.setHex(hex);
    QVERIFY(back == i);
    QCOMPARE(back.toHex(), hex);
    QCOMPARE(back.toDec(), dec);
    // The same check through the decimal text.
    a1int backDec(-0x1234L);
    backDec.setDec(dec);
    QCOMPARE(backDec.toHex(), hex);
}

void tst_asn1_values::intBadText_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("hex empty") << "hex" << "";
    QTest::newRow("hex no digit") << "hex" << "ZZ";
    QTest::newRow("hex only minus") << "hex" << "-";
    // A leading blank is refused rather than skipped.
    QTest::newRow("hex leading blank") << "hex" << " 12";
    QTest::newRow("hex non-latin1") << "hex" << QString::fromUtf8("证书");
    QTest::newRow("dec empty") << "dec" << "";
    // Decimal parsing takes no hex letters, so "ab" has no digit at all.
    QTest::newRow("dec hex digits") << "dec" << "ab";
}

void tst_asn1_values::intBadText()
{
    QFETCH(QString, kind);
    QFETCH(QString, text);
    // Starts from 0x1234 so the test can see that a refused text leaves the previous value in
    // place.
    a1int i(0x1234L);
    try {
        if (kind == "hex")
            i.setHex(text);
        else
            i.setDec(text);
        QFAIL("a text without digits was taken");
    } catch (errorEx &e) {
        // With an empty error queue nothing stands between the prefix and " (a1int)".
        QCOMPARE(e.getString(), QString("asn1 Integer error: (a1int)"));
    }
    QCOMPARE(i.toHex(), QString("1234"));
}

void tst_asn1_values::intErrorCarriesQueue()
{
    // A queued library error is part of the message, each entry followed by
    // a line break, and the queue is left empty.
    ERR_raise(ERR_LIB_ASN1, ASN1_R_NOT_ENOUGH_DATA);
    char buf[256];
    ERR_error_string_n(ERR_peek_error(), buf, sizeof buf);
    a1int i;
    try {
        i.setHex("xyz");
        QFAIL("no throw");
    } catch (errorEx &e) {
        QCOMPARE(e.getString(),
                 "asn1 Integer error:" + QString::fromLatin1(buf) + "\n (a1int)");
    }
    // The refused text leaves the default integer empty.
    QCOMPARE(i.toHex(), QString("--"));
}

void tst_asn1_values::intIncrement_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("hex");
    // The empty integer counts as zero when incremented.
    QTest::newRow("empty to 1") << "none" << QByteArray() << "01";
    QTest::newRow("zero to 1") << "hex" << QByteArray("0") << "01";
    // A carry out of the top byte adds a byte: FF becomes 0100.
    QTest::newRow("carry into new byte") << "hex" << QByteArray("FF") << "0100";
    // -1 plus one is a real zero, printed "0", not the empty "--".
    QTest::newRow("minus one to zero") << "long" << QByteArray("-1") << "0";
    // Sixteen hex digits plus one needs a ninth byte, so the increment cannot be limited to 64
    // bits.
    QTest::newRow("past 64 bits") << "hex" << QByteArray("FFFFFFFFFFFFFFFF") << "010000000000000000";
}

void tst_asn1_values::intIncrement()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, input);
    QFETCH(QString, hex);
    a1int i = makeInt(kind, input);
    // Prefix increment returns the object itself, checked by address.
    a1int &same = ++i;
    QCOMPARE(&same, &i);
    QCOMPARE(i.toHex(), hex);
}

void tst_asn1_values::intPostfixIncrement()
{
    a1int i;
    i.setHex("0F");
    // Postfix returns a separate copy of the value from before the increment.
    const a1int old = i++;
    QCOMPARE(old.toHex(), QString("0F"));
    QCOMPARE(i.toHex(), QString("10"));
    a1int empty;
    // Postfix on the empty integer returns the empty value and leaves 1 behind.
    QCOMPARE((empty++).toHex(), QString("--"));
    QCOMPARE(empty.toDec(), QString("1"));
}

void tst_asn1_values::intCompare_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order");
    // Comparison is by value, so hex letter case does not matter.
    QTest::newRow("equal") << "1A2B" << "1a2b" << 0;
    QTest::newRow("less") << "01" << "02" << -1;
    QTest::newRow("longer is larger") << "0100" << "FF" << 1;
    QTest::newRow("negative below positive") << "-FFFF" << "01" << -1;
    QTest::newRow("negatives") << "-02" << "-01" << -1;
    QTest::newRow("negative below zero") << "-01" << "0" << -1;
    // The empty integer orders as zero: equal to 0, below 1 and above -1.
    QTest::newRow("empty equals zero") << "" << "0" << 0;
    QTest::newRow("empty below one") << "" << "01" << -1;
    QTest::newRow("empty above negative") << "" << "-01" << 1;
    QTest::newRow("empty equals empty") << "" << "" << 0;
}

void tst_asn1_values::intCompare()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    a1int x, y;
    // An empty column leaves the integer empty instead of parsing, since setHex refuses empty
    // text.
    if (!a.isEmpty())
        x.setHex(a);
    if (!b.isEmpty())
        y.setHex(b);
    // Each relation is checked in both directions, so an asymmetric operator fails.
    QCOMPARE(x < y, order < 0);
    QCOMPARE(x > y, order > 0);
    QCOMPARE(x == y, order == 0);
    QCOMPARE(x != y, order != 0);
    QCOMPARE(y < x, order > 0);
    QCOMPARE(y > x, order < 0);
}

void tst_asn1_values::intCopiesAreDeep()
{
    a1int a;
    a.setHex("10");
    // Copy construction and assignment must not share the library object, or the increment on one
    // would show in the other.
    a1int copy(a);
    ++copy;
    QCOMPARE(a.toHex(), QString("10"));
    a1int assigned;
    assigned = a;
    ++a;
    QCOMPARE(assigned.toHex(), QString("10"));
    // Self-assignment must keep the value.
    assigned = assigned;
    QCOMPARE(assigned.toHex(), QString("10"));

    // get gives a separate library object owned by the caller; setting it to 99 must not reach a,
    // which holds 0x11 after the earlier increment.
    Asn1IntegerPtr out(a.get());
    QVERIFY(out);
    ASN1_INTEGER_set(out.get(), 99);
    QCOMPARE(a.toHex(), QString("11"));

    // Building from a library integer copies it, so the later change of out to 5 does not show.
    a1int fromLib(out.get());
    QCOMPARE(fromLib.toDec(), QString("99"));
    ASN1_INTEGER_set(out.get(), 5);
    QCOMPARE(fromLib.toDec(), QString("99"));
    // set also copies, and set(nullptr) makes the integer empty.
    fromLib.set(out.get());
    QCOMPARE(fromLib.toDec(), QString("5"));
    fromLib.set(nullptr);
    QCOMPARE(fromLib.toHex(), QString("--"));

    a1int fromLong(0x1234L);
    QCOMPARE(fromLong.toHex(), QString("1234"));
    // A long of 0, from the constructor or from setLong, gives the empty integer; setLong returns
    // the object so calls can be chained.
    QCOMPARE(a1int(0).toHex(), QString("--"));
    QCOMPARE(a1int(7).setLong(0).toHex(), QString("--"));
}

void tst_asn1_values::intGetLong_data()
{
    QTest::addColumn<QString>("hex");
    QTest::addColumn<long>("value");
    // The empty integer reads as 0.
    QTest::newRow("empty") << "" << 0L;
    QTest::newRow("small") << "1A2B" << 0x1a2bL;
    QTest::newRow("negative") << "-05" << -5L;
    QTest::newRow("beyond 32 bits") << "0100000000" << 0x100000000L;
    // The largest 64-bit value comes back whole; this row needs long to be 64 bits wide.
    QTest::newRow("largest long") << "7FFFFFFFFFFFFFFF" << 0x7fffffffffffffffL;
    // One past the largest long reads as -1.
    QTest::newRow("too large") << "010000000000000000" << -1L;
}

void tst_asn1_values::intGetLong()
{
    QFETCH(QString, hex);
    QFETCH(long, value);
    a1int i;
    if (!hex.isEmpty())
        i.setHex(hex);
    QCOMPARE(i.getLong(), value);
}

void tst_asn1_values::intDer_data()
{
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QByteArray>("der");
    // The empty integer encodes as zero, the only encoding DER has for it.
    QTest::newRow("empty") << "" << QByteArray::fromHex("020100");
    QTest::newRow("one") << "01" << QByteArray::fromHex("020101");
    // 0x80 has its top bit set, so DER adds a leading zero octet to keep it positive: 02 02 00 80.
    QTest::newRow("sign octet added") << "80" << QByteArray::fromHex("02020080");
    // -1 is the single two's-complement octet FF.
    QTest::newRow("minus one") << "-01" << QByteArray::fromHex("0201ff");
    QTest::newRow("two octets") << "0100" << QByteArray::fromHex("02020100");
}

void tst_asn1_values::intDer()
{
    QFETCH(QString, hex);
    QFETCH(QByteArray, der);
    a1int i;
    if (!hex.isEmpty())
        i.setHex(hex);
    // derSize must equal the number of bytes i2d writes, which derOf checks as well.
    QCOMPARE(i.derSize(), int(der.size()));
    QCOMPARE(derOf(i), der);

    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    // Decoding the expected bytes with the library and comparing values checks the encoding in the
    // other direction.
    Asn1IntegerPtr back(d2i_ASN1_INTEGER(nullptr, &p, long(der.size())));
    QVERIFY(back);
    QVERIFY(a1int(back.get()) == i);
}

void tst_asn1_values::intAgainstCommandLine()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // What the command line writes we read ...
    QCOMPARE(TestFiles::openssl({ "asn1parse", "-genstr", "INTEGER:0x1A2B3C4D5E6F708192",
                                  "-out", "int.der", "-noout" }, dir.path()), 0);
    // The openssl tool ran in the scratch directory, so its output file is read from there.
    const QByteArray der = TestFiles::readAll(dir.filePath("int.der"));
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    Asn1IntegerPtr read(d2i_ASN1_INTEGER(nullptr, &p, long(der.size())));
    QVERIFY(read);
    // Nine bytes, more than a long can hold, come back as the same hex.
    QCOMPARE(a1int(read.get()).toHex(), QString("1A2B3C4D5E6F708192"));

    // ... and what we write it reads.
    a1int i;
    // -4660 is -0x1234, which asn1parse prints in hex as -1234.
    i.setDec("-4660");
    QVERIFY(TestFiles::writeAll(dir.filePath("ours.der"), derOf(i)));
    QByteArray out;
    QCOMPARE(TestFiles::openssl({ "asn1parse", "-inform", "DER", "-in", "ours.der" },
                                dir.path(), &out), 0);
    // The spacing follows the asn1parse output layout, so the searched text must keep it.
    QVERIFY2(out.contains("INTEGER           :-1234"), out.constData());
}

// ---------------------------------------------------------------- a1time

void tst_asn1_values::timeDefaultIsNow()
{
    // The default a1time is the moment of construction, bracketed by clock readings taken just
    // before and just after.
    const time_t before = time(nullptr);
    const a1time t;
    const time_t after = time(nullptr);
    // Fifteen characters ending in Z is the whole-second GeneralizedTime text form.
    QCOMPARE(t.toRawText().size(), 15);
    QVERIFY(t.toRawText().endsWith('Z'));
    a1time lo, hi;
    lo.setTime(before);
    hi.setTime(after);
    QVERIFY(!(t < lo));
    QVERIFY(!(t > hi));
    QCOMPARE(typeOf(t), V_ASN1_GENERALIZEDTIME);
}

void tst_asn1_values::timeTakenFromLibrary_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("held");
    QTest::addColumn<int>("heldType");
    const int utc = V_ASN1_UTCTIME, gen = V_ASN1_GENERALIZEDTIME;
    // Taking a UTCTime turns its two-digit year into four: 00 to 49 become 20xx and 50 to 99
    // become 19xx.
    QTest::newRow("UTCTime 49 is 2049") << utc << QByteArray("491231235959Z") << "20491231235959Z" << gen;
    QTest::newRow("UTCTime 50 is 1950") << utc << QByteArray("500101000000Z") << "19500101000000Z" << gen;
    // A UTCTime without seconds gets 00 seconds.
    QTest::newRow("UTCTime without seconds") << utc << QByteArray("2401311200Z") << "20240131120000Z" << gen;
    QTest::newRow("GeneralizedTime kept") << gen << QByteArray("20240131120000Z") << "20240131120000Z" << gen;
    QTest::newRow("year 2100") << gen << QByteArray("21000228120000Z") << "21000228120000Z" << gen;
    // The library writes its conversion in the plain UTC form.
    QTest::newRow("offset applied") << gen << QByteArray("20240101010000+0100") << "20240101000000Z" << gen;
    // Fractions of a second are dropped when a time is taken.
    QTest::newRow("fraction dropped") << gen << QByteArray("20240101000000.123Z") << "20240101000000Z" << gen;
    // What the library cannot read is kept as it came.
    QTest::newRow("unreadable UTCTime kept") << utc << QByteArray("991399000000Z") << "991399000000Z" << utc;
    QTest::newRow("unreadable text kept") << gen << QByteArray("garbage") << "garbage" << gen;
}

void tst_asn1_values::timeTakenFromLibrary()
{
    QFETCH(int, type);
    QFETCH(QByteArray, text);
    QFETCH(QString, held);
    QFETCH(int, heldType);
    const Asn1TimePtr source = rawTime(type, text);
    // The constructor and set are separate ways in, so both are checked.
    const a1time constructed(source.get());
    QCOMPARE(constructed.toRawText(), held);
    a1time set;
    set.set(source.get());
    QCOMPARE(set.toRawText(), held);
    QCOMPARE(typeOf(set), heldType);
    // The source is not touched.
    QCOMPARE(rawText(source.get()), QString::fromLatin1(text));
}

void tst_asn1_values::timeSetTime_data()
{
    QTest::addColumn<qint64>("t");
    QTest::addColumn<QString>("held");
    QTest::newRow("epoch") << qint64(0) << "19700101000000Z";
    // -1 is the last second of 1969; times before the epoch are allowed.
    QTest::newRow("before 1970") << qint64(-1) << "19691231235959Z";
    // 2147483647 is the largest signed 32-bit second; the following row shows the next second does
    // not wrap.
    QTest::newRow("last 32-bit second") << qint64(2147483647) << "20380119031407Z";
    QTest::newRow("first second after 32 bits") << qint64(2147483648LL) << "20380119031408Z";
    QTest::newRow("2050") << qint64(2524608000LL) << "20500101000000Z";
    QTest::newRow("2100") << qint64(4107499200LL) << "21000228120000Z";
    // 253402300799 is the last second of year 9999, the latest a four-digit year can hold.
    QTest::newRow("last of 9999") << qint64(253402300799LL) << "99991231235959Z";
}

void tst_asn1_values::timeSetTime()
{
    QFETCH(qint64, t);
    QFETCH(QString, held);
    a1time a;
    // setTime returns the object itself.
    QCOMPARE(&a.setTime(t), &a);
    QCOMPARE(a.toRawText(), held);
    // A year beyond four digits cannot be held; the time stays.
    a.setTime(253402300800LL);
    QCOMPARE(a.toRawText(), held);
}

void tst_asn1_values::timeSetNow()
{
    a1time lo, hi, t;
    // lo comes from a clock reading before setNow and hi from one after, so the held time must lie
    // between them, both moved by the offset.
    const time_t now = time(nullptr);
    lo.setTime(now + 3600);
    t.setNow(3600);
    hi.setTime(time(nullptr) + 3600);
    QVERIFY(!(t < lo) && !(t > hi));

    // Not added to the held time, and far into the future it works.
    const long fiftyYears = 50L * 365 * 86400;
    // Called twice: the second result must still be now plus fifty years, showing the offset is
    // added to the current time.
    t.setNow(fiftyYears);
    t.setNow(fiftyYears);
    lo.setTime(now + fiftyYears);
    hi.setTime(time(nullptr) + fiftyYears);
    QVERIFY(!(t < lo) && !(t > hi));
    QCOMPARE(t.toRawText().size(), 15);

    // A negative offset moves into the past, here one day and one second.
    lo.setTime(now - 86400 - 1);
    hi.setTime(time(nullptr) - 86400 - 1);
    t.setNow(-86400 - 1);
    QVERIFY(!(t < lo) && !(t > hi));

    // An offset no calendar can hold leaves the time alone.
    const QString before = t.toRawText();
    t.setNow(LONG_MAX);
    QCOMPARE(t.toRawText(), before);
}

void tst_asn1_values::timeSetNowKeepsType()
{
    // A decoded UTCTime stays one while the year allows it.
    a1time t;
    // Loaded in place so t starts as a decoded UTCTime; a copy would already be GeneralizedTime.
    loadHeld(t, V_ASN1_UTCTIME, "240131120000Z");
    t.setNow(0);
    QCOMPARE(typeOf(t), V_ASN1_UTCTIME);
    // About a hundred years ahead lies past 2049, which UTCTime cannot hold, so the type changes.
    t.setNow(100L * 365 * 86400);
    QCOMPARE(typeOf(t), V_ASN1_GENERALIZEDTIME);

    a1time g;
    // A default time is GeneralizedTime and stays that way.
    g.setNow(0);
    QCOMPARE(typeOf(g), V_ASN1_GENERALIZEDTIME);
}

void tst_asn1_values::timeSetRawText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("taken");
    QTest::newRow("plain") << "20240131120000Z" << true;
    QTest::newRow("after 2050") << "20991231235959Z" << true;
    // Fractions and offsets are accepted and kept exactly as written.
    QTest::newRow("with fraction") << "20240131120000.123Z" << true;
    QTest::newRow("with offset") << "20240131120000+0100" << true;
    QTest::newRow("year only") << "2024" << false;
    QTest::newRow("empty") << "" << false;
    // Only four-digit years are accepted.
    QTest::newRow("UTCTime form") << "240131120000Z" << false;
    QTest::newRow("month 13") << "20241331120000Z" << false;
    // The day is checked against the month: February has no 30th.
    QTest::newRow("February 30") << "20240230120000Z" << false;
    QTest::newRow("hour 24") << "20240131240000Z" << false;
    QTest::newRow("letters") << "2024013112000AZ" << false;
    QTest::newRow("non-latin1") << QString::fromUtf8("20240131120000Z证") << false;
    // Text with an embedded NUL is refused as a whole rather than cut at the NUL.
    QTest::newRow("embedded NUL") << QString::fromLatin1("20240131120000Z\0x", 17) << false;
}

void tst_asn1_values::timeSetRawText()
{
    QFETCH(QString, text);
    QFETCH(bool, taken);
    a1time t;
    // Starting one day after the epoch makes a refusal visible as 19700102000000Z staying in
    // place.
    t.setTime(86400);
    QCOMPARE(&t.setRawText(text), &t);
    QCOMPARE(t.toRawText(), taken ? text : QString("19700102000000Z"));
}

void tst_asn1_values::timeSetDateTime()
{
    a1time t;
    t.setDateTime(2024, 1, 31, 12, 0, 5);
    QCOMPARE(t.toRawText(), QString("20240131120005Z"));
    // Year 2051 lies past the UTCTime range and is held as GeneralizedTime text.
    t.setDateTime(2051, 6, 1, 0, 0, 0);
    QCOMPARE(t.toRawText(), QString("20510601000000Z"));
    // February 30 and a negative year are refused, leaving the previous time.
    t.setDateTime(2024, 2, 30, 0, 0, 0);
    QCOMPARE(t.toRawText(), QString("20510601000000Z"));
    t.setDateTime(-1, 1, 1, 0, 0, 0);
    QCOMPARE(t.toRawText(), QString("20510601000000Z"));
}

void tst_asn1_values::timeGetDateTime_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("result");
    // year, month, day, hour, minute, second, gmt; -1 for "not written"
    QTest::addColumn<QList<int>>("parts");
    const int utc = V_ASN1_UTCTIME, gen = V_ASN1_GENERALIZEDTIME;
    QTest::newRow("plain") << gen << QByteArray("20240131120005Z") << 0
                           << QList<int>{ 2024, 1, 31, 12, 0, 5, 1 };
    // An offset is reported as gmt 0; the fields are the digits as written, not moved to GMT.
    QTest::newRow("offset is not GMT") << gen << QByteArray("20240131120005+0100") << 0
                                       << QList<int>{ 2024, 1, 31, 12, 0, 5, 0 };
    // A decoded UTCTime reports four-digit years.
    QTest::newRow("decoded UTCTime") << utc << QByteArray("491231235959Z") << 0
                                     << QList<int>{ 2049, 12, 31, 23, 59, 59, 1 };
    QTest::newRow("decoded UTCTime of 1950") << utc << QByteArray("500101000000Z") << 0
                                             << QList<int>{ 1950, 1, 1, 0, 0, 0, 1 };
    // Each field is checked against its own range but the day is not checked against the month, so
    // February 31 passes.
    QTest::newRow("day not checked against month") << gen << QByteArray("20240231120000Z") << 0
                                                    << QList<int>{ 2024, 2, 31, 12, 0, 0, 1 };
    // On failure the result is 1; year, month and day read 0 even when never parsed, later fields
    // are left as they were, and gmt reflects whether the text ends in Z.
    QTest::newRow("too short") << gen << QByteArray("2024013112000") << 1
                               << QList<int>{ 0, 0, 0, -1, -1, -1, 0 };
    QTest::newRow("letter in digits") << gen << QByteArray("2024x131120000Z") << 1
                                      << QList<int>{ 0, 0, 0, -1, -1, -1, 1 };
    // Month 13 is reported as read, the day stays 0 and the later fields are not written.
    QTest::newRow("month 13") << gen << QByteArray("20241331120000Z") << 1
                              << QList<int>{ 2024, 13, 0, -1, -1, -1, 1 };
    QTest::newRow("day 0") << gen << QByteArray("20240100120000Z") << 1
                           << QList<int>{ 2024, 1, 0, -1, -1, -1, 1 };
    QTest::newRow("hour 24") << gen << QByteArray("20240131240000Z") << 1
                             << QList<int>{ 2024, 1, 31, 24, -1, -1, 1 };
    QTest::newRow("minute 60") << gen << QByteArray("20240131126000Z") << 1
                               << QList<int>{ 2024, 1, 31, 12, 60, -1, 1 };
    QTest::newRow("second 60") << gen << QByteArray("20240131120060Z") << 1
                               << QList<int>{ 2024, 1, 31, 12, 0, 60, 1 };
    QTest::newRow("no time") << gen << QByteArray() << 1
                             << QList<int>{ 0, 0, 0, -1, -1, -1, 0 };
}

void tst_asn1_values::timeGetDateTime()
{
    QFETCH(int, type);
    QFETCH(QByteArray, text);
    QFETCH(int, result);
    QFETCH(QList<int>, parts);
    a1time t;
    loadHeld(t, type, text);
    QCOMPARE(t.toRawText(), QString::fromLatin1(text));
    // Filled with -1 so fields the method leaves alone can be told apart.
    int got[7] = { -1, -1, -1, -1, -1, -1, -1 };
    QCOMPARE(t.getDateTime(&got[0], &got[1], &got[2], &got[3], &got[4], &got[5], &got[6]), result);
    for (int i = 0; i < 7; i++)
        QCOMPARE(got[i], parts[i]);

    int y = -1, mo = -1, d = -1, gmt = -1;
    // getDate must agree with the date and gmt parts of getDateTime and return the same result.
    QCOMPARE(t.getDate(&y, &mo, &d, &gmt), result);
    QCOMPARE(QList<int>({ y, mo, d, gmt }), QList<int>({ parts[0], parts[1], parts[2], parts[6] }));
}

void tst_asn1_values::timeToDateString_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("date");
    const int utc = V_ASN1_UTCTIME, gen = V_ASN1_GENERALIZEDTIME;
    QTest::newRow("GMT") << gen << QByteArray("20240131120000Z") << "2024-01-31 GMT";
    QTest::newRow("after 2050") << gen << QByteArray("20991231235959Z") << "2099-12-31 GMT";
    QTest::newRow("decoded UTCTime") << utc << QByteArray("491231235959Z") << "2049-12-31 GMT";
    // An offset gives no GMT suffix but keeps the separating blank.
    QTest::newRow("offset leaves a blank") << gen << QByteArray("20240131120000+0100") << "2024-01-31 ";
    // A failed parse still prints what it read.
    QTest::newRow("month 13") << gen << QByteArray("20241331120000Z") << "2024-13-00 GMT";
    // Garbage reads as an all-zero date with no GMT suffix.
    QTest::newRow("garbage") << gen << QByteArray("garbage") << "0000-00-00 ";
    // No time gives an empty string.
    QTest::newRow("no time") << gen << QByteArray() << "";
}

void tst_asn1_values::timeToDateString()
{
    QFETCH(int, type);
    QFETCH(QByteArray, text);
    QFETCH(QString, date);
    a1time t;
    loadHeld(t, type, text);
    QCOMPARE(t.toDateString(), date);
}

void tst_asn1_values::timeToReadable()
{
    a1time t;
    t.setRawText("20240131120005Z");
    QCOMPARE(t.toReadable(), QString("Jan 31 12:00:05 2024 GMT"));
    t.setRawText("20510601000000Z");
    // The day is right-aligned in two places, so the first of June shows two blanks.
    QCOMPARE(t.toReadable(), QString("Jun  1 00:00:00 2051 GMT"));
    loadHeld(t, V_ASN1_UTCTIME, "491231235959Z");
    QCOMPARE(t.toReadable(), QString("Dec 31 23:59:59 2049 GMT"));
    // An unreadable time prints the library's notice and never crashes.
    loadHeld(t, V_ASN1_GENERALIZEDTIME, "garbage");
    QVERIFY(!t.toReadable().isEmpty());
}

void tst_asn1_values::timeNoTime()
{
    // The cast selects the library-time constructor; null gives a no-time object, and copying it
    // keeps no time.
    const a1time none(static_cast<const ASN1_TIME *>(nullptr));
    a1time t(none);
    QCOMPARE(t.toDateString(), QString());
    QCOMPARE(t.toRawText(), QString());
    QCOMPARE(t.toReadable(), QString());
    QVERIFY(!Asn1TimePtr(t.get()));
    QVERIFY(!Asn1TimePtr(t.getUTCTime()));
    QVERIFY(!Asn1TimePtr(t.toRfc5280()));
    // No time encodes to nothing: size 0, and i2d returns the buffer pointer unmoved.
    QCOMPARE(t.derSize(), 0);
    unsigned char buf[4];
    QVERIFY(t.i2d(buf) == buf);

    // None of these setters gives a no-time object a time.
    t.setNow(0);
    t.setTime(1000);
    t.setRawText("20240131120000Z");
    t.setDateTime(2024, 1, 31, 12, 0, 0);
    QCOMPARE(t.toRawText(), QString());
    // set(nullptr) leaves a no-time object without time, whereas on a held time, below, it gives
    // the epoch.
    t.set(nullptr);
    QCOMPARE(t.toRawText(), QString());

    // A held time given a null source or a no-time object becomes time 0.
    a1time held;
    held.set(nullptr);
    QCOMPARE(held.toRawText(), QString("19700101000000Z"));
    a1time other;
    other = none;
    QCOMPARE(other.toRawText(), QString("19700101000000Z"));
    // A no-time object takes a time that is given to it.
    t = other;
    QCOMPARE(t.toRawText(), QString("19700101000000Z"));
}

void tst_asn1_values::timeGetUTCTime_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("utc");
    // UTCTime covers 1950 through 2049; outside that range getUTCTime returns null.
    QTest::newRow("last of 2049") << "20491231235959Z" << "491231235959Z";
    QTest::newRow("first of 1950") << "19500101000000Z" << "500101000000Z";
    QTest::newRow("2038") << "20380119031408Z" << "380119031408Z";
    QTest::newRow("first of 2050") << "20500101000000Z" << "null";
    QTest::newRow("last of 1949") << "19491231235959Z" << "null";
    QTest::newRow("fraction dropped") << "20240131120000.5Z" << "240131120000Z";
    // The +0100 offset is subtracted, so 12:00 local is 11:00 GMT.
    QTest::newRow("offset applied") << "20240131120000+0100" << "240131110000Z";
    // 23:30 at -0100 is 00:30 on 1 January 2050 GMT, which UTCTime cannot hold.
    QTest::newRow("offset crosses into 2050") << "20491231233000-0100" << "null";
}

void tst_asn1_values::timeGetUTCTime()
{
    QFETCH(QString, text);
    QFETCH(QString, utc);
    a1time t;
    t.setRawText(text);
    // setRawText must keep the text unchanged before the conversion is checked.
    QCOMPARE(t.toRawText(), text);
    Asn1TimePtr u(t.getUTCTime());
    QCOMPARE(rawText(u.get()), utc);
    if (u)
        QCOMPARE(ASN1_STRING_type(u.get()), V_ASN1_UTCTIME);
    // toUTCTime must give the same result as getUTCTime.
    Asn1TimePtr same(t.toUTCTime());
    QCOMPARE(rawText(same.get()), utc);
}

void tst_asn1_values::timeToRfc5280_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("encodedType");
    QTest::addColumn<QString>("encoded");
    const int utc = V_ASN1_UTCTIME, gen = V_ASN1_GENERALIZEDTIME;
    // The encoding is UTCTime from 1950 through 2049 and GeneralizedTime outside that range, in
    // whole seconds with Z.
    QTest::newRow("1949 stays general") << gen << QByteArray("19491231235959Z") << gen << "19491231235959Z";
    QTest::newRow("1950 is UTCTime") << gen << QByteArray("19500101000000Z") << utc << "500101000000Z";
    QTest::newRow("after 2038 is UTCTime") << gen << QByteArray("20380119031408Z") << utc << "380119031408Z";
    QTest::newRow("2049 is UTCTime") << gen << QByteArray("20491231235959Z") << utc << "491231235959Z";
    QTest::newRow("2050 is general") << gen << QByteArray("20500101000000Z") << gen << "20500101000000Z";
    QTest::newRow("9999") << gen << QByteArray("99991231235959Z") << gen << "99991231235959Z";
    QTest::newRow("fraction dropped") << gen << QByteArray("20600131120000.25Z") << gen << "20600131120000Z";
    // The offset moves the moment into 2050, so it stays GeneralizedTime, written as the converted
    // GMT time.
    QTest::newRow("offset into 2050") << gen << QByteArray("20491231233000-0100") << gen << "20500101003000Z";
    QTest::newRow("decoded UTCTime") << utc << QByteArray("240131120000Z") << utc << "240131120000Z";
    // An unreadable or missing time encodes to null.
    QTest::newRow("unreadable") << gen << QByteArray("garbage") << 0 << "null";
    QTest::newRow("no time") << gen << QByteArray() << 0 << "null";
}

void tst_asn1_values::timeToRfc5280()
{
    QFETCH(int, type);
    QFETCH(QByteArray, text);
    QFETCH(int, encodedType);
    QFETCH(QString, encoded);
    a1time t;
    loadHeld(t, type, text);
    Asn1TimePtr r(t.toRfc5280());
    QCOMPARE(rawText(r.get()), encoded);
    if (!r)
        return;
    QCOMPARE(ASN1_STRING_type(r.get()), encodedType);
    // What certificates carry reads back as the same moment.
    const QByteArray der = timeDer(r.get());
    // back starts without time, so only a successful decode can give it one.
    a1time back(static_cast<const ASN1_TIME *>(nullptr));
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    // On success d2i returns the position just past the encoding.
    QCOMPARE(back.d2i(p, int(der.size())), p + der.size());
    QVERIFY(back == t);
    // The library must accept the produced time as well formed.
    QVERIFY(ASN1_TIME_check(r.get()));
}

void tst_asn1_values::timeCompare_data()
{
    QTest::addColumn<int>("typeA");
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<int>("typeB");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<int>("order");
    const int utc = V_ASN1_UTCTIME, gen = V_ASN1_GENERALIZEDTIME;
    QTest::newRow("same") << gen << QByteArray("20240131120000Z") << gen << QByteArray("20240131120000Z") << 0;
    QTest::newRow("one second later") << gen << QByteArray("20240131120001Z") << gen << QByteArray("20240131120000Z") << 1;
    QTest::newRow("year decides") << gen << QByteArray("20231231235959Z") << gen << QByteArray("20240101000000Z") << -1;
    QTest::newRow("after 2038") << gen << QByteArray("20380119031408Z") << gen << QByteArray("20380119031407Z") << 1;
    // UTCTimes are ordered by moment, not by text: year 49 is later than year 50.
    QTest::newRow("UTCTime 2049 before 2050") << utc << QByteArray("491231235959Z") << gen << QByteArray("20500101000000Z") << -1;
    QTest::newRow("UTCTime 1950 before 2049") << utc << QByteArray("500101000000Z") << gen << QByteArray("20491231235959Z") << -1;
    QTest::newRow("UTCTime 2049 after 1950") << utc << QByteArray("491231235959Z") << utc << QByteArray("500101000000Z") << 1;
    QTest::newRow("same moment both types") << utc << QByteArray("240131120000Z") << gen << QByteArray("20240131120000Z") << 0;
    QTest::newRow("fraction ignored") << gen << QByteArray("20240131120000.123Z") << gen << QByteArray("20240131120000Z") << 0;
    // Fractions are ignored, so .999 still comes before the next whole second.
    QTest::newRow("fraction vs next second") << gen << QByteArray("20240131120000.999Z") << gen << QByteArray("20240131120001Z") << -1;
    // 13:00 at +0100 is the same moment as 12:00 GMT.
    QTest::newRow("offset applied") << gen << QByteArray("20240131130000+0100") << gen << QByteArray("20240131120000Z") << 0;
    QTest::newRow("far future") << gen << QByteArray("99991231235959Z") << gen << QByteArray("21000101000000Z") << 1;
    // Unreadable and missing times have a fixed place below all readable ones.
    QTest::newRow("no time equals no time") << gen << QByteArray() << gen << QByteArray() << 0;
    QTest::newRow("no time first") << gen << QByteArray() << gen << QByteArray("19000101000000Z") << -1;
    QTest::newRow("no time before unreadable") << gen << QByteArray() << gen << QByteArray("garbage") << -1;
    // An impossible date counts as unreadable and sorts below even 1900.
    QTest::newRow("unreadable before readable") << gen << QByteArray("99991399000000Z") << gen << QByteArray("19000101000000Z") << -1;
    QTest::newRow("unreadable equal") << gen << QByteArray("garbage") << gen << QByteArray("garbage") << 0;
    // Unreadable texts are ordered by length first: 7 bytes against 8.
    QTest::newRow("unreadable by length") << gen << QByteArray("garbage") << gen << QByteArray("rubbish!") << -1;
    // With equal lengths the bytes decide: g comes before r.
    QTest::newRow("unreadable by bytes") << gen << QByteArray("garbage") << gen << QByteArray("rubbish") << -1;
}

void tst_asn1_values::timeCompare()
{
    QFETCH(int, typeA);
    QFETCH(QByteArray, a);
    QFETCH(int, typeB);
    QFETCH(QByteArray, b);
    QFETCH(int, order);
    a1time x;
    loadHeld(x, typeA, a);
    a1time y;
    loadHeld(y, typeB, b);
    // loadHeld must keep each text exactly, or the rows would be comparing converted values.
    QCOMPARE(x.toRawText(), QString::fromLatin1(a));
    QCOMPARE(y.toRawText(), QString::fromLatin1(b));
    QCOMPARE(x < y, order < 0);
    QCOMPARE(x > y, order > 0);
    QCOMPARE(x == y, order == 0);
    QCOMPARE(x != y, order != 0);
    QCOMPARE(y < x, order > 0);
    QCOMPARE(y > x, order < 0);
    QCOMPARE(y == x, order == 0);
    // Equality is reflexive, also for unreadable and missing times.
    QVERIFY(x == x);
}

void tst_asn1_values::timeDerRoundTrip_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("der");
    const int utc = V_ASN1_UTCTIME, gen = V_ASN1_GENERALIZEDTIME;
    // Tag byte 0x18 is GeneralizedTime and 0x17 UTCTime; the second byte is the text length, 15 or
    // 13.
    QTest::newRow("GeneralizedTime") << gen << QByteArray("20240131120000Z")
                                     << QByteArray("\x18\x0f" "20240131120000Z");
    QTest::newRow("after 2038") << gen << QByteArray("20380119031408Z")
                                << QByteArray("\x18\x0f" "20380119031408Z");
    QTest::newRow("after 2050") << gen << QByteArray("20991231235959Z")
                                << QByteArray("\x18\x0f" "20991231235959Z");
    QTest::newRow("UTCTime stays UTCTime") << utc << QByteArray("491231235959Z")
                                           << QByteArray("\x17\x0d" "491231235959Z");
}

void tst_asn1_values::timeDerRoundTrip()
{
    QFETCH(int, type);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, der);
    a1time t;
    loadHeld(t, type, text);
    QCOMPARE(t.derSize(), int(der.size()));
    QCOMPARE(derOf(t), der);

    // Read back from a buffer that goes on after the time.
    const QByteArray body = der + QByteArray("\x01\x02", 2);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(body.constData());
    a1time back;
    QCOMPARE(back.d2i(p, int(body.size())), p + der.size());
    QCOMPARE(back.toRawText(), QString::fromLatin1(text));
    // Decoding keeps the type that was encoded; only copies convert.
    QCOMPARE(typeOf(back), type);
    QVERIFY(back == t);

    // A copy takes the GeneralizedTime form of the same moment.
    const a1time copy(back);
    QCOMPARE(typeOf(copy), V_ASN1_GENERALIZEDTIME);
    QVERIFY(copy == back);
}

void tst_asn1_values::timeBadDer_data()
{
    QTest::addColumn<QByteArray>("der");
    QTest::addColumn<int>("size");
    const QByteArray good("\x18\x0f" "20240131120000Z");
    QTest::newRow("empty") << QByteArray() << 0;
    // A negative size, or one shorter than the encoding, is refused even though the bytes are
    // good.
    QTest::newRow("negative size") << good << -1;
    QTest::newRow("size cuts the time") << good << 10;
    QTest::newRow("truncated") << good.left(8) << 8;
    QTest::newRow("wrong tag") << QByteArray::fromHex("020101") << 3;
    // A length byte of 0x7f claims far more bytes than the six present.
    QTest::newRow("length past end") << QByteArray("\x18\x7f" "2024", 6) << 6;
}

void tst_asn1_values::timeBadDer()
{
    QFETCH(QByteArray, der);
    QFETCH(int, size);
    a1time t;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    // A failed decode returns the start pointer and leaves a no-time object.
    QCOMPARE(t.d2i(p, size), p);
    QCOMPARE(t.toRawText(), QString());
    QCOMPARE(t.derSize(), 0);
    // A no-time object differs from a default one, which holds the current moment.
    QVERIFY(!(t == a1time()));
    // The library's complaint stays queued for the caller's error check.
    ERR_clear_error();
}

void tst_asn1_values::timeAgainstCommandLine()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // What the command line writes we read: both types, both sides of 2050.
    const struct {
        // Argument handed to asn1parse -genstr.
        const char *genstr;
        // Text the decoded a1time must hold; decoding keeps the UTCTime form.
        const char *held;
    } written[] = {
        { "UTCTIME:491231235959Z", "491231235959Z" },
        { "GENTIME:20500101000000Z", "20500101000000Z" },
    };
    for (const auto &w : written) {
        QCOMPARE(TestFiles::openssl({ "asn1parse", "-genstr", w.genstr, "-out", "t.der", "-noout" },
                                    dir.path()), 0);
        const QByteArray der = TestFiles::readAll(dir.filePath("t.der"));
        const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
        a1time t;
        QCOMPARE(t.d2i(p, int(der.size())), p + der.size());
        QCOMPARE(t.toRawText(), QString(w.held));
    }

    // ... and what we write it reads, with the type X.509 wants.
    const struct {
        // Text set before toRfc5280 is called.
        const char *held;
        // Fragment of asn1parse output that names the chosen type and the encoded text.
        const char *shown;
    } ours[] = {
        { "20491231235959Z", "UTCTIME           :491231235959Z" },
        { "20500101000000Z", "GENERALIZEDTIME   :20500101000000Z" },
    };
    for (const auto &o : ours) {
        a1time t;
        t.setRawText(o.held);
        // 2049 must be written as UTCTime and 2050 as GeneralizedTime.
        Asn1TimePtr r(t.toRfc5280());
        QVERIFY(TestFiles::writeAll(dir.filePath("ours.der"), timeDer(r.get())));
        QByteArray out;
        QCOMPARE(TestFiles::openssl({ "asn1parse", "-inform", "DER", "-in", "ours.der" },
                                    dir.path(), &out), 0);
        QVERIFY2(out.contains(o.shown), out.constData());
    }
}

// Assigning into a time that already holds one, of another length or type,
// and a time assigned to itself.
void tst_asn1_values::timeAssignment_data()
{
    QTest::addColumn<int>("heldType");
    QTest::addColumn<QByteArray>("held");
    QTest::addColumn<int>("sourceType");
    QTest::addColumn<QByteArray>("source");
    const int g = V_ASN1_GENERALIZEDTIME, u = V_ASN1_UTCTIME;
    // Rows vary the length and type of both times, so an assignment that reused the held object's
    // size or type would fail.
    QTest::newRow("same length") << g << QByteArray("20240131120000Z") << g
                                 << QByteArray("20991231235959Z");
    QTest::newRow("longer into shorter") << g << QByteArray("20240131120000Z") << g
                                         << QByteArray("20240131120000.25Z");
    QTest::newRow("shorter into longer") << g << QByteArray("20240131120000.25Z") << g
                                         << QByteArray("20300101000000Z");
    QTest::newRow("generalized into UTC") << u << QByteArray("240131120000Z") << g
                                          << QByteArray("20991231235959Z");
    QTest::newRow("UTC into generalized") << g << QByteArray("20240131120000Z") << u
                                          << QByteArray("491231235959Z");
}

void tst_asn1_values::timeAssignment()
{
    QFETCH(int, heldType);
    QFETCH(QByteArray, held);
    QFETCH(int, sourceType);
    QFETCH(QByteArray, source);

    a1time src, dst;
    loadHeld(src, sourceType, source);
    loadHeld(dst, heldType, held);
    // The expected text is what a copy of src holds, since assignment, like copying, gives the
    // GeneralizedTime form.
    const QString expected = a1time(src).toRawText();
    dst = src;
    QVERIFY(dst == src);
    QCOMPARE(dst.toRawText(), expected);
    QCOMPARE(typeOf(dst), V_ASN1_GENERALIZEDTIME);
    // The source is left as it was.
    QCOMPARE(src.toRawText(), QString::fromLatin1(source));

    const a1time &alias = dst;
    // Self-assignment through a reference must keep the converted time in dst, and keep src's text
    // and decoded type.
    dst = alias;
    QCOMPARE(dst.toRawText(), expected);
    a1time &self = src;
    src = self;
    QCOMPARE(src.toRawText(), QString::fromLatin1(source));
    QCOMPARE(typeOf(src), sourceType);
}

QTEST_GUILESS_MAIN(tst_asn1_values)
#include "tst_asn1_values.moc"
