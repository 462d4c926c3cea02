#include <QtTest>

#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "ListSession.h"
#include "MessageBox.h"
#include "ModalDriver.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "dbLists.h"
#include "db_crl.h"
#include "db_file.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"

// A write of the lists that fails before its commit point leaves the file
// and the window as they were, and its message says so: what was not
// stored (or deleted, or renamed), that the database did not change, and
// the record file's own text, which names the file.
class tst_unstored_write : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void failureSaysWhatWasNotStored_data();
    void failureSaysWhatWasNotStored();

private:
    struct Path
    {
        std::function<void()> setup;
        std::function<void()> action;
    };

    QString path(const QString &name) const { return dir.filePath(name); }
    Path pathNamed(const QString &name);
    void baseSetup();
    pki_x509 *cert(const QString &name) const;
    pki_key *loadKey(const QString &file) const;
    pki_x509 *loadCert(const QString &file, const QString &name) const;
    // Every list's rows as the window shows them, with the fields of
    // certificates and keys that no column shows.
    QStringList shown() const;

    QTemporaryDir dir;
};

void tst_unstored_write::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    MessageBox::setAnswerer([](QMessageBox::Icon, const QString &, const QStringList &) { return 0; });
    loadOidFile();
    QVERIFY(TestPki::selfSigned(dir.path(), "ca", "/CN=Unstored CA",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestPki::issued(dir.path(), "leaf", "/CN=Unstored Leaf", "ca", 11));
    QVERIFY(TestPki::issued(dir.path(), "high", "/CN=Unstored High", "ca", 0x50));
    QVERIFY(TestPki::selfSigned(dir.path(), "other", "/CN=Unstored Other"));
    QVERIFY(!TestFiles::runOpenssl({ "pkey", "-in", "other.key", "-pubout", "-out", "other.pub" },
                                   dir.path()).isNull());
    QVERIFY(TestFiles::writeAll(path("crl.txt"), "R\t491231235959Z\t300102030405Z\t0B\tunknown\t/CN=x\n"));
    QVERIFY(TestFiles::writeAll(path("crl.cnf"), "[ca]\ndefault_ca=d\n[d]\ndatabase=crl.txt\n"
                                                 "default_md=sha256\ndefault_crl_days=30\n"));
    QVERIFY(!TestFiles::runOpenssl({ "ca", "-config", "crl.cnf", "-gencrl", "-keyfile", "ca.key", "-cert",
                                     "ca.pem", "-out", "unstored.crl" },
                                   dir.path()).isNull());
}

void tst_unstored_write::cleanup()
{
    db_file::setIoHook(nullptr);
    endSession();
}

pki_x509 *tst_unstored_write::cert(const QString &name) const
{
    return qobject_cast<pki_x509 *>(lists.certDb->findByName(name));
}

pki_key *tst_unstored_write::loadKey(const QString &file) const
{
    auto *key = new pki_key(QString());
    key->loadFromFile(path(file));
    return key;
}

pki_x509 *tst_unstored_write::loadCert(const QString &file, const QString &name) const
{
    auto *c = new pki_x509(QString());
    c->loadFromFile(path(file));
    c->setIntName(name);
    return c;
}

// The CA with its key and a template it names, a leaf it issued set to be
// always trusted, and the public half of another key.
void tst_unstored_write::baseSetup()
{
    lists.keyDb->importPKI(loadKey("ca.key"));
    lists.keyDb->importPKI(loadKey("other.pub"));
    lists.tempDb->addPKI(new pki_temp("tmpl"));
    lists.certDb->importPKI(loadCert("ca.pem", "ca"));
    lists.certDb->importPKI(loadCert("leaf.pem", "leaf"));
    lists.certDb->applyCaProperties(cert("ca"), cert("ca")->getCaSerial().toHex(), 30, "tmpl");
    lists.certDb->applyTrust(cert("leaf"), trustAlways);
}

tst_unstored_write::Path tst_unstored_write::pathNamed(const QString &name)
{
    const auto base = [this] { baseSetup(); };
    const auto onLeaf = [this](bool revoke) {
        lists.certDb->setCurrentIdx(lists.certDb->indexOf(cert("leaf")));
        if (revoke)
            lists.certDb->revoke();
        else
            lists.certDb->unRevoke();
        lists.certDb->setCurrentIdx(QModelIndex());
    };
    // A batch of the import collector's kind: a failed commit hands back
    // what it added.
    const auto inBatch = [](const QList<db_base *> &members, const std::function<void()> &add) {
        db_base::importBatch batch(members);
        add();
        try {
            batch.commit();
        } catch (const errorEx &) {
            qDeleteAll(batch.takenBack());
            throw;
        }
    };
    if (name == "insert")
        return { base, [this] {
                    std::unique_ptr<pki_temp> t(new pki_temp("new tmpl"));
                    lists.tempDb->addPKI(t.get());
                    t.release();
                } };
    if (name == "revoke")
        return { base, [=] { onLeaf(true); } };
    if (name == "unrevoke")
        return { [=] { base(); onLeaf(true); }, [=] { onLeaf(false); } };
    if (name == "trust")
        return { base, [this] { lists.certDb->applyTrust(cert("leaf"), trustInherit); } };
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
    if (name == "template rename")
        return { base, [this] {
                    const QModelIndex idx = lists.tempDb->indexOf(lists.tempDb->findByName("tmpl"));
                    lists.tempDb->setData(idx, "tmpl renamed", Qt::EditRole);
                } };
    if (name == "rename")
        return { base, [this] {
                    lists.certDb->setData(lists.certDb->indexOf(cert("leaf")), "leaf renamed", Qt::EditRole);
                } };
    if (name == "delete")
        return { base, [this] { lists.certDb->deleteItem(cert("leaf")); } };
    if (name == "own password")
        return { base, [this] {
                    shell->queuePassword("own pass");
                    shell->queuePassword("own pass");
                    lists.keyDb->setCurrentIdx(lists.keyDb->indexOf(lists.keyDb->findByName("ca")));
                    lists.keyDb->setOwnPassMode(passOwn);
                    lists.keyDb->setCurrentIdx(QModelIndex());
                } };
    if (name == "revocation-list import")
        return { base, [this] {
                    std::unique_ptr<pki_crl> crl(new pki_crl(QString()));
                    crl->loadFromFile(path("unstored.crl"));
                    crl->setIntName("unstored crl");
                    lists.crlDb->importPKI(crl.get());
                    crl.release();
                } };
    if (name == "renewal")
        return { base, [this] {
                    a1time from, to;
                    from.setDateTime(2030, 1, 1, 0, 0, 0);
                    to.setDateTime(2031, 1, 1, 0, 0, 0);
                    lists.certDb->renewCert(cert("leaf"), from, to);
                } };
    if (name == "batch import")
        return { base, [=] {
                    inBatch({ lists.tempDb }, [this] {
                        lists.tempDb->importPKI(new pki_temp("first"));
                        lists.tempDb->importPKI(new pki_temp("second"));
                    });
                } };
    if (name == "batch raising a counter")
        return { [=] {
                    base();
                    // Counting below the imported serial, as a CA made
                    // elsewhere may: the import raises its counter.
                    a1int low;
                    low.setHex("20");
                    cert("ca")->setCaSerial(low);
                    lists.certDb->applyCaProperties(cert("ca"), "20", 30, "tmpl");
                },
                 [=] {
                    inBatch({ lists.keyDb, lists.certDb }, [this] {
                        std::unique_ptr<pki_x509> high(loadCert("high.pem", "high"));
                        lists.certDb->importPKI(high.get());
                        high.release();
                    });
                } };
    if (name == "batch merging a key")
        return { base, [=] {
                    inBatch({ lists.keyDb, lists.certDb }, [this] {
                        std::unique_ptr<pki_key> key(loadKey("other.key"));
                        lists.keyDb->importPKI(key.get());
                        key.release();
                    });
                } };
    return {};
}

QStringList tst_unstored_write::shown() const
{
    QStringList rows;
    const QList<db_base *> all = { lists.keyDb, lists.certDb, lists.tempDb, lists.crlDb };
    for (db_base *list : all) {
        for (pki_base *item : list->allItems()) {
            const QModelIndex idx = list->indexOf(item);
            QStringList cols;
            for (int c = 0; c < list->columnCount(); c++)
                cols << list->data(idx.siblingAtColumn(c)).toString();
            if (auto *x = qobject_cast<pki_x509 *>(item))
                cols << x->getCaSerial().toHex() << QString::number(x->getCrlDays()) << x->getCaTemplate()
                     << QString::number(x->getTrust()) << QString::number(x->isRevoked());
            if (auto *t = qobject_cast<pki_temp *>(item))
                cols << QString(t->toData().toHex());
            if (auto *k = qobject_cast<pki_key *>(item))
                cols << QString::number(k->getOwnPass()) << QString::number(k->isPubKey());
            rows << cols.join('|');
        }
    }
    rows.sort();
    return rows;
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

    const db_file::ioOp failing = syncFails ? db_file::IO_SYNC : db_file::IO_WRITE;
    int calls = 0;
    db_file::setIoHook([&](db_file::ioOp op, qint64, qint64) { return op == failing && ++calls == 1 ? EIO : 0; });
    QStringList messages;
    try {
        p.action();
    } catch (const errorEx &e) {
        messages << e.getString();
    }
    db_file::setIoHook(nullptr);
    messages << shell->errors;

    QVERIFY(calls > 0);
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
