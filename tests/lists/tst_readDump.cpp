#include <QtTest>

#include <QBuffer>
#include <QMainWindow>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>

#include "DbPasswordOwner.h"
#include "FailingWrites.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "ScriptedShell.h"
#include "HangGuard.h"
#include "SpecialFiles.h"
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
    void specialFileRefused_data();
    void specialFileRefused();
    void hugeSparseDumpRefused();
    void overLongLine_data();
    void overLongLine();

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
    QByteArray data = "a=b\r\n\nlong=" + QByteArray(1000, 'x') + "\n " + QByteArray(5000, '0') +
                      "\nlast";
    QBuffer buf(&data);
    QVERIFY(buf.open(QIODevice::ReadOnly));
    QByteArray line;
    QCOMPARE(readDumpLine(&buf, &line), DumpLine::Read);
    QCOMPARE(line, QByteArray("a=b"));
    QCOMPARE(readDumpLine(&buf, &line), DumpLine::Read);
    QCOMPARE(line, QByteArray());
    QCOMPARE(readDumpLine(&buf, &line), DumpLine::Read);
    QCOMPARE(line.size(), 1005);
    // A data line is as long as its record needs.
    QCOMPARE(readDumpLine(&buf, &line), DumpLine::Read);
    QCOMPARE(line.size(), 5001);
    QCOMPARE(readDumpLine(&buf, &line), DumpLine::Read);
    QCOMPARE(line, QByteArray("last"));
    QCOMPARE(readDumpLine(&buf, &line), DumpLine::End);

    // A key line stops being read at its bound, ended or not.
    for (const QByteArray &tail : { QByteArray(), QByteArray("\n") }) {
        QByteArray longKey = "k=" + QByteArray(int(MAX_DUMP_KEY_LINE), 'v') + tail + "next\n";
        QBuffer keys(&longKey);
        QVERIFY(keys.open(QIODevice::ReadOnly));
        QCOMPARE(readDumpLine(&keys, &line), DumpLine::TooLong);
        QVERIFY(line.size() > MAX_DUMP_KEY_LINE && line.size() < 3 * MAX_DUMP_KEY_LINE);
    }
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
    DbPasswordOwner oldPassword(DbPasswordOwner::oldDumpPassword);
    oldPassword.hold("old pw");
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
    DbPasswordOwner oldPassword(DbPasswordOwner::oldDumpPassword);
    oldPassword.hold("not it");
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
    {
        FailingWrites fullDisk(FailingWrites::DiskFull);
        QCOMPARE(readDump(file, five, nullptr, 0), 0);
    }
    QCOMPARE(lists.crlDb->rowCount(), 0);
    QCOMPARE(pki_base::getCounter(), before);
}

void tst_readDump::specialFileRefused_data()
{
    SpecialFiles::addRows();
}

// Neither the look at the file nor either pass of the import waits for a
// writer or reads a device without end: each says what stands there.
void tst_readDump::specialFileRefused()
{
    QFETCH(QString, special);
    HangGuard guard(60);
    const QString name = SpecialFiles::make(special, path("special " + special));
    QVERIFY(!name.isEmpty());
    const QString word = SpecialFiles::word(special);
    const QString look = errorOf([&] { isOldDump(name); });
    QVERIFY2(look.contains(name) && look.contains(word), qPrintable(look));
    char buf[50] = "entry";
    const QString digest = errorOf([&] { readDump(name, five, buf, sizeof buf); });
    QVERIFY2(digest.contains(name) && digest.contains(word), qPrintable(digest));
    QCOMPARE(QByteArray(buf), QByteArray("entry"));
    const QString items = errorOf([&] { readDump(name, five, nullptr, 0); });
    QVERIFY2(items.contains(name) && items.contains(word), qPrintable(items));
    QCOMPARE(itemCount(), 0);
}

// A sparse file of 100 GB is refused as too large, as every reader refuses
// one, before a byte of it is read; run in a child whose address space is
// capped, so a reader that takes it in fails instead of taking the machine.
void tst_readDump::hugeSparseDumpRefused()
{
    const QString huge = path("huge.dump");
    {
        QFile f(huge);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write("database=keydb\n") > 0);
        QVERIFY(f.resize(qint64(100) << 30));
    }
    const int rc = SpecialFiles::inChild([&] {
        SpecialFiles::resetPeak();
        const qint64 before = SpecialFiles::peakBytes();
        const QString look = errorOf([&] { isOldDump(huge); });
        // No list: the child writes nothing to the database it shares.
        const QString read = errorOf([&] { readDump(huge, nullptr, nullptr, 0); });
        const bool refused = look.contains(huge) && look.contains(QString::fromUtf8("文件太大")) &&
                             read.contains(huge) && read.contains(QString::fromUtf8("文件太大"));
        if (!refused)
            return 2;
        return SpecialFiles::peakBytes() - before < (qint64(32) << 20) ? 0 : 3;
    }, qint64(1) << 30, 120);
    QFile::remove(huge);
    QCOMPARE(rc, 0);
}

void tst_readDump::overLongLine_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("imported");
    // A hole where a line should start: its zero bytes make one line that
    // never ends.
    QTest::newRow("hole after a section line") << QByteArray("database=crldb\n") << 2 << 0;
    QTest::newRow("hole after a record")
        << QByteArray("database=crldb\n" + pair("one", crlDer)) << 4 << 1;
    QTest::newRow("key line of text") << QByteArray("database=crldb\n" + QByteArray(70000, 'k')) << 2 << 0;
}

// A line longer than any line of a dump ends the read at once with an error
// naming the file and the line; the memory taken stays small, whatever
// the line's length. What came before it stays imported.
void tst_readDump::overLongLine()
{
    QFETCH(QByteArray, start);
    QFETCH(int, line);
    QFETCH(int, imported);
    const QString file = path(QString("long%1.dump").arg(++count));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write(start) == start.size());
        // Within the size limit: the line itself must stop the read.
        QVERIFY(f.resize(qint64(200) << 20));
    }
    const QString where = QString("第 %1 行").arg(line);
    auto stopsThere = [&](const QString &msg) {
        return msg.contains(file) && msg.contains(where) && msg.contains(QString::fromUtf8("太长"));
    };
    // The memory first, in a child that stores nothing.
    const int rc = SpecialFiles::inChild([&] {
        SpecialFiles::resetPeak();
        const qint64 before = SpecialFiles::peakBytes();
        if (!stopsThere(errorOf([&] { readDump(file, nullptr, nullptr, 0); })))
            return 2;
        return SpecialFiles::peakBytes() - before < (qint64(32) << 20) ? 0 : 3;
    }, qint64(1) << 30, 120);
    QCOMPARE(rc, 0);
    const QString msg = errorOf([&] { readDump(file, five, nullptr, 0); });
    QVERIFY2(stopsThere(msg), qPrintable(msg));
    QCOMPARE(itemCount(), imported);
    QFile::remove(file);
}

QTEST_MAIN(tst_readDump)
#include "tst_readDump.moc"
