#include <QtTest>

#include <memory>

#include <QFileDialog>
#include <QMessageBox>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ExportCert.h"
#include "ExportDer.h"
#include "ExportFileName.h"
#include "ExportKey.h"
#include "ExportTarget.h"
#include "MessageBox.h"
#include "ModalDriver.h"
#include "OtherUser.h"
#include "SafeFile.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "db_lock.h"
#include "errorEx.h"
#include "errorOf.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_key.h"
#include "platform.h"

namespace {

// With ROZI_DIALOG_SHOTS set, the dialog is saved as a picture there.
void shot(QDialog *dlg, const QString &name)
{
    const QString dir = qEnvironmentVariable("ROZI_DIALOG_SHOTS");
    if (dir.isEmpty())
        return;
    dlg->show();
    QCoreApplication::processEvents();
    dlg->grab().save(dir + "/dlgkey-" + name + ".png");
    dlg->hide();
}

// Check mark and enabled state of a box: "1e", "0d" and so on.
QString state(const QCheckBox *box)
{
    return QString(box->isChecked() ? "1" : "0") + (box->isEnabled() ? "e" : "d");
}

QString states(const ExportKey &dlg)
{
    return state(dlg.exportPrivate) + " " + state(dlg.exportPkcs8) + " " + state(dlg.encryptKey);
}

QStringList rows(const QComboBox *box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); i++)
        texts << box->itemText(i);
    return texts;
}

// The operator picks a format: the current row changes and "activated"
// is emitted, as a pick in the list does.
void pick(QComboBox *box, const QString &text)
{
    const int row = box->findText(text);
    QVERIFY2(row >= 0, qPrintable(text));
    box->setCurrentIndex(row);
    emit box->activated(row);
}

// Runs the actions, each "fmt:X" (pick a format) or "priv", "p8", "enc"
// (a click on that box, as the operator's).
void act(ExportKey &dlg, const QStringList &actions)
{
    for (const QString &a : actions) {
        if (a.startsWith("fmt:"))
            pick(dlg.exportFormat, a.mid(4));
        else if (a == "priv")
            dlg.exportPrivate->click();
        else if (a == "p8")
            dlg.exportPkcs8->click();
        else if (a == "enc")
            dlg.encryptKey->click();
        else
            QFAIL(qPrintable("unknown action " + a));
    }
}

// What the key list writes from the accepted dialog: the current text of
// the format and the three marks, whether their boxes are enabled or not.
// It hands the write what the operator agreed to on OK.
void writeAsKeyList(ExportKey &dlg, pki_key *key)
{
    const QString fname = dlg.filename->text();
    const QString format = dlg.exportFormat->currentText();
    const bool pem = format == "PEM";
    const EVP_CIPHER *enc = dlg.encryptKey->isChecked() ? EVP_des_ede3_cbc() : nullptr;
    if (!dlg.exportPrivate->isChecked())
        key->writePublicKey(fname, pem, dlg.takeAgreement());
    else if (dlg.exportPkcs8->isChecked())
        key->writePkcs8(fname, enc, ShellBridge::passWrite, pem, dlg.takeAgreement());
    else if (format == "PVK")
        key->writeKey(fname, pki_key::formatPvk, nullptr, nullptr, QByteArray(), dlg.takeAgreement());
    else
        key->writeKey(fname, enc, ShellBridge::passWrite, pem, dlg.takeAgreement());
}

// What a key file holds, found by reading it back with the library:
// "public", "private", "pkcs8", "pkcs8 encrypted", "private encrypted" or
// "pvk", each with " pem" or " der".
QString fileKind(const QString &file)
{
    const QByteArray data = TestFiles::readAll(file);
    if (data.startsWith(QByteArray("\x1e\xf1\xb5\xb0", 4)))
        return "pvk";
    if (data.startsWith("-----BEGIN PUBLIC KEY-----"))
        return "public pem";
    if (data.startsWith("-----BEGIN ENCRYPTED PRIVATE KEY-----"))
        return "pkcs8 encrypted pem";
    if (data.startsWith("-----BEGIN PRIVATE KEY-----"))
        return "pkcs8 pem";
    if (data.startsWith("-----BEGIN RSA PRIVATE KEY-----") ||
        data.startsWith("-----BEGIN DSA PRIVATE KEY-----"))
        return data.contains("Proc-Type: 4,ENCRYPTED") ? "private encrypted pem" : "private pem";
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data.constData());
    const long len = long(data.size());
    ERR_set_mark();
    QString kind = "unknown";
    const unsigned char *q = p;
    if (EVP_PKEY *k = d2i_PUBKEY(nullptr, &q, len)) {
        kind = "public der";
        EVP_PKEY_free(k);
    } else if (X509_SIG *s = (q = p, d2i_X509_SIG(nullptr, &q, len))) {
        kind = "pkcs8 encrypted der";
        X509_SIG_free(s);
    } else if (PKCS8_PRIV_KEY_INFO *i = (q = p, d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, len))) {
        kind = "pkcs8 der";
        PKCS8_PRIV_KEY_INFO_free(i);
    } else if (EVP_PKEY *k = (q = p, d2i_AutoPrivateKey(nullptr, &q, len))) {
        kind = "private der";
        EVP_PKEY_free(k);
    }
    ERR_pop_to_mark();
    return kind;
}

// The kind that the dialog's boxes promise.
QString promised(const ExportKey &dlg)
{
    const QString format = dlg.exportFormat->currentText();
    if (format == "PVK")
        return "pvk";
    const QString enc = dlg.encryptKey->isChecked() ? " encrypted" : "";
    QString kind;
    if (!dlg.exportPrivate->isChecked())
        kind = "public";
    else if (dlg.exportPkcs8->isChecked())
        kind = "pkcs8" + enc;
    else
        kind = "private" + enc;
    return kind + (format == "PEM" ? " pem" : " der");
}

// One export dialog of either kind, with the widgets every kind has.
struct AnyExport {
    std::unique_ptr<QDialog> dlg;
    QLineEdit *filename = nullptr;
    QAbstractButton *ok = nullptr;
    QAbstractButton *browse = nullptr;
    QComboBox *format = nullptr;
    // What the operator agreed to on OK, as the list takes it for its write.
    std::function<SafeFile::Agreement()> takeAgreement;
};

// kind: "key", "der" (requests and revocation lists) or "cert".
AnyExport makeExport(const QString &kind, const QString &fname, const ExportTarget &target)
{
    AnyExport e;
    if (kind == "key") {
        auto *d = new ExportKey(nullptr, fname, false, EVP_PKEY_RSA);
        d->setTarget(target);
        e.dlg.reset(d);
        e.filename = d->filename;
        e.ok = d->PushButton7;
        e.browse = d->fileBut;
        e.format = d->exportFormat;
        e.takeAgreement = [d] { return d->takeAgreement(); };
    } else if (kind == "der") {
        auto *d = new ExportDer(nullptr, fname, "x( *.pem )");
        d->setTarget(target);
        e.dlg.reset(d);
        e.filename = d->filename;
        e.ok = d->PushButton7;
        e.browse = d->fileBut;
        e.format = d->exportFormat;
        e.takeAgreement = [d] { return d->takeAgreement(); };
    } else {
        auto *d = new ExportCert(nullptr, fname, true);
        d->setTarget(target);
        e.dlg.reset(d);
        e.filename = d->filename;
        e.ok = d->PushButton7;
        e.browse = d->fileBut;
        e.format = d->exportFormat;
        e.takeAgreement = [d] { return d->takeAgreement(); };
    }
    return e;
}

// A team's shared folder as an administrator makes it: root's, the team
// may write into it, no sticky bit.
bool teamFolder(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    return ::mkdir(p.constData(), 0700) == 0 && ::chown(p.constData(), 0, OtherUser::TEAM) == 0
           && ::chmod(p.constData(), 02770) == 0;
}

} // namespace

class tst_export_dialogs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void withSuffix_data();
    void withSuffix();
    void resolved_data();
    void resolved();

    void exportDerStart();
    void exportDerSuffixFollowsPick_data();
    void exportDerSuffixFollowsPick();
    void exportDerBrowse_data();
    void exportDerBrowse();
    void exportDerAcceptResolvesName_data();
    void exportDerAcceptResolvesName();

    void exportKeyStart_data();
    void exportKeyStart();
    void exportKeyStates_data();
    void exportKeyStates();
    void exportKeyWritesWhatBoxesSay_data();
    void exportKeyWritesWhatBoxesSay();
    void exportKeySuffix_data();
    void exportKeySuffix();
    void exportKeyBrowseKeepsSuffix();

    void targetProtectsDatabase_data();
    void targetProtectsDatabase();
    void targetKnowsOpenDatabaseByItsFile_data();
    void targetKnowsOpenDatabaseByItsFile();
    void targetRefusesUnwritable_data();
    void targetRefusesUnwritable();
    void targetSaysUnsearchable_data();
    void targetSaysUnsearchable();
    void dialogRefusalKeepsItOpen_data();
    void dialogRefusalKeepsItOpen();
    void dialogAsksBeforeReplacing_data();
    void dialogAsksBeforeReplacing();
    void dialogSaysWhereALinkPoints_data();
    void dialogSaysWhereALinkPoints();
    void linkToNothingIsAskedAboutANewFile_data();
    void linkToNothingIsAskedAboutANewFile();
    void dialogAsksItsOwnQuestion_data();
    void dialogAsksItsOwnQuestion();
    void fileSwappedWhileAskedIsKept_data();
    void fileSwappedWhileAskedIsKept();
    void writeRefusesWhatChangedWhileAsked_data();
    void writeRefusesWhatChangedWhileAsked();
    void stickyFolderNamesTheOwner();
    void replaceQuestionSaysWhatStandsThere_data();
    void replaceQuestionSaysWhatStandsThere();
    void writeIntoAFolderGoneSaysWhy_data();
    void writeIntoAFolderGoneSaysWhy();
    void agreementGoesWithItsExport_data();
    void agreementGoesWithItsExport();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    // Answers the save-file dialog that func opens with answer (empty:
    // cancel); what the dialog offered is kept in the members below.
    void answerFileDialog(const std::function<void()> &func, const QString &answer);

    QTemporaryDir dir;
    std::unique_ptr<ScriptedShell> shell;
    QStringList fileDialogFilters;
    QString fileDialogTitle;
    QString fileDialogStart;
    // Texts of the message boxes shown, and the button index they get.
    QStringList boxes;
    int boxAnswer = 0;
};

void tst_export_dialogs::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    const QString d = dir.path();
    QVERIFY(!TestFiles::runOpenssl({ "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                     "rsa_keygen_bits:1024", "-out", "rsa.pem" }, d).isNull());
    QVERIFY(!TestFiles::runOpenssl({ "pkey", "-in", "rsa.pem", "-pubout", "-out", "rsapub.pem" },
                                   d).isNull());
    QVERIFY(!TestFiles::runOpenssl({ "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                                     "dsa_paramgen_bits:1024", "-out", "dsaparam.pem" }, d).isNull());
    QVERIFY(!TestFiles::runOpenssl({ "genpkey", "-paramfile", "dsaparam.pem", "-out", "dsa.pem" },
                                   d).isNull());
    QVERIFY(QDir(d).mkdir("work.dir"));
}

void tst_export_dialogs::init()
{
    ERR_clear_error();
    shell = std::make_unique<ScriptedShell>();
    shell->workDir = path("work.dir");
    boxes.clear();
    boxAnswer = 0;
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return boxAnswer;
    });
}

void tst_export_dialogs::cleanup()
{
    MessageBox::setAnswerer(nullptr);
    shell.reset();
}

void tst_export_dialogs::answerFileDialog(const std::function<void()> &func, const QString &answer)
{
    fileDialogFilters.clear();
    fileDialogTitle.clear();
    fileDialogStart.clear();
    bool seen = false;
    QTimer::singleShot(0, [&]() {
        auto *fd = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!fd)
            return;
        seen = true;
        fileDialogFilters = fd->nameFilters();
        fileDialogTitle = fd->windowTitle();
        fileDialogStart = fd->directory().absolutePath();
        if (answer.isEmpty()) {
            fd->reject();
        } else {
            fd->selectFile(answer);
            QMetaObject::invokeMethod(fd, "accept");
        }
    });
    func();
    QVERIFY(seen);
}

// ---------------------------------------------------------------- file names

void tst_export_dialogs::withSuffix_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("result");

    QTest::newRow("swap") << "/home/u/req.pem" << "der" << "/home/u/req.der";
    QTest::newRow("swap back") << "/home/u/req.der" << "pem" << "/home/u/req.pem";
    QTest::newRow("last dot only") << "/home/u/a.b.c" << "pvk" << "/home/u/a.b.pvk";
    // A file name without a suffix keeps its name.
    QTest::newRow("no dot") << "/home/u/key" << "der" << "/home/u/key.der";
    QTest::newRow("bare name") << "key" << "pvk" << "key.pvk";
    // The only dot lies in a directory: the directory stays whole.
    QTest::newRow("dot in directory") << "/home/u.v/key" << "pem" << "/home/u.v/key.pem";
    QTest::newRow("dot in windows directory") << "C:\\Users\\a.b\\key" << "der"
                                              << "C:\\Users\\a.b\\key.der";
    QTest::newRow("windows suffix") << "C:\\Users\\a.b\\key.pem" << "der"
                                    << "C:\\Users\\a.b\\key.der";
    QTest::newRow("trailing dot") << "/tmp/key." << "der" << "/tmp/key.der";
    QTest::newRow("hidden file") << "/tmp/.pem" << "der" << "/tmp/.der";
    QTest::newRow("empty") << "" << "der" << "";
    QTest::newRow("directory only") << "/tmp/dir/" << "der" << "/tmp/dir/";
    QTest::newRow("parent") << "/tmp/.." << "der" << "/tmp/..";
}

void tst_export_dialogs::withSuffix()
{
    QFETCH(QString, name);
    QFETCH(QString, suffix);
    QFETCH(QString, result);
    QCOMPARE(ExportFileName::withSuffix(name, suffix), result);
}

void tst_export_dialogs::resolved_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("relativeToWork");   // "" when unchanged

    QTest::newRow("bare name") << "req.pem" << "req.pem";
    QTest::newRow("bare suffix") << "der" << "der";
    QTest::newRow("below") << "sub/req.der" << "sub/req.der";
    QTest::newRow("dot path") << "./x/../req.pem" << "req.pem";
    QTest::newRow("a folder's name") << "sub/" << "sub/";
    QTest::newRow("a folder's dot") << "x/../sub/." << "sub/";
    QTest::newRow("absolute") << "/var/tmp/req.pem" << "";
    QTest::newRow("empty") << "" << "";
}

void tst_export_dialogs::resolved()
{
    QFETCH(QString, name);
    QFETCH(QString, relativeToWork);
    const QString expected = relativeToWork.isEmpty() ? name
                                                      : path("work.dir") + "/" + relativeToWork;
    QCOMPARE(ExportFileName::resolved(name), expected);
}

// ---------------------------------------------------------------- ExportDer

void tst_export_dialogs::exportDerStart()
{
    // The caller's name keeps its suffix, whatever it is.
    ExportDer dlg(nullptr, path("work.dir/my req.crl"), QString::fromUtf8("证书申请( *.pem *.der *.crl )"));
    dlg.label->setText(QString::fromUtf8("导出证书申请"));
    shot(&dlg, "exportder");
    QCOMPARE(dlg.windowTitle(), MessageBox::programTitle);
    QCOMPARE(dlg.filename->text(), path("work.dir/my req.crl"));
    QCOMPARE(rows(dlg.exportFormat), QStringList({ "PEM", "DER" }));
    QCOMPARE(dlg.exportFormat->currentIndex(), 0);
    QCOMPARE(dlg.filter, QString::fromUtf8("证书申请( *.pem *.der *.crl )"));
    // A change by program is no pick: the name stays.
    dlg.exportFormat->setCurrentIndex(1);
    QCOMPARE(dlg.filename->text(), path("work.dir/my req.crl"));
}

void tst_export_dialogs::exportDerSuffixFollowsPick_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QStringList>("picks");
    QTest::addColumn<QString>("result");

    QTest::newRow("to DER") << "/x/req.pem" << QStringList({ "DER" }) << "/x/req.der";
    QTest::newRow("to DER and back") << "/x/req.pem" << QStringList({ "DER", "PEM" })
                                     << "/x/req.pem";
    QTest::newRow("no dot") << "/x/req" << QStringList({ "DER" }) << "/x/req.der";
    QTest::newRow("dot in directory") << "/x.y/req" << QStringList({ "PEM" }) << "/x.y/req.pem";
    QTest::newRow("empty stays empty") << "" << QStringList({ "DER" }) << "";
}

void tst_export_dialogs::exportDerSuffixFollowsPick()
{
    QFETCH(QString, start);
    QFETCH(QStringList, picks);
    QFETCH(QString, result);
    ExportDer dlg(nullptr, start, "x");
    for (const QString &p : picks)
        pick(dlg.exportFormat, p);
    QCOMPARE(dlg.filename->text(), result);
}

void tst_export_dialogs::exportDerBrowse_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("result");

    QTest::newRow("picked, PEM current") << "PEM" << "picked.crl" << "picked.pem";
    QTest::newRow("picked, DER current") << "DER" << "picked.crl" << "picked.der";
    QTest::newRow("cancelled") << "DER" << "" << "work.dir/start.der";
}

void tst_export_dialogs::exportDerBrowse()
{
    QFETCH(QString, format);
    QFETCH(QString, answer);
    QFETCH(QString, result);
    const QString filter = QString::fromUtf8("吊销列表( *.pem *.der *.crl )");
    ExportDer dlg(nullptr, "start.pem", filter);
    dlg.exportFormat->setCurrentIndex(dlg.exportFormat->findText(format));
    answerFileDialog([&] { dlg.fileBut->click(); },
                     answer.isEmpty() ? QString() : path(answer));
    QCOMPARE(fileDialogFilters, QStringList({ filter, QString::fromUtf8("所有文件( *.* )") }));
    // A bare name starts the browsing in the working directory.
    QCOMPARE(fileDialogStart, path("work.dir"));
    // After a cancel the current name keeps its place; it is resolved on
    // acceptance.
    const QString expected = answer.isEmpty() ? QString("start.") + format.toLower()
                                              : path(result);
    QCOMPARE(dlg.filename->text(), expected);
}

void tst_export_dialogs::exportDerAcceptResolvesName_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("result");   // relative to the temporary dir

    QTest::newRow("bare name") << "req.der" << "work.dir/req.der";
    QTest::newRow("bare suffix") << "der" << "work.dir/der";
    QTest::newRow("absolute") << "ABS/req.pem" << "req.pem";
    QTest::newRow("empty") << "" << "";
}

void tst_export_dialogs::exportDerAcceptResolvesName()
{
    QFETCH(QString, typed);
    QFETCH(QString, result);
    typed.replace("ABS", dir.path());
    ExportDer dlg(nullptr, "x.pem", "x");
    dlg.filename->setText(typed);
    QTimer::singleShot(0, [&] { dlg.PushButton7->click(); });
    QCOMPARE(dlg.exec(), int(QDialog::Accepted));
    QCOMPARE(dlg.filename->text(), result.isEmpty() ? QString() : path(result));

    ExportDer cancelled(nullptr, "x.pem", "x");
    QTimer::singleShot(0, [&] { cancelled.PushButton9->click(); });
    QCOMPARE(cancelled.exec(), int(QDialog::Rejected));
}

// ---------------------------------------------------------------- ExportKey

void tst_export_dialogs::exportKeyStart_data()
{
    QTest::addColumn<bool>("onlyPub");
    QTest::addColumn<int>("keyType");
    QTest::addColumn<QStringList>("formats");
    QTest::addColumn<QString>("boxes");

    QTest::newRow("RSA private") << false << int(EVP_PKEY_RSA)
                                 << QStringList({ "PEM", "DER", "PVK" }) << "1e 0e 0e";
    QTest::newRow("DSA private") << false << int(EVP_PKEY_DSA) << QStringList({ "PEM", "DER" })
                                 << "1e 0e 0e";
    QTest::newRow("RSA public") << true << int(EVP_PKEY_RSA) << QStringList({ "PEM", "DER" })
                                << "0d 0d 0d";
    QTest::newRow("DSA public") << true << int(EVP_PKEY_DSA) << QStringList({ "PEM", "DER" })
                                << "0d 0d 0d";
}

void tst_export_dialogs::exportKeyStart()
{
    QFETCH(bool, onlyPub);
    QFETCH(int, keyType);
    QFETCH(QStringList, formats);
    QFETCH(QString, boxes);
    ExportKey dlg(nullptr, "/x/my key.pem", onlyPub, keyType);
    if (!onlyPub && keyType == EVP_PKEY_RSA)
        shot(&dlg, "exportkey");
    QCOMPARE(dlg.windowTitle(), MessageBox::programTitle);
    QCOMPARE(dlg.filename->text(), QString("/x/my key.pem"));
    QCOMPARE(dlg.onlyPub, onlyPub);
    QCOMPARE(rows(dlg.exportFormat), formats);
    QCOMPARE(dlg.exportFormat->currentText(), QString("PEM"));
    QCOMPARE(states(dlg), boxes);
}

void tst_export_dialogs::exportKeyStates_data()
{
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QString>("boxes");   // private, PKCS#8, encrypt

    QTest::newRow("PEM") << QStringList() << "1e 0e 0e";
    QTest::newRow("PEM encrypted") << QStringList({ "enc" }) << "1e 0e 1e";
    QTest::newRow("PEM PKCS#8 encrypted") << QStringList({ "p8", "enc" }) << "1e 1e 1e";
    QTest::newRow("DER") << QStringList({ "fmt:DER" }) << "1e 0e 0d";
    QTest::newRow("DER PKCS#8") << QStringList({ "fmt:DER", "p8" }) << "1e 1e 0e";
    QTest::newRow("DER PKCS#8 encrypted") << QStringList({ "fmt:DER", "p8", "enc" }) << "1e 1e 1e";
    // Plain DER cannot be encrypted: the mark goes while the box is off
    // and comes back with a form that can.
    QTest::newRow("encrypt, then DER") << QStringList({ "enc", "fmt:DER" }) << "1e 0e 0d";
    QTest::newRow("encrypt, DER, PKCS#8") << QStringList({ "enc", "fmt:DER", "p8" }) << "1e 1e 1e";
    QTest::newRow("encrypt, DER, PEM") << QStringList({ "enc", "fmt:DER", "fmt:PEM" })
                                       << "1e 0e 1e";
    QTest::newRow("PKCS#8 DER, uncheck PKCS#8") << QStringList({ "fmt:DER", "p8", "enc", "p8" })
                                                << "1e 0e 0d";
    // Without the private part there is nothing to put in PKCS#8 or to
    // encrypt.
    QTest::newRow("public only") << QStringList({ "p8", "enc", "priv" }) << "0e 0d 0d";
    QTest::newRow("private again") << QStringList({ "p8", "enc", "priv", "priv" }) << "1e 0e 1e";
    QTest::newRow("public, DER, PEM") << QStringList({ "priv", "fmt:DER", "fmt:PEM" })
                                     << "0e 0d 0d";
    // PVK is the private key itself, unencrypted.
    QTest::newRow("PVK") << QStringList({ "fmt:PVK" }) << "1d 0d 0d";
    QTest::newRow("PVK over PKCS#8") << QStringList({ "p8", "enc", "fmt:PVK" }) << "1d 0d 0d";
    QTest::newRow("PVK over public") << QStringList({ "priv", "fmt:PVK" }) << "1d 0d 0d";
    QTest::newRow("PVK, clicks ignored") << QStringList({ "fmt:PVK", "priv", "p8", "enc" })
                                         << "1d 0d 0d";
    // Leaving PVK brings back the operator's marks.
    QTest::newRow("PVK, back to PEM") << QStringList({ "p8", "enc", "fmt:PVK", "fmt:PEM" })
                                      << "1e 1e 1e";
    QTest::newRow("public, PVK, DER") << QStringList({ "priv", "fmt:PVK", "fmt:DER" })
                                      << "0e 0d 0d";
}

void tst_export_dialogs::exportKeyStates()
{
    QFETCH(QStringList, actions);
    QFETCH(QString, boxes);
    ExportKey dlg(nullptr, "/x/k.pem", false, EVP_PKEY_RSA);
    act(dlg, actions);
    QCOMPARE(states(dlg), boxes);
}

void tst_export_dialogs::exportKeyWritesWhatBoxesSay_data()
{
    QTest::addColumn<QString>("keyFile");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QString>("kind");

    QTest::newRow("PEM") << "rsa.pem" << QStringList() << "private pem";
    QTest::newRow("PEM encrypted") << "rsa.pem" << QStringList({ "enc" })
                                   << "private encrypted pem";
    QTest::newRow("DER") << "rsa.pem" << QStringList({ "fmt:DER" }) << "private der";
    QTest::newRow("encrypt, then DER") << "rsa.pem" << QStringList({ "enc", "fmt:DER" })
                                       << "private der";
    QTest::newRow("DER PKCS#8") << "rsa.pem" << QStringList({ "fmt:DER", "p8" }) << "pkcs8 der";
    QTest::newRow("DER PKCS#8 encrypted") << "rsa.pem" << QStringList({ "fmt:DER", "p8", "enc" })
                                          << "pkcs8 encrypted der";
    QTest::newRow("PEM PKCS#8 encrypted") << "rsa.pem" << QStringList({ "p8", "enc" })
                                          << "pkcs8 encrypted pem";
    QTest::newRow("public PEM") << "rsa.pem" << QStringList({ "enc", "priv" }) << "public pem";
    QTest::newRow("public DER") << "rsa.pem" << QStringList({ "priv", "fmt:DER" }) << "public der";
    QTest::newRow("PVK") << "rsa.pem" << QStringList({ "fmt:PVK" }) << "pvk";
    QTest::newRow("PVK over PKCS#8") << "rsa.pem" << QStringList({ "p8", "enc", "fmt:PVK" })
                                     << "pvk";
    QTest::newRow("PVK over public") << "rsa.pem" << QStringList({ "priv", "fmt:PVK" }) << "pvk";
    QTest::newRow("DSA DER PKCS#8") << "dsa.pem" << QStringList({ "fmt:DER", "p8" }) << "pkcs8 der";
    QTest::newRow("DSA PEM encrypted") << "dsa.pem" << QStringList({ "enc" })
                                       << "private encrypted pem";
    QTest::newRow("public-only key") << "rsapub.pem" << QStringList() << "public pem";
    QTest::newRow("public-only key DER") << "rsapub.pem" << QStringList({ "fmt:DER" })
                                         << "public der";
}

void tst_export_dialogs::exportKeyWritesWhatBoxesSay()
{
    QFETCH(QString, keyFile);
    QFETCH(QStringList, actions);
    QFETCH(QString, kind);

    pki_key key;
    key.loadFromFile(path(keyFile));
    ExportKey dlg(nullptr, path("work.dir/out.pem"), key.isPubKey(), key.getKeyType());
    act(dlg, actions);
    // The boxes say what is written ...
    QCOMPARE(promised(dlg), kind);
    // ... and the key list, reading them, writes exactly that.
    shell->queuePassword("export pass");
    QFile::remove(dlg.filename->text());
    try {
        writeAsKeyList(dlg, &key);
    } catch (const errorEx &e) {
        QFAIL(qPrintable(e.getString()));
    }
    QCOMPARE(fileKind(dlg.filename->text()), kind);
    // A password is asked exactly when the boxes say "encrypt".
    QCOMPARE(shell->prompts.size(), dlg.encryptKey->isChecked() ? 1 : 0);
    if (kind.contains("encrypted")) {
        QByteArray out;
        QCOMPARE(TestFiles::openssl({ "pkey", "-in", dlg.filename->text(), "-inform",
                                      kind.endsWith("der") ? "DER" : "PEM", "-passin",
                                      "pass:export pass", "-noout" }, dir.path(), &out), 0);
    }
}

void tst_export_dialogs::exportKeySuffix_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("result");

    QTest::newRow("PEM to DER") << "/x/key.pem" << "DER" << "/x/key.der";
    QTest::newRow("to PVK") << "/x/key.pem" << "PVK" << "/x/key.pvk";
    QTest::newRow("no dot") << "/x/key" << "PVK" << "/x/key.pvk";
    QTest::newRow("dot in directory") << "/x.y/key" << "DER" << "/x.y/key.der";
    QTest::newRow("pk8 to PEM") << "/x/key.pk8" << "PEM" << "/x/key.pem";
}

void tst_export_dialogs::exportKeySuffix()
{
    QFETCH(QString, start);
    QFETCH(QString, format);
    QFETCH(QString, result);
    ExportKey dlg(nullptr, start, false, EVP_PKEY_RSA);
    pick(dlg.exportFormat, format);
    QCOMPARE(dlg.filename->text(), result);
}

void tst_export_dialogs::exportKeyBrowseKeepsSuffix()
{
    ExportKey dlg(nullptr, "key.pem", false, EVP_PKEY_RSA);
    answerFileDialog([&] { dlg.fileBut->click(); }, path("picked.pk8"));
    QCOMPARE(fileDialogTitle, QString::fromUtf8("私钥另存为"));
    QCOMPARE(fileDialogFilters, QStringList({ QString::fromUtf8("私钥( *.pem *.der *.pk8 *.pvk )"),
                                              QString::fromUtf8("所有文件( *.* )") }));
    QCOMPARE(fileDialogStart, path("work.dir"));
    QCOMPARE(dlg.filename->text(), path("picked.pk8"));
    QCOMPARE(dlg.exportFormat->currentText(), QString("PEM"));

    // A cancelled browse leaves the name alone.
    answerFileDialog([&] { dlg.fileBut->click(); }, QString());
    QCOMPARE(dlg.filename->text(), path("picked.pk8"));

    // Acceptance makes a bare name absolute in the working directory.
    dlg.filename->setText("typed.pem");
    QTimer::singleShot(0, [&] { dlg.PushButton7->click(); });
    QCOMPARE(dlg.exec(), int(QDialog::Accepted));
    QCOMPARE(dlg.filename->text(), path("work.dir/typed.pem"));
}

// ---------------------------------------------------------------- targets

void tst_export_dialogs::targetProtectsDatabase_data()
{
    QTest::addColumn<QString>("name");    // relative to the temporary dir
    QTest::addColumn<bool>("isProtected");

    QTest::newRow("database") << "db/open.vdb" << true;
    QTest::newRow("through ..") << "db/../db/./open.vdb" << true;
    QTest::newRow("symbolic link") << "link.vdb" << true;
    QTest::newRow("hard link") << "hard.vdb" << true;
    QTest::newRow("link to the folder") << "dblink/open.vdb" << true;
    QTest::newRow("lock file") << "db/open.vdb.lock" << true;
    QTest::newRow("lock through ..") << "dblink/../db/open.vdb.lock" << true;
    // A lock not taken yet is protected by its name.
    QTest::newRow("lock of a new database") << "db/new.vdb.lock" << true;
    QTest::newRow("new database") << "db/new.vdb" << true;
    QTest::newRow("other file") << "db/open.pem" << false;
    QTest::newRow("copy") << "copy.vdb" << false;
    QTest::newRow("same name elsewhere") << "work.dir/open.vdb" << false;
}

void tst_export_dialogs::targetProtectsDatabase()
{
    QFETCH(QString, name);
    QFETCH(bool, isProtected);
    QTemporaryDir t;
    QVERIFY(t.isValid());
    const QString db = t.filePath("db/open.vdb");
    QVERIFY(QDir(t.path()).mkpath("db"));
    QVERIFY(QDir(t.path()).mkpath("work.dir"));
    QVERIFY(TestFiles::writeAll(db, "records"));
    QVERIFY(TestFiles::writeAll(t.filePath("copy.vdb"), "records"));
    QVERIFY(QFile::link(db, t.filePath("link.vdb")));
    QVERIFY(QFile::link(t.filePath("db"), t.filePath("dblink")));
    QCOMPARE(::link(QFile::encodeName(db).constData(),
                    QFile::encodeName(t.filePath("hard.vdb")).constData()), 0);
    // The lock the shell holds while the database is open.
    db_lock lock(db);
    QVERIFY(QFileInfo::exists(db + ".lock"));

    ExportTarget target = ExportTarget::forDatabase(db);
    target.protect(t.filePath("db/new.vdb"));
    target.protect(db_lock::lockFileName(t.filePath("db/new.vdb")));
    const QString full = t.filePath(name);
    QCOMPARE(target.isProtected(full), isProtected);
    const QString why = target.refusal(full);
    QCOMPARE(why.contains(QString::fromUtf8("当前打开的数据库")), isProtected);
    if (isProtected) {
        QVERIFY(why.contains(QDir::toNativeSeparators(full)));
        const QString thrown = [&] {
            try {
                target.check(full);
            } catch (const errorEx &e) {
                return e.getString();
            }
            return QString();
        }();
        QCOMPARE(thrown, why);
    }
    // Nothing protected: no name is refused for that reason.
    QVERIFY(!ExportTarget().isProtected(full));
}

void tst_export_dialogs::targetKnowsOpenDatabaseByItsFile_data()
{
    // Paths are relative to the temporary dir; a name starting with ".."
    // is opened from W/sub.
    QTest::addColumn<QString>("named");    // the database's name as the shell opened it
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("dbNow");    // where the database lies afterwards
    QTest::addColumn<QString>("stranger"); // a file the old name leads to afterwards; empty: none

    QTest::newRow("its folder moved (mv W W2)") << "W/x.vdb" << "moved" << "W2/x.vdb" << "W/x.vdb";
    QTest::newRow("the working folder removed after the opening")
        << "../x.vdb" << "removed after" << "W/x.vdb" << "";
    QTest::newRow("started in a working folder already removed")
        << "../x.vdb" << "removed before" << "W/x.vdb" << "";
    QTest::newRow("its folder's link turned elsewhere") << "L/x.vdb" << "link turned" << "W/x.vdb" << "V/x.vdb";
    QTest::newRow("a teammate moved it aside in a 2770 folder")
        << "T/x.vdb" << "teammate" << "T/x.old" << "T/x.vdb";
}

// The shell names the database as it was opened; whatever that name leads
// to later, an export is refused on the file the lock holds and on the
// lock, and a file that merely took the old name is no database.
void tst_export_dialogs::targetKnowsOpenDatabaseByItsFile()
{
    QFETCH(QString, named);
    QFETCH(QString, change);
    QFETCH(QString, dbNow);
    QFETCH(QString, stranger);
    const bool team = change == "teammate";
    if (team && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    QTemporaryDir root;
    QVERIFY(root.isValid());
    auto encoded = [&](const QString &name) { return QFile::encodeName(root.filePath(name)); };
    QVERIFY(QDir().mkpath(root.filePath("W/sub")));
    QVERIFY(QDir().mkpath(root.filePath("V")));
    QVERIFY(TestFiles::writeAll(root.filePath("V/x.vdb"), "another database"));
    QVERIFY(QFile::link(root.filePath("W"), root.filePath("L")));
    if (team) {
        QCOMPARE(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
        QVERIFY(OtherUser::groupFolder(root.filePath("T"), 02770));
    }
    const QString startedIn = QDir::currentPath();
    const auto back = qScopeGuard([&] { QDir::setCurrent(startedIn); });
    QCOMPARE(::chdir(encoded("W/sub").constData()), 0);
    if (change == "removed before")
        QCOMPARE(::rmdir(encoded("W/sub").constData()), 0);
    const QString dbFile = named.startsWith("..") ? named : root.filePath(named);

    QVERIFY(TestFiles::writeAll(root.filePath(team ? "T/x.vdb" : "W/x.vdb"), "records"));
    db_lock lock(dbFile);
    if (change == "moved") {
        QCOMPARE(::rename(encoded("W").constData(), encoded("W2").constData()), 0);
        QVERIFY(QDir().mkpath(root.filePath("W")));
        QVERIFY(TestFiles::writeAll(root.filePath(stranger), "not the database"));
    }
    if (change == "removed after")
        QCOMPARE(::rmdir(encoded("W/sub").constData()), 0);
    if (change == "link turned") {
        QVERIFY(QFile::remove(root.filePath("L")));
        QVERIFY(QFile::link(root.filePath("V"), root.filePath("L")));
    }
    if (team) {
        const auto moveAside = [&] {
            return ::rename(encoded("T/x.vdb").constData(), encoded("T/x.old").constData()) == 0;
        };
        QVERIFY(OtherUser::run(moveAside, OtherUser::NOBODY, OtherUser::TEAM));
        QVERIFY(OtherUser::fileAs(OtherUser::NOBODY, root.filePath(stranger), "the teammate's", 0660,
                                  OtherUser::TEAM));
    }

    const ExportTarget target = ExportTarget::forDatabase(dbFile);
    const QString refused = QString::fromUtf8("当前打开的数据库");
    const QString lockNow = root.filePath(QFileInfo(dbNow).path() + "/x.vdb.lock");
    for (const QString &file : { root.filePath(dbNow), lockNow }) {
        QVERIFY2(QFileInfo::exists(file), qPrintable(file));
        QVERIFY2(target.isProtected(file), qPrintable(file));
        QVERIFY2(target.refusal(file).contains(refused), qPrintable(file));
    }
    if (!stranger.isEmpty()) {
        const QString file = root.filePath(stranger);
        QVERIFY2(!target.isProtected(file), qPrintable(file));
        QVERIFY2(!target.refusal(file).contains(refused), qPrintable(file));
    }
}

void tst_export_dialogs::targetRefusesUnwritable_data()
{
    QTest::addColumn<QString>("name");     // relative to the temporary dir
    QTest::addColumn<QString>("reason");   // part of the refusal; empty: accepted

    QTest::newRow("new file") << "work.dir/new.pem" << "";
    QTest::newRow("existing file") << "rsa.pem" << "";
    QTest::newRow("missing folder") << "Documents/new.pem"
                                    << QString::fromUtf8("文件夹不存在");
    QTest::newRow("missing folders") << "no/such/new.pem" << QString::fromUtf8("文件夹不存在");
    QTest::newRow("a folder") << "work.dir" << QString::fromUtf8("是一个文件夹");
    QTest::newRow("a folder with a slash") << "work.dir/" << QString::fromUtf8("是一个文件夹");
    QTest::newRow("a file with a slash") << "rsa.pem/" << QString::fromUtf8("是一个文件，不是文件夹");
    QTest::newRow("a file with a slash and a dot") << "rsa.pem/." << QString::fromUtf8("是一个文件，不是文件夹");
    QTest::newRow("a file taken for a folder") << "rsa.pem/new.pem"
                                               << QString::fromUtf8("是一个文件，不是文件夹");
    QTest::newRow("a new name with a slash") << "newdir/" << QString::fromUtf8("以“/”结尾的名称指的是文件夹");
    QTest::newRow("a new name with a slash and a dot") << "newdir/." << QString::fromUtf8("文件夹不存在");
}

void tst_export_dialogs::targetRefusesUnwritable()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    const QString why = ExportTarget().refusal(path(name));
    if (reason.isEmpty()) {
        QVERIFY2(why.isEmpty(), qPrintable(why));
    } else {
        QVERIFY2(why.contains(reason), qPrintable(why));
        // The folder that is missing is named, so the operator knows what
        // to make.
        if (name.contains('/'))
            QVERIFY(why.contains(QFileInfo(path(name)).absolutePath()));
    }
    QVERIFY(ExportTarget().refusal(QString()).isEmpty());
}

void tst_export_dialogs::targetSaysUnsearchable_data()
{
    QTest::addColumn<QString>("name");     // below a folder others may write into but not search
    QTest::newRow("file in it") << "locked/new.pem";
    QTest::newRow("file in a folder in it") << "locked/sub/new.pem";
}

// A folder the operator may not search hides what is in it: the refusal
// says so and names that folder, rather than calling the folder missing
// or letting the write fail later.
void tst_export_dialogs::targetSaysUnsearchable()
{
    QFETCH(QString, name);
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    QDir(path("locked")).removeRecursively();
    QVERIFY(QDir(dir.path()).mkpath("locked/sub"));
    QCOMPARE(::chmod(QFile::encodeName(path("locked")).constData(), 0776), 0);
    const QString full = path(name);
    const QString why = OtherUser::textAs([&] { return ExportTarget().refusal(full); });
    QVERIFY2(why.contains(QString::fromUtf8("没有权限进入这个文件夹")), qPrintable(why));
    QVERIFY2(why.contains("'" + path("locked") + "'"), qPrintable(why));
    QVERIFY2(!why.contains(QString::fromUtf8("不存在")), qPrintable(why));
}

void tst_export_dialogs::dialogRefusalKeepsItOpen_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("typed");    // relative to the temporary dir
    QTest::addColumn<QString>("reason");

    for (const QString kind : { "key", "der", "cert" }) {
        const QByteArray k = kind.toLatin1();
        QTest::newRow((k + ": database").constData())
            << kind << "open.vdb" << QString::fromUtf8("当前打开的数据库");
        QTest::newRow((k + ": database through a link").constData())
            << kind << "work.dir/../open-link.vdb" << QString::fromUtf8("当前打开的数据库");
        QTest::newRow((k + ": lock").constData())
            << kind << "open.vdb.lock" << QString::fromUtf8("当前打开的数据库");
        QTest::newRow((k + ": missing folder").constData())
            << kind << "Documents/out.pem" << QString::fromUtf8("文件夹不存在");
        QTest::newRow((k + ": a file with a slash").constData())
            << kind << "rsa.pem/" << QString::fromUtf8("是一个文件，不是文件夹");
        QTest::newRow((k + ": a new name with a slash").constData())
            << kind << "never-made.pem/" << QString::fromUtf8("以“/”结尾的名称指的是文件夹");
        // A folder everyone may write into: the other user's link points
        // at the operator's key.
        QTest::newRow((k + ": other user's link in a shared folder").constData())
            << kind << "shared/others.pem" << QString::fromUtf8("别人放在所有人都可写入的文件夹中的链接");
        // A team folder (root:team 2770): a member's link there is as much
        // another user's as one in a folder everyone may write into.
        QTest::newRow((k + ": member's link in a team folder").constData())
            << kind << "team/others.pem" << QString::fromUtf8("别人放在其他用户可写入的文件夹中的链接");
    }
}

void tst_export_dialogs::dialogRefusalKeepsItOpen()
{
    QFETCH(QString, kind);
    QFETCH(QString, typed);
    QFETCH(QString, reason);
    const bool byOther = typed.endsWith("/others.pem");
    if (byOther && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const QString db = path("open.vdb");
    QVERIFY(TestFiles::writeAll(db, "records"));
    QFile::remove(path("open-link.vdb"));
    QVERIFY(QFile::link(db, path("open-link.vdb")));
    QDir(path("shared")).removeRecursively();
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    QVERIFY(OtherUser::sharedFolder(path("shared"), true));
    QDir(path("team")).removeRecursively();
    if (byOther) {
        QVERIFY(OtherUser::symlinkAs(OtherUser::NOBODY, path("rsa.pem"), path("shared/others.pem")));
        QVERIFY(teamFolder(path("team")));
        QVERIFY(OtherUser::run([&] { return QFile::link(path("rsa.pem"), path("team/others.pem")); },
                               OtherUser::NOBODY, OtherUser::TEAM));
    }
    const QByteArray key = TestFiles::readAll(path("rsa.pem"));
    db_lock lock(db);

    AnyExport e = makeExport(kind, path("work.dir/start.pem"), ExportTarget::forDatabase(db));
    e.dlg->show();
    e.filename->setText(path(typed));
    e.ok->click();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(reason), qPrintable(boxes.first()));
    // Still open, with the name as typed, for the operator to mend.
    QVERIFY(e.dlg->isVisible());
    QCOMPARE(e.dlg->result(), int(QDialog::Rejected));
    QCOMPARE(e.filename->text(), path(typed));
    QCOMPARE(TestFiles::readAll(db), QByteArray("records"));
    QCOMPARE(TestFiles::readAll(path("rsa.pem")), key);
    QVERIFY(!QFileInfo::exists(path("never-made.pem")));

    // A name that can be written is taken.
    e.filename->setText(path("work.dir/never-written.pem"));
    e.ok->click();
    QCOMPARE(boxes.size(), 1);
    QVERIFY(!e.dlg->isVisible());
    QCOMPARE(e.dlg->result(), int(QDialog::Accepted));
}

void tst_export_dialogs::dialogAsksBeforeReplacing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("answer");       // 0 keep the file, 1 replace it
    QTest::addColumn<bool>("accepted");

    for (const QString kind : { "key", "der", "cert" }) {
        const QByteArray k = kind.toLatin1();
        QTest::newRow((k + ": keep").constData()) << kind << 0 << false;
        QTest::newRow((k + ": replace").constData()) << kind << 1 << true;
    }
}

void tst_export_dialogs::dialogAsksBeforeReplacing()
{
    QFETCH(QString, kind);
    QFETCH(int, answer);
    QFETCH(bool, accepted);
    const QString existing = path("work.dir/existing.pem");
    QVERIFY(TestFiles::writeAll(existing, "a private key"));

    AnyExport e = makeExport(kind, path("work.dir/start.pem"), ExportTarget());
    e.dlg->show();
    // Typed as a bare name: it is the file in the working directory.
    e.filename->setText("existing.pem");
    boxAnswer = answer;
    e.ok->click();
    QCOMPARE(boxes, QStringList(ExportTarget::replaceQuestion(existing)));
    QCOMPARE(e.dlg->isVisible(), !accepted);
    QCOMPARE(e.dlg->result(), int(accepted ? QDialog::Accepted : QDialog::Rejected));
    QCOMPARE(e.filename->text(), existing);

    // A new name is not asked about.
    if (!accepted) {
        boxes.clear();
        e.filename->setText("fresh.pem");
        e.ok->click();
        QVERIFY(boxes.isEmpty());
        QCOMPARE(e.dlg->result(), int(QDialog::Accepted));
    }
}

void tst_export_dialogs::dialogSaysWhereALinkPoints_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("picked"); // through the save-file dialog, else typed

    for (const QString kind : { "key", "der", "cert" }) {
        const QByteArray k = kind.toLatin1();
        QTest::newRow((k + ": typed").constData()) << kind << false;
        QTest::newRow((k + ": picked").constData()) << kind << true;
    }
}

// The operator's own link in the operator's own folder is followed; before
// the file it points to is replaced, the question names that file, even
// when the save-file dialog has asked about the link already.
void tst_export_dialogs::dialogSaysWhereALinkPoints()
{
    QFETCH(QString, kind);
    QFETCH(bool, picked);
    const QString target = path("keys/authorized_keys");
    // The suffix the dialog keeps for its first format.
    const QString link = path(kind == "cert" ? "work.dir/link.crt" : "work.dir/link.pem");
    QVERIFY(QDir(dir.path()).mkpath("keys"));
    QVERIFY(TestFiles::writeAll(target, "ssh-rsa AAAA"));
    QFile::remove(link);
    QVERIFY(QFile::link(target, link));

    AnyExport e = makeExport(kind, path("work.dir/start.pem"), ExportTarget());
    if (picked) {
        QTimer::singleShot(0, [&] {
            auto *fd = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            QVERIFY(fd);
            // The save-file dialog's own question, which names only the link.
            QTimer::singleShot(0, [&] {
                if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                    box->button(QMessageBox::Yes)->click();
            });
            fd->selectFile(link);
            QMetaObject::invokeMethod(fd, "accept");
        });
        e.browse->click();
        QCOMPARE(e.filename->text(), link);
    } else {
        e.filename->setText(link);
    }
    e.dlg->show();
    e.ok->click();
    QCOMPARE(boxes, QStringList(ExportTarget::replaceQuestion(link)));
    QVERIFY2(boxes.first().contains(QDir::toNativeSeparators(target)), qPrintable(boxes.first()));
    QVERIFY2(boxes.first().contains(QDir::toNativeSeparators(link)), qPrintable(boxes.first()));
    // Keeping the file is the default.
    QCOMPARE(e.dlg->result(), int(QDialog::Rejected));
    QCOMPARE(TestFiles::readAll(target), QByteArray("ssh-rsa AAAA"));
}

void tst_export_dialogs::linkToNothingIsAskedAboutANewFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("answer");
    for (const QString kind : { "key", "der", "cert" }) {
        const QByteArray k = kind.toLatin1();
        QTest::newRow((k + ": made").constData()) << kind << 1;
        QTest::newRow((k + ": kept").constData()) << kind << 0;
    }
}

// The operator's own link to a name where nothing stands yet: no file is
// replaced, the export makes one where the link points. The question says
// so, names both, and offers to make it; the link stays a link.
void tst_export_dialogs::linkToNothingIsAskedAboutANewFile()
{
    QFETCH(QString, kind);
    QFETCH(int, answer);
    const QString target = path("keys/new.pem");
    const QString link = path(kind == "cert" ? "work.dir/dangling.crt" : "work.dir/dangling.pem");
    QVERIFY(QDir(dir.path()).mkpath("keys"));
    QFile::remove(target);
    QFile::remove(link);
    QVERIFY(QFile::link(target, link));

    AnyExport e = makeExport(kind, path("work.dir/start.pem"), ExportTarget());
    e.filename->setText(link);
    e.dlg->show();
    boxAnswer = answer;
    e.ok->click();
    QCOMPARE(boxes, QStringList(ExportTarget::replaceQuestion(link)));
    const QString asked = boxes.first();
    QVERIFY2(asked.contains(QString::fromUtf8("它指向的文件还不存在")), qPrintable(asked));
    QVERIFY2(!asked.contains(QString::fromUtf8("替换")), qPrintable(asked));
    QVERIFY2(!asked.contains(QString::fromUtf8("已经存在")), qPrintable(asked));
    QVERIFY2(asked.contains("'" + QDir::toNativeSeparators(target) + "'"), qPrintable(asked));
    QVERIFY2(asked.contains("'" + QDir::toNativeSeparators(link) + "'"), qPrintable(asked));
    QCOMPARE(e.dlg->result(), answer == 1 ? int(QDialog::Accepted) : int(QDialog::Rejected));
    QVERIFY(QFileInfo(link).isSymLink());
    QVERIFY(!QFileInfo::exists(target));
}

void tst_export_dialogs::dialogAsksItsOwnQuestion_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("picked");
    QTest::addColumn<QString>("format");   // picked after browsing; empty: none
    QTest::addColumn<QString>("asked");    // the name the export dialog asks about

    QTest::newRow("key") << "key" << "old.pem" << "" << "old.pem";
    QTest::newRow("der") << "der" << "old.pem" << "" << "old.pem";
    QTest::newRow("cert") << "cert" << "old.crt" << "" << "old.crt";
    // The format's suffix turns the picked name into another existing
    // file: that one is asked about.
    QTest::newRow("der, then DER") << "der" << "old.pem" << "DER" << "old.der";
    QTest::newRow("cert, then DER") << "cert" << "old.crt" << "DER" << "old.cer";
}

// Picking an existing file in the save-file dialog: the dialog is asked
// not to ask (it would ask before the program notes what stands at the
// name), and the export dialog's OK asks the program's own question about
// the name the export will write.
void tst_export_dialogs::dialogAsksItsOwnQuestion()
{
    QFETCH(QString, kind);
    QFETCH(QString, picked);
    QFETCH(QString, format);
    QFETCH(QString, asked);
    for (const QString f : { "old.pem", "old.crt", "old.der", "old.cer" })
        QVERIFY(TestFiles::writeAll(path("work.dir/" + f), "old"));

    AnyExport e = makeExport(kind, path("work.dir/start.pem"), ExportTarget());
    if (!format.isEmpty())
        e.format->setCurrentIndex(0);
    // A question the save-file dialog would ask itself is answered, and
    // counted; a timer of this test's own, gone with it.
    int toolkitAsked = 0;
    QTimer boxPoll;
    boxPoll.setInterval(5);
    connect(&boxPoll, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            ++toolkitAsked;
            box->button(QMessageBox::Yes)->click();
        }
    });
    boxPoll.start();
    bool dontConfirm = false;
    QTimer::singleShot(0, [&] {
        auto *fd = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        QVERIFY(fd);
        dontConfirm = fd->testOption(QFileDialog::DontConfirmOverwrite);
        ModalDriver::chooseFile(fd, path("work.dir/" + picked));
    });
    e.browse->click();
    boxPoll.stop();
    QVERIFY(dontConfirm);
    QCOMPARE(toolkitAsked, 0);
    QCOMPARE(e.filename->text(), path("work.dir/" + picked));
    if (!format.isEmpty())
        pick(e.format, format);
    e.dlg->show();
    boxAnswer = 1;
    e.ok->click();
    QCOMPARE(boxes, QStringList(ExportTarget::replaceQuestion(path("work.dir/" + asked))));
    QCOMPARE(e.dlg->result(), int(QDialog::Accepted));
}

void tst_export_dialogs::fileSwappedWhileAskedIsKept_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("key") << "key";
    QTest::newRow("der") << "der";
    QTest::newRow("cert") << "cert";
}

// The operator picks an existing file and is asked whether to replace it;
// while the question is up, someone puts another file in its place. The
// operator's yes was about the file asked about: the write refuses, says
// once that nothing was written and why, and the file put there is kept.
void tst_export_dialogs::fileSwappedWhileAskedIsKept()
{
    QFETCH(QString, kind);
    const QString name = path(kind == "cert" ? "work.dir/asked.crt" : "work.dir/asked.pem");
    const QString other = path("work.dir/swapped-in");
    QVERIFY(TestFiles::writeAll(name, "asked about"));
    QVERIFY(TestFiles::writeAll(other, "swapped in"));

    AnyExport e = makeExport(kind, path("work.dir/start.pem"), ExportTarget());
    QTimer boxPoll;
    boxPoll.setInterval(5);
    connect(&boxPoll, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->button(QMessageBox::Yes)->click();
    });
    boxPoll.start();
    QTimer::singleShot(0, [&] {
        auto *fd = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        QVERIFY(fd);
        ModalDriver::chooseFile(fd, name);
    });
    e.browse->click();
    boxPoll.stop();
    QCOMPARE(e.filename->text(), name);

    bool swapped = false;
    MessageBox::setAnswerer([&](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        swapped = QFile::remove(name) && QFile::rename(other, name);
        return 1;
    });
    e.dlg->show();
    e.ok->click();
    QCOMPARE(boxes, QStringList(ExportTarget::replaceQuestion(name)));
    QVERIFY(swapped);
    QCOMPARE(e.dlg->result(), int(QDialog::Accepted));

    pki_key key;
    key.loadFromFile(path("rsa.pem"));
    QString error;
    try {
        key.writePublicKey(e.filename->text(), true, e.takeAgreement());
    } catch (const errorEx &err) {
        error = err.getString();
    }
    QCOMPARE(TestFiles::readAll(name), QByteArray("swapped in"));
    QVERIFY2(error.startsWith(QString::fromUtf8("确认之后，这个名称下的内容变了")), qPrintable(error));
    QCOMPARE(error.count(name), 1);
}

void tst_export_dialogs::writeRefusesWhatChangedWhileAsked_data()
{
    QTest::addColumn<bool>("existing");  // the name held the operator's file, agreed to be replaced
    QTest::addColumn<QString>("change"); // what a member does while the password is asked
    QTest::addColumn<bool>("written");

    QTest::newRow("new name, nothing changes") << false << "" << true;
    QTest::newRow("new name, member's link to the operator's notes appears") << false << "link" << false;
    QTest::newRow("new name, member's file appears") << false << "file" << false;
    QTest::newRow("agreed file, left as it was") << true << "" << true;
    QTest::newRow("agreed file, swapped for the member's") << true << "swap" << false;
    QTest::newRow("agreed file, swapped for the member's link") << true << "link" << false;
}

// The operator agrees to write a name in a team folder (root:team 2770) as
// it stands; while the password is asked a member puts something else
// there. What the operator was not asked about is neither written through
// nor replaced: the write refuses and says so.
void tst_export_dialogs::writeRefusesWhatChangedWhileAsked()
{
    QFETCH(bool, existing);
    QFETCH(QString, change);
    QFETCH(bool, written);
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString team = path("team");
    QDir(team).removeRecursively();
    QVERIFY(teamFolder(team));
    const QString notes = path("notes.txt");
    QVERIFY(TestFiles::writeAll(notes, "the operator's notes"));
    const QString name = team + "/ca.pem";
    if (existing)
        QVERIFY(TestFiles::writeAll(name, "the operator's old export"));
    const QString made = team + "/made";
    auto asMember = [](const std::function<bool()> &work) {
        return OtherUser::run(work, OtherUser::NOBODY, OtherUser::TEAM);
    };
    if (change == "link")
        QVERIFY(asMember([&] { return QFile::link(notes, made); }));
    else if (change == "file" || change == "swap")
        QVERIFY(asMember([&] { return TestFiles::writeAll(made, "the member's"); }));

    pki_key key;
    key.loadFromFile(path("rsa.pem"));
    ExportKey dlg(nullptr, path("work.dir/start.pem"), false, key.getKeyType());
    dlg.setTarget(ExportTarget());
    act(dlg, { "enc" });
    dlg.show();
    dlg.filename->setText(name);
    boxAnswer = 1;
    dlg.PushButton7->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(boxes.size(), existing ? 1 : 0);

    shell->queuePassword("export pass");
    bool moved = change.isEmpty();
    shell->whileAsked = [&] {
        if (!change.isEmpty())
            moved = asMember([&] { return ::rename(QFile::encodeName(made).constData(),
                                                   QFile::encodeName(name).constData()) == 0; });
    };
    QString error;
    try {
        writeAsKeyList(dlg, &key);
    } catch (const errorEx &e) {
        error = e.getString();
    }
    QVERIFY(moved);
    QCOMPARE(TestFiles::readAll(notes), QByteArray("the operator's notes"));
    if (written) {
        QCOMPARE(error, QString());
        QCOMPARE(fileKind(name), QString("private encrypted pem"));
        return;
    }
    // A member's link is refused as such wherever it stands; anything else
    // as a change since the operator agreed.
    QVERIFY2(error.contains(QString::fromUtf8(change == "link" ? "别人放在其他用户可写入的文件夹中的链接"
                                                               : "确认之后，这个名称下的内容变了")),
             qPrintable(error));
    QVERIFY2(error.contains(name), qPrintable(error));
    // What the member put there stays as they left it.
    if (change == "link")
        QCOMPARE(QFileInfo(name).symLinkTarget(), notes);
    else
        QCOMPARE(TestFiles::readAll(name), QByteArray("the member's"));
    QCOMPARE(TestFiles::entries(team), QStringList({ "ca.pem" }));
}

// In a sticky folder only a file's owner may replace it: another user's
// file there is refused before anything is asked, naming whose it is,
// and the writer says the same instead of the system's bare refusal.
void tst_export_dialogs::stickyFolderNamesTheOwner()
{
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString shared = path("sticky");
    QDir(shared).removeRecursively();
    QVERIFY(OtherUser::sharedFolder(shared, true));
    const QString theirs = shared + "/ca.crt";
    QVERIFY(OtherUser::fileAs(OtherUser::THIRD, theirs, "third's", 0644));
    const QString got = OtherUser::textAs([&] {
        const QString why = ExportTarget().refusal(theirs);
        return why + "\n--\n" + SafeFile::replace(theirs, QByteArray("cert"), SafeFile::Public).error;
    });
    const QString why = got.section("\n--\n", 0, 0);
    const QString writeError = got.section("\n--\n", 1);
    for (const QString &text : { why, writeError }) {
        QVERIFY2(text.contains(QString::fromUtf8("文件属于另一个用户")), qPrintable(got));
        QVERIFY2(text.contains(accountName(OtherUser::THIRD)), qPrintable(got));
        QVERIFY2(text.contains("'" + theirs + "'"), qPrintable(got));
        QVERIFY2(text.contains(QString::fromUtf8("请换一个文件名")), qPrintable(got));
    }
    QCOMPARE(TestFiles::readAll(theirs), QByteArray("third's"));
}

void tst_export_dialogs::replaceQuestionSaysWhatStandsThere_data()
{
    QTest::addColumn<QString>("where");    // "work": the operator's own folder; "team": root:team 2770
    QTest::addColumn<QString>("standing"); // what stands at the name, and whose
    QTest::addColumn<QStringList>("says");
    QTest::addColumn<QStringList>("saysNot");
    const QString exists = QString::fromUtf8("文件已经存在");
    const QString whose = QString::fromUtf8("它属于另一个用户（") + accountName(OtherUser::NOBODY) + "）";
    QTest::newRow("own file") << "work" << "file" << QStringList{ exists } << QStringList{ whose };
    QTest::newRow("a pipe") << "work" << "fifo"
                            << QStringList{ QString::fromUtf8("这个名称下是一个命名管道（FIFO），不是普通文件") }
                            << QStringList{ exists };
    QTest::newRow("a device") << "work" << "device"
                              << QStringList{ QString::fromUtf8("这个名称下是一个字符设备，不是普通文件") }
                              << QStringList{ exists };
    QTest::newRow("own link to a pipe") << "work" << "link to fifo"
                                        << QStringList{ QString::fromUtf8("它指向一个命名管道（FIFO），不是普通文件") }
                                        << QStringList{ exists };
    QTest::newRow("member's file in a team folder") << "team" << "member's file"
                                                    << QStringList{ exists, whose } << QStringList();
    // The operator's own link where a member could have swapped it is
    // replaced itself, not followed.
    QTest::newRow("own link in a team folder")
        << "team" << "link" << QStringList{ exists, QString::fromUtf8("它指向的文件不变") } << QStringList{ whose };
    QTest::newRow("own link to nothing in a team folder")
        << "team" << "link to nothing"
        << QStringList{ QString::fromUtf8("这个名称是一个链接"), QString::fromUtf8("它指向的文件不存在") }
        << QStringList{ exists, QString::fromUtf8("它指向的文件不变"), whose };
    QTest::newRow("own file in a team folder") << "team" << "file" << QStringList{ exists } << QStringList{ whose };
}

// The question before a name is written over says what stands there: a
// pipe or a device is no file, another user's entry in a folder others
// may write into is theirs, and a link to nothing points to no file. The
// operator's own file is asked about as it always was.
void tst_export_dialogs::replaceQuestionSaysWhatStandsThere()
{
    QFETCH(QString, where);
    QFETCH(QString, standing);
    QFETCH(QStringList, says);
    QFETCH(QStringList, saysNot);
    if (where == "team" && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString folder = path(where == "team" ? "team-asked" : "work.dir");
    if (where == "team") {
        QDir(folder).removeRecursively();
        QVERIFY(teamFolder(folder));
    }
    const QString name = folder + "/asked.pem";
    const QByteArray n = QFile::encodeName(name);
    QFile::remove(name);
    const QString pipe = path("asked.fifo");
    QFile::remove(pipe);
    const auto asMember = [](const std::function<bool()> &work) {
        return OtherUser::run(work, OtherUser::NOBODY, OtherUser::TEAM);
    };
    if (standing == "file")
        QVERIFY(TestFiles::writeAll(name, "old"));
    else if (standing == "fifo")
        QCOMPARE(::mkfifo(n.constData(), 0600), 0);
    else if (standing == "device" && ::mknod(n.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0)
        QSKIP("no device can be made here");
    else if (standing == "link to fifo")
        QVERIFY(::mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0 && QFile::link(pipe, name));
    else if (standing == "member's file")
        QVERIFY(asMember([&] { return TestFiles::writeAll(name, "the member's"); }));
    else if (standing == "link")
        QVERIFY(QFile::link(path("rsa.pem"), name));
    else if (standing == "link to nothing")
        QVERIFY(QFile::link(path("nothing-there.pem"), name));

    const QString asked = ExportTarget::replaceQuestion(name);
    QVERIFY2(asked.contains("'" + QDir::toNativeSeparators(name) + "'"), qPrintable(asked));
    for (const QString &text : says)
        QVERIFY2(asked.contains(text), qPrintable(asked));
    for (const QString &text : saysNot)
        QVERIFY2(!asked.contains(text), qPrintable(asked));
    if (standing == "file")
        QCOMPARE(asked, QString::fromUtf8("文件已经存在：\n'") + QDir::toNativeSeparators(name)
                            + QString::fromUtf8("'\n要用导出的内容替换它吗？"));
    QFile::remove(name);
    QFile::remove(pipe);
}

void tst_export_dialogs::writeIntoAFolderGoneSaysWhy_data()
{
    QTest::addColumn<QString>("change"); // what becomes of the folder once the name is chosen
    QTest::addColumn<int>("err");
    QTest::newRow("folder removed") << "removed" << ENOENT;
    QTest::newRow("folder swapped for a file") << "file" << ENOTDIR;
}

// A write into a folder that went away or was swapped after the operator
// chose the name cannot open its file: the message says so, and gives the
// system's reason.
void tst_export_dialogs::writeIntoAFolderGoneSaysWhy()
{
    QFETCH(QString, change);
    QFETCH(int, err);
    const QString folder = path("work.dir/going");
    QDir(folder).removeRecursively();
    QFile::remove(folder);
    QVERIFY(QDir().mkdir(folder));
    const QString name = folder + "/out.pem";
    ExportKey dlg(nullptr, name, true, EVP_PKEY_RSA);
    dlg.show();
    dlg.PushButton7->click();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QVERIFY(QDir().rmdir(folder));
    if (change == "file")
        QVERIFY(TestFiles::writeAll(folder, "in the way"));

    pki_key key;
    key.loadFromFile(path("rsapub.pem"));
    const QString error = errorOf([&] { key.writePublicKey(name, true, dlg.takeAgreement()); });
    QCOMPARE(error, QString::fromUtf8("打开文件出错：'") + name + "'\n" + QString::fromLocal8Bit(strerror(err))
                        + " (pki_key)");
    QFile::remove(folder);
}

void tst_export_dialogs::agreementGoesWithItsExport_data()
{
    QTest::addColumn<bool>("existing"); // the name held the operator's file when the export asked
    QTest::addColumn<bool>("used");     // the export wrote (else it was cancelled after OK)
    QTest::newRow("cancelled export, free name") << false << false;
    QTest::newRow("cancelled export, agreed file") << true << false;
    QTest::newRow("export written, free name") << false << true;
    QTest::newRow("export written, agreed file") << true << true;
}

// What the operator agreed to on one export's OK lives with that export:
// once it is cancelled (after OK, at the password prompt, say) or its one
// write has used it, a later write of the same name, here one asked about
// nothing, is neither refused nor let through by it.
void tst_export_dialogs::agreementGoesWithItsExport()
{
    QFETCH(bool, existing);
    QFETCH(bool, used);
    const QString name = path("work.dir/agreed-once.pem");
    QFile::remove(name);
    if (existing)
        QVERIFY(TestFiles::writeAll(name, "the operator's old export"));
    pki_key key;
    key.loadFromFile(path("rsapub.pem"));
    {
        ExportKey dlg(nullptr, name, true, EVP_PKEY_RSA);
        dlg.show();
        boxAnswer = 1;
        dlg.PushButton7->click();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        if (used)
            QCOMPARE(errorOf([&] { key.writePublicKey(name, true, dlg.takeAgreement()); }), QString());
    }
    // The name changes hands after that export: the operator's own other
    // file takes it.
    QFile::remove(name);
    QVERIFY(TestFiles::writeAll(name, "made later"));

    QCOMPARE(errorOf([&] { key.writePublicKey(name, false); }), QString());
    QVERIFY(TestFiles::readAll(name) != QByteArray("made later"));
}

QTEST_MAIN(tst_export_dialogs)
#include "tst_export_dialogs.moc"
