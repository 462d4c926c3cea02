#include <QtTest>

#include <QItemSelectionModel>
#include <QListView>
#include <QMainWindow>
#include <QTemporaryDir>

#include <optional>

#include "DbListsFactory.h"
#include "DiskFaults.h"
#include "ImportMulti.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "ModalDriver.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "dbLists.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509.h"
#include "importFiles.h"
#include "load_cert.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "pki_key.h"
#include "pki_x509.h"

namespace {

using ModalDriver::whenModal;

QStringList namesOf(const QList<pki_base *> &items)
{
    QStringList names;
    for (const pki_base *i : items)
        names << i->getIntName();
    return names;
}

} // namespace

// An import whose records cannot be made durable: nothing of it counts as
// stored, nothing is lost, and the operator sees which items stayed out.
class tst_import_batch_failure : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void singleFileStaysInSight();
    void importSelectedKeepsThemPending();
    void keyTakenBackUnlinksItsCertificate();
    void abandonedBatchTakesItemsBack();
    void batchThatCannotBeCutLeavesNoRecord();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    pki_x509 *loadCert(const QString &name);

    QTemporaryDir dir;
    QStringList boxes;
};

void tst_import_batch_failure::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    loadOidFile();
    for (const char *name : { "a", "b", "c" })
        QVERIFY(TestPki::selfSigned(dir.path(), name, QString("/CN=Batch %1").arg(name)));
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_import_batch_failure::init()
{
    beginSession(dir.path(), "database pw", { KEY_RECORD, CERT_RECORD });
    boxes.clear();
    openLists();
}

void tst_import_batch_failure::cleanup()
{
    endSession();
}

pki_x509 *tst_import_batch_failure::loadCert(const QString &name)
{
    auto *c = new pki_x509(QString());
    c->loadFromFile(path(name + ".pem"));
    c->setIntName(name);
    return c;
}

// One file from a tab's import button goes in without the collector; when
// it cannot be stored, the collector shows it instead of dropping it, and
// it goes in from there once the disk takes it.
void tst_import_batch_failure::singleFileStaysInSight()
{
    const QByteArray before = TestFiles::readAll(dbName);
    QStringList pending;
    QByteArray whileShown;
    int rowsWhileShown = -1;
    // Every sync fails until the collector shows.
    std::optional<DiskFaults> syncsFail;
    whenModal([&](QWidget *w) {
        auto *im = qobject_cast<ImportMulti *>(w);
        QVERIFY(im);
        pending = namesOf(im->pendingItems());
        whileShown = TestFiles::readAll(dbName);
        rowsWhileShown = lists.certDb->rowCount();
        // The disk works again.
        syncsFail.reset();
        im->butOk->click();
    });
    {
        syncsFail.emplace("S*");
        load_cert l;
        importLoadedFiles(mainwin, &lists, l, { path("a.pem") });
        syncsFail.reset();
    }
    // A certificate file's item is named after its subject.
    QCOMPARE(pending, QStringList("Batch a"));
    QCOMPARE(whileShown, before);
    QCOMPARE(rowsWhileShown, 0);
    QCOMPARE(shell->errors.size(), 1);
    QVERIFY2(shell->errors.first().contains("'Batch a'"), qPrintable(shell->errors.first()));
    // Taken in from the collector.
    QCOMPARE(lists.certDb->itemNames(), QStringList("Batch a"));
    closeLists();
    openLists();
    QCOMPARE(lists.certDb->itemNames(), QStringList("Batch a"));
}

void tst_import_batch_failure::importSelectedKeepsThemPending()
{
    ImportMulti im(mainwin, &lists);
    for (const char *name : { "a", "b", "c" })
        im.addItem(loadCert(name));
    auto select = [&im](const QList<int> &rows) {
        QItemSelectionModel *sel = im.listView->selectionModel();
        sel->clearSelection();
        for (int r : rows)
            sel->select(im.pendingList()->index(r, 0), QItemSelectionModel::Select);
    };
    const QByteArray before = TestFiles::readAll(dbName);
    select({ 0, 2 });
    {
        DiskFaults fails("S*");
        im.butImport->click();
    }
    // Nothing went in; all three are still there.
    QStringList pending = namesOf(im.pendingItems());
    pending.sort();
    QCOMPARE(pending, QStringList({ "a", "b", "c" }));
    QCOMPARE(lists.certDb->rowCount(), 0);
    QCOMPARE(TestFiles::readAll(dbName), before);
    QCOMPARE(shell->errors.size(), 1);
    for (const char *name : { "'a'", "'c'" })
        QVERIFY2(shell->errors.first().contains(name), qPrintable(shell->errors.first()));
    QVERIFY(!shell->errors.first().contains("'b'"));

    // The same choice once more, now stored.
    const int a = int(namesOf(im.pendingItems()).indexOf("a"));
    const int c = int(namesOf(im.pendingItems()).indexOf("c"));
    select({ a, c });
    im.butImport->click();
    QCOMPARE(namesOf(im.pendingItems()), QStringList("b"));
    closeLists();
    openLists();
    QCOMPARE(lists.certDb->itemNames(), QStringList({ "a", "c" }));
}

// A private key that a failed batch takes back out of the key list must
// not stay linked to a certificate: the certificate would point at an item
// the list no longer holds, and that the collector may delete.
void tst_import_batch_failure::keyTakenBackUnlinksItsCertificate()
{
    lists.certDb->importPKI(loadCert("a"));
    pki_x509 *cert = qobject_cast<pki_x509 *>(lists.certDb->findByName("a"));
    QVERIFY(cert && !cert->getPrivKey());
    {
        ImportMulti im(mainwin, &lists);
        auto *key = new pki_key(QString());
        key->loadFromFile(path("a.key"));
        key->setIntName("a key");
        im.addItem(key);
        {
            DiskFaults fails("S*");
            im.on_butOk_clicked();
        }
        QCOMPARE(namesOf(im.pendingItems()), QStringList("a key"));
        QCOMPARE(lists.keyDb->rowCount(), 0);
        QCOMPARE(cert->getPrivKey(), nullptr);
        QCOMPARE(shell->errors.size(), 1);
        // The collector closes with the key still pending: it goes.
    }
    QCOMPARE(cert->getPrivKey(), nullptr);
    QCOMPARE(cert->iconIndex() & 1, 0);
    closeLists();
    openLists();
    QCOMPARE(lists.keyDb->rowCount(), 0);
}

// A batch that ends without being committed still commits; when that
// fails, what it added leaves the lists and nothing of it is on disk.
void tst_import_batch_failure::abandonedBatchTakesItemsBack()
{
    lists.certDb->importPKI(loadCert("a"));
    const QByteArray before = TestFiles::readAll(dbName);
    {
        DiskFaults fails("S*");
        db_base::importBatch batch(DbListsFactory::listsOf(lists));
        lists.certDb->importPKI(loadCert("b"));
        lists.certDb->importPKI(loadCert("c"));
        QCOMPARE(lists.certDb->itemNames(), QStringList({ "a", "b", "c" }));
    }
    QCOMPARE(lists.certDb->itemNames(), QStringList("a"));
    QCOMPARE(TestFiles::readAll(dbName), before);
    closeLists();
    openLists();
    QCOMPARE(lists.certDb->itemNames(), QStringList("a"));
}

// The disk fails the batch's sync and the cut back as well: what the batch
// appended is flagged away, so the file holds no more than the list shows,
// and importing the same items again stores each once, under its own name.
void tst_import_batch_failure::batchThatCannotBeCutLeavesNoRecord()
{
    lists.certDb->importPKI(loadCert("a"));
    {
        ImportMulti im(mainwin, &lists);
        im.addItem(loadCert("b"));
        im.addItem(loadCert("c"));
        {
            DiskFaults failing("S*T*");
            im.on_butOk_clicked();
        }
        QStringList pending = namesOf(im.pendingItems());
        pending.sort();
        QCOMPARE(pending, QStringList({ "b", "c" }));
        QCOMPARE(lists.certDb->itemNames(), QStringList("a"));
        QCOMPARE(shell->errors.size(), 1);
        shell->errors.clear();
    }
    closeLists();
    openLists();
    QCOMPARE(lists.certDb->itemNames(), QStringList("a"));

    ImportMulti im(mainwin, &lists);
    im.addItem(loadCert("b"));
    im.addItem(loadCert("c"));
    im.on_butOk_clicked();
    QCOMPARE(im.entries(), 0);
    QCOMPARE(lists.certDb->itemNames(), QStringList({ "a", "b", "c" }));
    closeLists();
    openLists();
    QCOMPARE(lists.certDb->itemNames(), QStringList({ "a", "b", "c" }));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
}

QTEST_MAIN(tst_import_batch_failure)
#include "tst_import_batch_failure.moc"
