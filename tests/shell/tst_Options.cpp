/*
 * Tests the options dialog and the setting records that store its choices in the database. Options
 * is built from a list of object NIDs and a stored comma-separated DN string. The tests drive its
 * combos, list and buttons, then read back getDnString and getStringOpt. Other tests open a
 * database through MainWindow, with a ScriptedShell answering the password prompt, and invoke
 * setOptions while a DialogDriver scripts the modal dialog. They then check what dbSetting reads
 * from the file and OpenSSL's process-wide default string mask, and DiskFaults makes file calls
 * fail to show that the options are stored whole or not at all.
 */
#include <QtTest>

#include <QListWidget>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <openssl/asn1.h>

#include <openssl/objects.h>

#include "DialogDriver.h"
#include "DiskFaults.h"
#include "MainWindow.h"
#include "MessageBox.h"
#include "Options.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "db_file.h"
#include "dbSetting.h"
#include "hashBox.h"
#include "opensslInit.h"

class tst_Options : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void showsStoredEntries_data();
    void showsStoredEntries();
    void addsOnlyKnownNames();
    void deletesCurrentEntry();
    void stringOpt_data();
    void stringOpt();
    void noMd2Offered();
    void acceptedStringOpt_data();
    void acceptedStringOpt();
    void failedWriteChangesNothing_data();
    void failedWriteChangesNothing();
    void settingRecords_data();
    void settingRecords();
    void settingReadStopsAtZero();
    void settingErase();
};

// Three NIDs, so the object combo holds exactly three entries in this order: index 0 is commonName
// (CN), 1 is organizationName (O) and 2 is countryName (C).
static QList<int> dnNids()
{
    return { NID_commonName, NID_organizationName, NID_countryName };
}

void tst_Options::initTestCase()
{
    // Runs once before every test, so OpenSSL and the digest table are set up before any Options
    // or hashBox is built.
    opensslInit();
    hashBox::fillDigestTable();
}

void tst_Options::showsStoredEntries_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("storedBack");
    // An empty stored string gives no list entries and an empty string back.
    QTest::newRow("none") << "" << QStringList() << "";
    QTest::newRow("two in order") << "O,CN" << QStringList({ "organizationName", "commonName" }) << "O,CN";
    QTest::newRow("twice") << "CN,CN" << QStringList({ "commonName", "commonName" }) << "CN,CN";
    // An unknown short name is dropped rather than stored back as the
    // undefined object.
    QTest::newRow("unknown dropped") << "CN,noSuchName" << QStringList({ "commonName" }) << "CN";
}

void tst_Options::showsStoredEntries()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, shown);
    QFETCH(QString, storedBack);
    // The list shows long names, while getDnString joins short names with commas; for example,
    // "O,CN" shows organizationName and commonName and gives "O,CN" back.
    Options opt(dnNids(), stored);
    QStringList texts;
    for (int i = 0; i < opt.extDNlist->count(); i++)
        texts << opt.extDNlist->item(i)->text();
    QCOMPARE(texts, shown);
    QCOMPARE(opt.getDnString(), storedBack);
    // The combo holds one entry per NID, whatever the stored string holds.
    QCOMPARE(opt.extDNobj->count(), 3);
    QCOMPARE(opt.windowTitle(), QString::fromUtf8("设置选项"));
}

void tst_Options::addsOnlyKnownNames()
{
    // With no NIDs the combo is empty, so clicking add must add nothing.
    Options empty{ QList<int>(), QString() };
    empty.extDNadd->click();
    QCOMPARE(empty.extDNlist->count(), 0);
    QCOMPARE(empty.getDnString(), QString());

    Options opt(dnNids(), QString());
    // The appended fourth entry, at index 3, is not an object name, so add must refuse it.
    opt.extDNobj->addItem("not an object name");
    opt.extDNobj->setCurrentIndex(3);
    opt.extDNadd->click();
    QCOMPARE(opt.extDNlist->count(), 0);
    // Index 2 (countryName) and then index 0 (commonName) are added in that order, so the result
    // is "C,CN".
    opt.extDNobj->setCurrentIndex(2);
    opt.extDNadd->click();
    opt.extDNobj->setCurrentIndex(0);
    opt.extDNadd->click();
    QCOMPARE(opt.getDnString(), QString("C,CN"));
}

void tst_Options::deletesCurrentEntry()
{
    Options opt(dnNids(), "CN,O,C");
    // With no current row, delete leaves every entry in place.
    opt.extDNdel->click(); // no current row
    QCOMPARE(opt.getDnString(), QString("CN,O,C"));
    // Row 1 of "CN,O,C" is O, so deleting it leaves "CN,C".
    opt.extDNlist->setCurrentRow(1);
    opt.extDNdel->click();
    QCOMPARE(opt.getDnString(), QString("CN,C"));
}

void tst_Options::stringOpt_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("text");
    QTest::newRow("default") << "default" << 0 << QString::fromUtf8("自动检测（默认）");
    QTest::newRow("nombstr") << "nombstr" << 1 << QString::fromUtf8("可打印字符及T61");
    QTest::newRow("pkix") << "pkix" << 2 << QString::fromUtf8("PKIX推荐(RFC2459)");
    QTest::newRow("utf8only") << "utf8only" << 3 << QString::fromUtf8("只用UTF8字符集(RFC2459)");
    // An unknown key selects index 0, and getStringOpt then reports "default" rather than the key.
    QTest::newRow("unknown") << "MASK:0x2" << 0 << QString::fromUtf8("自动检测（默认）");
}

void tst_Options::stringOpt()
{
    QFETCH(QString, key);
    QFETCH(int, index);
    QFETCH(QString, text);
    Options opt(dnNids(), QString());
    // Setting pkix first means each row proves that setStringOpt moves the index, including back
    // to 0 for an unknown key.
    opt.setStringOpt("pkix");
    opt.setStringOpt(key);
    QCOMPARE(opt.mbstring->currentIndex(), index);
    QCOMPARE(opt.mbstring->currentText(), text);
    QCOMPARE(opt.getStringOpt(), index == 0 ? QString("default") : key);
}

void tst_Options::noMd2Offered()
{
    Options opt(dnNids(), QString());
    QCOMPARE(opt.hashAlgo->findText("MD 2"), -1);
    QVERIFY(opt.hashAlgo->findText("SHA 256") >= 0);
}

void tst_Options::acceptedStringOpt_data()
{
    QTest::addColumn<QString>("stored");   // null: no record
    QTest::addColumn<int>("choice");       // index chosen; -1 cancels
    QTest::addColumn<QString>("after");    // the record afterwards
    QTest::addColumn<unsigned long>("mask");
    // All bits set is the mask expected when no record, or "default", is in force; utf8only leaves
    // only the UTF8 bit and pkix clears only the T61 bit.
    const unsigned long all = 0xFFFFFFFFUL;
    QTest::newRow("none stored, unchanged") << QString() << 0 << QString() << all;
    QTest::newRow("none stored, utf8only") << QString() << 3 << "utf8only" << (unsigned long)B_ASN1_UTF8STRING;
    QTest::newRow("known stored, unchanged") << "pkix" << 2 << "pkix" << (unsigned long)~B_ASN1_T61STRING;
    QTest::newRow("unknown stored, unchanged") << "MASK:0x2" << 0 << "default" << all;
    QTest::newRow("unknown stored, utf8only") << "bogus" << 3 << "utf8only" << (unsigned long)B_ASN1_UTF8STRING;
    // A cancelled dialog leaves the unknown record as stored and the mask at all bits.
    QTest::newRow("unknown stored, cancelled") << "bogus" << -1 << "bogus" << all;
}

// Accepting the options stores the string type chosen when it differs from
// what the database holds: an unknown one stored is replaced even by
// "default", which is what was in force.
void tst_Options::acceptedStringOpt()
{
    QFETCH(QString, stored);
    QFETCH(int, choice);
    QFETCH(QString, after);
    QFETCH(unsigned long, mask);
    QTemporaryDir dir;
    const QString file = dir.filePath("opt.vdb");
    ScriptedShell shell;
    MainWindow mw;
    // The file does not exist yet; the empty password answers the prompt for the new database.
    shell.queuePassword("");
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    // The database is closed so the record can be written straight into the file; reopening then
    // makes MainWindow read it at open.
    mw.close_database();
    if (!stored.isNull()) {
        db_file db(file);
        dbSetting::write(db, "string_opt", stored);
    }
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());

    // Stays -1 if the dialog never appears.
    int shown = -1;
    DialogDriver driver({ [&](QDialog *dlg) {
        Options *opt = qobject_cast<Options *>(dlg);
        QVERIFY(opt);
        shown = opt->mbstring->currentIndex();
        if (choice < 0) {
            opt->cancelButton->click();
            return;
        }
        opt->mbstring->setCurrentIndex(choice);
        opt->okButton->click();
    } });
    // setOptions is called by name as a slot; the driver's step runs while the dialog is modal.
    QMetaObject::invokeMethod(&mw, "setOptions");
    QVERIFY(driver.done());
    QVERIFY2(shell.errors.isEmpty(), qPrintable(shell.errors.join('\n')));
    // Only pkix maps to a non-zero index; a missing or unknown record shows index 0.
    QCOMPARE(shown, stored == "pkix" ? 2 : 0);
    db_file db(file);
    QCOMPARE(dbSetting::read(db, "string_opt"), after);
    QCOMPARE(ASN1_STRING_get_default_mask(), mask);
    mw.close_database();
}

void tst_Options::failedWriteChangesNothing_data()
{
    QTest::addColumn<QString>("faults");
    // Three settings: three appends, a confirmation, then the flags of the
    // old copies and of the new ones, with a sync after each stage.
    for (const char *f : { "R1", "R2", "S1", "S2", "S3", "S4", "W1", "W2", "W3", "W4", "W5", "W6", "W7",
                           "W8", "W9", "W10", "W11", "W12", "T1", "S2T1", "W2T1", "W4T1", "S*", "W*",
                           "S*T*", "W*S*T*", "R*W*S*T*" })
        QTest::newRow(f) << QString(f);
}

// Whatever file call fails while the options are stored, the options in
// force are the ones the file holds (as a reopening reads them), and
// accepting the same choice again stores all of it.
void tst_Options::failedWriteChangesNothing()
{
    QFETCH(QString, faults);
    QTemporaryDir dir;
    const QString file = dir.filePath("opt.vdb");
    QStringList boxes;
    // Records each box's text and answers 0, so no box is shown.
    MessageBox::setAnswerer([&boxes](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
    // Clears the answerer when the test returns, even when a QVERIFY fails and returns early.
    const auto answerer = qScopeGuard([] { MessageBox::setAnswerer(nullptr); });
    ScriptedShell shell;
    MainWindow mw;
    shell.queuePassword("");
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    // Every setting has a record to replace, as in a database in use.
    {
        db_file db(file);
        dbSetting::write(db, "default_hash", "SHA 256");
        dbSetting::write(db, "mandatory_dn", "");
        dbSetting::write(db, "string_opt", "default");
    }
    mw.close_database();
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());

    // Changes all three settings away from the stored ones: SHA 1, a DN of just "title", and
    // utf8only at index 3.
    const auto choose = [](QDialog *dlg) {
        Options *opt = qobject_cast<Options *>(dlg);
        QVERIFY(opt);
        opt->hashAlgo->setCurrentIndex(opt->hashAlgo->findText("SHA 1"));
        opt->extDNlist->clear();
        opt->extDNobj->setCurrentIndex(opt->extDNobj->findText("title"));
        opt->extDNadd->click();
        opt->mbstring->setCurrentIndex(3);
        opt->okButton->click();
    };
    // Reads the three values held in memory; mandatory_dn is a static member of MainWindow.
    const auto inForce = [&] {
        return QStringList{ hashBox().currentHashName(), MainWindow::mandatory_dn, mw.getStringOpt() };
    };
    // Snapshot of the file before the faulted store, compared afterwards when nothing was cut
    // back.
    const QByteArray bytes = TestFiles::readAll(file);
    {
        // Scoped, so the faults apply only while the dialog runs and its choices are stored.
        DiskFaults disk(faults);
        DialogDriver driver({ choose });
        QMetaObject::invokeMethod(&mw, "setOptions");
        QVERIFY(driver.done());
    }
    // When the file is in doubt, the box and byte checks below are skipped.
    const bool doubt = db_file::inDoubt(file);
    const QStringList after = inForce();
    // Either all of it is in force or none of it.
    QVERIFY2(after == QStringList({ "SHA 256", "", "default" }) ||
                 after == QStringList({ "SHA 1", "title", "utf8only" }),
             qPrintable(after.join('|')));
    // None of it: the box says so, names the file and gives the file's
    // error; the file holds what it held (where it could be cut back).
    const QString unstored = QString::fromUtf8("发生了以下错误：\n'选项'未保存，数据库没有改动：");
    if (!doubt && after.first() == "SHA 256") {
        QVERIFY2(!boxes.isEmpty() && boxes.first().startsWith(unstored), qPrintable(boxes.join('\n')));
        QVERIFY2(boxes.first().contains("'" + file + "'"), qPrintable(boxes.first()));
        QVERIFY2(boxes.first().endsWith(" (" + QString::fromLocal8Bit(strerror(EIO)) + ")"), qPrintable(boxes.first()));
        if (!faults.contains('T'))
            QCOMPARE(TestFiles::readAll(file), bytes);
    }
    // A box saying nothing was stored may appear only when the old values are still in force.
    for (const QString &box : std::as_const(boxes))
        QVERIFY2(after.first() == "SHA 256" || !box.startsWith(unstored), qPrintable(box));
    mw.close_database();
    // Reopening reads the values from the file, so the in-memory values must match what the file
    // holds.
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    QCOMPARE(inForce(), after);

    // A second attempt, with no faults, must store all three settings.
    DialogDriver again({ choose });
    QMetaObject::invokeMethod(&mw, "setOptions");
    QVERIFY(again.done());
    QCOMPARE(inForce(), QStringList({ "SHA 1", "title", "utf8only" }));
    mw.close_database();
    db_file db(file);
    QCOMPARE(dbSetting::read(db, "default_hash"), QString("SHA 1"));
    QCOMPARE(dbSetting::read(db, "mandatory_dn"), QString("title"));
    QCOMPARE(dbSetting::read(db, "string_opt"), QString("utf8only"));
}

void tst_Options::settingRecords_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("ascii") << "SHA 256";
    QTest::newRow("empty") << "";
    QTest::newRow("utf-8 path") << QString::fromUtf8("/home/用户/证书");
}

// The record: type 6, version 1, the key as name, the value's bytes and one
// zero byte as body.
void tst_Options::settingRecords()
{
    QFETCH(QString, value);
    QTemporaryDir dir;
    const QString file = dir.filePath("s.vdb");
    {
        db_file db(file);
        // A null result means there is no record; the "empty" row checks that a stored empty value
        // reads back as non-null.
        QVERIFY(dbSetting::read(db, "key").isNull());
        // A longer value is written first, so the shorter one replacing it must leave no trailing
        // bytes, since the body is compared exactly.
        dbSetting::write(db, "key", "something much longer than the value");
        dbSetting::write(db, "key", value);
        QCOMPARE(dbSetting::read(db, "key"), value);
        QVERIFY(!dbSetting::read(db, "key").isNull());
    }
    db_file db(file);
    db.first();
    // find returns 0 when the record is found.
    QCOMPARE(db.find(SETTING_RECORD, "key"), 0);
    db_header head;
    const QByteArray body = db.loadRecord(&head);
    QCOMPARE(int(head.version), 1);
    // The body is the value in local 8-bit encoding followed by one zero byte.
    QCOMPARE(body, value.toLocal8Bit() + QByteArray(1, '\0'));
}

void tst_Options::settingReadStopsAtZero()
{
    QTemporaryDir dir;
    db_file db(dir.filePath("z.vdb"));
    // Reading stops at the first zero byte, so "abc\0def" reads as "abc", while a body with no
    // zero byte is read whole.
    db.addRecord(QByteArray("abc\0def", 7), 1, SETTING_RECORD, "k");
    db.addRecord(QByteArray("no zero"), 1, SETTING_RECORD, "n");
    QCOMPARE(dbSetting::read(db, "k"), QString("abc"));
    QCOMPARE(dbSetting::read(db, "n"), QString("no zero"));
}

void tst_Options::settingErase()
{
    QTemporaryDir dir;
    db_file db(dir.filePath("e.vdb"));
    // erase returns false when there is no record, and true once it has removed one.
    QVERIFY(!dbSetting::erase(db, "multiple_key_use"));
    dbSetting::write(db, "multiple_key_use", "1");
    QVERIFY(dbSetting::erase(db, "multiple_key_use"));
    QVERIFY(dbSetting::read(db, "multiple_key_use").isNull());
}

QTEST_MAIN(tst_Options)
#include "tst_Options.moc"
