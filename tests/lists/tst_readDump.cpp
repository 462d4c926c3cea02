#include <QtTest>

#include <QBuffer>
#include <QMainWindow>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>

#include "ListSession.h"
#include "MessageBox.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "DbListsFactory.h"
#include "dbLists.h"
#include "db_crl.h"
#include "db_file.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "errorOf.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "readDump.h"

namespace {

void putLe(QByteArray &b, int v)
{
    const uint32_t u = uint32_t(v);
    const char bytes[4] = { char(u), char(u >> 8), char(u >> 16), char(u >> 24) };
    b.append(bytes, 4);
}

void putStr(QByteArray &b, const QByteArray &s)
{
    b.append(s);
    b.append('\0');
}

// A version 2 template body of the earlier generation.
QByteArray oldTemplateBody()
{
    QByteArray b;
    putLe(b, 2);
    putLe(b, 12345);
    b.append("\x01\x00\x01\x00\x01", 5);
    b.append("\xee\xee", 2);
    putLe(b, 1); // CA
    for (int v : { 3, 30, 1, 0x21, 0x3, 0x41 })
        putLe(b, v);
    for (const char *s : { "DNS:a", "", "URI:c", "old comment", "", "", "", "", "", "srv" })
        putStr(b, s);
    b.append(QByteArray::fromHex("3000")); // empty subject
    return b;
}

QByteArray dataLine(const QByteArray &bytes)
{
    return " " + bytes.toHex() + "\n";
}

QByteArray pair(const QByteArray &name, const QByteArray &value)
{
    return dataLine(name + '\0') + dataLine(value);
}

}

class tst_readDump : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void hexDecoding_data();
    void hexDecoding();
    void lines();
    void importsEverySection();
    void digestMode_data();
    void digestMode();
    void passwordCheckUsesTheKeyLimit_data();
    void passwordCheckUsesTheKeyLimit();
    void damagedDumps_data();
    void damagedDumps();
    void unreadableFile();
    void badRecordIsSkipped();
    void toldFromOtherFiles_data();
    void toldFromOtherFiles();
    void unstorableRecordIsFreed();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    QByteArray run(const QStringList &args);
    QString writeDump(const QByteArray &text);
    void listsOpened() override;
    int itemCount() const;

    QTemporaryDir dir;
    int count = 0;
    db_base *five[5] = {};
    QByteArray keyBody, reqDer, certDer, crlDer;
    QStringList boxes;
};

QByteArray tst_readDump::run(const QStringList &args)
{
    return TestFiles::runOpenssl(args, dir.path());
}

void tst_readDump::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    loadOidFile();
    QVERIFY(!run({ "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                   "old.key" }).isNull());
    QVERIFY(!run({ "req", "-x509", "-new", "-key", "old.key", "-subj", "/CN=Old CA", "-days",
                   "3650", "-addext", "basicConstraints=critical,CA:TRUE", "-outform", "DER",
                   "-out", "old.der" }).isNull());
    QVERIFY(!run({ "req", "-new", "-key", "old.key", "-subj", "/CN=Old Request", "-outform",
                   "DER", "-out", "old.csr" }).isNull());
    QVERIFY(TestFiles::writeAll(path("index.txt"), ""));
    QVERIFY(TestFiles::writeAll(path("ca.cnf"), "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\n"
                                                "default_md=sha256\ndefault_crl_days=30\n"));
    QVERIFY(!run({ "x509", "-inform", "DER", "-in", "old.der", "-out", "old.pem" }).isNull());
    QVERIFY(!run({ "ca", "-config", "ca.cnf", "-gencrl", "-keyfile", "old.key", "-cert",
                   "old.pem", "-out", "old.crl" }).isNull());
    QVERIFY(!run({ "crl", "-in", "old.crl", "-outform", "DER", "-out", "old_crl.der" }).isNull());
    reqDer = TestFiles::readAll(path("old.csr"));
    certDer = TestFiles::readAll(path("old.der"));
    crlDer = TestFiles::readAll(path("old_crl.der"));

    // The old private key: 8 salt bytes, then triple-DES under the old
    // database password.
    const QByteArray saltHex = "1122334455667788";
    QVERIFY(!run({ "rsa", "-in", "old.key", "-traditional", "-outform", "DER", "-out",
                   "plain.der" }).isNull());
    const QByteArray params = run({ "enc", "-des-ede3-cbc", "-md", "sha1", "-S", saltHex,
                                    "-pass", "pass:old pw", "-P" });
    const auto m = QRegularExpression("key=([0-9A-F]+)").match(QString(params));
    QVERIFY(m.hasMatch());
    QVERIFY(!run({ "enc", "-des-ede3-cbc", "-K", m.captured(1), "-iv", saltHex, "-in",
                   "plain.der", "-out", "cipher.bin" }).isNull());
    keyBody = QByteArray::fromHex(saltHex) + TestFiles::readAll(path("cipher.bin"));
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_readDump::init()
{
    beginSession(dir.path(), "new db pw", DbListsFactory::order());
    predefDir = path("no predefs");
    boxes.clear();
    openLists();
}

void tst_readDump::cleanup()
{
    endSession();
}

void tst_readDump::listsOpened()
{
    five[0] = lists.keyDb;
    five[1] = lists.reqDb;
    five[2] = lists.certDb;
    five[3] = lists.tempDb;
    five[4] = lists.crlDb;
}

int tst_readDump::itemCount() const
{
    int n = 0;
    for (db_base *l : five)
        n += l->rowCount();
    return n;
}

QString tst_readDump::writeDump(const QByteArray &text)
{
    const QString file = path(QString("dump%1.dump").arg(++count));
    if (!TestFiles::writeAll(file, text))
        return QString();
    return file;
}

// ---- primitives ------------------------------------------------------------------

void tst_readDump::hexDecoding_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("both cases") << QByteArray("0aF0") << QByteArray("\x0a\xf0", 2);
    QTest::newRow("odd count ends in a high half") << QByteArray("414") << QByteArray("\x41\x40", 2);
    QTest::newRow("non-hex counts as 0") << QByteArray("zz4g") << QByteArray("\x00\x40", 2);
    QTest::newRow("long") << QByteArray(5000, 'f') << QByteArray(2500, '\xff');
}

void tst_readDump::hexDecoding()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(hexDecode(text), bytes);
    QCOMPARE(hexValue('7'), 7);
    QCOMPARE(hexValue('x'), 0);
}

void tst_readDump::lines()
{
    QByteArray data = "a=b\r\n\nlong=" + QByteArray(1000, 'x') + "\nlast";
    QBuffer buf(&data);
    QVERIFY(buf.open(QIODevice::ReadOnly));
    QCOMPARE(readDumpLine(&buf), QString("a=b"));
    const QString empty = readDumpLine(&buf);
    QVERIFY(empty.isEmpty() && !empty.isNull());
    QCOMPARE(readDumpLine(&buf).size(), 1005);
    QCOMPARE(readDumpLine(&buf), QString("last"));
    QVERIFY(readDumpLine(&buf).isNull());
}

// ---- whole dumps -------------------------------------------------------------------

void tst_readDump::importsEverySection()
{
    const QByteArray dump =
        // Data before any section and under an unknown one is skipped.
        pair("stray", certDer) + "database=nothing\n" + pair("skipped", certDer) +
        "database=settings\n" + pair("pwhash", pki_key::passwordDigest("old pw").toLatin1() + '\0') +
        "comment=ignored\n"
        "database=keydb\n" + pair("old key", keyBody) +
        "database=reqdb\n" + pair("old request", reqDer) +
        "Database=keydb\n" + // a capital letter is no section line
        pair("old request", reqDer) +
        "database=certdb\n" + pair("old cert", certDer) +
        "database=tempdb\n" + pair("old template", oldTemplateBody()) +
        "database=crldb\n" + pair("old crl", crlDer) +
        "\n" + // an empty line is reported and ignored
        "a=b=c\n" + dataLine(QByteArray("tail", 5)); // a name without value: nothing
    const QString file = writeDump(dump);
    pki_key::setOldDbPassword("old pw");
    QCOMPARE(readDump(file, five, nullptr, 0), 0);
    QCOMPARE(lists.keyDb->itemNames(), QStringList("old key"));
    QCOMPARE(lists.reqDb->itemNames(), QStringList("old request"));
    // The second copy of the request is the request list's duplicate.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(lists.certDb->itemNames(), QStringList("old cert"));
    QCOMPARE(lists.tempDb->itemNames(), QStringList("old template"));
    QCOMPARE(lists.crlDb->itemNames(), QStringList("old crl"));

    auto *key = qobject_cast<pki_key *>(lists.keyDb->findByName("old key"));
    QVERIFY(key && key->isPrivKey());
    auto *cert = qobject_cast<pki_x509 *>(lists.certDb->findByName("old cert"));
    QCOMPARE(cert->getPrivKey(), key);
    auto *temp = qobject_cast<pki_temp *>(lists.tempDb->findByName("old template"));
    QCOMPARE(temp->caType, 1);
    QCOMPARE(temp->nsComment, QString("old comment"));
    // The key is kept under the new database password, no prompt asked.
    QVERIFY(shell->prompts.isEmpty());
    QVERIFY(key->decryptKey());
}

void tst_readDump::digestMode_data()
{
    QTest::addColumn<QByteArray>("dump");
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray hash = pki_key::passwordDigest("old pw").toLatin1();
    QTest::newRow("found, rest unread") << QByteArray("database=settings\n" +
                                                      pair("pwhash", hash + '\0') + " 00\nx=y\n")
                                         << 50 << hash;
    QTest::newRow("cut to the buffer") << QByteArray("database=settings\n" + pair("pwhash", hash + '\0'))
                                        << 5 << hash.left(4);
    QTest::newRow("none keeps the buffer") << QByteArray("database=settings\n" + pair("x", "y"))
                                           << 50 << QByteArray("entry");
    QTest::newRow("only in the settings section")
        << QByteArray("database=keydb\n" + pair("pwhash", hash + '\0')) << 50 << QByteArray("entry");
}

void tst_readDump::digestMode()
{
    QFETCH(QByteArray, dump);
    QFETCH(int, size);
    QFETCH(QByteArray, expected);
    char buf[64];
    memset(buf, 'Q', sizeof buf);
    qstrncpy(buf, "entry", sizeof buf);
    const QByteArray before(buf, sizeof buf);
    QCOMPARE(readDump(writeDump(dump), five, buf, size), 0);
    QCOMPARE(QByteArray(buf), expected);
    // Nothing is written past the buffer.
    QCOMPARE(QByteArray(buf + size, int(sizeof buf) - size), before.mid(size));
    QCOMPARE(itemCount(), 0);
}

void tst_readDump::passwordCheckUsesTheKeyLimit_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QByteArray>("hashOf");
    QTest::addColumn<bool>("matches");
    QTest::newRow("right") << QByteArray("old pw") << QByteArray("old pw") << true;
    QTest::newRow("wrong") << QByteArray("old pX") << QByteArray("old pw") << false;
    QTest::newRow("39 bytes") << QByteArray(39, 'p') << QByteArray(39, 'p') << true;
    // Its digest matches, but the keys could be converted only with a cut
    // password: refused.
    QTest::newRow("40 bytes") << QByteArray(40, 'p') << QByteArray(40, 'p') << false;
}

void tst_readDump::passwordCheckUsesTheKeyLimit()
{
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, hashOf);
    QFETCH(bool, matches);
    const QByteArray hash = pki_key::passwordDigest(hashOf.constData()).toLatin1();
    QCOMPARE(oldDumpPasswordMatches(entry, hash), matches);
    QCOMPARE(oldDumpPasswordFits(entry), entry.size() < MAX_PASS_LENGTH);
}

void tst_readDump::damagedDumps_data()
{
    QTest::addColumn<QByteArray>("dump");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("imported");
    QTest::newRow("name, then a key line")
        << QByteArray("database=crldb\n" + pair("one", crlDer) + dataLine(QByteArray("two", 4)) +
                      "database=keydb\n" + pair("three", crlDer))
        << 5 << 1;
    QTest::newRow("at the very start") << QByteArray(" 00\nx=y\n") << 2 << 0;
}

void tst_readDump::damagedDumps()
{
    QFETCH(QByteArray, dump);
    QFETCH(int, line);
    QFETCH(int, imported);
    const QString file = writeDump(dump);
    const QString msg = errorOf([&] { readDump(file, five, nullptr, 0); });
    QVERIFY2(msg.contains(file), qPrintable(msg));
    QVERIFY2(msg.contains(QString("第 %1 行").arg(line)), qPrintable(msg));
    // What came before the damage stays.
    QCOMPARE(itemCount(), imported);
}

void tst_readDump::unreadableFile()
{
    const QString file = path("missing.dump");
    const QString msg = errorOf([&] { readDump(file, five, nullptr, 0); });
    QVERIFY2(msg.contains(file), qPrintable(msg));
    QCOMPARE(itemCount(), 0);
}

void tst_readDump::badRecordIsSkipped()
{
    // A damaged certificate body and a key under another password are left
    // out; the records after them still come in.
    const QString file = writeDump("database=certdb\n" + pair("broken", "\x30\x03\x01\x01") +
                                   "database=keydb\n" + pair("locked", keyBody) +
                                   "database=crldb\n" + pair("fine", crlDer));
    pki_key::setOldDbPassword("not it");
    QCOMPARE(readDump(file, five, nullptr, 0), 0);
    QCOMPARE(lists.certDb->rowCount(), 0);
    QCOMPARE(lists.keyDb->rowCount(), 0);
    QCOMPARE(lists.crlDb->itemNames(), QStringList("fine"));
}

void tst_readDump::toldFromOtherFiles_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("dump");
    QTest::newRow("settings only") << QByteArray("database=settings\n") << true;
    QTest::newRow("after other keys") << QByteArray("version=1\r\ndatabase=crldb\r\n") << true;
    QTest::newRow("empty file") << QByteArray() << false;
    QTest::newRow("certificate") << QByteArray("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n")
                                 << false;
    QTest::newRow("unknown section") << QByteArray("database=other\n") << false;
    QTest::newRow("capital key") << QByteArray("Database=keydb\n") << false;
    QTest::newRow("binary") << QByteArray("\x30\x82\x01\x0a\x00 database=keydb", 20) << false;
}

void tst_readDump::toldFromOtherFiles()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, dump);
    QCOMPARE(isOldDump(writeDump(text)), dump);
    QVERIFY(!errorOf([&] { isOldDump(path("missing.dump")); }).isEmpty());
}

// An item that its list cannot store (full disk) is freed, not lost.
void tst_readDump::unstorableRecordIsFreed()
{
    const QString file = writeDump("database=crldb\n" + pair("full", crlDer));
    const int before = pki_base::getCounter();
    db_file::setIoHook([](db_file::ioOp op, qint64, qint64) { return op == db_file::IO_WRITE ? ENOSPC : 0; });
    QCOMPARE(readDump(file, five, nullptr, 0), 0);
    db_file::setIoHook(nullptr);
    QCOMPARE(lists.crlDb->rowCount(), 0);
    QCOMPARE(pki_base::getCounter(), before);
}

QTEST_MAIN(tst_readDump)
#include "tst_readDump.moc"
