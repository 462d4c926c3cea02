/*
 * Drives the template tab's context menu the way an operator would, with one seeded template,
 * "Web", and checks what each menu entry stores. The whenPopup hook catches the menu and picks an
 * entry by its text, and the whenModal hook answers the file dialog or NewX509 form that the entry
 * opens. Both hooks must be set up before choose() opens the menu. Message box texts are recorded
 * in boxes, and errors reported to the shell are checked after each action. reopen() reloads the
 * database, so a check made after it reads what was stored rather than what is in memory.
 */
#include <QtTest>

#include <QFileDialog>
#include <QMainWindow>
#include <QMenu>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <openssl/objects.h>

#include "ListSession.h"
#include "MessageBox.h"
#include "ModalDriver.h"
#include "NewX509.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "dbLists.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "oidFiles.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "x509extList.h"

namespace {

using ModalDriver::whenModal;
using ModalDriver::whenPopup;

// Builds a QString from UTF-8 bytes; used for every non-ASCII text compared here, such as the menu
// entries and the organization name.
QString u(const char *s) { return QString::fromUtf8(s); }

// Bit values as the template's keyUsage field holds them; together they make 1 | 4 = 5, which is
// compared after export, edit and duplicate.
enum { digitalSignature = 1, keyEncipherment = 4 };

} // namespace

// The template tab's context menu on a template, entry by entry, as the
// operator uses it: each entry reaches what it names, and what it makes is
// stored.
class tst_template_menu : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void entriesOnATemplate();
    void exportThenImport();
    void cancelledExportWritesNothing();
    void fileSwappedWhileAskedIsKept();
    void acceptedEditIsStored();
    void duplicateIsStored();
    void certificateFromTemplate();
    void cancelledCertificateMakesNothing();
    void requestFromTemplate();

private:
    // Every file this test uses, including the database given to beginSession, lies in the one
    // temporary directory.
    QString path(const QString &name) const { return dir.filePath(name); }
    // qobject_cast gives null when the item found is not a pki_temp, so callers QVERIFY the result
    // where it may be missing.
    pki_temp *temp(const QString &name) const;
    // Opens the menu on the template named on and chooses entry there.
    void choose(const QString &on, const QString &entry);
    // Closes and opens the database again: what shows then was stored.
    void reopen();

    // Lives for the whole test case, so files from earlier tests stay; the cancelled export
    // therefore compares the directory before and after instead of expecting it empty.
    QTemporaryDir dir;
    // Each message box text in order of asking; init clears it, so every test starts with none.
    QStringList boxes;
};

// Runs once: the RSA key is generated here with the openssl command line, and each init loads that
// one file, so no test pays for key generation.
void tst_template_menu::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    loadOidFile();
    QVERIFY(!TestFiles::runOpenssl({ "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                     "rsa_keygen_bits:2048", "-out", "signer.key" },
                                   dir.path())
                 .isNull());
    // The default answer records the text and returns 0; fileSwappedWhileAskedIsKept swaps in its
    // own answerer and puts this one back.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_template_menu::init()
{
    // Opens a fresh session on the same directory before each test, with only the key, request,
    // certificate and template records.
    beginSession(dir.path(), "database pw", { KEY_RECORD, REQ_RECORD, CERT_RECORD, TEMP_RECORD });
    // Points at a path that is never created, so the template list holds only what init adds;
    // itemNames comparisons rely on that.
    predefDir = path("no predefined templates");
    boxes.clear();
    openLists();
    // The key is imported as "signer"; the forms later list it as "signer (RSA)".
    auto *key = new pki_key(QString());
    key->loadFromFile(path("signer.key"));
    key->setIntName("signer");
    lists.keyDb->importPKI(key);

    // Each field set here is read back by some test: the name parts in the forms and the
    // certificate subject, the comment and key usage in the stored extensions, and the validity in
    // the certificate's span.
    auto *web = new pki_temp(QString("Web"));
    web->xname.addEntryByNid(NID_commonName, "web.example");
    web->xname.addEntryByNid(NID_organizationName, u("Örg 名"));
    web->nsComment = "from template";
    web->keyUsage = digitalSignature | keyEncipherment;
    web->caType = 2; // not a CA
    web->validNumber = 2;
    // With validNumber 2, this gives the two-year span that certificateFromTemplate measures as
    // 729 to 731 days.
    web->validRange = 2; // years
    lists.tempDb->addPKI(web);
    // Setup must report no error, or a later error check would blame the action under test.
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
}

void tst_template_menu::cleanup()
{
    endSession();
}

pki_temp *tst_template_menu::temp(const QString &name) const
{
    return qobject_cast<pki_temp *>(lists.tempDb->findByName(name));
}

void tst_template_menu::choose(const QString &on, const QString &entry)
{
    // Stays false when the menu lacks the entry; the menu is then closed so that popupMenu returns
    // instead of waiting, and the QVERIFY below names the entry.
    bool chosen = false;
    whenPopup([&](QMenu *m) {
        chosen = ModalDriver::chooseEntry(m, entry);
        if (!chosen)
            m->close();
    });
    lists.tempDb->popupMenu(nullptr, lists.tempDb->indexOf(temp(on)));
    QVERIFY2(chosen, qPrintable(entry));
    // Checks that no current index stays behind after an entry has run.
    QVERIFY(!lists.tempDb->getCurrentIdx().isValid());
}

void tst_template_menu::reopen()
{
    // Closing drops the items in memory, so pointers taken from temp() before this are not used
    // after it; each check looks the item up again.
    closeLists();
    openLists();
}

// The menu on a template lists these nine entries in this order, and the list taken with true must
// be empty.
void tst_template_menu::entriesOnATemplate()
{
    QStringList entries, off;
    whenPopup([&](QMenu *m) {
        entries = ModalDriver::menuEntries(m);
        off = ModalDriver::menuEntries(m, true);
        m->close();
    });
    lists.tempDb->popupMenu(nullptr, lists.tempDb->indexOf(temp("Web")));
    QCOMPARE(entries, QStringList({ u("新建模版"), u("导入"), u("更名"), u("导出"), u("更改"),
                                    u("删除"), u("复制"), u("生成证书"), u("生成证书申请") }));
    QCOMPARE(off, QStringList());
}

void tst_template_menu::exportThenImport()
{
    // A subdirectory distinct from dir, so the check of where the next file dialog opens can tell
    // the two apart.
    QVERIFY(QDir(dir.path()).mkpath("exported"));
    const QString file = path("exported/web copy.rez");
    QString proposed;
    whenModal([&](QWidget *w) {
        auto *fd = qobject_cast<QFileDialog *>(w);
        QVERIFY(fd);
        QCOMPARE(fd->windowTitle(), u("模版另存为"));
        // The dialog's first selected file is the proposed name: the template name plus ".rez", in
        // the work directory.
        proposed = fd->selectedFiles().value(0);
        ModalDriver::chooseFile(fd, file);
    });
    choose("Web", u("导出"));
    QCOMPARE(proposed, path("Web.rez"));
    QVERIFY(QFileInfo::exists(file));
    // The next file dialog opens where this file went.
    QCOMPARE(shell->workDir, path("exported"));

    // The exported file, imported from the menu, is the same template
    // under the file's name.
    whenModal([&](QWidget *w) {
        auto *fd = qobject_cast<QFileDialog *>(w);
        QVERIFY(fd);
        ModalDriver::chooseFile(fd, file);
    });
    // Import is reached from the menu on "Web", but it reads whichever file is chosen; the new
    // template takes the file's base name, "web copy".
    choose("Web", u("导入"));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QCOMPARE(lists.tempDb->itemNames(), QStringList({ "Web", "web copy" }));
    reopen();
    pki_temp *back = temp("web copy");
    QVERIFY(back);
    QCOMPARE(back->xname, temp("Web")->xname);
    QCOMPARE(back->nsComment, QString("from template"));
    QCOMPARE(back->keyUsage, int(digitalSignature | keyEncipherment));
    QCOMPARE(back->validNumber, 2);
}

void tst_template_menu::cancelledExportWritesNothing()
{
    const QStringList before = QDir(dir.path()).entryList(QDir::Files);
    whenModal([](QWidget *w) {
        auto *fd = qobject_cast<QFileDialog *>(w);
        QVERIFY(fd);
        fd->reject();
    });
    choose("Web", u("导出"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), before);
    // A cancelled dialog leaves the work directory where it was, unlike a completed export.
    QCOMPARE(shell->workDir, dir.path());
    QVERIFY(shell->errors.isEmpty());
}

// An existing file is replaced only when the operator says so, and only the
// file the question was about: one swapped in while the question is up
// (here a file of someone else's moved over the name) is left as it is,
// and the operator is told the name changed.
void tst_template_menu::fileSwappedWhileAskedIsKept()
{
    const QString file = path("asked.rez"), other = path("other.rez");
    QVERIFY(TestFiles::writeAll(file, "asked about"));
    QVERIFY(TestFiles::writeAll(other, "swapped in"));
    bool asked = false;
    // Stands in for a change made between the question and the write: it removes the file that was
    // asked about and moves the other file over its name.
    const auto swapAndReplace = [&] {
        asked = true;
        QVERIFY(QFile::remove(file));
        QVERIFY(QFile::rename(other, file));
    };
    // Only the question containing "已经存在" triggers the swap and gets 1; any other box gets 0, as
    // in the default.
    MessageBox::setAnswerer([&](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        if (!text.contains(u("已经存在")))
            return 0;
        swapAndReplace();
        return 1;
    });
    // A question the file dialog asks itself is answered the same way; a
    // timer of this test's own, gone with it.
    QTimer boxPoll;
    // Polls every 5 ms for a modal QMessageBox and is stopped right after choose returns.
    boxPoll.setInterval(5);
    connect(&boxPoll, &QTimer::timeout, [&] {
        if (auto *question = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            swapAndReplace();
            question->button(QMessageBox::Yes)->click();
        }
    });
    boxPoll.start();
    whenModal([&](QWidget *w) {
        auto *fd = qobject_cast<QFileDialog *>(w);
        QVERIFY(fd);
        ModalDriver::chooseFile(fd, file);
    });
    choose("Web", u("导出"));
    boxPoll.stop();
    // Puts the default answerer back; the one above captures this function's locals by reference,
    // and they are gone once it returns.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
    QVERIFY(asked);
    // The swapped-in content survives, there was one question, and one error names the file once
    // and does not report a failed write.
    QCOMPARE(TestFiles::readAll(file), QByteArray("swapped in"));
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(u("已经存在")), qPrintable(boxes.first()));
    QCOMPARE(shell->errors.size(), 1);
    QVERIFY2(shell->errors.first().contains(u("确认之后，这个名称下的内容变了")), qPrintable(shell->errors.first()));
    // Nothing was written: said once, with the file named once.
    QVERIFY2(!shell->errors.first().contains(u("写入文件出错")), qPrintable(shell->errors.first()));
    QCOMPARE(shell->errors.first().count(file), 1);
}

void tst_template_menu::acceptedEditIsStored()
{
    // Set true if the name field is disabled or read-only; either counts as not editable.
    bool fixedName = false;
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<NewX509 *>(w);
        QVERIFY(dlg);
        QCOMPARE(dlg->getItemType(), int(TEMP_RECORD));
        // The form shows the template; its name is not edited here.
        QCOMPARE(dlg->commonName->text(), QString("web.example"));
        QCOMPARE(dlg->nsComment->text(), QString("from template"));
        fixedName = !dlg->description->isEnabled() || dlg->description->isReadOnly();
        QCOMPARE(dlg->description->text(), QString("Web"));
        dlg->commonName->setText("www.example");
        dlg->nsComment->setText("edited");
        // The validity count is entered as text and must come back as the integer 5.
        dlg->validNumber->setText("5");
        dlg->okButton->click();
    });
    choose("Web", u("更改"));
    QVERIFY(fixedName);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    reopen();
    pki_temp *t = temp("Web");
    QVERIFY(t);
    // One row after reopening: the accepted edit replaced "Web" in place instead of adding a
    // second template.
    QCOMPARE(lists.tempDb->rowCount(), 1);
    QCOMPARE(t->xname.getEntryByNid(NID_commonName), QString("www.example"));
    // A field the form did not touch keeps its stored value.
    QCOMPARE(t->xname.getEntryByNid(NID_organizationName), u("Örg 名"));
    QCOMPARE(t->nsComment, QString("edited"));
    QCOMPARE(t->validNumber, 5);
    QCOMPARE(t->keyUsage, int(digitalSignature | keyEncipherment));

    // Cancelled, the edit leaves the template as it was.
    whenModal([](QWidget *w) {
        auto *dlg = qobject_cast<NewX509 *>(w);
        QVERIFY(dlg);
        dlg->nsComment->setText("not kept");
        dlg->reject();
    });
    // The cancelled edit must be unchanged both in memory and after reopening.
    choose("Web", u("更改"));
    QCOMPARE(temp("Web")->nsComment, QString("edited"));
    reopen();
    QCOMPARE(temp("Web")->nsComment, QString("edited"));
}

void tst_template_menu::duplicateIsStored()
{
    choose("Web", u("复制"));
    // The second copy of "Web" gets the suffix "_1", because "Web 复制" is already taken.
    choose("Web", u("复制"));
    QCOMPARE(lists.tempDb->itemNames(), QStringList({ "Web", u("Web 复制"), u("Web 复制_1") }));
    reopen();
    pki_temp *copy = temp(u("Web 复制"));
    QVERIFY(copy);
    QCOMPARE(copy->xname, temp("Web")->xname);
    QCOMPARE(copy->nsComment, QString("from template"));
    QCOMPARE(copy->keyUsage, temp("Web")->keyUsage);
    // The copy is a template of its own: editing it leaves the original.
    QVERIFY(copy != temp("Web"));
}

void tst_template_menu::certificateFromTemplate()
{
    QStringList seen;
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<NewX509 *>(w);
        QVERIFY(dlg);
        QCOMPARE(dlg->getItemType(), int(CERT_RECORD));
        // Filled from the template, which cannot be swapped here.
        QCOMPARE(dlg->commonName->text(), QString("web.example"));
        QCOMPARE(dlg->nsComment->text(), QString("from template"));
        QVERIFY(!dlg->tempList->isEnabled());
        // findText gives -1 if no entry matches; no key is then selected, and the QVERIFY below
        // stops the test.
        dlg->keyList->setCurrentIndex(dlg->keyList->findText("signer (RSA)"));
        QVERIFY(dlg->selectedKey());
        dlg->selfSignRB->setChecked(true);
        // The serial is entered as hex, and getSerial().toHex() must read "2A" back.
        dlg->serialNr->setText("2A");
        dlg->description->setText("from web");
        dlg->okButton->click();
    });
    choose("Web", u("生成证书"));
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    reopen();
    auto *c = qobject_cast<pki_x509 *>(lists.certDb->findByName("from web"));
    QVERIFY(c);
    QCOMPARE(c->getSubject().getEntryByNid(NID_commonName), QString("web.example"));
    QCOMPARE(c->getSubject().getEntryByNid(NID_organizationName), u("Örg 名"));
    QCOMPARE(c->getSerial().toHex(), QString("2A"));
    QVERIFY(c->hasExtension(NID_netscape_comment));
    QVERIFY(c->hasExtension(NID_key_usage));
    const QString html = c->getExtensions().getHtml("\n");
    QVERIFY2(html.contains("from template"), qPrintable(html));
    QVERIFY2(html.contains("Digital Signature") && html.contains("Key Encipherment"),
             qPrintable(html));
    // The template set only those two key usage bits, so Certificate Sign must not appear.
    QVERIFY2(!html.contains("Certificate Sign"), qPrintable(html));
    // The template's two years.
    int days = 0, secs = 0;
    // Measured as whole days plus seconds; 729 to 731 days allows for a leap day within the two
    // years.
    const Asn1TimePtr from(c->getNotBefore().get()), to(c->getNotAfter().get());
    QVERIFY(ASN1_TIME_diff(&days, &secs, from.get(), to.get()));
    QVERIFY2(days >= 729 && days <= 731, qPrintable(QString::number(days)));
    // The certificate is tied to the very key object imported as "signer".
    QCOMPARE(c->getPrivKey(), qobject_cast<pki_key *>(lists.keyDb->findByName("signer")));
    // The template is as it was.
    QCOMPARE(temp("Web")->nsComment, QString("from template"));
}

void tst_template_menu::cancelledCertificateMakesNothing()
{
    whenModal([](QWidget *w) {
        auto *dlg = qobject_cast<NewX509 *>(w);
        QVERIFY(dlg);
        dlg->reject();
    });
    choose("Web", u("生成证书"));
    QCOMPARE(lists.certDb->rowCount(), 0);
    // Counts both the rows in the window and the live certificate records in the file, so nothing
    // was shown and nothing was written.
    QCOMPARE(TestFiles::liveRecordCount(dbName, CERT_RECORD), 0);
    QVERIFY(shell->errors.isEmpty());
}

void tst_template_menu::requestFromTemplate()
{
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<NewX509 *>(w);
        QVERIFY(dlg);
        QCOMPARE(dlg->getItemType(), int(REQ_RECORD));
        QCOMPARE(dlg->commonName->text(), QString("web.example"));
        dlg->keyList->setCurrentIndex(dlg->keyList->findText("signer (RSA)"));
        QVERIFY(dlg->selectedKey());
        dlg->description->setText("web request");
        dlg->okButton->click();
    });
    choose("Web", u("生成证书申请"));
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    reopen();
    auto *r = qobject_cast<pki_x509req *>(lists.reqDb->findByName("web request"));
    QVERIFY(r);
    QCOMPARE(r->getSubject().getEntryByNid(NID_commonName), QString("web.example"));
    QCOMPARE(r->getSubject().getEntryByNid(NID_organizationName), u("Örg 名"));
    // verify() returning 1 shows the request was signed with the chosen key; no certificate is
    // made along the way.
    QCOMPARE(r->verify(), 1);
    QCOMPARE(lists.certDb->rowCount(), 0);
}

// QTEST_MAIN runs initTestCase once, then each test between init and cleanup.
QTEST_MAIN(tst_template_menu)
#include "tst_template_menu.moc"
