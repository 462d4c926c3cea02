/*
 * Tests the certificate template item pki_temp: its defaults, the byte layout of its body and of
 * its file with an 8-byte header, and the reading of bodies of versions 1 to 3 and of an older
 * little-endian file form. It also checks the error messages for damaged, oversized or missing
 * input. fill sets every field away from its default and compareFields checks them all.
 * makeOldBody assembles old bodies by hand from putLe and putStr. Record round trips go through
 * toData and fromData or parseBody. File round trips go through writeTemplate and loadFromFile,
 * where the file's base name becomes the item's name.
 */
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "TestFiles.h"
#include "db_file.h"
#include "errorEx.h"
#include "errorOf.h"
#include "opensslInit.h"
#include "pki_temp.h"

// Body writers for hand-made bodies: old bodies carry little-endian ints.
static void putLe(QByteArray &b, int v)
{
    // The cast keeps the shifts defined for negative values, which go out in two's complement: -1
    // becomes FF FF FF FF.
    const uint32_t u = uint32_t(v);
    const char bytes[4] = { char(u), char(u >> 8), char(u >> 16), char(u >> 24) };
    b.append(bytes, 4);
}

static void putStr(QByteArray &b, const QByteArray &s)
{
    // Every body string ends in a NUL; an empty string is a lone NUL byte.
    b.append(s);
    b.append('\0');
}

static const unsigned char *bytes(const QByteArray &b)
{
    return reinterpret_cast<const unsigned char *>(b.constData());
}

static QByteArray nameDer(const x509name &n)
{
    // The buffer is sized by derSize before i2d writes into it, so the two must agree on the
    // length.
    QByteArray der(n.derSize(), '\0');
    n.i2d(reinterpret_cast<unsigned char *>(der.data()));
    return der;
}

// Every field set to something other than its default, texts with
// characters outside ASCII and with the bytes text-mode streams alter.
static void fill(pki_temp &t)
{
    t.xname.addEntryByNid(NID_countryName, "CN");
    t.xname.addEntryByNid(NID_commonName, "测试 CA");
    t.subAltName = "DNS:例子.cn";
    t.issAltName = "issuer:copy";
    t.crlDist = "URI:http://crl.example/ca.crl";
    t.authInfAcc = "OCSP;URI:http://ocsp.example";
    t.reservedText = "line1\nline2\x1a";
    t.nsComment = "注释\r\n";
    t.nsBaseUrl = "http://base";
    t.nsRevocationUrl = "rev";
    t.nsCARevocationUrl = "carev";
    t.nsRenewalUrl = "renew";
    t.nsCaPolicyUrl = "policy";
    t.nsSslServerName = "server";
    t.typeLabel = "标签";
    t.bcCritical = true;
    t.kuCritical = true;
    t.ekuCritical = true;
    t.subKey = true;
    t.authKey = true;
    t.validMidnight = true;
    t.nsCertType = 0x7f;
    t.pathLen = -1;
    t.keyUsage = 0x1ff;
    t.extKeyUsage = 0x0a0d;
    t.caType = 1;
    t.validNumber = 10;
    t.validRange = 2;
}

static void compareFields(const pki_temp &a, const pki_temp &b, bool withLabel = true)
{
    QVERIFY(a.xname == b.xname);
    QCOMPARE(a.xname.entryCount(), b.xname.entryCount());
    QCOMPARE(a.subAltName, b.subAltName);
    QCOMPARE(a.issAltName, b.issAltName);
    QCOMPARE(a.crlDist, b.crlDist);
    QCOMPARE(a.authInfAcc, b.authInfAcc);
    QCOMPARE(a.reservedText, b.reservedText);
    QCOMPARE(a.nsComment, b.nsComment);
    QCOMPARE(a.nsBaseUrl, b.nsBaseUrl);
    QCOMPARE(a.nsRevocationUrl, b.nsRevocationUrl);
    QCOMPARE(a.nsCARevocationUrl, b.nsCARevocationUrl);
    QCOMPARE(a.nsRenewalUrl, b.nsRenewalUrl);
    QCOMPARE(a.nsCaPolicyUrl, b.nsCaPolicyUrl);
    QCOMPARE(a.nsSslServerName, b.nsSslServerName);
    // Copies made with the pointer constructor drop the label, so copyDropsLabel passes false.
    if (withLabel)
        QCOMPARE(a.typeLabel, b.typeLabel);
    QCOMPARE(a.bcCritical, b.bcCritical);
    QCOMPARE(a.kuCritical, b.kuCritical);
    QCOMPARE(a.ekuCritical, b.ekuCritical);
    QCOMPARE(a.subKey, b.subKey);
    QCOMPARE(a.authKey, b.authKey);
    QCOMPARE(a.validMidnight, b.validMidnight);
    QCOMPARE(a.nsCertType, b.nsCertType);
    QCOMPARE(a.pathLen, b.pathLen);
    QCOMPARE(a.keyUsage, b.keyUsage);
    QCOMPARE(a.extKeyUsage, b.extKeyUsage);
    QCOMPARE(a.caType, b.caType);
    QCOMPARE(a.validNumber, b.validNumber);
    QCOMPARE(a.validRange, b.validRange);
}

// An old body (versions 1 to 3) with recognisable values.
static QByteArray makeOldBody(int version, int caFlag, const QList<QByteArray> &subject,
                          const QByteArray &der)
{
    // Layout: version, one fixed int, a CA flag only in version 1, then five switch bytes and two
    // more bytes. oldBody reads the switches back as bcCritical, kuCritical, ekuCritical, subKey
    // and authKey.
    QByteArray b;
    putLe(b, version);
    putLe(b, 12345);
    if (version == 1)
        putLe(b, caFlag);
    b.append("\x01\x00\x01\x00\x01", 5);
    b.append("\xee\xee", 2);
    // From version 2 on one more int follows. Version 1 instead carries its subject as seven plain
    // strings further down.
    if (version > 1)
        putLe(b, 2);
    // oldBody reads these six back as pathLen, validNumber, validRange, keyUsage, extKeyUsage and
    // nsCertType.
    for (int v : { 3, 30, 1, 0x21, 0x3, 0x41 })
        putLe(b, v);
    if (version == 1)
        for (const QByteArray &s : subject)
            putStr(b, s);
    // Ten strings; oldBody checks the first, third, fourth and tenth as subAltName, crlDist,
    // nsComment and nsSslServerName.
    for (const char *s : { "DNS:a", "", "URI:c", "old comment", "", "", "", "", "", "srv" })
        putStr(b, s);
    // The subject as DER, only from version 2 on.
    if (version > 1)
        b.append(der);
    // From version 3 on: authInfAcc, reservedText and a validMidnight byte.
    if (version > 2) {
        putStr(b, "caIssuers;URI:x");
        putStr(b, "r");
        b.append('\x01');
    }
    return b;
}

class tst_pki_temp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { ERR_clear_error(); }

    void newTemplate();
    void recordRoundTrip();
    void fileRoundTripIsByteExact();
    void damagedBody_data();
    void damagedBody();
    void oldBody_data();
    void oldBody();
    void oldBodyDamaged_data();
    void oldBodyDamaged();
    void oldFile();
    void damagedFile_data();
    void damagedFile();
    void missingFile();
    void oversizeBodyIsRefused();
    void crlfStoredFile();
    void copyDropsLabel();
    void writeToDirKeepsName();
    void columns();

private:
    QTemporaryDir dir;
};

void tst_pki_temp::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
}

void tst_pki_temp::newTemplate()
{
    pki_temp t("neu");
    QCOMPARE(t.getType(), int(TEMP_RECORD));
    QCOMPARE(t.getVersion(), 2);
    QCOMPARE(t.getColumnCount(), 2);
    QCOMPARE(t.getClassName(), QString("pki_temp"));
    QCOMPARE(t.validNumber, 365);
    QCOMPARE(t.validRange, 0);
    QCOMPARE(t.caType, 0);
    QCOMPARE(t.nsComment, QString("rozi certificate"));
    QCOMPARE(t.xname.entryCount(), 0);

    // Field order and encoding, byte by byte.
    QByteArray expected;
    expected.append('\0');                                      // typeLabel
    expected.append(QByteArray(5, '\0'));                       // switches
    // Seven big-endian ints, unlike the little-endian old bodies; the third, 0x16d = 365, is the
    // default validNumber.
    expected.append(QByteArray::fromHex("00000000" "00000000" "0000016d" "00000000"
                                        "00000000" "00000000" "00000000"));
    // Three empty strings bring the offset to 1 + 5 + 28 + 3 = 37, where the comment text begins.
    expected.append(QByteArray(3, '\0'));                       // alt names, crlDist
    expected.append("rozi certificate");
    expected.append(QByteArray(7, '\0'));                       // comment NUL, ns urls
    // An empty subject is DER 30 00, a SEQUENCE of length zero.
    expected.append(QByteArray::fromHex("3000"));               // empty subject
    expected.append(QByteArray(3, '\0'));                       // aia, reserved, midnight
    // 1 + 5 + 28 + 3 + 16 + 7 + 2 + 3 = 65.
    QCOMPARE(expected.size(), 65);
    QCOMPARE(t.toData(), expected);
    QCOMPARE(t.bodySize(), 65);

    const QString file = dir.filePath("new.rez");
    t.writeTemplate(file);
    const QByteArray data = TestFiles::readAll(file);
    QCOMPARE(data.size(), 73);
    // The file header is two big-endian ints: body length 0x41 = 65 and version 2, so the file
    // holds 8 + 65 bytes.
    QCOMPARE(data.left(8), QByteArray::fromHex("0000004100000002"));
    QCOMPARE(data.mid(8), expected);
}

void tst_pki_temp::recordRoundTrip()
{
    pki_temp t("full");
    fill(t);
    const QByteArray body = t.toData();
    QCOMPARE(t.bodySize(), int(body.size()));

    db_header head{};
    // fromData checks the body against the record header, whose len counts header and body
    // together.
    head.len = uint32_t(DB_HEADER_SIZE + body.size());
    head.version = 2;
    head.type = TEMP_RECORD;
    pki_temp back("back");
    back.fromData(bytes(body), &head);
    compareFields(t, back);
    // Serialising the parsed copy must give the same bytes, so no field changes on the way.
    QCOMPARE(back.toData(), body);
}

void tst_pki_temp::fileRoundTripIsByteExact()
{
    pki_temp t("full");
    fill(t);
    const QString file = dir.filePath("full template.rez");
    t.writeTemplate(file);
    const QByteArray written = TestFiles::readAll(file);
    // Bytes go out as they are: the LF, CR LF and 0x1A in the texts stay.
    QCOMPARE(written.mid(8), t.toData());

    pki_temp back("whatever");
    // Loading replaces the constructor's name with the file's base name without .rez.
    back.loadFromFile(file);
    QCOMPARE(back.getIntName(), QString("full template"));
    compareFields(t, back);

    const QString again = dir.filePath("again.rez");
    back.writeTemplate(again);
    // Writing the loaded copy reproduces the file byte for byte, header included.
    QCOMPARE(TestFiles::readAll(again), written);
}

void tst_pki_temp::damagedBody_data()
{
    QTest::addColumn<QByteArray>("body");
    pki_temp t;
    fill(t);
    const QByteArray good = t.toData();
    // Each row is wrong somewhere in size or content, and parseBody must refuse all of them with
    // the same message.
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte short") << good.left(good.size() - 1);
    QTest::newRow("one byte extra") << good + QByteArray(1, '\0');
    // Offsets in a new template's body: the comment starts at byte 37.
    pki_temp plain;
    // The cut at 41 keeps four bytes of the comment text and no terminating NUL.
    QTest::newRow("string without NUL") << plain.toData().left(37 + 4);
    // 16 bytes stop 10 bytes into the 28 bytes of ints, in the middle of the third.
    QTest::newRow("ints cut") << plain.toData().left(1 + 5 + 10);

    // Subject replaced by bytes that are not a name.
    QByteArray broken = plain.toData();
    // The default body holds no 0x30 byte before the empty subject, so the first 30 00 is the
    // subject. 0x31 turns its tag into a SET, which must not parse as a name.
    const int at = int(broken.indexOf(QByteArray::fromHex("3000")));
    broken[at] = char(0x31);
    QTest::newRow("subject not DER") << broken;
}

void tst_pki_temp::damagedBody()
{
    QFETCH(QByteArray, body);
    pki_temp t("kaputt");
    // The text errorOf yields must be the size error, naming the item and its class.
    QCOMPARE(errorOf([&] { t.parseBody(bytes(body), int(body.size())); }),
             QString("模版尺寸错误：kaputt (pki_temp)"));
    // No OpenSSL error may remain, even after a failed DER parse.
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_temp::oldBody_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("caFlag");
    QTest::addColumn<int>("caType");
    QTest::addColumn<int>("subjectEntries");
    QTest::addColumn<bool>("hasAia");
    // For version 1 caType follows the CA flag: 7 gives 1, 0 gives 2. subjectEntries counts the
    // non-empty subject strings in version 1 and the single DER entry from version 2 on.
    QTest::newRow("v1 CA") << 1 << 7 << 1 << 3 << false;
    QTest::newRow("v1 end entity") << 1 << 0 << 2 << 3 << false;
    QTest::newRow("v2") << 2 << 0 << 2 << 1 << false;
    QTest::newRow("v3") << 3 << 0 << 2 << 1 << true;
    // makeOldBody writes no CA flag, no extra int, no subject and nothing after the ten strings
    // for version 0. The parser must accept that, with caType 0 and an empty subject.
    QTest::newRow("v0 reads as v1 without flag and subject") << 0 << 0 << 0 << 0 << false;
    // Versions above 3 must parse with the version 3 layout.
    QTest::newRow("v4 reads as v3") << 4 << 0 << 2 << 1 << true;
}

void tst_pki_temp::oldBody()
{
    QFETCH(int, version);
    QFETCH(int, caFlag);
    QFETCH(int, caType);
    QFETCH(int, subjectEntries);
    QFETCH(bool, hasAia);
    x509name n;
    n.addEntryByNid(NID_commonName, "old name");
    // Empty strings add no entry.
    const QList<QByteArray> subject = { "DE", "", "Berlin", "", "", "Old CA", "" };
    // Version 1 gets the seven plain strings; later versions get a one-entry DER name.
    const QByteArray body = makeOldBody(version, caFlag, version == 1 ? subject : QList<QByteArray>(),
                                    nameDer(n));

    pki_temp t("old");
    t.fromOldData(bytes(body), int(body.size()));
    QCOMPARE(t.caType, caType);
    // Switch bytes 01 00 01 00 01 map in order onto these five flags.
    QVERIFY(t.bcCritical && !t.kuCritical && t.ekuCritical && !t.subKey && t.authKey);
    QCOMPARE(t.pathLen, 3);
    QCOMPARE(t.validNumber, 30);
    QCOMPARE(t.validRange, 1);
    QCOMPARE(t.keyUsage, 0x21);
    QCOMPARE(t.extKeyUsage, 3);
    QCOMPARE(t.nsCertType, 0x41);
    QCOMPARE(t.subAltName, QString("DNS:a"));
    QCOMPARE(t.crlDist, QString("URI:c"));
    QCOMPARE(t.nsComment, QString("old comment"));
    QCOMPARE(t.nsSslServerName, QString("srv"));
    // Old bodies carry no label.
    QCOMPARE(t.typeLabel, QString());
    QCOMPARE(t.xname.entryCount(), subjectEntries);
    if (version == 1) {
        QCOMPARE(t.xname.getEntryByNid(NID_countryName), QString("DE"));
        QCOMPARE(t.xname.getEntryByNid(NID_localityName), QString("Berlin"));
        QCOMPARE(t.xname.getEntryByNid(NID_commonName), QString("Old CA"));
    } else if (subjectEntries) {
        QVERIFY(t.xname == n);
    }
    QCOMPARE(t.authInfAcc, hasAia ? QString("caIssuers;URI:x") : QString());
    QCOMPARE(t.reservedText, hasAia ? QString("r") : QString());
    // The last three fields exist only from version 3 on; otherwise they stay empty or false.
    QCOMPARE(t.validMidnight, hasAia);
}

void tst_pki_temp::oldBodyDamaged_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    x509name n;
    const QByteArray v3 = makeOldBody(3, 0, {}, nameDer(n));
    // Rows are built from a version 3 body: one byte short, one byte extra, or the version alone
    // all give the size error.
    QTest::newRow("short") << v3.left(v3.size() - 1) << "Wrong Size (pki_temp)";
    QTest::newRow("extra") << v3 + "x" << "Wrong Size (pki_temp)";
    QTest::newRow("version only") << v3.left(4) << "Wrong Size (pki_temp)";
    const QByteArray v1 = makeOldBody(1, 0, { "DEU", "", "", "", "", "", "" }, QByteArray());
    // A three-letter country code in a version-1 subject is rejected, and the message begins with
    // the field name.
    QTest::newRow("v1 country of three letters") << v1 << "countryName:\n";
}

void tst_pki_temp::oldBodyDamaged()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    pki_temp t("old");
    const QString err = errorOf([&] { t.fromOldData(bytes(body), int(body.size())); });
    // Only the start of the message is fixed here.
    QVERIFY2(err.startsWith(message), qPrintable(err));
}

void tst_pki_temp::oldFile()
{
    x509name n;
    n.addEntryByNid(NID_commonName, "from old file");
    const QByteArray body = makeOldBody(3, 0, {}, nameDer(n));
    QByteArray file;
    // Old file form: a little-endian body length, then the old body, with no version int in the
    // header.
    putLe(file, int(body.size()));
    file.append(body);
    const QString path = dir.filePath("old form.rez");
    QVERIFY(TestFiles::writeAll(path, file));

    pki_temp t(path);
    t.loadFromFile(path);
    // The item's name comes from the file's base name.
    QCOMPARE(t.getIntName(), QString("old form"));
    QCOMPARE(t.xname.getEntryByNid(NID_commonName), QString("from old file"));
    QCOMPARE(t.authInfAcc, QString("caIssuers;URI:x"));
}

void tst_pki_temp::damagedFile_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("message");
    pki_temp t;
    const QByteArray body = t.toData();
    // A valid new-form file: big-endian length 65, version 2, then the default body.
    QByteArray good = QByteArray::fromHex("0000004100000002") + body;

    // Fewer than 8 bytes cannot hold the header.
    QTest::newRow("empty") << QByteArray() << "模版太小 %1 (pki_temp)";
    QTest::newRow("seven bytes") << good.left(7) << "模版太小 %1 (pki_temp)";
    // Read little-endian, the first int claims an old body of 0x0001FFFF = 131071 bytes, which the
    // loader must refuse as too large.
    QTest::newRow("old length too large") << QByteArray::fromHex("ffff0100" "00000000")
                                          << "模版大小出错 %1 (pki_temp)";
    QTest::newRow("body cut") << good.left(good.size() - 1) << "模版长度出错 %1 (pki_temp)";
    // Old length 256, little-endian, but only four body bytes follow.
    QTest::newRow("old body cut") << QByteArray::fromHex("00010000" "01000000")
                                  << "模版长度出错 %1 (pki_temp)";
    // An old file of length 0 reads as a new one, whose body is too short.
    QTest::newRow("old file of length 0") << QByteArray::fromHex("00000000" "03000000" "0000")
                                          << "模版尺寸错误：%1 (pki_temp)";
    QByteArray longer = good;
    // Byte 3 is the low byte of the big-endian length, so 0x40 declares 64 bytes for a body of 65.
    longer[3] = char(0x40);
    QTest::newRow("length one short") << longer << "模版尺寸错误：%1 (pki_temp)";
}

void tst_pki_temp::damagedFile()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, message);
    const QString path = dir.filePath("damaged.rez");
    QVERIFY(TestFiles::writeAll(path, data));
    // The loader passes the file name as the first name of the item.
    pki_temp t(path);
    // Each message template takes the path in place of %1.
    QCOMPARE(errorOf([&] { t.loadFromFile(path); }), message.arg(path));
}

void tst_pki_temp::missingFile()
{
    const QString path = dir.filePath("no such.rez");
    pki_temp t;
    QCOMPARE(errorOf([&] { t.loadFromFile(path); }),
             QString("打开文件出错：'%1' (pki_temp)").arg(path));
    // Writing into a missing directory adds the system's text for ENOENT on a second line.
    QCOMPARE(errorOf([&] { t.writeTemplate(dir.filePath("no/dir/t.rez")); }),
             QString("打开文件出错：'%1'\n%2 (pki_temp)")
                 .arg(dir.filePath("no/dir/t.rez"), QString::fromLocal8Bit(strerror(ENOENT))));
}

void tst_pki_temp::oversizeBodyIsRefused()
{
    const QString path = dir.filePath("big.rez");
    pki_temp small("small");
    small.writeTemplate(path);
    // Kept to show that a refused write leaves the existing file untouched.
    const QByteArray before = TestFiles::readAll(path);

    pki_temp big("big");
    // A default body is 65 bytes with an empty subAltName, so MAX_FILE_BODY - 64 one-byte
    // characters make it MAX_FILE_BODY + 1.
    big.subAltName = QString(pki_temp::MAX_FILE_BODY - 64, 'a');
    QCOMPARE(big.bodySize(), pki_temp::MAX_FILE_BODY + 1);
    const QString err = errorOf([&] { big.writeTemplate(path); });
    QVERIFY2(err.startsWith("模版太大"), qPrintable(err));
    QCOMPARE(TestFiles::readAll(path), before);

    // One byte less still fits, and reads back.
    big.subAltName.chop(1);
    // A body of exactly MAX_FILE_BODY bytes is accepted.
    big.writeTemplate(path);
    pki_temp back;
    back.loadFromFile(path);
    QCOMPARE(back.subAltName, big.subAltName);
}

void tst_pki_temp::crlfStoredFile()
{
    // The earlier Windows build stored every 0x0A of header and body as
    // CR LF; such files still load.
    pki_temp t;
    fill(t);
    t.reservedText = "a\nb";
    t.nsComment = "c\nd";
    const QString path = dir.filePath("windows.rez");
    t.writeTemplate(path);
    QByteArray data = TestFiles::readAll(path);
    // The written file has no CR LF yet, so every CR LF after the replacement is one it added.
    QVERIFY(!data.contains("\r\n"));
    // Every 0x0A turns into CR LF, header bytes included, and loading must give back the original
    // LF texts.
    data.replace("\n", "\r\n");
    QVERIFY(TestFiles::writeAll(path, data));

    pki_temp back;
    back.loadFromFile(path);
    compareFields(t, back);
}

void tst_pki_temp::copyDropsLabel()
{
    pki_temp t("original");
    fill(t);
    // Copying through the pointer constructor keeps the name but not the label.
    pki_temp copy(&t);
    QCOMPARE(copy.getIntName(), QString("original"));
    QCOMPARE(copy.typeLabel, QString());
    compareFields(t, copy, false);
}

void tst_pki_temp::writeToDirKeepsName()
{
    QTemporaryDir out;
    pki_temp t("my temp");
    // The file name is the item's name plus .rez.
    t.writeToDir(out.path());
    QVERIFY(QFile::exists(out.filePath("my temp.rez")));

    pki_temp evil("../../escape");
    evil.writeToDir(out.path());
    // The path-like name must stay inside out: two files there and no escape.rez in its parent.
    QCOMPARE(QDir(out.path()).entryList(QDir::Files).size(), 2);
    QVERIFY(!QFile::exists(QFileInfo(out.path()).dir().filePath("escape.rez")));

    // "my/temp" and "my_temp" name the same file: the dump keeps both.
    pki_temp slash("my/temp"), underscore("my_temp");
    // The slash becomes an underscore, so the second write clashes and gets the _1 suffix instead
    // of overwriting.
    slash.writeToDir(out.path());
    underscore.writeToDir(out.path());
    QVERIFY(QFile::exists(out.filePath("my_temp.rez")));
    QVERIFY(QFile::exists(out.filePath("my_temp_1.rez")));
    pki_temp back;
    back.loadFromFile(out.filePath("my_temp.rez"));
    pki_temp back1;
    back1.loadFromFile(out.filePath("my_temp_1.rez"));
    // Both files load, and with hidden files counted there are still four, so the writes leave
    // nothing else behind.
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden).size(), 4);
}

void tst_pki_temp::columns()
{
    pki_temp t("name");
    t.typeLabel = "label";
    // Column 0 is the name, 1 the label; any other column gives an invalid value.
    QCOMPARE(t.columnData(0).toString(), QString("name"));
    QCOMPARE(t.columnData(1).toString(), QString("label"));
    QVERIFY(!t.columnData(2).isValid());
    pki_temp other("name");
    // Two templates with the same name compare as false.
    QVERIFY(!t.compare(&other));
}

QTEST_MAIN(tst_pki_temp)
#include "tst_pki_temp.moc"
