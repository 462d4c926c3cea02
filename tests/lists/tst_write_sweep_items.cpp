#include <QtTest>

#include <QDialog>
#include <QLineEdit>

#include <memory>

#include "ItemFixture.h"
#include "ModalDriver.h"
#include "ScriptedShell.h"
#include "WriteSweep.h"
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

// Each write path of the item lists, with each file call failing in turn:
// the n-th call of a kind, every call of a kind from the n-th on, every
// call from the n-th on (the disk died), each also with every cut of the
// file failing. After each, with the disk working again: the lists show
// what the file holds (a reopening shows the same), the change is there
// in full or not at all (nothing lost, nothing twice), and after a failure
// the same action does it once.
class tst_write_sweep_items : public QObject, private ItemFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void sweep_data();
    void sweep();

private:
    using Fault = WriteSweep::Fault;
    // The hook's kinds, then a count of every call.
    static constexpr int KINDS = db_file::IO_UNLINK + 1;
    static constexpr int ANY = KINDS;

    Path pathNamed(const QString &name);
    // The shown lists of a fresh opening of the database, as the shell
    // opens it (its repair first).
    QStringList reopened();
    // Runs the action; true when a failure was reported (thrown or shown).
    bool run(const Path &p);
    // Fresh database, setup (before: what it shows), then counts the
    // action's file calls by kind.
    QList<int> countCalls(const Path &p, QStringList *before, QStringList *done);

    QStringList kept;
};

namespace {

const char *const pathNames[] = {
    "revoke", "unrevoke", "trust", "CA properties", "template save", "template rename",
    "own password", "revocation-list import", "renewal", "batch raising a counter",
    "batch merging a key",
};

bool isKept(const QString &message)
{
    return message.contains(QString::fromUtf8("已保存；"));
}

}

void tst_write_sweep_items::initTestCase()
{
    makeFiles("Sweep", "sweep.crl");
}

void tst_write_sweep_items::cleanup()
{
    endRun();
}

tst_write_sweep_items::Path tst_write_sweep_items::pathNamed(const QString &name)
{
    const auto base = [this] { baseSetup(); };
    if (name == "CA properties")
        return { base, [this] {
                    a1int next = cert("ca")->getCaSerial();
                    for (int i = 0; i < 16; i++)
                        ++next;
                    lists.certDb->applyCaProperties(cert("ca"), next.toHex(), 45, "tmpl");
                } };
    if (name == "template save")
        return { base, [this] {
                    pki_temp *t = qobject_cast<pki_temp *>(lists.tempDb->findByName("tmpl"));
                    // A changed template, so that a save lost or kept shows.
                    ModalDriver::whenModal([](QWidget *w) {
                        w->findChild<QLineEdit *>("commonName")->setText("Sweep Template");
                        static_cast<QDialog *>(w)->accept();
                    });
                    lists.tempDb->alterTemp(t);
                } };
    if (name == "revocation-list import")
        return { base, [this] {
                    auto *crl = new pki_crl(QString());
                    crl->loadFromFile(path("sweep.crl"));
                    std::unique_ptr<pki_crl> guard(crl);
                    lists.crlDb->importPKI(crl);
                    guard.release();
                } };
    if (name == "batch raising a counter")
        return { [this] { lowCounterSetup(); },
                 [this] {
                    inBatch({ lists.keyDb, lists.certDb }, [this] {
                        importHigh();
                        QCOMPARE(cert("ca")->getCaSerial().toHex(), QString("51"));
                    });
                } };
    return commonPath(name);
}

QStringList tst_write_sweep_items::reopened()
{
    closeLists();
    db_file::openDatabase(dbName);
    openLists();
    return shown();
}

bool tst_write_sweep_items::run(const Path &p)
{
    shell->errors.clear();
    bool failed = false;
    try {
        p.action();
    } catch (const errorEx &e) {
        shell->errors << e.getString();
        failed = true;
    }
    for (const QString &e : std::as_const(shell->errors)) {
        if (isKept(e))
            kept << e;
        else
            failed = true;
    }
    return failed;
}

QList<int> tst_write_sweep_items::countCalls(const Path &p, QStringList *before, QStringList *done)
{
    closeLists();
    nextDatabase();
    openLists();
    p.setup();
    *before = shown();
    QList<int> counts(KINDS + 1, 0);
    bool failed = false;
    {
        WriteSweep::Counter counter;
        failed = run(p);
        for (int kind = 0; kind < KINDS; kind++) {
            counts[kind] = counter.calls.value(kind);
            counts[ANY] += counts[kind];
        }
    }
    if (failed)
        qWarning() << shell->errors;
    *done = shown();
    return counts;
}

void tst_write_sweep_items::sweep_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : pathNames)
        QTest::newRow(name) << QString(name);
}

void tst_write_sweep_items::sweep()
{
    QFETCH(QString, name);
    beginSession(dir.path(), "database pw",
                 { KEY_RECORD, REQ_RECORD, CERT_RECORD, TEMP_RECORD, CRL_RECORD });
    openLists();
    const Path p = pathNamed(name);

    // The clean action: how many calls of each kind it makes, and what the
    // window shows once it is done.
    QStringList cleanBefore, done;
    const QList<int> counts = countCalls(p, &cleanBefore, &done);
    QCOMPARE(reopened(), done);
    // An action that changed nothing could not show a change lost or kept.
    QVERIFY(done != cleanBefore);

    // Each fault alone, and with every truncation failing from the first
    // call on (the cut of the recovery too).
    QList<Fault> faults;
    for (int kind = 0; kind < KINDS; kind++)
        for (int n = 1; n <= counts[kind]; n++)
            for (const Fault::Scope scope : { Fault::NTH, Fault::KIND_FROM })
                for (bool cut : { false, true })
                    faults << Fault{ scope, db_file::ioOp(kind), n, false, cut };
    for (int n = 1; n <= counts[db_file::IO_WRITE]; n++)
        for (bool cut : { false, true })
            faults << Fault{ Fault::HALF_WRITE, db_file::IO_WRITE, n, false, cut };
    for (int n = 1; n <= counts[ANY]; n++)
        faults << Fault{ Fault::ALL_FROM, db_file::IO_READ, n };

    int failures = 0;
    for (const Fault &f : std::as_const(faults)) {
        const QString label = name + ": " + f.describe();
        closeLists();
        nextDatabase();
        openLists();
        p.setup();
        const QStringList before = shown();

        bool failed = false;
        {
            WriteSweep::Injector injector(f);
            failed = run(p);
        }
        failures += failed;

        const bool doubt = db_file::inDoubt(dbName);
        const QStringList inMemory = shown();
        const QStringList fresh = reopened();
        // What the window showed is what the file holds; with the outcome
        // unknown the shell closes the database instead, and the reopening
        // settles it.
        if (!doubt)
            QVERIFY2(inMemory == fresh, qPrintable(label + "\n" + inMemory.join('\n') + "\n--\n" + fresh.join('\n')));
        // All of it or none of it: nothing lost, nothing twice.
        QVERIFY2(fresh == before || fresh == done, qPrintable(label + "\n" + fresh.join('\n')));
        // A failure reported as such changed nothing.
        if (failed && !doubt)
            QVERIFY2(fresh == before, qPrintable(label));
        if (fresh == before) {
            QVERIFY2(!run(p), qPrintable(label + " again: " + shell->errors.join('\n')));
            QVERIFY2(shown() == done, qPrintable(label + " again"));
            QVERIFY2(reopened() == done, qPrintable(label + " again, reopened"));
        }
    }
    // The sweep reached the failures it is about.
    QVERIFY(failures > 0);
}

QTEST_MAIN(tst_write_sweep_items)
#include "tst_write_sweep_items.moc"
