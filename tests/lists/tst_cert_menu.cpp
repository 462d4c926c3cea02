/*
 * Drives the certificate list's context menu through hooks that answer its popup and modal
 * dialogs, then checks the stored result after reopening the lists. Each test starts from a fresh
 * session holding the root, inter and leaf chain, with their keys, built once from files. Message
 * boxes are answered from the queue in answers and their texts are kept in boxes, so a test can
 * tell whether a question was asked and which answer it got. The menu helper must be called after
 * whenModal has been set up, because the chosen entry opens its dialog while popupMenu is still
 * running.
 */
#include <QtTest>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>

#include <functional>

#include "CertExtend.h"
#include "ExportCert.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "ModalDriver.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "Validity.h"
#include "dbLists.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "oidFiles.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "pki_x509req.h"

namespace {

using ModalDriver::whenModal;
using ModalDriver::whenPopup;

// Menu labels and message texts are compared as UTF-8 literals, so each literal goes through this
// helper before it is compared with a QString.
QString u(const char *s) { return QString::fromUtf8(s); }

// Seconds from a to b.
long long secondsBetween(const a1time &a, const a1time &b)
{
    // ASN1_TIME_diff splits the gap into days and seconds. Both are put back together in 64-bit
    // arithmetic: the 200-year end used by the "beyond" case is about 6.3e9 seconds, which would
    // overflow an int.
    int days = 0, secs = 0;
    const Asn1TimePtr from(a.get()), to(b.get());
    // Gives -1 when OpenSSL cannot compare the two times.
    if (!ASN1_TIME_diff(&days, &secs, from.get(), to.get()))
        return -1;
    return days * 86400LL + secs;
}

} // namespace

// The certificate tab's context menu as the operator uses it: what it
// offers on a row (a revoked one in particular), its submenus, and the
// renewal it starts through its dialog.
class tst_cert_menu : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    // QtTest calls initTestCase once, then init before each test and cleanup after it. Every test
    // therefore starts from a freshly imported chain.
    void initTestCase();
    void init();
    void cleanup();

    void revokedRowOffersRestore();
    void submenusReachTheirDialogs();
    void renewalThroughDialog_data();
    void renewalThroughDialog();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    // Null when no certificate has that internal name.
    pki_x509 *cert(const QString &name) const;
    // Opens the menu on the certificate named on; with an entry, chooses
    // it, otherwise reads the entries into shown and off.
    void menu(const QString &on, const QString &entry, QStringList *shown = nullptr,
              QStringList *off = nullptr);
    // Closing and reopening the lists makes later checks read what was stored, not what is still
    // held in memory.
    void reopen();

    QTemporaryDir dir;
    // Texts of every message box shown since init.
    QStringList boxes;
    // Button indices handed to the message boxes in order; once the queue is empty, each box gets
    // 0.
    QList<int> answers;
};

void tst_cert_menu::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    loadOidFile();
    const QString d = dir.path();
    // The extension file makes inter a CA, so it can sign the leaf.
    QVERIFY(TestFiles::writeAll(path("ca.ext"), "basicConstraints=critical,CA:TRUE\n"));
    // Root signs inter with serial 2, and inter signs the leaf with serial 3. The later checks
    // expect inter's next serial to be 04 and the revoked serial to be 03.
    QVERIFY(TestPki::selfSigned(d, "root", "/CN=Menu Root",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestPki::issued(d, "inter", "/CN=Menu Inter", "root", 2, "ca.ext"));
    QVERIFY(TestPki::issued(d, "leaf", "/CN=Menu Leaf", "inter", 3));
    // Installed once for the whole run; init clears both lists before each test.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return answers.isEmpty() ? 0 : answers.takeFirst();
    });
}

void tst_cert_menu::init()
{
    beginSession(dir.path(), "database pw",
                 { KEY_RECORD, REQ_RECORD, CERT_RECORD, CRL_RECORD });
    boxes.clear();
    answers.clear();
    openLists();
    // Each key is imported next to its certificate under the same internal name, root first, so
    // every signer is already present when the certificate it signed arrives.
    for (const char *name : { "root", "inter", "leaf" }) {
        auto *k = new pki_key(QString());
        k->loadFromFile(path(QString(name) + ".key"));
        k->setIntName(name);
        lists.keyDb->importPKI(k);
        auto *c = new pki_x509(QString());
        c->loadFromFile(path(QString(name) + ".pem"));
        c->setIntName(name);
        lists.certDb->importPKI(c);
    }
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    // The tests rely on import having linked leaf to inter and inter to root.
    QCOMPARE(cert("leaf")->getSigner(), cert("inter"));
    QCOMPARE(cert("inter")->getSigner(), cert("root"));
}

void tst_cert_menu::cleanup()
{
    endSession();
}

pki_x509 *tst_cert_menu::cert(const QString &name) const
{
    return qobject_cast<pki_x509 *>(lists.certDb->findByName(name));
}

void tst_cert_menu::menu(const QString &on, const QString &entry, QStringList *shown,
                         QStringList *off)
{
    bool chosen = false;
    // The hook runs when the popup opens. When no entry is chosen, the menu has to be closed, or
    // popupMenu would not return.
    whenPopup([&](QMenu *m) {
        if (shown)
            *shown = ModalDriver::menuEntries(m);
        if (off)
            *off = ModalDriver::menuEntries(m, true);
        // An entry such as "导出/文件" names a submenu and the entry inside it.
        chosen = !entry.isEmpty() && ModalDriver::chooseEntry(m, entry);
        if (!chosen)
            m->close();
    });
    lists.certDb->popupMenu(nullptr, lists.certDb->indexOf(cert(on)));
    if (!entry.isEmpty())
        QVERIFY2(chosen, qPrintable(entry));
    // Once the menu is done, the list must not keep a current row.
    QVERIFY(!lists.certDb->getCurrentIdx().isValid());
}

void tst_cert_menu::reopen()
{
    closeLists();
    openLists();
}

void tst_cert_menu::revokedRowOffersRestore()
{
    // Reopening afterwards shows the revocation was saved, not just set in memory.
    menu("leaf", u("吊销"));
    QVERIFY(cert("leaf")->isRevoked());
    reopen();
    QVERIFY(cert("leaf")->isRevoked());

    QStringList shown, off;
    menu("leaf", QString(), &shown, &off);
    QCOMPARE(shown, QStringList({ u("新建证书"), u("导入"), u("导入PKCS#12"), u("导入PKCS#7"),
                                  u("更名"), u("显示明细"), u("导出"), u("导出/文件"),
                                  u("导出/证书申请"), u("删除"), u("信任"), u("颁发者功能"),
                                  u("颁发者功能/属性"), u("颁发者功能/生成吊销列表"),
                                  u("证书延期"), u("恢复") }));
    // A revoked certificate is trusted by nobody; the leaf issues nothing.
    QCOMPARE(off, QStringList({ u("信任"), u("颁发者功能"), u("颁发者功能/属性"),
                                u("颁发者功能/生成吊销列表") }));

    menu("leaf", u("恢复"));
    QVERIFY(!cert("leaf")->isRevoked());
    reopen();
    QVERIFY(!cert("leaf")->isRevoked());
    menu("leaf", QString(), &shown, &off);
    // After the restore, the last entry revokes again instead of restoring.
    QCOMPARE(shown.last(), u("吊销"));
    QVERIFY(!off.contains(u("信任")));
    QVERIFY(shell->errors.isEmpty());
}

void tst_cert_menu::submenusReachTheirDialogs()
{
    // "证书申请": a request from the certificate, signed by its key.
    menu("inter", u("导出/证书申请"));
    auto *req = qobject_cast<pki_x509req *>(lists.reqDb->findByName("inter"));
    QVERIFY(req);
    QCOMPARE(req->verify(), 1);
    QVERIFY(req->getSubject() == cert("inter")->getSubject());

    // "文件": the export dialog, and the file it writes.
    const QString file = path("inter-export.crt");
    // Set up before the menu call, because the dialog is modal and opens inside popupMenu.
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<ExportCert *>(w);
        QVERIFY(dlg);
        dlg->filename->setText(file);
        dlg->accept();
    });
    menu("inter", u("导出/文件"));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QVERIFY(TestFiles::runOpenssl({ "x509", "-in", file, "-noout", "-subject" }, dir.path())
                .contains("Menu Inter"));

    // "属性": the issuer properties of this certificate, stored.
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<QDialog *>(w);
        QVERIFY(dlg);
        QCOMPARE(dlg->findChild<QLabel *>("certName")->text(), QString("inter"));
        // The counter reads 04 because inter already signed the leaf with 03. Writing "40" and
        // reopening shows the edited counter and days are saved.
        QCOMPARE(dlg->findChild<QLineEdit *>("serial")->text(), QString("04"));
        dlg->findChild<QSpinBox *>("days")->setValue(45);
        dlg->findChild<QLineEdit *>("serial")->setText("40");
        dlg->accept();
    });
    menu("inter", u("颁发者功能/属性"));
    reopen();
    QCOMPARE(cert("inter")->getCrlDays(), 45);
    QCOMPARE(cert("inter")->getCaSerial().toHex(), QString("40"));

    // "生成吊销列表": a list of this issuer naming its revoked leaf.
    menu("leaf", u("吊销"));
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<QDialog *>(w);
        QVERIFY(dlg);
        QVERIFY(dlg->findChild<QPushButton *>("okButton"));
        dlg->accept();
    });
    menu("inter", u("颁发者功能/生成吊销列表"));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    reopen();
    QCOMPARE(lists.crlDb->rowCount(), 1);
    auto *crl = qobject_cast<pki_crl *>(lists.crlDb->itemOf(lists.crlDb->index(0, 0)));
    QVERIFY(crl);
    QCOMPARE(crl->getIssuer(), cert("inter"));
    QCOMPARE(crl->revokedCount(), 1);
    QCOMPARE(crl->getRevoked(0).getSerial().toHex(), QString("03"));
    // None of these entries may ask a question.
    QVERIFY(boxes.isEmpty());
}

void tst_cert_menu::renewalThroughDialog_data()
{
    QTest::addColumn<QString>("how");
    // Index 1 gives up the renewal, while 0 accepts the cut period.
    QTest::addColumn<int>("answer");     // to the question on the signer's validity
    QTest::addColumn<bool>("renewed");
    QTest::addColumn<bool>("asked");
    QTest::newRow("cancelled") << "cancel" << 0 << false << false;
    QTest::newRow("period proposed") << "accept" << 0 << true << false;
    QTest::newRow("30 days") << "calculator" << 0 << true << false;
    // Today's midnight lies before the signer was made: the start is cut.
    QTest::newRow("30 days from midnight, cut") << "midnight" << 0 << true << true;
    // The copy replaces a revoked certificate: it is not revoked itself.
    QTest::newRow("revoked certificate") << "revoked" << 0 << true << false;
    QTest::newRow("beyond the signer, cut") << "beyond" << 0 << true << true;
    QTest::newRow("beyond the signer, abandoned") << "beyond" << 1 << false << true;
}

void tst_cert_menu::renewalThroughDialog()
{
    QFETCH(QString, how);
    QFETCH(int, answer);
    QFETCH(bool, renewed);
    QFETCH(bool, asked);
    if (how == "revoked")
        menu("leaf", u("吊销"));
    pki_x509 *inter = cert("inter");
    const a1time interEnd = inter->getNotAfter();
    // Snapshots of the leaf's data and of the stored record count, so the test can show the
    // original is unchanged and at most one record is added.
    const QByteArray leafBefore = cert("leaf")->toData();
    const int records = TestFiles::liveRecordCount(dbName, CERT_RECORD);
    answers << answer;
    a1time from, to;
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<CertExtend *>(w);
        QVERIFY(dlg);
        QCOMPARE(dlg->windowTitle(), MessageBox::programTitle);
        // Proposed: from now, 356 days, the same time of day.
        QCOMPARE(secondsBetween(dlg->notBefore->toA1time(), dlg->notAfter->toA1time()),
                 356LL * 86400);
        if (how == "cancel") {
            // PushButton3 cancels and PushButton2 confirms; the "cancel" row expects no copy to be
            // made.
            dlg->findChild<QPushButton *>("PushButton3")->click();
            return;
        }
        if (how == "calculator" || how == "midnight") {
            dlg->validNumber->setText("30");
            dlg->validRange->setCurrentIndex(0);
            dlg->midnightCB->setChecked(how == "midnight");
            dlg->applyTime->click();
        } else if (how == "beyond") {
            a1time end = interEnd;
            // Two hundred years from now lies past inter's end, so the renewal has to be cut and
            // the question is asked.
            dlg->notAfter->setA1time(end.setTime(time(nullptr) + 200LL * 365 * 86400), 0);
        }
        from = dlg->notBefore->toA1time();
        to = dlg->notAfter->toA1time();
        dlg->findChild<QPushButton *>("PushButton2")->click();
    });
    menu("leaf", u("证书延期"));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QCOMPARE(boxes.size(), asked ? 1 : 0);
    if (asked)
        QCOMPARE(boxes.first(), u("证书有效期须调整到签发者证书的有效期范围内"));

    // The old certificate stays as it was, whatever happened.
    reopen();
    QVERIFY(cert("leaf"));
    QCOMPARE(cert("leaf")->toData(), leafBefore);
    auto *copy = cert("leaf_1");
    QCOMPARE(copy != nullptr, renewed);
    // Exactly one new certificate record is stored when a copy is made, and none otherwise.
    QCOMPARE(TestFiles::liveRecordCount(dbName, CERT_RECORD), records + (renewed ? 1 : 0));
    if (!renewed)
        return;
    QCOMPARE(copy->getSigner(), cert("inter"));
    QVERIFY(!copy->isRevoked());
    QCOMPARE(cert("leaf")->isRevoked(), how == "revoked");
    QVERIFY(copy->getSubject() == cert("leaf")->getSubject());
    QCOMPARE(copy->getPrivKey(), cert("leaf")->getPrivKey());
    QVERIFY(copy->getSerial() != cert("leaf")->getSerial());
    QVERIFY(copy->getSerial() != cert("inter")->getSerial());
    // Within the signer's validity, the period chosen; beyond it, cut to it.
    if (how == "midnight")
        QVERIFY(copy->getNotBefore() == cert("inter")->getNotBefore());
    else
        QCOMPARE(secondsBetween(copy->getNotBefore(), from), 0LL);
    if (how == "beyond")
        QVERIFY(copy->getNotAfter() == cert("inter")->getNotAfter());
    else
        QCOMPARE(secondsBetween(copy->getNotAfter(), to), 0LL);
    if (how == "calculator")
        QCOMPARE(secondsBetween(from, to), 30LL * 86400);
    if (how == "midnight") {
        // From the start of today to the last second of the 30th day.
        QCOMPARE(secondsBetween(from, to), 30LL * 86400 - 1);
        int h = 0, mi = 0, s = 0, y = 0, mo = 0, d = 0, gmt = 0;
        from.getDateTime(&y, &mo, &d, &h, &mi, &s, &gmt);
        // Zero hours, minutes and seconds means the chosen start was midnight.
        QCOMPARE(h * 3600 + mi * 60 + s, 0);
    }
    // The copy is signed by the issuer: the chain verifies.
    cert("root")->writeCert(path("chain.pem"), true, false);
    // Root is written first and inter after it with the last argument set, so chain.pem holds both
    // for the command-line verify.
    cert("inter")->writeCert(path("chain.pem"), true, true);
    copy->writeCert(path("renewed.pem"), true, false);
    QVERIFY(TestFiles::runOpenssl({ "verify", "-CAfile", "chain.pem", "renewed.pem" }, dir.path())
                .contains("renewed.pem: OK"));
}

QTEST_MAIN(tst_cert_menu)
#include "tst_cert_menu.moc"
