#include <QtTest>

#include <QDialog>
#include <QLineEdit>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <memory>

#include "DiskFaults.h"
#include "ItemFixture.h"
#include "ModalDriver.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "dbLists.h"
#include "db_crl.h"
#include "db_file.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"

// A write of the lists that fails before its commit point leaves the file
// and the window as they were, and its message says so: what was not
// stored (or deleted, or renamed), that the database did not change, and
// the record file's own text, which names the file.
class tst_unstored_write : public QObject, private ItemFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void failureSaysWhatWasNotStored_data();
    void failureSaysWhatWasNotStored();

private:
    Path pathNamed(const QString &name);
};

void tst_unstored_write::initTestCase()
{
    makeFiles("Unstored", "unstored.crl");
}

void tst_unstored_write::cleanup()
{
    endRun();
}

tst_unstored_write::Path tst_unstored_write::pathNamed(const QString &name)
{
    const auto base = [this] { baseSetup(); };
    if (name == "insert")
        return { base, [this] {
                    std::unique_ptr<pki_temp> t(new pki_temp("new tmpl"));
                    lists.tempDb->addPKI(t.get());
                    t.release();
                } };
    if (name == "CA properties")
        return { base, [this] {
                    a1int next = cert("ca")->getCaSerial();
                    ++next;
                    lists.certDb->applyCaProperties(cert("ca"), next.toHex(), 45, "tmpl");
                } };
    if (name == "template save")
        return { base, [this] {
                    ModalDriver::whenModal([](QWidget *w) {
                        w->findChild<QLineEdit *>("commonName")->setText("Unstored Template");
                        static_cast<QDialog *>(w)->accept();
                    });
                    lists.tempDb->alterTemp(qobject_cast<pki_temp *>(lists.tempDb->findByName("tmpl")));
                } };
    if (name == "rename")
        return { base, [this] {
                    lists.certDb->setData(lists.certDb->indexOf(cert("leaf")), "leaf renamed", Qt::EditRole);
                } };
    if (name == "delete")
        return { base, [this] { lists.certDb->deleteItem(cert("leaf")); } };
    if (name == "revocation-list import")
        return { base, [this] {
                    std::unique_ptr<pki_crl> crl(new pki_crl(QString()));
                    crl->loadFromFile(path("unstored.crl"));
                    crl->setIntName("unstored crl");
                    lists.crlDb->importPKI(crl.get());
                    crl.release();
                } };
    if (name == "batch import")
        return { base, [this] {
                    inBatch({ lists.tempDb }, [this] {
                        lists.tempDb->importPKI(new pki_temp("first"));
                        lists.tempDb->importPKI(new pki_temp("second"));
                    });
                } };
    if (name == "batch raising a counter")
        return { [this] { lowCounterSetup(); },
                 [this] {
                    inBatch({ lists.keyDb, lists.certDb }, [this] { importHigh(); });
                } };
    return commonPath(name);
}

void tst_unstored_write::failureSaysWhatWasNotStored_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("notDone");
    // What was not done; a renewal names its new copy by the name it
    // would have been stored under when the batch got that far.
    const QList<QPair<const char *, const char *>> paths = {
        { "insert", "'new tmpl'未保存" },
        { "revoke", "'leaf'未保存" },
        { "unrevoke", "'leaf'未保存" },
        { "trust", "'leaf'未保存" },
        { "CA properties", "'ca'未保存" },
        { "template save", "'tmpl'未保存" },
        { "template rename", "'tmpl'未改名为'tmpl renamed'" },
        { "rename", "'leaf'未改名为'leaf renamed'" },
        { "delete", "'leaf'未删除" },
        { "own password", "'ca'未保存" },
        { "revocation-list import", "'unstored crl'未保存" },
        { "renewal", "'leaf(_1)?'未保存" },
        { "batch import", "'first' 'second'未保存" },
        { "batch raising a counter", "'high'未保存" },
        { "batch merging a key", "'other'未保存" },
    };
    // The first write (what the write appends or flags) and the first sync
    // (what makes it durable) fail. Inside an import batch a failed append
    // is the item's own failure, reported by the import (the item stays
    // pending and the others go on); what the batch did not store is said
    // by its commit.
    for (const auto &p : paths)
        for (const char *fault : { "write", "sync" })
            if (!QByteArray(p.first).startsWith("batch") || QByteArray(fault) == "sync")
                QTest::addRow("%s, %s", p.first, fault) << QString(p.first) << QString::fromUtf8(p.second);
}

void tst_unstored_write::failureSaysWhatWasNotStored()
{
    QFETCH(QString, name);
    QFETCH(QString, notDone);
    const bool syncFails = QByteArray(QTest::currentDataTag()).endsWith("sync");
    beginSession(dir.path(), "database pw", { KEY_RECORD, REQ_RECORD, CERT_RECORD, TEMP_RECORD, CRL_RECORD });
    openLists();
    const Path p = pathNamed(name);
    p.setup();
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    const QStringList before = shown();
    const QByteArray bytes = TestFiles::readAll(dbName);

    QStringList messages;
    bool fired = false;
    {
        // The action's first write, or its first sync, fails.
        DiskFaults failing(syncFails ? "S1" : "W1");
        try {
            p.action();
        } catch (const errorEx &e) {
            messages << e.getString();
        }
        fired = failing.fired();
    }
    messages << shell->errors;

    QVERIFY(fired);
    QVERIFY(!db_file::inDoubt(dbName));
    QCOMPARE(messages.size(), 1);
    const QString &message = messages.first();
    const QRegularExpression said("^" + notDone + QString::fromUtf8("，数据库没有改动："));
    QVERIFY2(said.match(message).hasMatch(), qPrintable(message));
    QVERIFY2(message.contains("'" + dbName + "'"), qPrintable(message));
    QVERIFY2(message.endsWith(" (" + QString::fromLocal8Bit(strerror(EIO)) + ")"), qPrintable(message));
    QCOMPARE(shown(), before);
    QCOMPARE(TestFiles::readAll(dbName), bytes);
}

QTEST_MAIN(tst_unstored_write)
#include "tst_unstored_write.moc"
