/*
 * Tests the template list (db_temp) inside a temporary directory. Each test opens a session with
 * the record types it needs, opens the lists with an optional directory of predefined templates,
 * and checks the model, the files and the messages shown. Modal dialogs are driven by callbacks
 * queued before the call that opens them. Message boxes are answered by a callback set once in
 * initTestCase, which records each text in boxes; init clears that record and cleanup ends the
 * session. The predefined templates are built in code by predefined() and compared byte for byte
 * with the installed .rez files.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <openssl/objects.h>

#include "FailingWrites.h"
#include "ListSession.h"
#include "ImportMulti.h"
#include "MessageBox.h"
#include "ModalDriver.h"
#include "NewX509.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "db_x509.h"
#include "pki_x509.h"
#include "dbLists.h"
#include "db_file.h"
#include "db_temp.h"
#include "errorOf.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "pki_temp.h"
#include "platform.h"

namespace {

using ModalDriver::whenModal;


// Bit values assigned to the keyUsage and nsCertType fields of a template. For example,
// keyCertSign | cRLSign is 32 + 64 = 96.
enum KeyUsageBit { digitalSignature = 1, nonRepudiation = 2, keyEncipherment = 4,
                   keyCertSign = 32, cRLSign = 64 };
enum NsTypeBit { nsClient = 1, nsServer = 2, nsEmail = 4, nsSslCA = 16, nsEmailCA = 32 };

// Bit of an extended key usage: its row in "eku.txt".
int ekuBit(const char *shortName)
{
    // The list is reloaded on every call. A name whose nid is not in the list gives row -1 and so
    // bit 0. A name on row 3 gives 1 << 3 = 8.
    const QList<int> nids = loadNidList(installDir() + "/eku.txt");
    const int row = int(nids.indexOf(OBJ_sn2nid(shortName)));
    return row < 0 ? 0 : 1 << row;
}

// The predefined templates we ship, built with our own template writer.
std::unique_ptr<pki_temp> predefined(const QString &kind)
{
    // The returned pointer owns the template. validRange, subKey and authKey are the same for
    // every kind; caType, bcCritical and validNumber are set in both branches below.
    std::unique_ptr<pki_temp> t(new pki_temp(kind));
    t->subKey = true;
    t->authKey = true;
    t->validRange = 2; // years
    if (kind == "CA") {
        t->caType = 1;
        t->bcCritical = true;
        t->kuCritical = true;
        t->keyUsage = keyCertSign | cRLSign;
        t->nsCertType = nsSslCA | nsEmailCA;
        t->validNumber = 10;
        t->nsComment = "rozi CA";
    } else {
        t->caType = 2;
        t->bcCritical = true;
        t->validNumber = 1;
        if (kind == "TLS_server") {
            t->keyUsage = digitalSignature | keyEncipherment;
            t->extKeyUsage = ekuBit("serverAuth");
            t->nsCertType = nsServer;
            t->nsComment = "rozi TLS server";
        } else if (kind == "TLS_client") {
            t->keyUsage = digitalSignature | keyEncipherment;
            t->extKeyUsage = ekuBit("clientAuth");
            t->nsCertType = nsClient;
            t->nsComment = "rozi TLS client";
        } else {
            t->keyUsage = digitalSignature | nonRepudiation | keyEncipherment;
            t->extKeyUsage = ekuBit("emailProtection");
            t->nsCertType = nsEmail;
            t->subAltName = "email:copy";
            t->nsComment = "rozi e-mail";
        }
    }
    return t;
}

// In the order the directory lists them: by name, ignoring case.
const QStringList shippedKinds = { "CA", "e-mail", "TLS_client", "TLS_server" };

}

// Inherits the session helpers privately. beginSession, openLists, closeLists, lists, shell,
// dbName and predefDir are not declared in this class, so they come from ListSession.
class tst_db_temp : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void shippedTemplatesAreOurs();
    void predefinedFromDirectory();
    void brokenPredefsGiveOneMessage();
    void findByNameKeepsTheSetsApart_data();
    void findByNameKeepsTheSetsApart();
    void storedTemplateRoundTrip();
    void fileRoundTrip();
    void exportNeverWritesTheDatabase();
    void duplicateNames();
    void newFromPredefinedByRow();
    void cancelledNewAddsNothing();
    void editSaveFailureRestoresTemplate();
    void signalsNeedACurrentTemplate();
    void menuOnEmptySpace();
    void tabImportGoesThroughTheCollector();
    void typeColumnNamesTheKind();
    void renameFollowsIntoTheCAs();

private:
    // Builds a path inside the test directory; the file need not exist.
    QString path(const QString &name) const { return dir.filePath(name); }
    void openList(const QString &predefs = QString());

    // Shared by every test: init passes its path to beginSession each time.
    QTemporaryDir dir;
    // Texts of the message boxes shown since init, in order; the answerer set in initTestCase
    // appends to it.
    QStringList boxes;
};

void tst_db_temp::initTestCase()
{
    // OpenSSL is set up first, since ekuBit calls OBJ_sn2nid.
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    loadOidFile();
    // Registered so that QSignalSpy can keep the pki_temp * argument of newCert and give it back
    // through value<pki_temp *>().
    qRegisterMetaType<pki_temp *>();
    // Every box is answered with 0 without waiting for a click, and its text is kept for the
    // comparisons.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_db_temp::init()
{
    // Templates need no database password.
    beginSession(dir.path(), QString(), { TEMP_RECORD });
    // Cleared after the session starts, so any message shown while starting it is not counted.
    boxes.clear();
}

void tst_db_temp::cleanup()
{
    endSession();
}

void tst_db_temp::openList(const QString &predefs)
{
    // Set before openLists, which the tests rely on to read predefined templates from this
    // directory.
    predefDir = predefs;
    openLists();
}

void tst_db_temp::shippedTemplatesAreOurs()
{
    // ROZI_WRITE_REZ=<dir> regenerates the shipped files.
    const QString out = qEnvironmentVariable("ROZI_WRITE_REZ");
    // The files are written to the given directory first; the comparison below still reads from
    // installDir().
    if (!out.isEmpty())
        for (const QString &kind : shippedKinds)
            predefined(kind)->writeTemplate(out + "/" + kind + ".rez");
    for (const QString &kind : shippedKinds) {
        std::unique_ptr<pki_temp> t = predefined(kind);
        const QString file = installDir() + "/" + kind + ".rez";
        // The installed file must equal the bytes the template gives for that file name, so any
        // change in predefined() shows up here.
        QCOMPARE(TestFiles::readAll(file), t->fileBytes(file));
    }
    openList();
    // With no directory given, the shipped templates are listed with the "[default] " prefix in
    // shippedKinds order, and no message appears.
    QCOMPARE(boxes, QStringList());
    QStringList expected;
    for (const QString &kind : shippedKinds)
        expected << "[default] " + kind;
    QCOMPARE(lists.tempDb->templateChoices(), expected);
    // templateCopy takes the prefixed name and returns an owned copy.
    std::unique_ptr<pki_temp> ca = lists.tempDb->templateCopy("[default] CA");
    QVERIFY(ca);
    QCOMPARE(ca->caType, 1);
    QCOMPARE(ca->keyUsage, int(keyCertSign | cRLSign));
    std::unique_ptr<pki_temp> server = lists.tempDb->templateCopy("[default] TLS_server");
    QVERIFY(server->extKeyUsage != 0);
}

void tst_db_temp::predefinedFromDirectory()
{
    QTemporaryDir pre;
    std::unique_ptr<pki_temp> t = predefined("TLS_server");
    // Two templates, one with an upper-case extension, plus a text file. The choices are named by
    // file base name and sorted ignoring case, so alpha comes before Server; the .txt file is
    // skipped with no message.
    t->writeTemplate(pre.filePath("Server.REZ"));
    t->writeTemplate(pre.filePath("alpha.rez"));
    QVERIFY(TestFiles::writeAll(pre.filePath("notes.txt"), "not a template"));
    openList(pre.path());
    QCOMPARE(lists.tempDb->templateChoices(),
             QStringList({ "[default] alpha", "[default] Server" }));
    QVERIFY(boxes.isEmpty());
    // No directory at all: no predefined templates, no message.
    closeLists();
    // A directory that does not exist.
    openList(path("nowhere"));
    QCOMPARE(lists.tempDb->templateChoices(), QStringList());
    QVERIFY(boxes.isEmpty());
}

void tst_db_temp::brokenPredefsGiveOneMessage()
{
    QTemporaryDir pre;
    // Junk text and three zero bytes both fail to load. Their errors are joined by a newline into
    // one message, in file order, and the valid c.rez is still listed.
    QVERIFY(TestFiles::writeAll(pre.filePath("a.rez"), "junk"));
    QVERIFY(TestFiles::writeAll(pre.filePath("b.rez"), QByteArray(3, '\0')));
    predefined("CA")->writeTemplate(pre.filePath("c.rez"));
    openList(pre.path());
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first(), "模版不正确：" + pre.path() + "/a.rez\n" + "模版不正确：" +
                                pre.path() + "/b.rez");
    QCOMPARE(lists.tempDb->templateChoices(), QStringList("[default] c"));
}

void tst_db_temp::findByNameKeepsTheSetsApart_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("found"); // "predef", "stored" or ""
    // The rows check prefixed and plain names against a stored "CA" and a stored template whose
    // own name begins with "[default] ".
    QTest::newRow("prefixed predefined") << "[default] CA" << "predef";
    QTest::newRow("plain name is stored only") << "CA" << "stored";
    QTest::newRow("stored name with the prefix") << "[default] Odd" << "";
    QTest::newRow("stored prefixed name plain") << "Odd" << "";
    QTest::newRow("prefix is case-sensitive") << "[Default] CA" << "";
}

void tst_db_temp::findByNameKeepsTheSetsApart()
{
    QFETCH(QString, name);
    QFETCH(QString, found);
    openList();
    // The stored "CA" shares its name with the shipped CA. The plain name must find only the
    // stored one, and the prefixed name only the predefined one.
    auto *stored = new pki_temp(QString("CA"));
    lists.tempDb->addPKI(stored);
    // The prefix is part of this stored template's own name, yet neither "Odd" nor "[default] Odd"
    // finds it.
    auto *odd = new pki_temp(QString("[default] Odd"));
    lists.tempDb->addPKI(odd);
    pki_temp *hit = lists.tempDb->findByName(name);
    if (found.isEmpty())
        QVERIFY(!hit);
    else if (found == "stored")
        QCOMPARE(hit, stored);
    else
        QVERIFY(hit && hit != stored && hit->getIntName() == "CA");
}

void tst_db_temp::storedTemplateRoundTrip()
{
    openList();
    std::unique_ptr<pki_temp> t = predefined("e-mail");
    // Non-ASCII subject text, a CRL distribution point and validMidnight cover fields beyond the
    // defaults.
    t->setIntName("Mail");
    t->xname.addEntryByNid(NID_organizationName, "Örg 名");
    t->crlDist = "URI:http://crl.example/x.crl";
    t->validMidnight = true;
    // Released so that the unique_ptr no longer deletes the template once the list holds it.
    pki_temp *raw = t.release();
    lists.tempDb->addPKI(raw);
    // This copy stays valid after closeLists, while raw is not used again; the reopened template
    // is compared against it.
    std::unique_ptr<pki_temp> expected(new pki_temp(raw));
    closeLists();
    openList();
    auto *back = qobject_cast<pki_temp *>(lists.tempDb->findByName("Mail"));
    QVERIFY(back);
    QCOMPARE(back->toData(), expected->toData());
    QCOMPARE(back->xname, expected->xname);
    QCOMPARE(back->crlDist, expected->crlDist);
    QVERIFY(back->validMidnight);
    // Stored templates come after the predefined ones in the choices.
    QCOMPARE(lists.tempDb->templateChoices().last(), QString("Mail"));
}

// The template is saved through the save-file dialog, which asks itself
// before replacing a file; the open database is refused, and the dialog
// comes back for another name.
void tst_db_temp::exportNeverWritesTheDatabase()
{
    openList();
    auto *t = new pki_temp(QString("Web"));
    lists.tempDb->addPKI(t);
    // The database bytes before the attempt, kept to show later that they are unchanged.
    const QByteArray before = TestFiles::readAll(dbName);
    QVERIFY(QDir(dir.path()).mkpath("sub"));
    // Names the database through sub/.., so the refusal cannot rest on matching the path string
    // alone.
    const QString throughParent = path("sub/../" + QFileInfo(dbName).fileName());
    // First the database's path is chosen, and the dialog's own question
    // about the existing file answered yes; the dialog that comes back is
    // cancelled.
    QStringList offered;
    QTimer boxPoll;   // a timer of its own: a timer does not fire inside its own slot
    boxPoll.setInterval(5);
    // Clicks Yes on whatever message box is modal, which answers the file dialog's own overwrite
    // question.
    connect(&boxPoll, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->button(QMessageBox::Yes)->click();
    });
    boxPoll.start();
    QTimer poll;
    poll.setInterval(5);
    // For the first dialog, the handler records its suggestion, picks the database path and
    // accepts. For the second, it records and rejects. Later dialogs are ignored.
    connect(&poll, &QTimer::timeout, [&] {
        auto *fd = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!fd || offered.size() >= 2)
            return;
        offered << fd->selectedFiles().value(0);
        if (offered.size() == 1) {
            fd->selectFile(throughParent);
            QMetaObject::invokeMethod(fd, "accept");
        } else {
            fd->reject();
        }
    });
    poll.start();
    // store() works on the current template, so one is selected first.
    lists.tempDb->setCurrentIdx(lists.tempDb->indexOf(t));
    lists.tempDb->store();
    // Two dialogs show that the refusal sent the dialog back instead of ending the save.
    QCOMPARE(offered.size(), 2);
    QCOMPARE(boxes.size(), 1);
    // Exactly one message, the refusal naming the open database. The file is unchanged and no
    // error was raised.
    QVERIFY2(boxes.first().contains("当前打开的数据库"), qPrintable(boxes.first()));
    QCOMPARE(TestFiles::readAll(dbName), before);
    QVERIFY(shell->errors.isEmpty());
    // The writer refuses it too.
    const QString msg = errorOf([&] { lists.tempDb->exportTemp(t, dbName + ".lock"); });
    QVERIFY2(msg.contains("当前打开的数据库"), qPrintable(msg));
}

void tst_db_temp::fileRoundTrip()
{
    openList();
    std::unique_ptr<pki_temp> t = predefined("CA");
    t->setIntName("Root/CA");
    pki_temp *raw = t.release();
    lists.tempDb->addPKI(raw);
    const QString file = path("sub/../exported.rez");
    QVERIFY(QDir(dir.path()).mkpath("sub"));
    lists.tempDb->exportTemp(raw, file);
    // The working directory becomes the resolved directory of the exported file, not sub.
    QCOMPARE(shell->workDir, dir.path());
    lists.tempDb->exportTemp(raw, QString()); // nothing
    // The import is named after the file's base name, not after the internal name Root/CA, which
    // holds a slash.
    pki_base *imported = lists.tempDb->importFile(path("exported.rez"));
    QVERIFY(imported && imported != raw);
    QCOMPARE(imported->getIntName(), QString("exported"));
    QCOMPARE(qobject_cast<pki_temp *>(imported)->toData(), raw->toData());
    // Two rows: raw and its import.
    QCOMPARE(lists.tempDb->rowCount(), 2);
    // A file that is no template is refused with an error.
    QVERIFY(TestFiles::writeAll(path("bad.rez"), "xx"));
    // The bad file adds no row.
    QVERIFY(!errorOf([&] { lists.tempDb->importFile(path("bad.rez")); }).isEmpty());
    QCOMPARE(lists.tempDb->rowCount(), 2);
}

void tst_db_temp::duplicateNames()
{
    openList();
    auto *web = new pki_temp(QString("Web"));
    lists.tempDb->addPKI(web);
    // A suffix and then a counter keep each copy's name unique, and both copies are added, giving
    // three rows.
    QCOMPARE(lists.tempDb->duplicate(web)->getIntName(), QString("Web 复制"));
    QCOMPARE(lists.tempDb->duplicate(web)->getIntName(), QString("Web 复制_1"));
    QCOMPARE(lists.tempDb->rowCount(), 3);
}

void tst_db_temp::newFromPredefinedByRow()
{
    // A predefined template named like the "none" entry is still taken by
    // its row.
    QTemporaryDir pre;
    std::unique_ptr<pki_temp> t = predefined("TLS_server");
    // The file's base name equals the text of the none entry, so both combo items read the same.
    t->writeTemplate(pre.filePath("<无>.rez"));
    openList(pre.path());
    bool asked = false, wizard = false;
    // The handlers nest: the wizard's handler is queued before ask->accept, so it is ready when
    // the next modal dialog opens.
    whenModal([&](QWidget *w) {
        auto *ask = qobject_cast<QInputDialog *>(w);
        QVERIFY(ask);
        QCOMPARE(ask->comboBoxItems(), QStringList({ "<无>", "<无>" }));
        auto *box = ask->findChild<QComboBox *>();
        QVERIFY(box);
        // Index 0 is the none entry and index 1 is the predefined template.
        box->setCurrentIndex(1);
        asked = true;
        whenModal([&](QWidget *w2) {
            auto *dlg = qobject_cast<NewX509 *>(w2);
            QVERIFY(dlg);
            dlg->description->setText("From server");
            wizard = true;
            dlg->accept();
        });
        ask->accept();
    });
    lists.tempDb->newItem();
    QVERIFY(asked);
    QVERIFY(wizard);
    auto *made = qobject_cast<pki_temp *>(lists.tempDb->findByName("From server"));
    QVERIFY(made);
    // The new template carries the usages of the predefined one, which shows that row 1 was taken.
    QCOMPARE(made->extKeyUsage, t->extKeyUsage);
    QCOMPARE(made->keyUsage, t->keyUsage);
    // The predefined one is unchanged and offered again.
    QCOMPARE(lists.tempDb->findByName("[default] <无>")->getIntName(), QString("<无>"));
}

void tst_db_temp::cancelledNewAddsNothing()
{
    openList();
    // Whatever dialog opens first is rejected, so nothing may be added.
    whenModal([](QWidget *w) { qobject_cast<QDialog *>(w)->reject(); });
    lists.tempDb->newItem();
    QCOMPARE(lists.tempDb->rowCount(), 0);
    auto *kept = new pki_temp(QString("Kept"));
    lists.tempDb->addPKI(kept);
    // When the dialog is rejected, alterTemp must report false and leave the template as it was.
    const int before = kept->validNumber;
    whenModal([](QWidget *w) {
        auto *dlg = qobject_cast<NewX509 *>(w);
        QVERIFY(dlg);
        dlg->reject();
    });
    QVERIFY(!lists.tempDb->alterTemp(kept));
    QCOMPARE(kept->validNumber, before);
    QVERIFY(shell->errors.isEmpty());
}

// An edit whose save fails (full disk): the template shows what its record
// still holds.
void tst_db_temp::editSaveFailureRestoresTemplate()
{
    openList();
    auto *kept = new pki_temp(QString("Kept"));
    kept->nsComment = "before";
    lists.tempDb->addPKI(kept);
    const QByteArray stored = kept->toData();
    whenModal([](QWidget *w) {
        auto *dlg = qobject_cast<NewX509 *>(w);
        QVERIFY(dlg);
        dlg->nsComment->setText("after");
        dlg->accept();
    });
    {
        // The scope ends the simulated full disk before the checks below.
        FailingWrites full(FailingWrites::DiskFull);
        QVERIFY(!errorOf([&] { lists.tempDb->alterTemp(kept); }).isEmpty());
    }
    // After the failed save, the template holds its stored comment, data and name, not the
    // dialog's edit.
    QCOMPARE(kept->nsComment, QString("before"));
    QCOMPARE(kept->toData(), stored);
    QCOMPARE(kept->getIntName(), QString("Kept"));
}

void tst_db_temp::signalsNeedACurrentTemplate()
{
    openList();
    auto *t = new pki_temp(QString("T"));
    lists.tempDb->addPKI(t);
    QSignalSpy certs(lists.tempDb, &db_temp::newCert);
    QSignalSpy reqs(lists.tempDb, &db_temp::newReq);
    // Without a current template, neither signal fires.
    lists.tempDb->certFromTemp();
    lists.tempDb->reqFromTemp();
    QCOMPARE(certs.size() + reqs.size(), 0);
    lists.tempDb->setCurrentIdx(lists.tempDb->indexOf(t));
    lists.tempDb->certFromTemp();
    lists.tempDb->reqFromTemp();
    QCOMPARE(certs.size(), 1);
    QCOMPARE(reqs.size(), 1);
    // The signal's first argument is the current template itself.
    QCOMPARE(certs.first().first().value<pki_temp *>(), t);
}

void tst_db_temp::menuOnEmptySpace()
{
    openList();
    QStringList entries;
    ModalDriver::whenPopup([&entries](QMenu *m) {
        for (QAction *a : m->actions())
            entries << a->text();
        m->close();
    });
    // A null item and an invalid index stand for a click on empty space.
    lists.tempDb->popupMenu(nullptr, QModelIndex());
    // Only the new-template and import entries are offered.
    QCOMPARE(entries, QStringList({ "新建模版", "导入" }));
}

// The tab's import takes the road of every other tab: the files chosen
// together meet in the collector, and their directory becomes the working
// directory.
void tst_db_temp::tabImportGoesThroughTheCollector()
{
    // The collector takes items into an open database: all five lists.
    endSession();
    // The session from init is ended first, then restarted with a password.
    beginSession(dir.path(), "database pw", { KEY_RECORD, REQ_RECORD, CERT_RECORD, TEMP_RECORD, CRL_RECORD });
    openList();
    const QString sub = path("tabimport");
    QVERIFY(QDir().mkpath(sub));
    predefined("CA")->writeTemplate(sub + "/Root.rez");
    predefined("TLS_server")->writeTemplate(sub + "/Server.rez");
    // Queues a file dialog handler that types the names. Inside it, a collector handler records
    // how many entries arrived and accepts them.
    auto choose = [&](const QString &typed, int *pending) {
        whenModal([=](QWidget *w) {
            auto *fd = qobject_cast<QFileDialog *>(w);
            QVERIFY(fd);
            QCOMPARE(fd->windowTitle(), QString("导入ROZI模版"));
            whenModal([=](QWidget *w2) {
                auto *im = qobject_cast<ImportMulti *>(w2);
                QVERIFY(im);
                *pending = im->entries();
                im->butOk->click();
            });
            fd->setDirectory(sub);
            // Several quoted names in the name field select several files at once.
            fd->findChild<QLineEdit *>("fileNameEdit")->setText(typed);
            static_cast<QDialog *>(fd)->accept(); // QFileDialog::accept
        });
    };
    // Set away from sub, so that the change after the import can be seen.
    shell->workDir = "/";
    int pending = -1;
    choose("\"Root.rez\" \"Server.rez\"", &pending);
    lists.tempDb->load();
    // Both files arrive together in a single collector.
    QCOMPARE(pending, 2);
    QCOMPARE(lists.tempDb->itemNames(), QStringList({ "Root", "Server" }));
    QCOMPARE(shell->workDir, sub);
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join(QChar(10))));
}

void tst_db_temp::typeColumnNamesTheKind()
{
    openList();
    // Added in order CA, TLS_server, plain. The expected texts follow caType 1, caType 2 and a
    // template built with no kind.
    for (const char *kind : { "CA", "TLS_server" })
        lists.tempDb->addPKI(predefined(kind).release());
    lists.tempDb->addPKI(new pki_temp(QString("plain")));
    QStringList shown;
    for (int row = 0; row < lists.tempDb->rowCount(); row++)
        shown << lists.tempDb->index(row, 1).data().toString();
    QCOMPARE(shown, QStringList({ "颁发者证书", "最终用户证书", "未定义" }));
    QCOMPARE(lists.tempDb->headerData(1, Qt::Horizontal).toString(), QString("类型"));
}

// A CA whose default template is renamed keeps it: the CA's record names
// the new name after reopening.
void tst_db_temp::renameFollowsIntoTheCAs()
{
    endSession();
    beginSession(dir.path(), "database pw", { KEY_RECORD, CERT_RECORD, TEMP_RECORD });
    openList();
    // Two self-signed CA certificates are written into dir and imported under the names renameca
    // and otherca.
    QVERIFY(TestPki::selfSigned(dir.path(), "renameca", "/CN=Rename CA",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestPki::selfSigned(dir.path(), "otherca", "/CN=Other CA",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    for (const QString name : { "renameca", "otherca" }) {
        auto *c = new pki_x509(QString());
        c->loadFromFile(path(name + ".pem"));
        c->setIntName(name);
        lists.certDb->importPKI(c);
    }
    lists.tempDb->addPKI(predefined("TLS_server").release());
    lists.tempDb->addPKI(predefined("CA").release());
    auto *ca = qobject_cast<pki_x509 *>(lists.certDb->findByName("renameca"));
    auto *other = qobject_cast<pki_x509 *>(lists.certDb->findByName("otherca"));
    QVERIFY(ca && other);
    // Each CA names a template by its plain name and is saved, so the stored record holds that
    // name.
    ca->setCaTemplate("TLS_server");
    lists.certDb->savePKI(ca);
    other->setCaTemplate("CA");
    lists.certDb->savePKI(other);

    const QModelIndex server = lists.tempDb->indexOf(lists.tempDb->findByName("TLS_server"));
    // Renaming through the model updates at once the CA that named the old name, and leaves the
    // other CA alone.
    QVERIFY(lists.tempDb->setData(server, "Web server"));
    QCOMPARE(ca->getCaTemplate(), QString("Web server"));
    QCOMPARE(other->getCaTemplate(), QString("CA"));
    closeLists();
    // Reopened with the same predefDir; the names must now come back from the stored records.
    openLists();
    QCOMPARE(qobject_cast<pki_x509 *>(lists.certDb->findByName("renameca"))->getCaTemplate(),
             QString("Web server"));
    QCOMPARE(qobject_cast<pki_x509 *>(lists.certDb->findByName("otherca"))->getCaTemplate(),
             QString("CA"));
    // Stored as a new copy together with the CAs, the renamed template is
    // read last.
    QCOMPARE(lists.tempDb->itemNames(), QStringList({ "CA", "Web server" }));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join(QChar(10))));
}

// QTEST_MAIN supplies main and the application object. The .moc include provides the meta-object
// code for the Q_OBJECT class defined in this .cpp.
QTEST_MAIN(tst_db_temp)
#include "tst_db_temp.moc"
