#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

#include "ExportCert.h"
#include "MainWindow.h"
#include "MessageBox.h"
#include "NewX509.h"
#include "RezTreeView.h"
#include "ScriptedShell.h"
#include "db_base.h"
#include "dbLists.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "hashBox.h"
#include "opensslInit.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "pki_x509req.h"

namespace {

QString u(const char *text)
{
    return QString::fromUtf8(text);
}

// Answers the modal dialogs that come up while the test works the window.
// Each handler names the dialogs it is for; the first pending handler that
// matches the dialog now active gets it and, when it returns true, is done.
// A handler returning false is asked again on the next tick (it waits, for
// example, for a key being generated). A dialog no handler wants is
// rejected and its title noted: the test sees every prompt it did not
// expect.
class ModalDriver : public QObject
{
public:
    using Match = std::function<bool(QWidget *)>;
    using Act = std::function<bool(QWidget *)>;

    ModalDriver()
    {
        connect(&timer, &QTimer::timeout, this, [this] { poll(); });
        timer.start(10);
    }
    void expect(const Match &match, const Act &act) { handlers << qMakePair(match, act); }
    bool done() const { return handlers.isEmpty(); }
    QStringList unexpected;

private:
    void poll()
    {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        for (int i = 0; i < handlers.size(); i++) {
            if (!handlers[i].first(w))
                continue;
            const Act act = handlers[i].second;
            if (act(w))
                handlers.removeAt(i);
            return;
        }
        unexpected << w->windowTitle() + " [" + w->objectName() + "]";
        if (QDialog *dlg = qobject_cast<QDialog *>(w))
            dlg->reject();
    }

    QList<QPair<Match, Act>> handlers;
    QTimer timer;
};

ModalDriver::Match named(const char *objectName)
{
    return [objectName](QWidget *w) { return w->objectName() == QLatin1String(objectName); };
}

ModalDriver::Match isWizard()
{
    return [](QWidget *w) { return qobject_cast<NewX509 *>(w) != nullptr; };
}

ModalDriver::Match isFileDialog()
{
    return [](QWidget *w) { return qobject_cast<QFileDialog *>(w) != nullptr; };
}

// Later: the click happens from the dialog's own event loop, so a dialog
// it opens is driven by the next tick.
void later(QAbstractButton *b)
{
    QTimer::singleShot(0, b, &QAbstractButton::click);
}

// Validity from now for that many years.
void validYears(NewX509 *w, int years)
{
    w->validNumber->setText(QString::number(years));
    w->validRange->setCurrentIndex(2);
    w->applyTime->click();
}

int rowOf(QComboBox *box, const QString &text)
{
    for (int i = 0; i < box->count(); i++)
        if (box->itemText(i).contains(text))
            return i;
    return -1;
}

} // namespace

// One public-key infrastructure made from scratch through the main window
// only: its menus, tab buttons, context menus and dialogs. Each test
// function is one step and builds on the ones before it.
class tst_endToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void newDatabase();
    void rsaRootFromWizard();
    void dsaIntermediateSignedByRoot();
    void serverKeyAndRequestWithAltNames();
    void requestSignedByIntermediateFromTemplate();
    void secondLeafRevoked();
    void crlIssued();
    void exports();
    void openSslAcceptsTheChain();
    void dumpWritesEveryItem();
    void deletedCertificateRestored();
    void databaseReopensWithEveryItem();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    QAction *menuAction(const QString &text) const;
    // Generates a key from the wizard's own button: the key dialog comes
    // up over the wizard, and the wizard waits until the key is chosen.
    void expectWizardWithNewKey(ModalDriver &d, const QString &keyName, bool dsa, int bits,
                                const std::function<void(NewX509 *)> &fill);
    void selectRow(RezTreeView *view, const QString &name);
    // Opens the context menu of a view's row and triggers the entry with
    // that text (also inside a sub-menu).
    void popupEntry(RezTreeView *view, const QString &row, const QString &entry);
    void exportCert(const QString &name, int format, const QString &file);
    pki_x509 *cert(const QString &name) const;
    QByteArray openssl(const QStringList &args, int *exitCode = nullptr) const;
    ModalDriver::Act chooseDatabase();
    void checkQuiet(ModalDriver &d);

    QTemporaryDir dir;
    ScriptedShell *shell = nullptr;
    MainWindow *mw = nullptr;
    QStringList boxes;
};

void tst_endToEnd::initTestCase()
{
    QVERIFY(dir.isValid());
    opensslInit();
    hashBox::fillDigestTable();
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
    shell = new ScriptedShell;
    shell->workDir = dir.path();
    mw = new MainWindow;
    mw->show();
}

void tst_endToEnd::cleanupTestCase()
{
    delete mw;
    delete shell;
    MessageBox::setAnswerer(nullptr);
}

QAction *tst_endToEnd::menuAction(const QString &text) const
{
    for (QAction *a : mw->menuBar()->findChildren<QAction *>())
        if (a->text() == text)
            return a;
    return nullptr;
}

// Every expected dialog came and went, and nothing else spoke up: no
// unexpected dialog, error or message box. What was said is cleared, so
// one step's failure does not spill into the next.
void tst_endToEnd::checkQuiet(ModalDriver &d)
{
    QTRY_VERIFY_WITH_TIMEOUT(d.done(), 120000);
    const QStringList said = d.unexpected + shell->errors + boxes;
    d.unexpected.clear();
    shell->errors.clear();
    boxes.clear();
    QVERIFY2(said.isEmpty(), qPrintable(said.join('\n')));
}

void tst_endToEnd::expectWizardWithNewKey(ModalDriver &d, const QString &keyName, bool dsa, int bits,
                                           const std::function<void(NewX509 *)> &fill)
{
    auto stage = std::make_shared<int>(0);
    const QString wanted = keyName + (dsa ? " (DSA)" : " (RSA)");
    d.expect(isWizard(), [=](QWidget *w) {
        NewX509 *wiz = static_cast<NewX509 *>(w);
        if (*stage == 0) {
            *stage = 1;
            fill(wiz);
            later(wiz->genKeyBUT);
            return false;
        }
        // The key list's keyDone reaches the wizard, which selects the key.
        if (wiz->keyList->currentText() != wanted)
            return false;
        later(wiz->okButton);
        return true;
    });
    d.expect(named("NewKey"), [=](QWidget *w) {
        w->findChild<QLineEdit *>("keyDesc")->setText(keyName);
        w->findChild<QComboBox *>("keyType")->setCurrentIndex(dsa ? 1 : 0);
        w->findChild<QComboBox *>("keyLength")->setEditText(QString("%1 位").arg(bits));
        static_cast<QDialog *>(w)->accept();
        return true;
    });
}

void tst_endToEnd::selectRow(RezTreeView *view, const QString &name)
{
    view->expandAll();
    const QModelIndexList hits =
        view->model()->match(view->model()->index(0, 0), Qt::DisplayRole, name, 1,
                             Qt::MatchExactly | Qt::MatchRecursive);
    QVERIFY2(!hits.isEmpty(), qPrintable(name));
    view->clearSelection();
    view->setCurrentIndex(hits.first());
    view->selectionModel()->select(hits.first(), QItemSelectionModel::ClearAndSelect |
                                                     QItemSelectionModel::Rows);
}

void tst_endToEnd::popupEntry(RezTreeView *view, const QString &row, const QString &entry)
{
    selectRow(view, row);
    const QModelIndex idx = view->currentIndex();
    view->scrollTo(idx);
    const QPoint pos = view->visualRect(idx).center();
    bool triggered = false;
    auto *t = new QTimer;
    t->setInterval(10);
    connect(t, &QTimer::timeout, [t, entry, &triggered] {
        QMenu *m = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!m)
            return;
        t->stop();
        t->deleteLater();
        for (QAction *a : m->findChildren<QAction *>()) {
            if (a->text() == entry && a->isEnabled()) {
                triggered = true;
                // The list acts on the row while its menu is open.
                a->trigger();
                break;
            }
        }
        m->close();
    });
    t->start();
    QContextMenuEvent ev(QContextMenuEvent::Mouse, pos, view->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(view->viewport(), &ev);
    QVERIFY2(triggered, qPrintable(entry));
}

pki_x509 *tst_endToEnd::cert(const QString &name) const
{
    return qobject_cast<pki_x509 *>(mw->lists().certDb->findByName(name));
}

void tst_endToEnd::exportCert(const QString &name, int format, const QString &file)
{
    selectRow(mw->certView, name);
    ModalDriver d;
    d.expect(named("ExportCert"), [=](QWidget *w) {
        w->findChild<QComboBox *>("exportFormat")->setCurrentIndex(format);
        w->findChild<QLineEdit *>("filename")->setText(file);
        static_cast<QDialog *>(w)->accept();
        return true;
    });
    mw->BNexportCert->click();
    checkQuiet(d);
    QVERIFY2(QFileInfo(file).size() > 0, qPrintable(file));
}

QByteArray tst_endToEnd::openssl(const QStringList &args, int *exitCode) const
{
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("openssl", args);
    p.waitForFinished(60000);
    if (exitCode)
        *exitCode = p.exitCode();
    return p.readAll();
}

// Chooses the database file in a file dialog. A dialog still reading its
// directory may refuse the first tries; after many it is given up, with
// what it held, instead of waiting for ever.
ModalDriver::Act tst_endToEnd::chooseDatabase()
{
    auto tries = std::make_shared<int>(0);
    return [this, tries](QWidget *w) {
        auto *fd = static_cast<QFileDialog *>(w);
        fd->setDirectory(dir.path());
        fd->selectFile("pki.vdb");
        // A selection made while the directory is read can be lost; the
        // typed name counts as well.
        if (QLineEdit *typed = fd->findChild<QLineEdit *>("fileNameEdit"))
            typed->setText("pki.vdb");
        static_cast<QDialog *>(fd)->accept(); // QFileDialog::accept
        if (!fd->isVisible())
            return true;
        if (++*tries < 200)
            return false;
        boxes << "file dialog refused: " + fd->selectedFiles().join(',');
        fd->reject();
        return true;
    };
}

// ---- steps --------------------------------------------------------------------------

void tst_endToEnd::newDatabase()
{
    QAction *newDb = menuAction(u("新建数据库(&N)"));
    QVERIFY(newDb);
    shell->queuePassword("db secret");
    ModalDriver d;
    d.expect(isFileDialog(), chooseDatabase());
    newDb->trigger();
    checkQuiet(d);
    QVERIFY(mw->isDbOpen());
    QVERIFY(mw->lists().keyDb && mw->lists().reqDb && mw->lists().certDb && mw->lists().tempDb &&
            mw->lists().crlDb);
    QVERIFY(mw->certButtons->isEnabled());
}

void tst_endToEnd::rsaRootFromWizard()
{
    ModalDriver d;
    expectWizardWithNewKey(d, "root key", false, 2048, [](NewX509 *w) {
        w->selfSignRB->setChecked(true);
        w->serialNr->setText("01");
        w->countryName->setText("DE");
        w->organisationName->setText("End To End");
        w->commonName->setText("E2E Root CA");
        w->description->setText("root");
        w->basicCA->setCurrentIndex(1);
        validYears(w, 10);
    });
    mw->BNnewCert->click();
    checkQuiet(d);
    pki_x509 *root = cert("root");
    QVERIFY(root);
    QVERIFY(root->getPrivKey());
    QVERIFY(root->canSign());
    QCOMPARE(mw->lists().keyDb->rowCount(), 1);
}

void tst_endToEnd::dsaIntermediateSignedByRoot()
{
    selectRow(mw->certView, "root");
    ModalDriver d;
    expectWizardWithNewKey(d, "inter key", true, 1024, [](NewX509 *w) {
        w->foreignSignRB->setChecked(true);
        w->certList->setCurrentIndex(rowOf(w->certList, "root"));
        w->countryName->setText("DE");
        w->organisationName->setText("End To End");
        w->commonName->setText("E2E Intermediate CA");
        w->description->setText("intermediate");
        w->basicCA->setCurrentIndex(1);
        validYears(w, 5);
    });
    mw->BNnewCert->click();
    checkQuiet(d);
    pki_x509 *inter = cert("intermediate");
    QVERIFY(inter);
    QCOMPARE(inter->getSigner(), cert("root"));
    QVERIFY(inter->canSign());
    QCOMPARE(inter->getPrivKey()->getKeyType(), EVP_PKEY_DSA);
}

void tst_endToEnd::serverKeyAndRequestWithAltNames()
{
    ModalDriver d;
    expectWizardWithNewKey(d, "server key", false, 2048, [](NewX509 *w) {
        w->countryName->setText("DE");
        w->organisationName->setText("End To End");
        w->commonName->setText("server.e2e.test");
        w->description->setText("server");
        w->subAltName->setText("DNS:server.e2e.test, DNS:www.e2e.test, IP:192.0.2.10");
    });
    mw->BNnewReq->click();
    checkQuiet(d);
    QCOMPARE(mw->lists().reqDb->rowCount(), 1);
    pki_x509req *req = mw->lists().reqDb->findRequest("server");
    QVERIFY(req);
    QVERIFY(req->getPrivKey());
}

// The request list hands the request to the certificate list, whose wizard
// comes up with the request chosen; a predefined template fills the
// extensions and the request's own (the alternative names) are copied.
void tst_endToEnd::requestSignedByIntermediateFromTemplate()
{
    selectRow(mw->certView, "intermediate");
    ModalDriver d;
    d.expect(isWizard(), [this](QWidget *w) {
        NewX509 *wiz = static_cast<NewX509 *>(w);
        if (!wiz->fromReqCB->isChecked() || wiz->reqList->currentText() != "server")
            return false;
        const int t = rowOf(wiz->tempList, "TLS_server");
        if (t < 0) {
            boxes << "no TLS server template: " + QStringList([&] {
                         QStringList all;
                         for (int i = 0; i < wiz->tempList->count(); i++)
                             all << wiz->tempList->itemText(i);
                         return all;
                     }()).join(',');
            wiz->reject();
            return true;
        }
        wiz->tempList->setCurrentIndex(t);
        wiz->applyTemplate->click();
        wiz->foreignSignRB->setChecked(true);
        wiz->certList->setCurrentIndex(rowOf(wiz->certList, "intermediate"));
        wiz->copyReqExtCB->setChecked(true);
        later(wiz->okButton);
        return true;
    });
    popupEntry(mw->reqView, "server", u("签署"));
    checkQuiet(d);
    pki_x509 *server = cert("server");
    QVERIFY(server);
    QCOMPARE(server->getSigner(), cert("intermediate"));
    QVERIFY(server->getPrivKey());
}

void tst_endToEnd::secondLeafRevoked()
{
    selectRow(mw->certView, "intermediate");
    ModalDriver d;
    expectWizardWithNewKey(d, "revoked key", false, 2048, [](NewX509 *w) {
        w->foreignSignRB->setChecked(true);
        w->certList->setCurrentIndex(rowOf(w->certList, "intermediate"));
        w->countryName->setText("DE");
        w->commonName->setText("revoked.e2e.test");
        w->description->setText("revoked leaf");
    });
    mw->BNnewCert->click();
    checkQuiet(d);
    QVERIFY(cert("revoked leaf"));
    ModalDriver quiet;
    popupEntry(mw->certView, "revoked leaf", u("吊销"));
    checkQuiet(quiet);
    QVERIFY(cert("revoked leaf")->isRevoked());
}

void tst_endToEnd::crlIssued()
{
    ModalDriver d;
    d.expect(named("NewCrl"), [](QWidget *w) {
        static_cast<QDialog *>(w)->accept();
        return true;
    });
    popupEntry(mw->certView, "intermediate", u("生成吊销列表"));
    checkQuiet(d);
    QCOMPARE(mw->lists().crlDb->rowCount(), 1);
}

void tst_endToEnd::exports()
{
    exportCert("root", fmtPEM, path("root.pem"));
    exportCert("intermediate", fmtPEM, path("inter.pem"));
    exportCert("server", fmtPEM, path("server.pem"));
    exportCert("revoked leaf", fmtPEM, path("revoked.pem"));
    exportCert("server", fmtPEMChain, path("chain.pem"));
    shell->queuePassword("p12 secret");
    exportCert("server", fmtPKCS12Chain, path("server.p12"));

    mw->tabView->setCurrentWidget(mw->unnamed);
    RezTreeView *crls = mw->crlView;
    crls->setCurrentIndex(crls->model()->index(0, 0));
    crls->selectionModel()->select(crls->currentIndex(),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    ModalDriver d;
    d.expect(named("ExportDer"), [this](QWidget *w) {
        w->findChild<QComboBox *>("exportFormat")->setCurrentIndex(0);
        w->findChild<QLineEdit *>("filename")->setText(path("inter.crl"));
        static_cast<QDialog *>(w)->accept();
        return true;
    });
    mw->BNexportCrl->click();
    checkQuiet(d);
    QVERIFY(QFileInfo(path("inter.crl")).size() > 0);
}

void tst_endToEnd::openSslAcceptsTheChain()
{
    QFile cas(path("cas.pem"));
    QVERIFY(cas.open(QIODevice::WriteOnly));
    for (const char *f : { "root.pem", "inter.pem" }) {
        QFile in(path(f));
        QVERIFY(in.open(QIODevice::ReadOnly));
        cas.write(in.readAll());
    }
    cas.close();

    // The certificate chain file holds the server and both authorities.
    QCOMPARE(openssl({ "crl2pkcs7", "-nocrl", "-certfile", "chain.pem" }).count("BEGIN PKCS7"), 1);
    const QByteArray listed =
        openssl({ "storeutl", "-noout", "-certs", "chain.pem" });
    QVERIFY2(listed.contains("Total found: 3"), listed.constData());

    // At the library's default security level, as any relying party would.
    const QStringList common = { "verify", "-crl_check", "-CAfile", "cas.pem",
                                 "-CRLfile", "inter.crl" };
    int rc = -1;
    QByteArray out = openssl(common + QStringList("server.pem"), &rc);
    QVERIFY2(rc == 0 && out.contains("server.pem: OK"), out.constData());
    out = openssl(common + QStringList("revoked.pem"), &rc);
    QVERIFY2(rc != 0 && out.contains("certificate revoked"), out.constData());

    const QByteArray text = openssl({ "x509", "-in", "server.pem", "-noout", "-ext", "subjectAltName" });
    QVERIFY2(text.contains("DNS:server.e2e.test") && text.contains("DNS:www.e2e.test") &&
                 text.contains("IP Address:192.0.2.10"),
             text.constData());

    out = openssl({ "pkcs12", "-info", "-in", "server.p12", "-passin", "pass:p12 secret", "-nodes" }, &rc);
    QVERIFY2(rc == 0, out.constData());
    QCOMPARE(out.count("BEGIN CERTIFICATE"), 3);
    QVERIFY2(out.contains("BEGIN PRIVATE KEY"), out.constData());
}

// The back-up entry writes every item as a file of its own, keys
// encrypted under the database password and readable by the owner only.
void tst_endToEnd::dumpWritesEveryItem()
{
    QAction *dump = menuAction(u("备份数据库(&D)"));
    QVERIFY(dump && dump->isEnabled());
    const QString target = path("dump");
    QVERIFY(QDir().mkpath(target));
    ModalDriver d;
    auto tries = std::make_shared<int>(0);
    d.expect(isFileDialog(), [target, tries, this](QWidget *w) {
        auto *fd = static_cast<QFileDialog *>(w);
        fd->setDirectory(target);
        if (QLineEdit *typed = fd->findChild<QLineEdit *>("fileNameEdit"))
            typed->setText(target);
        static_cast<QDialog *>(fd)->accept(); // QFileDialog::accept
        if (!fd->isVisible())
            return true;
        if (++*tries < 200)
            return false;
        boxes << "directory dialog refused: " + fd->selectedFiles().join(',');
        fd->reject();
        return true;
    });
    dump->trigger();
    checkQuiet(d);

    const QDir out(target);
    const QStringList count = { "keys", "certificates", "requests", "crls", "templates" };
    const QList<int> expected = { 4, 4, 1, 1, 0 };
    for (int i = 0; i < count.size(); i++) {
        QVERIFY2(out.exists(count[i]), qPrintable(count[i]));
        QCOMPARE(QDir(out.filePath(count[i])).entryList(QDir::Files).size(), expected[i]);
    }
    const QString keyFile = out.filePath("keys/root_key.pem");
    QVERIFY2(QFile::exists(keyFile), qPrintable(QDir(out.filePath("keys")).entryList().join(',')));
    QCOMPARE(QFile::permissions(keyFile) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup |
                                            QFile::WriteOther),
             QFile::Permissions());
    int rc = -1;
    QByteArray text = openssl({ "pkey", "-in", keyFile, "-passin", "pass:wrong", "-noout" }, &rc);
    QVERIFY2(rc != 0, "the dumped key opens without its password");
    text = openssl({ "pkey", "-in", keyFile, "-passin", "pass:db secret", "-noout" }, &rc);
    QVERIFY2(rc == 0, text.constData());
}

// A deleted certificate is offered again by the restore entry, in the
// import collector even though it is the only one, and goes back in with
// its revocation.
void tst_endToEnd::deletedCertificateRestored()
{
    selectRow(mw->certView, "revoked leaf");
    mw->BNdeleteCert->click();
    QCOMPARE(boxes.size(), 1); // the question, answered "删除(&D)"
    boxes.clear();
    QVERIFY(!cert("revoked leaf"));

    QAction *restore = menuAction(u("恢复数据项(&U)"));
    QVERIFY(restore && restore->isEnabled());
    ModalDriver d;
    d.expect(named("ImportMulti"), [](QWidget *w) {
        later(w->findChild<QPushButton *>("butOk"));
        return true;
    });
    restore->trigger();
    checkQuiet(d);
    QVERIFY(cert("revoked leaf"));
    QVERIFY(cert("revoked leaf")->isRevoked());
    QCOMPARE(cert("revoked leaf")->getSigner(), cert("intermediate"));
}

void tst_endToEnd::databaseReopensWithEveryItem()
{
    QAction *closeDb = menuAction(u("关闭数据库(&C)"));
    QAction *openDb = menuAction(u("打开数据库(&L)"));
    QVERIFY(closeDb && openDb);
    closeDb->trigger();
    QVERIFY(!mw->isDbOpen());

    shell->queuePassword("db secret");
    ModalDriver d;
    d.expect(isFileDialog(), chooseDatabase());
    openDb->trigger();
    checkQuiet(d);
    QVERIFY(mw->isDbOpen());
    const DbLists &l = mw->lists();
    QStringList keys = l.keyDb->itemNames();
    keys.sort();
    QCOMPARE(keys, QStringList({ "inter key", "revoked key", "root key", "server key" }));
    QCOMPARE(l.reqDb->itemNames(), QStringList("server"));
    QCOMPARE(l.certDb->allItems().size(), 4);
    QCOMPARE(l.crlDb->rowCount(), 1);
    QVERIFY(cert("revoked leaf")->isRevoked());
    QVERIFY(!cert("server")->isRevoked());
    QCOMPARE(cert("server")->getSigner(), cert("intermediate"));
    QCOMPARE(cert("intermediate")->getSigner(), cert("root"));
    for (const char *k : { "root", "intermediate", "server", "revoked leaf" })
        QVERIFY2(cert(k)->getPrivKey(), k);
}

QTEST_MAIN(tst_endToEnd)
#include "tst_endToEnd.moc"
