/*
 * Tests the certificate-request list against a real database session: importing PEM, DER and SPKAC
 * requests, refusing duplicates, linking each request to the matching private key of the key list,
 * exporting, the context menu, signing and the new-request wizard. initTestCase builds the keys,
 * requests and SPKAC file with the openssl command line inside one temporary directory shared by
 * all tests. It also routes every message box through an answerer that records the text in `boxes`
 * and returns 0. Each test opens a fresh session holding key and request records, and model
 * testers watch both lists while they are open. Modal dialogs and popups are handled by callbacks
 * queued with whenModal or whenPopup before the call that opens them.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "ClickLabel.h"
#include "ExportDer.h"
#include "KeyDetail.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "NewX509.h"
#include "NewX509Sources.h"
#include "ReqDetail.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "dbLists.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509req.h"
#include "errorOf.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "ModalDriver.h"
#include "pki_key.h"
#include "pki_x509req.h"

namespace {

using ModalDriver::whenModal;
using ModalDriver::whenPopup;

// Password of the database each test session opens.
const QString DBPASS = "database pw";




}

// Test object that also inherits ListSession, which supplies the session, the database name, the
// shell and the opened lists used by every test.
class tst_db_x509req : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void importEveryFormat_data();
    void importEveryFormat();
    void duplicateRefused();
    void failedImportLeavesItemWithCaller();

    void keyPresentFirstIsLinked();
    void keyArrivingLaterIsLinked();
    void deletedKeyIsUnlinked();
    void publicKeyNeverLinkedUntilMerged();
    void linksWhenReadBack();
    void renameAndDeleteGiveBackKey();

    void exportPemAndDer_data();
    void exportPemAndDer();
    void exportThroughDialog();
    void exportNeverWritesTheDatabase_data();
    void exportNeverWritesTheDatabase();
    void spkacNeverWrittenAsPkcs10();

    void signEmitsNewCert();
    void contextMenu_data();
    void contextMenu();
    void newRequestThroughWizard();
    void wizardRejectedMakesNothing();
    void keyGeneratedForWizard();
    void detailsOpenLinkedKey();
    void wizardLookups();

private:
    // Every file the tests create or read lives under the temporary directory, so relative names
    // resolve here.
    QString path(const QString &name) const { return dir.filePath(name); }
    // Runs the openssl command line with the temporary directory as working directory, so relative
    // file names in args refer to files there; the tests treat a null result as a failed run.
    QByteArray run(const QStringList &args);
    pki_x509req *loadReq(const QString &file);
    pki_key *loadKey(const QString &file);
    void listsOpened() override;
    void listsClosing() override;
    bool opensslVerifies(const QString &file, bool der);

    QTemporaryDir dir;
    std::unique_ptr<QAbstractItemModelTester> keyTester, reqTester;
    QStringList boxes;
};

QByteArray tst_db_x509req::run(const QStringList &args)
{
    return TestFiles::runOpenssl(args, dir.path());
}

// der chooses the input form; file is relative to the temporary directory because run works there.
bool tst_db_x509req::opensslVerifies(const QString &file, bool der)
{
    // The exit code alone does not tell a failed signature check.
    const QByteArray out =
        run({ "req", "-verify", "-noout", "-inform", der ? "DER" : "PEM", "-in", file });
    // Both conditions must hold, so output that reports success and also prints a failure counts
    // as not verified.
    return out.contains("verify OK") && !out.contains("failure");
}

void tst_db_x509req::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    // Registered so QSignalSpy can carry these pointer types in signal arguments.
    qRegisterMetaType<pki_key *>();
    qRegisterMetaType<pki_x509req *>();
    qRegisterMetaType<NewX509 *>();
    // The shell registers the installation's objects at start-up.
    loadOidFile();
    // Two 1024-bit RSA key pairs, each with its public half written separately for the
    // public-key-only tests.
    for (const QString k : { "one", "two" }) {
        QVERIFY(!run({ "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                       "-out", k + ".key" }).isNull());
        QVERIFY(!run({ "pkey", "-in", k + ".key", "-pubout", "-out", k + "_pub.pem" }).isNull());
    }
    // one.csr and one.der hold the same request, PEM and DER, which is what makes the second a
    // duplicate in duplicateRefused.
    QVERIFY(!run({ "req", "-new", "-key", "one.key", "-subj", "/CN=Request One", "-out",
                   "one.csr" }).isNull());
    QVERIFY(!run({ "req", "-in", "one.csr", "-outform", "DER", "-out", "one.der" }).isNull());
    // two.der is signed by two.key, which no test imports, so it never finds a key to link.
    QVERIFY(!run({ "req", "-new", "-key", "two.key", "-subj", "/CN=Request Two", "-outform",
                   "DER", "-out", "two.der" }).isNull());
    // trimmed drops the trailing newline so the SPKAC line can be checked and rewritten with
    // exactly one.
    const QByteArray spkac =
        run({ "spkac", "-key", "two.key", "-challenge", "hello" }).trimmed();
    QVERIFY(spkac.startsWith("SPKAC="));
    // The CN line ahead of the SPKAC line supplies the subject, which becomes the item name
    // "Browser Request".
    QVERIFY(TestFiles::writeAll(path("browser.spkac"), "CN = Browser Request\n" + spkac + "\n"));
    // Returning 0 picks the first button of every box, so confirmations such as the delete
    // question are accepted.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_db_x509req::init()
{
    // Each test gets its own session with key and request records only, and starts with no
    // recorded boxes.
    beginSession(dir.path(), DBPASS, { KEY_RECORD, REQ_RECORD });
    boxes.clear();
    openLists();
}

void tst_db_x509req::cleanup()
{
    endSession();
}

void tst_db_x509req::listsOpened()
{
    // Attached after every open, so each model change the tests cause is checked and reported as a
    // QtTest failure.
    keyTester.reset(new QAbstractItemModelTester(lists.keyDb, QAbstractItemModelTester::FailureReportingMode::QtTest));
    reqTester.reset(new QAbstractItemModelTester(lists.reqDb, QAbstractItemModelTester::FailureReportingMode::QtTest));
}

void tst_db_x509req::listsClosing()
{
    // Dropped before the lists close so the testers never watch models that are gone.
    keyTester.reset();
    reqTester.reset();
}

pki_x509req *tst_db_x509req::loadReq(const QString &file)
{
    // Returns a new heap item that the caller owns until importPKI takes it; load errors are not
    // checked here.
    auto *r = new pki_x509req();
    r->loadFromFile(path(file));
    return r;
}

pki_key *tst_db_x509req::loadKey(const QString &file)
{
    auto *k = new pki_key();
    k->loadFromFile(path(file));
    return k;
}

// ---- import -------------------------------------------------------------------------

void tst_db_x509req::importEveryFormat_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("spki");
    QTest::newRow("PEM") << "one.csr" << "Request One" << false;
    QTest::newRow("DER") << "two.der" << "Request Two" << false;
    QTest::newRow("SPKAC") << "browser.spkac" << "Browser Request" << true;
}

void tst_db_x509req::importEveryFormat()
{
    QFETCH(QString, file);
    QFETCH(QString, name);
    QFETCH(bool, spki);
    pki_x509req *req = loadReq(file);
    // importPKI returns the item itself when it stores the incoming one.
    QCOMPARE(lists.reqDb->importPKI(req), static_cast<pki_base *>(req));
    QCOMPARE(lists.reqDb->rowCount(), 1);
    QCOMPARE(req->getIntName(), name);
    QCOMPARE(req->isSpki(), spki);
    // Column 1 of the request model shows the item name.
    QCOMPARE(lists.reqDb->data(lists.reqDb->index(0, 1)).toString(), name);
    // Exactly one live request record must be in the database file, not just in the model.
    QCOMPARE(TestFiles::liveRecordCount(dbName, REQ_RECORD), 1);
    QVERIFY(boxes.isEmpty());

    // What was stored reads back as the same request.
    closeLists();
    openLists();
    QCOMPARE(lists.reqDb->rowCount(), 1);
    auto *back = qobject_cast<pki_x509req *>(lists.reqDb->itemOf(lists.reqDb->index(0, 0)));
    QVERIFY(back);
    QCOMPARE(back->getIntName(), name);
    QCOMPARE(back->isSpki(), spki);
    // A verify result of 1 means the signature still checks after the round trip.
    QCOMPARE(back->verify(), 1);
}

void tst_db_x509req::duplicateRefused()
{
    pki_x509req *held = loadReq("one.csr");
    // The new name lets the refusal box be checked against the held item rather than the incoming
    // one.
    held->setIntName("held");
    lists.reqDb->importPKI(held);
    // Counter taken before loading the duplicate: loading adds one, so equality afterwards shows
    // the refused item was deleted.
    const int before = pki_base::getCounter();
    pki_x509req *again = loadReq("one.der");
    // The DER copy of the same request is refused and the held item is returned instead.
    QCOMPARE(lists.reqDb->importPKI(again), static_cast<pki_base *>(held));
    QCOMPARE(boxes, QStringList("数据库中已有此证书申请：\n'held'\n不能再导入"));
    QCOMPARE(pki_base::getCounter(), before); // the duplicate is gone
    QCOMPARE(lists.reqDb->rowCount(), 1);
    QCOMPARE(TestFiles::liveRecordCount(dbName, REQ_RECORD), 1);
}

void tst_db_x509req::failedImportLeavesItemWithCaller()
{
    pki_x509req *req = loadReq("one.csr");
    // A directory in place of the database file makes the write fail; the file is restored before
    // any assertion so cleanup finds it.
    QVERIFY(QFile::rename(dbName, dbName + ".away"));
    QVERIFY(QDir().mkdir(dbName));
    // errorOf returns the text of the error raised by the import, empty if none.
    const QString msg = errorOf([&] { lists.reqDb->importPKI(req); });
    QVERIFY(QDir().rmdir(dbName));
    QVERIFY(QFile::rename(dbName + ".away", dbName));
    QVERIFY(!msg.isEmpty());
    QCOMPARE(lists.reqDb->rowCount(), 0);
    // Not taken: still ours to delete.
    QCOMPARE(req->getIntName(), QString("Request One"));
    // The failed import did not take ownership, so the test frees the item.
    delete req;
}

// ---- key links ------------------------------------------------------------------------

void tst_db_x509req::keyPresentFirstIsLinked()
{
    pki_key *key = loadKey("one.key");
    lists.keyDb->importPKI(key);
    pki_x509req *req = loadReq("one.csr");
    // The key model must repaint because the key's use count changed.
    QSignalSpy changed(lists.keyDb, &QAbstractItemModel::dataChanged);
    lists.reqDb->importPKI(req);
    QCOMPARE(req->getPrivKey(), key);
    QCOMPARE(key->getUseCount(), 1);
    QVERIFY(!changed.isEmpty()); // the key's use count column is redrawn
    // With false the key now in use is left out; renameAndDeleteGiveBackKey shows it reappear once
    // freed.
    QCOMPARE(lists.keyDb->listPrivateKeys(false), QStringList());
    // The other request has another key.
    pki_x509req *other = loadReq("two.der");
    lists.reqDb->importPKI(other);
    QVERIFY(!other->getPrivKey());
}

void tst_db_x509req::keyArrivingLaterIsLinked()
{
    pki_x509req *req = loadReq("one.csr");
    lists.reqDb->importPKI(req);
    QVERIFY(!req->getPrivKey());
    QSignalSpy changed(lists.reqDb, &QAbstractItemModel::dataChanged);
    // Generated keys never match; an imported one does.
    pki_key *key = loadKey("one.key");
    lists.keyDb->importPKI(key);
    QCOMPARE(req->getPrivKey(), key);
    QCOMPARE(key->getUseCount(), 1);
    // Linking the new key repaints the request exactly once.
    QCOMPARE(changed.size(), 1);
}

void tst_db_x509req::deletedKeyIsUnlinked()
{
    pki_key *key = loadKey("one.key");
    lists.keyDb->importPKI(key);
    pki_x509req *req = loadReq("one.csr");
    lists.reqDb->importPKI(req);
    QCOMPARE(req->getPrivKey(), key);
    // deletePKI acts on the current index, so the key is selected first.
    lists.keyDb->setCurrentIdx(lists.keyDb->indexOf(key));
    lists.keyDb->deletePKI();
    QCOMPARE(lists.keyDb->rowCount(), 0);
    QVERIFY(!req->getPrivKey());
}

void tst_db_x509req::publicKeyNeverLinkedUntilMerged()
{
    // A public key alone never satisfies the link, even with matching public bits.
    pki_key *pub = loadKey("one_pub.pem");
    pub->setIntName("the key");
    lists.keyDb->importPKI(pub);
    pki_x509req *req = loadReq("one.csr");
    lists.reqDb->importPKI(req);
    QVERIFY(!req->getPrivKey());
    QCOMPARE(lists.reqDb->linkKey(req), static_cast<pki_key *>(nullptr));

    // The private key merges into the public one and the request follows.
    pki_key *priv = loadKey("one.key");
    // Importing the private half merges into the stored public key: one box is shown, the merged
    // key keeps the name "the key" and picks up the request.
    lists.keyDb->importPKI(priv);
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes.at(0).startsWith("数据库中已含有此私钥的公开部分："));
    QCOMPARE(req->getPrivKey(), priv);
    QCOMPARE(priv->getIntName(), QString("the key"));
    QCOMPARE(priv->getUseCount(), 1);
}

void tst_db_x509req::linksWhenReadBack()
{
    // Items passed straight in; the lists own them after import.
    lists.keyDb->importPKI(loadKey("one.key"));
    lists.reqDb->importPKI(loadReq("one.csr"));
    lists.reqDb->importPKI(loadReq("two.der"));
    // Links are rebuilt from stored records on reopen, with use counts recounted from zero.
    closeLists();
    openLists();
    QCOMPARE(lists.reqDb->rowCount(), 2);
    auto *one = qobject_cast<pki_x509req *>(lists.reqDb->findByName("Request One"));
    auto *two = qobject_cast<pki_x509req *>(lists.reqDb->findByName("Request Two"));
    QVERIFY(one && two);
    QVERIFY(one->getPrivKey());
    QCOMPARE(one->getPrivKey()->getUseCount(), 1);
    QVERIFY(!two->getPrivKey());
    // Fixed texts of this list: dump subdirectory, delete action label and the header of column 1.
    QCOMPARE(lists.reqDb->getDumpDir(), QString("requests"));
    QCOMPARE(lists.reqDb->getDeleteText(), QString("删除证书申请"));
    QCOMPARE(lists.reqDb->headerData(1, Qt::Horizontal).toString(), QString("主题"));
}

void tst_db_x509req::renameAndDeleteGiveBackKey()
{
    pki_key *key = loadKey("one.key");
    lists.keyDb->importPKI(key);
    pki_x509req *req = loadReq("one.csr");
    lists.reqDb->importPKI(req);
    lists.reqDb->importPKI(loadReq("two.der"));
    QCOMPARE(key->getUseCount(), 1);
    QVERIFY(lists.reqDb->setData(lists.reqDb->indexOf(req), "renamed", Qt::EditRole));
    // A rename to a name another request already has is refused and leaves "renamed" in place.
    QVERIFY(!lists.reqDb->setData(lists.reqDb->indexOf(req), "Request Two", Qt::EditRole));
    QCOMPARE(req->getIntName(), QString("renamed"));
    lists.reqDb->setCurrentIdx(lists.reqDb->indexOf(req));
    // The confirmation shows the current name; the answerer's 0 confirms, so the item and its
    // record go.
    lists.reqDb->delete_ask();
    QCOMPARE(boxes, QStringList("删除证书申请: renamed ?\n"));
    QCOMPARE(lists.reqDb->rowCount(), 1);
    QCOMPARE(TestFiles::liveRecordCount(dbName, REQ_RECORD), 1);
    // The key is free again for the wizard.
    QCOMPARE(key->getUseCount(), 0);
    QCOMPARE(lists.keyDb->listPrivateKeys(false), QStringList(key->getIntNameWithType()));
}

// ---- export -----------------------------------------------------------------------------

void tst_db_x509req::exportPemAndDer_data()
{
    QTest::addColumn<bool>("pem");
    QTest::newRow("PEM") << true;
    QTest::newRow("DER") << false;
}

void tst_db_x509req::exportPemAndDer()
{
    QFETCH(bool, pem);
    pki_x509req *req = loadReq("one.csr");
    lists.reqDb->importPKI(req);
    QVERIFY(QDir(dir.path()).mkpath("out"));
    // The shell's working directory decides where bare export names land.
    shell->workDir = path("out");
    // A bare name lands in the working directory.
    lists.reqDb->exportReq(req, "exported.req", pem);
    // DER output is verified when pem is false, so both branches are checked by openssl.
    QVERIFY(opensslVerifies("out/exported.req", !pem));
    QCOMPARE(TestFiles::readAll(path("out/exported.req")).startsWith("-----BEGIN"), pem);
    // An empty name writes nothing.
    lists.reqDb->exportReq(req, "", pem);
    // Exporting, even with an empty name, must not move the shell's working directory.
    QCOMPARE(shell->workDir, path("out"));
}

void tst_db_x509req::exportThroughDialog()
{
    pki_x509req *req = loadReq("one.csr");
    lists.reqDb->importPKI(req);
    QString label, proposed;
    // Queued before store opens the dialog; it records the label and proposal, then picks format 1
    // and a DER target.
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<ExportDer *>(w);
        QVERIFY(dlg);
        label = dlg->label->text();
        proposed = dlg->filename->text();
        dlg->exportFormat->setCurrentIndex(1);
        dlg->filename->setText(path("dialog.der"));
        dlg->accept();
    });
    lists.reqDb->setCurrentIdx(lists.reqDb->indexOf(req));
    lists.reqDb->store();
    QCOMPARE(label, QString("导出证书申请"));
    // The proposal sits in the temporary directory, built from the item's file-safe name plus
    // .pem.
    QCOMPARE(proposed, dir.path() + "/" + req->getFileSafeName() + ".pem");
    QVERIFY(shell->errors.isEmpty());
    // Format index 1 wrote DER, which openssl must accept as DER.
    QVERIFY(opensslVerifies("dialog.der", true));
}

void tst_db_x509req::exportNeverWritesTheDatabase_data()
{
    // Rows name targets that all resolve to the open database: the file itself, a symbolic link to
    // it, and its lock file.
    QTest::addColumn<QString>("target");   // DB: the database's own name
    QTest::addColumn<bool>("viaDialog");

    QTest::newRow("database") << "DB" << false;
    QTest::newRow("symbolic link") << "link" << false;
    QTest::newRow("lock") << "DB.lock" << false;
    QTest::newRow("dialog: database") << "DB" << true;
    QTest::newRow("dialog: lock") << "DB.lock" << true;
}

void tst_db_x509req::exportNeverWritesTheDatabase()
{
    QFETCH(QString, target);
    QFETCH(bool, viaDialog);
    pki_x509req *req = loadReq("one.csr");
    lists.reqDb->importPKI(req);
    // The temporary directory outlives each test, so a link left by an earlier row is removed
    // first.
    QFile::remove(path("link"));
    QVERIFY(QFile::link(dbName, path("link")));
    // The link row has no DB placeholder and stays "link"; the other rows get the database file
    // name.
    const QString name = path(target.replace("DB", QFileInfo(dbName).fileName()));
    // Bytes before the attempt, compared afterwards to prove nothing was written.
    const QByteArray before = TestFiles::readAll(dbName);
    QString refusal;
    if (viaDialog) {
        bool stayedOpen = false;
        whenModal([&](QWidget *w) {
            auto *dlg = qobject_cast<ExportDer *>(w);
            QVERIFY(dlg);
            dlg->filename->setText(name);
            // The refused name leaves the dialog open; reject then closes it so store returns.
            dlg->PushButton7->click();
            stayedOpen = dlg->isVisible();
            dlg->reject();
        });
        lists.reqDb->setCurrentIdx(lists.reqDb->indexOf(req));
        lists.reqDb->store();
        QVERIFY(stayedOpen);
        QCOMPARE(boxes.size(), 1);
        refusal = boxes.first();
    } else {
        // A direct export raises the refusal as an error instead of a box.
        refusal = errorOf([&] { lists.reqDb->exportReq(req, name, true); });
    }
    // The refusal text must name the currently open database; the message is printed on failure.
    QVERIFY2(refusal.contains("当前打开的数据库"), qPrintable(refusal));
    QCOMPARE(TestFiles::readAll(dbName), before);
    QVERIFY(shell->errors.isEmpty());
}

void tst_db_x509req::spkacNeverWrittenAsPkcs10()
{
    pki_x509req *req = loadReq("browser.spkac");
    lists.reqDb->importPKI(req);
    const QString out = path("spkac.out");
    // SPKAC requests are refused for export with the list's own explanation text, and no file is
    // created.
    QCOMPARE(errorOf([&] { lists.reqDb->exportReq(req, out, true); }),
             db_x509req::spkacExportText(req));
    QVERIFY(!QFile::exists(out));
    // The tab's export button says why instead of opening the dialog.
    lists.reqDb->setCurrentIdx(lists.reqDb->indexOf(req));
    lists.reqDb->store();
    QCOMPARE(boxes, QStringList(db_x509req::spkacExportText(req)));
    QVERIFY(shell->errors.isEmpty());
}

// ---- menu, signing, wizard, details ---------------------------------------------------

void tst_db_x509req::signEmitsNewCert()
{
    lists.reqDb->importPKI(loadReq("two.der"));
    pki_x509req *req = loadReq("one.csr");
    lists.reqDb->importPKI(req);
    QSignalSpy sign(lists.reqDb, &db_x509req::newCert);
    // With no current index nothing is signed and newCert is not emitted.
    lists.reqDb->signReq();
    QCOMPARE(sign.size(), 0);
    lists.reqDb->setCurrentIdx(lists.reqDb->indexOf(req));
    lists.reqDb->signReq();
    QCOMPARE(sign.size(), 1);
    // newCert carries the selected request itself.
    QCOMPARE(sign.at(0).at(0).value<pki_x509req *>(), req);
}

void tst_db_x509req::contextMenu_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("exportEnabled");
    // Full menu order for a selected item; empty space offers only the first two entries.
    const QStringList all{ "新建证书申请", "导入", "更名", "显示明细", "签署", "导出", "删除" };
    QTest::newRow("empty space") << "" << QStringList{ "新建证书申请", "导入" } << false;
    QTest::newRow("request") << "one.csr" << all << true;
    // SPKAC requests show the export entry but disabled, matching spkacNeverWrittenAsPkcs10.
    QTest::newRow("SPKAC request") << "browser.spkac" << all << false;
}

void tst_db_x509req::contextMenu()
{
    QFETCH(QString, file);
    QFETCH(QStringList, entries);
    QFETCH(bool, exportEnabled);
    QModelIndex idx;
    if (!file.isEmpty()) {
        pki_x509req *req = loadReq(file);
        lists.reqDb->importPKI(req);
        idx = lists.reqDb->indexOf(req);
    }
    QStringList shown;
    bool enabled = false;
    // Queued before popupMenu; it records each entry and whether export is enabled, then closes
    // the menu.
    whenPopup([&](QMenu *m) {
        for (const QAction *a : m->actions()) {
            shown << a->text();
            if (a->text() == "导出")
                enabled = a->isEnabled();
        }
        m->close();
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(1, 1), QPoint(1, 1));
    lists.reqDb->popupMenu(&event, idx);
    QCOMPARE(shown, entries);
    QCOMPARE(enabled, exportEnabled);
    // The menu leaves no current index behind once closed.
    QVERIFY(!lists.reqDb->getCurrentIdx().isValid());
}

void tst_db_x509req::newRequestThroughWizard()
{
    pki_key *key = loadKey("one.key");
    key->setIntName("signing key");
    lists.keyDb->importPKI(key);
    // connNewX509 announces each wizard the list opens, so the shell can wire it.
    QSignalSpy wired(lists.reqDb, &db_base::connNewX509);
    QStringList offeredKeys;
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<NewX509 *>(w);
        QVERIFY(dlg);
        // The wizard opens in request mode.
        QCOMPARE(dlg->getItemType(), int(REQ_RECORD));
        for (int i = 0; i < dlg->keyList->count(); i++)
            offeredKeys << dlg->keyList->itemText(i);
        dlg->commonName->setText("Wizard Request");
        dlg->description->setText("from the wizard");
        dlg->okButton->click();
    });
    lists.reqDb->newItem();
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join("\n")));
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join("\n")));
    QCOMPARE(wired.size(), 1);
    // Keys are offered by name with the algorithm in parentheses.
    QCOMPARE(offeredKeys, QStringList("signing key (RSA)"));
    QCOMPARE(lists.reqDb->rowCount(), 1);
    // The new request is found by the description typed into the wizard.
    auto *req = lists.reqDb->findRequest("from the wizard");
    QVERIFY(req);
    QCOMPARE(req->verify(), 1);
    QCOMPARE(req->getPrivKey(), key);
    QCOMPARE(key->getUseCount(), 1);
    QCOMPARE(TestFiles::liveRecordCount(dbName, REQ_RECORD), 1);
    lists.reqDb->exportReq(req, path("wizard.csr"), true);
    QVERIFY(opensslVerifies("wizard.csr", false));
    // The exported file must carry the common name typed into the wizard.
    QVERIFY(run({ "req", "-in", "wizard.csr", "-noout", "-subject" }).contains("CN = Wizard Request"));
}

void tst_db_x509req::keyGeneratedForWizard()
{
    // Wired as the main window does for every wizard a list opens.
    connect(lists.reqDb, &db_base::connNewX509, this, [this](NewX509 *dlg) {
        connect(dlg, &NewX509::genKey, lists.keyDb, &db_key::newItem);
        connect(lists.keyDb, &db_key::keyDone, dlg, &NewX509::newKeyDone);
    });
    QString selected;
    QWidget *wizard = nullptr, *keyParent = nullptr;
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<NewX509 *>(w);
        wizard = w;
        // Queued inside the wizard's callback, it handles the key dialog that genKey opens on top
        // of the wizard.
        whenModal([&](QWidget *k) {
            keyParent = k->parentWidget();
            k->findChild<QLineEdit *>("keyDesc")->setText("made for the wizard");
            k->findChild<QComboBox *>("keyLength")->setCurrentIndex(0);
            static_cast<QDialog *>(k)->accept();
        });
        emit dlg->genKey();
        QElapsedTimer t;
        t.start();
        // Key generation runs in the background; events are processed until it finishes, for at
        // most 60 seconds.
        while (lists.keyDb->isGenerating() && t.elapsed() < 60000)
            QTest::qWait(5);
        // Once keyDone arrives the wizard selects the new key in its list.
        selected = dlg->keyList->currentText();
        dlg->commonName->setText("With New Key");
        dlg->okButton->click();
    });
    lists.reqDb->newItem();
    // The key dialog opened over the wizard.
    QVERIFY(wizard);
    QCOMPARE(keyParent, wizard);
    QCOMPARE(selected, QString("made for the wizard (RSA)"));
    auto *req = lists.reqDb->findRequest("With New Key");
    QVERIFY(req);
    QVERIFY(req->getPrivKey());
    QCOMPARE(req->getPrivKey()->getIntName(), QString("made for the wizard"));
}

void tst_db_x509req::wizardRejectedMakesNothing()
{
    lists.keyDb->importPKI(loadKey("one.key"));
    // Rejecting the wizard must store no request and raise no error.
    whenModal([&](QWidget *w) { static_cast<QDialog *>(w)->reject(); });
    lists.reqDb->newItem();
    QCOMPARE(lists.reqDb->rowCount(), 0);
    QVERIFY(shell->errors.isEmpty());
    QCOMPARE(TestFiles::liveRecordCount(dbName, REQ_RECORD), 0);
}

void tst_db_x509req::detailsOpenLinkedKey()
{
    pki_key *key = loadKey("one.key");
    key->setIntName("linked key");
    lists.keyDb->importPKI(key);
    pki_x509req *req = loadReq("one.csr");
    lists.reqDb->importPKI(req);
    QString keyLabel;
    bool keyShown = false;
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<ReqDetail *>(w);
        QVERIFY(dlg);
        // The detail dialog shows the linked key's name in a clickable label.
        keyLabel = dlg->privKey->text();
        // A double click on the key's name opens the key.
        whenModal([&](QWidget *k) {
            keyShown = qobject_cast<KeyDetail *>(k) != nullptr;
            k->close();
        });
        // Emitting the double click directly opens the key dialog as a nested modal.
        emit dlg->privKey->doubleClicked(dlg->privKey->text());
        dlg->close();
    });
    lists.reqDb->showItem(lists.reqDb->indexOf(req));
    QCOMPARE(keyLabel, QString("linked key"));
    QVERIFY(keyShown);
}

void tst_db_x509req::wizardLookups()
{
    pki_x509req *one = loadReq("one.csr");
    lists.reqDb->importPKI(one);
    pki_x509req *two = loadReq("two.der");
    lists.reqDb->importPKI(two);
    // Names come back in import order, and findRequest returns null for an unknown name.
    QCOMPARE(lists.reqDb->requestNames(), QStringList({ "Request One", "Request Two" }));
    QCOMPARE(lists.reqDb->findRequest("Request Two"), two);
    QCOMPARE(lists.reqDb->findRequest("nothing"), static_cast<pki_x509req *>(nullptr));
    // Until the shell hands over its own, the list offers the wizard a view
    // of keys and requests.
    QVERIFY(!lists.reqDb->getWizardSources());
    whenModal([&](QWidget *w) { static_cast<QDialog *>(w)->reject(); });
    // Opening the wizard, even when rejected, creates the list's own sources.
    lists.reqDb->newItem();
    NewX509Sources *own = lists.reqDb->getWizardSources();
    QVERIFY(own);
    // The sources answer lookups from the same list the wizard came from.
    QCOMPARE(own->requestNames(), lists.reqDb->requestNames());
    QCOMPARE(own->findRequest("Request One"), one);
    // This session holds only key and request records, so no signer names are offered.
    QVERIFY(own->signerNames().isEmpty());
}

QTEST_MAIN(tst_db_x509req)
#include "tst_db_x509req.moc"
