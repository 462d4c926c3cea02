#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QHeaderView>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTranslator>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <sys/stat.h>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "DbPasswordOwner.h"
#include "DbWizardSources.h"
#include "DialogDriver.h"
#include "DiskFaults.h"
#include "ElidedLabel.h"
#include "FailingWrites.h"
#include "IoTrace.h"
#include "UndeleteDriver.h"
#include "MainWindow.h"
#include "MainWindowBridge.h"
#include "MessageBox.h"
#include "ModalDriver.h"
#include "NewX509.h"
#include "OtherUser.h"
#include "Options.h"
#include "ScopedHook.h"
#include "ScriptedShell.h"
#include "HangGuard.h"
#include "ImportMulti.h"
#include "SpecialFiles.h"
#include "TestFiles.h"
#include "KeyVariants.h"
#include "TestPki.h"
#include "db_file.h"
#include "db_lock.h"
#include "dbSetting.h"
#include "db_base.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "errorOf.h"
#include "hashBox.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "platform.h"
#include "errorEx.h"

static QString u(const char *text)
{
    return QString::fromUtf8(text);
}

// What the settings records of a file hold, read without the window.
static QString setting(const QString &file, const char *key)
{
    db_file db(file);
    return dbSetting::read(db, key);
}

// The live records of a file, each as its header name and body.
static QList<QPair<QString, QByteArray>> liveRecords(const QString &file)
{
    QList<QPair<QString, QByteArray>> records;
    db_file db(file);
    for (db.first(RECORD_DELETED | RECORD_OUTDATED); !db.isEnd(); db.next(RECORD_DELETED | RECORD_OUTDATED)) {
        db_header head;
        QByteArray body = db.loadRecord(&head);
        records << qMakePair(QString::number(head.type) + ":" + db_file::headerName(head), body);
    }
    return records;
}

class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startsWithoutDatabase();
    void newDatabaseThenReopen();
    void emptyPasswordOpensWithoutPrompt();
    void wrongPasswordWritesNothing();
    void cancelledNewDatabaseLeavesNoFile();
    void cancelledNewDatabaseRemovesOnlyItsOwnFile();
    void othersDatabaseIsRefused_data();
    void othersDatabaseIsRefused();
    void linkPlantedOnceLockedIsRefused_data();
    void linkPlantedOnceLockedIsRefused();
    void closeCompactsKeepingLiveRecords();
    void failedCompactionSaysWhy();
    void settingsRoundTripAndReset_data();
    void settingsRoundTripAndReset();
    void optionsDialogStoresAndApplies();
    void unknownStringOptFallsBack();
    void emptyPwhashWithKeysNeedsTheirPassword();
    void lockedByAnotherProcess();
    void damagedDatabaseIsRefusedUnchanged_data();
    void damagedDatabaseIsRefusedUnchanged();
    void tornTailIsSetAside_data();
    void tornTailIsSetAside();
    void failedOpenClosesCleanly();
    void halfFailedOpenLeavesNothingOpen();
    void passwordForgottenOnEveryWayOut_data();
    void passwordForgottenOnEveryWayOut();
    void listsShowTheRecords();
    void workingDirFailureDoesNotAbort();
    void workingDirWithoutDocumentsFolder();
    void multipleKeyUseIsErased();
    void unknownMandatoryNameDropped();
    void keyReachesOnlyTheWizardThatAskedForIt();
    void keyGenerationSettledBeforeClosing_data();
    void keyGenerationSettledBeforeClosing();
    void laterFunctionsSaySo();
    void importButtonTakesAFile();
    void commandLineQuitAndUsage();
    void commandLineImportFailureInTheErrorBox_data();
    void commandLineImportFailureInTheErrorBox();
    void aboutAndHelpPages();
    void picturesLoadedAndFreed();
    void toolkitTranslationCompiledIn();
    void promptWithoutWindowSitsOnTheMainWindow();
    void undeleteOffersOnlyWhatIsNotThere();
    void undeleteKeepsTheStoredNames_data();
    void undeleteKeepsTheStoredNames();
    void undeleteSkipsWhatIsHeld_data();
    void undeleteSkipsWhatIsHeld();
    void copyKeyLeavesTheDatabaseOpen();
    void oldDumpImportOfAnotherFile();
    void oldDumpQuestionNeedsAButton();
    void oldDumpImportOfASpecialFile_data();
    void oldDumpImportOfASpecialFile();
    void newCertificateIsShown();
    void openingsKeepTheSizeAndShowColumnsWhole_data();
    void openingsKeepTheSizeAndShowColumnsWhole();
    void windowKeepsItsWidth_data();
    void windowKeepsItsWidth();
    void windowKeepsItsSizeOverOpenings();
    void longPathKeepsTheWindowsWidth();
    void workingDirWriteSaysWhatIsStored_data();
    void workingDirWriteSaysWhatIsStored();
    void bothPasswordQuestionsAlike_data();
    void bothPasswordQuestionsAlike();
    void accessKeysDistinct_data();
    void accessKeysDistinct();
    void renameOnAFailingDisk();
    void deleteAndUndeleteOnAFailingDisk();

private:
    QString path(const QString &name) const { return dir->filePath(name); }
    // Makes a database with the given password through the window's own
    // opening and closing.
    void makeDatabase(const QString &file, const QString &pass);
    // An unencrypted database holding one record, the template "tls server".
    void makeTemplateDatabase(const QString &file);
    // An unencrypted database holding one setting, key with value.
    void makeDatabaseWithSetting(const QString &file, const QString &key, const QString &value);
    pki_base *distinctItem(int kind, int n);

    QTemporaryDir *dir = nullptr;
    QStringList boxes;
    int boxAnswer = 0;
    // Made once, for the items of every test that needs distinct ones.
    std::vector<EvpPkeyPtr> itemKeys;
};

void tst_MainWindow::initTestCase()
{
    opensslInit();
    hashBox::fillDigestTable();
}

void tst_MainWindow::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    boxes.clear();
    boxAnswer = 0;
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return boxAnswer;
    });
}

void tst_MainWindow::cleanup()
{
    MessageBox::setAnswerer(nullptr);
    delete dir;
    dir = nullptr;
}

void tst_MainWindow::makeDatabase(const QString &file, const QString &pass)
{
    ScriptedShell shell;
    shell.queuePassword(pass);
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    mw.close_database();
}

void tst_MainWindow::makeTemplateDatabase(const QString &file)
{
    makeDatabase(file, "");
    db_file db(file);
    pki_temp temp("tls server");
    db.addRecord(temp.toData(), temp.getVersion(), TEMP_RECORD, "tls server");
}

void tst_MainWindow::makeDatabaseWithSetting(const QString &file, const QString &key,
                                             const QString &value)
{
    makeDatabase(file, "");
    db_file db(file);
    dbSetting::write(db, key, value);
}

void tst_MainWindow::startsWithoutDatabase()
{
    MainWindow mw;
    QCOMPARE(mw.windowTitle(), u("ROZI《vu》doza(专业版)"));
    QCOMPARE(mw.tabView->currentWidget(), mw.ReqTab);
    QVERIFY(!mw.isDbOpen());
    auto *status = mw.statusBar()->findChild<ElidedLabel *>();
    QVERIFY(status);
    QCOMPARE(status->fullText(), u("数据库：未打开"));
    for (QWidget *w : { mw.keyButtons, mw.reqButtons, mw.certButtons, mw.tempButtons, mw.crlButtons })
        QVERIFY(!w->isEnabled());

    QStringList enabled;
    for (QAction *menu : mw.menuBar()->actions()) {
        if (!menu->isEnabled())
            continue;
        for (QAction *a : menu->menu()->actions()) {
            if (!a->isSeparator() && a->isEnabled())
                enabled << a->text();
        }
    }
    QCOMPARE(enabled, QStringList({ u("新建数据库(&N)"), u("打开数据库(&L)"), u("退出(&X)"), u("内容(&C)"),
                                    u("关于(&A)"), u("赞助(&D)"), u("风格(&S)") }));

    // The buttons do nothing without a database.
    mw.BNnewKey->click();
    mw.BNimportCert->click();
    QVERIFY(boxes.isEmpty());
}

// The whole way through the window's own dialogs: the file dialog, the
// new password twice, close, the file dialog again and the password once.
void tst_MainWindow::newDatabaseThenReopen()
{
    MainWindowBridge bridge;
    ShellBridge::install(&bridge);
    const QString file = path("new.vdb");
    {
        MainWindow mw;
        DialogDriver driver({ DialogDriver::chooseFile(file), DialogDriver::newPassword("sesame") });
        mw.new_database();
        QVERIFY2(driver.done(), qPrintable(driver.titles.join(", ")));
        // The file dialog creates, and says so.
        QCOMPARE(driver.titles.value(0), u("新建ROZI数据库"));
        QVERIFY(mw.isDbOpen());
        QCOMPARE(mw.getDbFileName(), file);
        QCOMPARE(setting(file, "pwhash"), pki_key::passwordDigest("sesame"));
        QCOMPARE(QByteArray(pki_key::dbPassword), QByteArray("sesame"));
        auto *status = mw.statusBar()->findChild<ElidedLabel *>();
        QCOMPARE(status->fullText(), u("数据库：") + file);
        for (QWidget *w : { mw.keyButtons, mw.reqButtons, mw.certButtons, mw.tempButtons, mw.crlButtons })
            QVERIFY(w->isEnabled());
        QVERIFY(!mw.BNchangePass->isEnabled());
        // Every File entry is usable with a database open.
        for (QAction *a : mw.menuBar()->actions().first()->menu()->actions())
            QVERIFY2(a->isSeparator() || a->isEnabled(), qPrintable(a->text()));
        // The file is held for as long as it is open.
        QVERIFY_THROWS_EXCEPTION(errorEx, db_lock other(file));

        mw.close_database();
        QVERIFY(!mw.isDbOpen());
        QCOMPARE(QByteArray(pki_key::dbPassword, MAX_PASS_LENGTH), QByteArray(MAX_PASS_LENGTH, '\0'));
        db_lock free(file);
    }
    {
        MainWindow mw;
        DialogDriver driver({ DialogDriver::chooseFile(file), DialogDriver::password("sesame") });
        mw.load_database();
        QVERIFY2(driver.done(), qPrintable(driver.titles.join(", ")));
        QVERIFY(mw.isDbOpen());
        QCOMPARE(driver.titles.value(0), u("打开ROZI数据库"));
        QCOMPARE(driver.titles.value(1), u("口令"));
    }
    QVERIFY(boxes.isEmpty());
    ShellBridge::install(nullptr);
}

void tst_MainWindow::emptyPasswordOpensWithoutPrompt()
{
    const QString file = path("empty.vdb");
    makeDatabase(file, "");
    QCOMPARE(setting(file, "pwhash"), pki_key::passwordDigest(""));

    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    QVERIFY(shell.prompts.isEmpty());
}

void tst_MainWindow::wrongPasswordWritesNothing()
{
    const QString file = path("locked.vdb");
    makeDatabase(file, "right");
    const QByteArray before = TestFiles::readAll(file);

    ScriptedShell shell;
    // A wrong entry, an empty one, another wrong one, then cancel.
    shell.queuePassword("wrong");
    shell.queuePassword("");
    shell.queuePassword("also wrong");
    shell.queueCancel();
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(!mw.isDbOpen());
    QCOMPARE(shell.prompts.size(), 4);
    QCOMPARE(shell.prompts.first(), u("请输入解锁数据库的口令"));
    // A warning after each non-empty wrong entry, none after the empty one.
    QCOMPARE(boxes, QStringList({ u("口令核对出错，请重试。"), u("口令核对出错，请重试。") }));
    QCOMPARE(TestFiles::readAll(file), before);
    QCOMPARE(QByteArray(pki_key::dbPassword, MAX_PASS_LENGTH), QByteArray(MAX_PASS_LENGTH, '\0'));
    QVERIFY(mw.getDbFileName().isEmpty());
    {
        db_lock free(file);
    }

    // The right one after a wrong one opens it.
    shell.queuePassword("wrong");
    shell.queuePassword("right");
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
}

void tst_MainWindow::cancelledNewDatabaseLeavesNoFile()
{
    MainWindowBridge bridge;
    ShellBridge::install(&bridge);
    const QString file = path("never.vdb");
    MainWindow mw;
    DialogDriver driver({ DialogDriver::chooseFile(file), DialogDriver::cancel() });
    mw.new_database();
    QVERIFY(driver.done());
    QVERIFY(!mw.isDbOpen());
    QVERIFY(!QFile::exists(file));
    QVERIFY(!QFile::exists(db_lock::lockFileName(file)));
    ShellBridge::install(nullptr);

    // A file that was there before stays, even when empty.
    const QString existing = path("existing.vdb");
    QVERIFY(TestFiles::writeAll(existing, QByteArray()));
    ScriptedShell shell;
    mw.readCommandLine({ "rozi", existing });
    QVERIFY(!mw.isDbOpen());
    QVERIFY(QFile::exists(existing));
}

// A folder everyone may write into (sticky like /tmp, or open), or one the
// group TEAM may write into (kind is its mode, such as "2775"), inside the
// test's directory, which the other user must be able to reach.
static QString sharedFolder(QTemporaryDir *dir, const QString &kind)
{
    chmod(QFile::encodeName(dir->path()).constData(), 0755);
    const QString shared = dir->filePath(kind);
    bool isMode = false;
    const mode_t mode = mode_t(kind.toUInt(&isMode, 8));
    if (isMode)
        return OtherUser::groupFolder(shared, mode) ? shared : QString();
    return OtherUser::sharedFolder(shared, kind == "sticky") ? shared : QString();
}

// A file's kind, owner, mode and contents, to see it stayed as it was.
static QString entryOf(const QString &name)
{
    struct stat st;
    if (lstat(QFile::encodeName(name).constData(), &st) != 0)
        return "none";
    const QString who = QString::number(st.st_uid) + " " + QString::number(st.st_mode & 07777, 8);
    if (S_ISLNK(st.st_mode))
        return "link " + who + " -> " + QFileInfo(name).symLinkTarget();
    return "file " + who + " '" + QString::fromLatin1(TestFiles::readAll(name).toBase64()) + "'";
}

void tst_MainWindow::othersDatabaseIsRefused_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("asNew"); // chosen through the new-database dialog, else on the command line
    QTest::addColumn<bool>("folderIsTheirs");
    // A team's folder (2775, 2770, 3775): the file is a member's, 0660.
    for (const char *where : { "sticky", "open", "2775", "2770", "3775" }) {
        QTest::newRow(qPrintable(QString(where) + " folder, opened with -d")) << where << false << false;
        QTest::newRow(qPrintable(QString(where) + " folder, chosen as a new database")) << where << true << false;
    }
    QTest::newRow("2775 folder of theirs, opened with -d") << "2775" << false << true;
    QTest::newRow("2775 folder of theirs, chosen as a new database") << "2775" << true << true;
}

// An empty database file another user left in a folder a group or everyone
// may write into (and may still hold open) is neither opened nor made into
// the operator's new database: the message says whose file it is, no
// password is asked, nothing is written.
void tst_MainWindow::othersDatabaseIsRefused()
{
    QFETCH(QString, where);
    QFETCH(bool, asNew);
    QFETCH(bool, folderIsTheirs);
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const QString folder = sharedFolder(dir, where);
    QVERIFY(!folder.isEmpty());
    const QByteArray folderName = QFile::encodeName(folder);
    struct stat folderSt;
    QCOMPARE(stat(folderName.constData(), &folderSt), 0);
    if (folderIsTheirs) {
        QCOMPARE(chown(folderName.constData(), OtherUser::NOBODY, gid_t(-1)), 0);
        QCOMPARE(chmod(folderName.constData(), folderSt.st_mode & 07777), 0);
    }
    const QString file = folder + "/db.vdb";
    const bool team = folderSt.st_gid == OtherUser::TEAM;
    QVERIFY(OtherUser::fileAs(OtherUser::NOBODY, file, QByteArray(), team ? 0660 : 0666,
                              team ? OtherUser::TEAM : OtherUser::NO_GROUP));
    const QString before = entryOf(file);

    ScriptedShell shell;
    shell.queuePassword("pw");
    MainWindow mw;
    if (asNew) {
        DialogDriver driver({ DialogDriver::chooseFile(file) });
        mw.new_database();
        QVERIFY(driver.done());
    } else {
        mw.readCommandLine({ "rozi", "-d", file });
    }
    QVERIFY(!mw.isDbOpen());
    QVERIFY(shell.prompts.isEmpty());
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(file), qPrintable(boxes.first()));
    QVERIFY2(boxes.first().contains("nobody") || boxes.first().contains("65534"), qPrintable(boxes.first()));
    mw.close_database();
    QCOMPARE(entryOf(file), before);
    QVERIFY(!QFile::exists(file + ".lock"));
}

void tst_MainWindow::linkPlantedOnceLockedIsRefused_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("own folder, own link") << "private";
    QTest::newRow("sticky folder, other user's link") << "sticky";
}

// "-d r.vdb" of a name that does not exist yet: the moment the lock file
// appears, a link is put under the name. The database is not made through
// it, and neither the password digest nor anything else reaches the file
// it points to.
void tst_MainWindow::linkPlantedOnceLockedIsRefused()
{
    QFETCH(QString, where);
    const bool byOther = where != "private";
    if (byOther && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const uid_t who = byOther ? OtherUser::NOBODY : geteuid();
    const QString folder = byOther ? sharedFolder(dir, where) : dir->path();
    QVERIFY(!folder.isEmpty());
    const QString file = folder + "/r.vdb";
    const QString target = folder + "/theirs";
    QVERIFY(OtherUser::fileAs(who, target, QByteArray(), 0666));
    bool planted = false;
    std::optional<DbLockHook> plant(std::in_place, [&](const QString &) { planted = OtherUser::symlinkAs(who, target, file); });

    ScriptedShell shell;
    shell.queuePassword("pw");
    MainWindow mw;
    mw.readCommandLine({ "rozi", "-d", file });
    plant.reset();
    QVERIFY(planted);
    QVERIFY(!mw.isDbOpen());
    QVERIFY(shell.prompts.isEmpty());
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(file), qPrintable(boxes.first()));
    mw.close_database();
    QCOMPARE(TestFiles::readAll(target), QByteArray());
    QVERIFY(QFileInfo(file).isSymLink());
    QVERIFY(!QFile::exists(file + ".lock"));
}

// A shell whose new-password prompt first lets something happen to the
// files, then cancels.
class SwappingShell : public ScriptedShell
{
public:
    std::function<void()> duringPrompt;
    int askNewPassword(char *buf, int size, pass_info *p) override
    {
        if (duringPrompt)
            duringPrompt();
        return ScriptedShell::askNewPassword(buf, size, p);
    }
};

// A cancelled new database removes the empty file it made, and only that
// file: another empty file put under the name meanwhile stays.
void tst_MainWindow::cancelledNewDatabaseRemovesOnlyItsOwnFile()
{
    const QString file = path("new.vdb");
    const QString other = path("other");
    QVERIFY(TestFiles::writeAll(other, QByteArray()));
    SwappingShell shell;
    bool swapped = false;
    shell.duringPrompt = [&] {
        swapped = QFile::exists(file) && ::rename(QFile::encodeName(other).constData(), QFile::encodeName(file).constData()) == 0;
    };
    shell.queueCancel();
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(swapped);
    QVERIFY(!mw.isDbOpen());
    QVERIFY(QFile::exists(file));
    QVERIFY(!QFile::exists(file + ".lock"));
}

void tst_MainWindow::closeCompactsKeepingLiveRecords()
{
    const QString file = path("compact.vdb");
    makeDatabase(file, "pw");
    {
        db_file db(file);
        pki_temp temp("web server");
        db.addRecord(temp.toData(), temp.getVersion(), TEMP_RECORD, "web server");
        db.addRecord(temp.toData(), temp.getVersion(), TEMP_RECORD, "gone");
        db.first();
        QCOMPARE(db.find(TEMP_RECORD, "gone"), 0);
        db.eraseRecord();
        // Replaced twice with other lengths: two outdated copies.
        dbSetting::write(db, "workingdir", "/a");
        dbSetting::write(db, "workingdir", "/bb");
        dbSetting::write(db, "workingdir", "/ccc");
    }
    const auto live = liveRecords(file);
    const qint64 sizeBefore = QFileInfo(file).size();

    ScriptedShell shell;
    shell.queuePassword("pw");
    {
        MainWindow mw;
        mw.readCommandLine({ "rozi", file });
        QVERIFY(mw.isDbOpen());
        QCOMPARE(MainWindow::getWorkingDir(), QString("/ccc"));
    }
    QCOMPARE(liveRecords(file), live);
    qint64 liveBytes = 0;
    for (const auto &r : live)
        liveBytes += DB_HEADER_SIZE + r.second.size();
    QCOMPARE(QFileInfo(file).size(), liveBytes);
    QVERIFY(QFileInfo(file).size() < sizeBefore);
    QVERIFY(boxes.isEmpty());
}

// A compaction at closing that fails says so with the system's reason, and
// leaves the database as it was.
void tst_MainWindow::failedCompactionSaysWhy()
{
    const QString file = path("uncompacted.vdb");
    makeDatabase(file, "pw");
    const QByteArray before = TestFiles::readAll(file);
    ScriptedShell shell;
    shell.queuePassword("pw");
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    {
        IoTrace trace;
        trace.failOn(db_file::IO_RENAME, 1, EXDEV);
        mw.close_database();
    }
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].contains(QString::fromUtf8("数据库压缩失败'") + file + "'"), qPrintable(boxes[0]));
    QVERIFY2(boxes[0].contains(QString::fromLocal8Bit(strerror(EXDEV))), qPrintable(boxes[0]));
    QCOMPARE(TestFiles::readAll(file), before);
}

void tst_MainWindow::settingsRoundTripAndReset_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("working directory") << "workingdir" << "/srv/pki/incoming";
    QTest::newRow("default digest") << "default_hash" << "SHA 512";
    QTest::newRow("mandatory entries") << "mandatory_dn" << "CN,O";
    QTest::newRow("string type") << "string_opt" << "utf8only";
}

// A setting stored in one database is in force while it is open, and the
// next database without that setting starts from the default again.
void tst_MainWindow::settingsRoundTripAndReset()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    const QString with = path("with.vdb");
    const QString without = path("without.vdb");
    makeDatabase(with, "");
    makeDatabase(without, "");
    {
        db_file db(with);
        dbSetting::write(db, key, value);
    }
    auto current = [&](MainWindow &mw) {
        if (key == "workingdir")
            return MainWindow::getWorkingDir();
        if (key == "default_hash")
            return hashBox().currentHashName();
        if (key == "mandatory_dn")
            return MainWindow::mandatory_dn;
        return mw.getStringOpt();
    };
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", with });
    QVERIFY(mw.isDbOpen());
    QCOMPARE(current(mw), value);
    if (key == "string_opt")
        QCOMPARE(ASN1_STRING_get_default_mask(), (unsigned long)B_ASN1_UTF8STRING);

    mw.readCommandLine({ "rozi", without });
    QVERIFY(mw.isDbOpen());
    QVERIFY(current(mw) != value);
    if (key == "string_opt") {
        QCOMPARE(mw.getStringOpt(), QString("default"));
        QCOMPARE(ASN1_STRING_get_default_mask(), 0xFFFFFFFFUL);
    }

    mw.readCommandLine({ "rozi", with });
    QCOMPARE(current(mw), value);
    mw.close_database();
    QCOMPARE(setting(with, qPrintable(key)), value);
}

void tst_MainWindow::optionsDialogStoresAndApplies()
{
    const QString file = path("options.vdb");
    makeDatabase(file, "");
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());

    auto choose = [](QDialog *dlg) {
        Options *opt = qobject_cast<Options *>(dlg);
        QVERIFY(opt);
        opt->hashAlgo->setCurrentIndex(opt->hashAlgo->findText("SHA 1"));
        opt->extDNobj->setCurrentIndex(opt->extDNobj->findText("title"));
        opt->extDNadd->click();
        opt->extDNobj->setCurrentIndex(opt->extDNobj->findText("surname"));
        opt->extDNadd->click();
        opt->mbstring->setCurrentIndex(2);
        opt->okButton->click();
    };
    {
        DialogDriver driver({ choose });
        QMetaObject::invokeMethod(&mw, "setOptions");
        QVERIFY(driver.done());
    }
    QCOMPARE(hashBox().currentHashName(), QString("SHA 1"));
    QCOMPARE(MainWindow::mandatory_dn, QString("title,SN"));
    QCOMPARE(mw.getStringOpt(), QString("pkix"));
    QCOMPARE(setting(file, "default_hash"), QString("SHA 1"));
    QCOMPARE(setting(file, "mandatory_dn"), QString("title,SN"));
    QCOMPARE(setting(file, "string_opt"), QString("pkix"));

    // Cancel changes nothing.
    const QByteArray before = TestFiles::readAll(file);
    {
        DialogDriver driver({ [](QDialog *dlg) {
            Options *opt = qobject_cast<Options *>(dlg);
            opt->mbstring->setCurrentIndex(3);
            opt->cancelButton->click();
        } });
        QMetaObject::invokeMethod(&mw, "setOptions");
        QVERIFY(driver.done());
    }
    QCOMPARE(TestFiles::readAll(file), before);
    QCOMPARE(mw.getStringOpt(), QString("pkix"));

    // The dialog shows what is in force.
    {
        DialogDriver driver({ [](QDialog *dlg) {
            Options *opt = qobject_cast<Options *>(dlg);
            QCOMPARE(opt->mbstring->currentIndex(), 2);
            QCOMPARE(opt->hashAlgo->currentHashName(), QString("SHA 1"));
            QCOMPARE(opt->extDNlist->count(), 2);
            opt->cancelButton->click();
        } });
        QMetaObject::invokeMethod(&mw, "setOptions");
        QVERIFY(driver.done());
    }
}

void tst_MainWindow::unknownStringOptFallsBack()
{
    const QString file = path("odd.vdb");
    makeDatabaseWithSetting(file, "string_opt", "MASK:0x2");
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    QCOMPARE(mw.getStringOpt(), QString("default"));
    QCOMPARE(ASN1_STRING_get_default_mask(), 0xFFFFFFFFUL);
}

// A database that lost its password digest but holds keys under the
// database password: only a password that opens one of them is stored.
void tst_MainWindow::emptyPwhashWithKeysNeedsTheirPassword()
{
    const QString file = path("keys.vdb");
    makeDatabase(file, "keypass");
    {
        // A key encrypted under "keypass".
        ScriptedShell shell;
        DbPasswordOwner password;
        password.hold("keypass");
        EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
        QVERIFY(pkey);
        pki_key key(pkey);
        key.setIntName("k");
        key.encryptKey();
        db_file db(file);
        db.addRecord(key.toData(), key.getVersion(), KEY_RECORD, "k");
        dbSetting::write(db, "pwhash", "");
    }
    ScriptedShell shell;
    shell.queuePassword("guess");
    shell.queueCancel();
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(!mw.isDbOpen());
    QCOMPARE(setting(file, "pwhash"), QString(""));
    QCOMPARE(boxes, QStringList(u("口令核对出错，请重试。")));

    shell.queuePassword("guess");
    shell.queuePassword("keypass");
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    QCOMPARE(setting(file, "pwhash"), pki_key::passwordDigest("keypass"));
}

void tst_MainWindow::lockedByAnotherProcess()
{
    const QString file = path("shared.vdb");
    makeDatabase(file, "");
    const QByteArray before = TestFiles::readAll(file);

    QProcess holder;
    holder.start(QCoreApplication::applicationFilePath(), { "--hold-lock", file });
    QVERIFY(holder.waitForStarted());
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));

    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(!mw.isDbOpen());
    QVERIFY(shell.prompts.isEmpty());
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(u("数据库正被另一个程序使用")), qPrintable(boxes.first()));
    QCOMPARE(TestFiles::readAll(file), before);

    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(10000));
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
}

void tst_MainWindow::damagedDatabaseIsRefusedUnchanged_data()
{
    QTest::addColumn<int>("damage");
    QTest::newRow("length below a header, not at the end") << 0;
    QTest::newRow("not a database") << 2;
}

void tst_MainWindow::damagedDatabaseIsRefusedUnchanged()
{
    QFETCH(int, damage);
    const QString file = path("damaged.vdb");
    makeDatabaseWithSetting(file, "workingdir", "/tmp");
    QByteArray bytes = TestFiles::readAll(file);
    if (damage == 0) {
        // The first record's length, big-endian after the magic.
        bytes[4] = bytes[5] = bytes[6] = 0;
        bytes[7] = char(50);
    } else {
        bytes = "-----BEGIN CERTIFICATE-----\nnot a database at all\n";
    }
    QVERIFY(TestFiles::writeAll(file, bytes));

    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(!mw.isDbOpen());
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(file), qPrintable(boxes.first()));
    QCOMPARE(TestFiles::readAll(file), bytes);
    mw.close_database();
    QCOMPARE(TestFiles::readAll(file), bytes);
    db_lock free(file);
}

void tst_MainWindow::tornTailIsSetAside_data()
{
    QTest::addColumn<int>("damage");
    QTest::addColumn<bool>("earlier"); // a damaged file of an earlier run lies beside it
    QTest::newRow("tail cut off") << 0 << false;
    QTest::newRow("length past the end") << 1 << false;
    QTest::newRow("tail cut off, earlier damaged file") << 0 << true;
}

// A record cut short at the end of the file (a crash while it was being
// written) is moved beside the database and cut off; the database opens
// with everything before it, says so once, and takes new records.
void tst_MainWindow::tornTailIsSetAside()
{
    QFETCH(int, damage);
    QFETCH(bool, earlier);
    const QString file = path("torn.vdb");
    makeDatabase(file, "");
    {
        db_file db(file);
        dbSetting::write(db, "mandatory_dn", "CN");
        dbSetting::write(db, "workingdir", "/tmp");
    }
    QByteArray bytes = TestFiles::readAll(file);
    // The last record of the file, whatever the last write put there, is
    // the one torn.
    qsizetype last = 0;
    for (qsizetype at = 0; at < bytes.size();) {
        last = at;
        at += qFromBigEndian<quint32>(bytes.constData() + at + 4);
    }
    const QByteArray whole = bytes.left(last);
    if (damage == 0)
        bytes.chop(3);
    else
        bytes[last + 4] = char(0x7f); // the last record's length
    QVERIFY(TestFiles::writeAll(file, bytes));
    QFile::remove(file + "{damaged}");
    if (earlier)
        QVERIFY(TestFiles::writeAll(file + "{damaged}", "earlier"));
    const QStringList aside{ "torn.vdb{damaged}*" };
    const QStringList before = QDir(path(".")).entryList(aside, QDir::Files);

    ScriptedShell shell;
    {
        MainWindow mw;
        mw.readCommandLine({ "rozi", file });
        QVERIFY(mw.isDbOpen());
        QCOMPARE(boxes.size(), 1);
        // The message names the file the tail went to: a new one, never
        // one that was there before.
        QStringList added = QDir(path(".")).entryList(aside, QDir::Files);
        for (const QString &f : before)
            added.removeOne(f);
        QCOMPARE(added.size(), 1);
        const QString kept = path(added.first());
        QVERIFY2(boxes.first().contains("'" + kept + "'"), qPrintable(boxes.first()));
        QCOMPARE(TestFiles::readAll(kept), bytes.mid(whole.size()));
        if (earlier)
            QCOMPARE(TestFiles::readAll(file + "{damaged}"), QByteArray("earlier"));
        QCOMPARE(MainWindow::mandatory_dn, QString("CN"));
        MainWindow::setWorkingDir("/again");
    }
    QCOMPARE(setting(file, "workingdir"), QString("/again"));
}

void tst_MainWindow::failedOpenClosesCleanly()
{
    // A directory where the database should be: the file cannot be opened.
    const QString file = path("adir.vdb");
    QVERIFY(QDir().mkpath(file));
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(!mw.isDbOpen());
    QCOMPARE(boxes.size(), 1);
    QVERIFY(mw.getDbFileName().isEmpty());
    QVERIFY(!mw.keyButtons->isEnabled());
    QVERIFY(!QFile::exists(db_lock::lockFileName(file)));
}

// The fourth list fails while it reads its records: the lists made before
// it are gone again, nothing is compacted, and the file is free.
void tst_MainWindow::halfFailedOpenLeavesNothingOpen()
{
    const QString file = path("half.vdb");
    makeDatabase(file, "");
    {
        db_file db(file);
        pki_temp temp("kept");
        db.addRecord(temp.toData(), temp.getVersion(), TEMP_RECORD, "kept");
        dbSetting::write(db, "workingdir", "/a");
        dbSetting::write(db, "workingdir", "/bb"); // an outdated copy stays
    }
    const QByteArray before = TestFiles::readAll(file);
    QList<int> made;
    MainWindow::listMaker = [&made](int kind, const QString &f, QMainWindow *mw, DbLists *lists) -> db_base * {
        if (kind == TEMP_RECORD)
            throw errorEx("list broken", "test");
        made << kind;
        return new db_base(f, mw, lists);
    };
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    MainWindow::listMaker = nullptr;
    QCOMPARE(made, QList<int>({ KEY_RECORD, REQ_RECORD, CERT_RECORD }));
    QVERIFY(!mw.isDbOpen());
    QCOMPARE(boxes, QStringList(u("发生了以下错误：\nlist broken (test)")));
    for (QTreeView *v : std::initializer_list<QTreeView *>{ mw.keyView, mw.reqView, mw.certView, mw.tempView, mw.crlView })
        QVERIFY(!v->model() || v->model()->rowCount() == 0);
    QVERIFY(!mw.keyButtons->isEnabled());
    QVERIFY(mw.getDbFileName().isEmpty());
    mw.close_database();
    QCOMPARE(TestFiles::readAll(file), before);
    {
        db_lock free(file);
    }
    QCOMPARE(QByteArray(pki_key::dbPassword, MAX_PASS_LENGTH), QByteArray(MAX_PASS_LENGTH, '\0'));
}

// However the database's time in the window ends, its password and the
// digest are gone from memory with it, and already before any error box
// about the ending is shown.
void tst_MainWindow::passwordForgottenOnEveryWayOut_data()
{
    QTest::addColumn<QString>("stored");      // the database's password; null: a new database
    QTest::addColumn<QStringList>("answers"); // a null entry cancels
    QTest::addColumn<QString>("failure");     // "list", "disk": what fails after the password
    QTest::addColumn<QString>("ending");      // "close", "window": how an open database ends
    QTest::newRow("closed") << "pw" << QStringList{ "pw" } << QString() << "close";
    QTest::newRow("window gone") << "pw" << QStringList{ "pw" } << QString() << "window";
    QTest::newRow("opening cancelled") << "pw" << QStringList{ "no", QString() } << QString()
                                       << QString();
    QTest::newRow("new database cancelled") << QString() << QStringList{ QString() } << QString()
                                            << QString();
    QTest::newRow("a list fails after the password") << "pw" << QStringList{ "pw" } << "list"
                                                     << QString();
    QTest::newRow("digest not stored, disk full") << QString() << QStringList{ "pw" } << "disk"
                                                  << QString();
}

void tst_MainWindow::passwordForgottenOnEveryWayOut()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, answers);
    QFETCH(QString, failure);
    QFETCH(QString, ending);
    const QString file = path("gone.vdb");
    if (!stored.isNull())
        makeDatabase(file, stored);
    auto forgotten = [] {
        return QByteArray(pki_key::dbPassword, MAX_PASS_LENGTH) == QByteArray(MAX_PASS_LENGTH, '\0') &&
               pki_key::dbPasswordHash.isEmpty();
    };
    QStringList heldAtBox;
    MessageBox::setAnswerer([&](QMessageBox::Icon, const QString &text, const QStringList &) {
        if (text.startsWith(u("发生了以下错误")) && !forgotten())
            heldAtBox << text;
        return 0;
    });
    if (failure == "list")
        MainWindow::listMaker = [](int kind, const QString &f, QMainWindow *mw, DbLists *lists) -> db_base * {
            if (kind == CERT_RECORD)
                throw errorEx("list broken", "test");
            return new db_base(f, mw, lists);
        };
    std::optional<FailingWrites> fullDisk;
    if (failure == "disk")
        fullDisk.emplace(FailingWrites::DiskFull);
    ScriptedShell shell;
    shell.answers = answers;
    auto mw = std::make_unique<MainWindow>();
    mw->readCommandLine({ "rozi", file });
    MainWindow::listMaker = nullptr;
    fullDisk.reset();
    QCOMPARE(mw->isDbOpen(), !ending.isEmpty());
    if (mw->isDbOpen()) {
        QCOMPARE(QByteArray(pki_key::dbPassword), stored.toLatin1());
        QVERIFY(pki_key::dbPasswordValid());
    }
    if (ending == "close")
        mw->close_database();
    else if (ending == "window")
        mw.reset();
    QVERIFY(forgotten());
    QVERIFY2(heldAtBox.isEmpty(), qPrintable(heldAtBox.join('\n')));
}

// Every tab shows the records of its kind, and a tab's export button says
// that exporting is still to come.
void tst_MainWindow::listsShowTheRecords()
{
    const QString file = path("shown.vdb");
    makeTemplateDatabase(file);
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    QCOMPARE(mw.tempView->model()->rowCount(), 1);
    QCOMPARE(mw.tempView->model()->index(0, 0).data().toString(), QString("tls server"));
    QCOMPARE(mw.keyView->model()->rowCount(), 0);
    QCOMPARE(mw.tempView->iconSize(), QSize(40, 19));

    // The buttons reach the lists' own dialogs: key generation, the
    // template wizard from the change button, and a double click on a row
    // behind the sort proxy.
    DialogDriver driver({ DialogDriver::cancel(), DialogDriver::cancel(), DialogDriver::cancel() });
    mw.BNnewKey->click();
    mw.tempView->selectAll();
    mw.BNchangeTemp->click();
    emit mw.tempView->doubleClicked(mw.tempView->model()->index(0, 0));
    QTRY_VERIFY(driver.done());
    QCOMPARE(driver.titles.size(), 3);
    QVERIFY(boxes.isEmpty());

    // Closing lets the views go before the lists are deleted.
    mw.close_database();
    QVERIFY(!mw.tempView->model() || mw.tempView->model()->rowCount() == 0);
}

// A fresh account without a Documents folder: the proposed export names go
// into the home folder, which exists, not into the missing Documents.
void tst_MainWindow::workingDirWithoutDocumentsFolder()
{
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    const auto restore = qScopeGuard([&] {
        qputenv("HOME", oldHome);
        if (oldConfig.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", oldConfig);
    });
    QVERIFY(QDir(dir->path()).mkpath("home"));
    const QString home = QFileInfo(path("home")).canonicalFilePath();
    qputenv("HOME", QFile::encodeName(home));
    qunsetenv("XDG_CONFIG_HOME");
    QVERIFY(!QFileInfo::exists(home + "/Documents"));

    ScriptedShell shell;
    shell.queuePassword("pw");
    MainWindow mw;
    mw.readCommandLine({ "rozi", path("nodocs.vdb") });
    QVERIFY(mw.isDbOpen());
    QCOMPARE(MainWindow::getWorkingDir(), home);
}

void tst_MainWindow::workingDirFailureDoesNotAbort()
{
    const QString file = path("wd.vdb");
    makeDatabase(file, "");
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    MainWindow::setWorkingDir("/first");
    QCOMPARE(setting(file, "workingdir"), QString("/first"));

    // The disk is full: storing fails, the box says so, and the directory
    // still holds.
    MainWindowBridge bridge;
    ShellBridge::install(&bridge);
    {
        FailingWrites full(FailingWrites::DiskFull);
        ShellBridge::changeWorkingDir("/second");
    }
    QCOMPARE(ShellBridge::workingDir(), QString("/second"));
    ShellBridge::install(nullptr);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(file), qPrintable(boxes.first()));
    QCOMPARE(setting(file, "workingdir"), QString("/first"));
}

void tst_MainWindow::multipleKeyUseIsErased()
{
    const QString file = path("mku.vdb");
    makeDatabaseWithSetting(file, "multiple_key_use", "1");
    ScriptedShell shell;
    {
        MainWindow mw;
        mw.readCommandLine({ "rozi", file });
        QVERIFY(mw.isDbOpen());
        QVERIFY(setting(file, "multiple_key_use").isNull());
    }
    for (const auto &r : liveRecords(file))
        QVERIFY(!r.first.endsWith("multiple_key_use"));
    QVERIFY(!TestFiles::readAll(file).contains("multiple_key_use"));
}

static bool waitForKey(db_key *keys)
{
    QElapsedTimer t;
    t.start();
    while (keys->isGenerating() && t.elapsed() < 120000)
        QTest::qWait(5);
    return !keys->isGenerating();
}

static int keyRecords(const QString &file)
{
    int n = 0;
    for (const auto &r : liveRecords(file))
        n += r.first.startsWith(QString::number(KEY_RECORD) + ":");
    return n;
}

void tst_MainWindow::unknownMandatoryNameDropped()
{
    const QString file = path("mandatory.vdb");
    makeDatabaseWithSetting(file, "mandatory_dn", "CN,noSuchName,,O");
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    // No wizard can ask for an entry that can never be filled in.
    QCOMPARE(MainWindow::mandatory_dn, QString("CN,O"));
}

void tst_MainWindow::keyReachesOnlyTheWizardThatAskedForIt()
{
    const QString file = path("wizardkey.vdb");
    makeDatabase(file, "");
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    db_key *keys = mw.lists().keyDb;
    DbWizardSources sources(&mw.lists());
    NewX509 wizard(&mw, &sources, NewX509Settings());
    wizard.setupCertMode();
    mw.connNewX509(&wizard);
    QCOMPARE(wizard.keyList->currentIndex(), -1);

    // A key made from the key tab while the wizard is open leaves its
    // choice alone.
    keys->generateKey("from the tab", 512, EVP_PKEY_RSA);
    QVERIFY(waitForKey(keys));
    QCOMPARE(keys->rowCount(), 1);
    QCOMPARE(wizard.keyList->currentIndex(), -1);

    // The wizard's own key is pending until made, then chosen.
    ModalDriver::whenModal([](QWidget *w) {
        w->findChild<QLineEdit *>("keyDesc")->setText("for the wizard");
        w->findChild<QComboBox *>("keyLength")->setCurrentIndex(0);
        static_cast<QDialog *>(w)->accept();
    });
    emit wizard.genKey();
    QVERIFY(sources.keyPendingFor(&wizard));
    QVERIFY(waitForKey(keys));
    QVERIFY(!sources.keyPendingFor(&wizard));
    QCOMPARE(wizard.keyList->currentText(), QString("for the wizard (RSA)"));
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join("\n")));
}

void tst_MainWindow::keyGenerationSettledBeforeClosing_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("bits");
    for (const char *action : { "close", "open another", "close the window" }) {
        QTest::addRow("%s, wait", action) << action << 0 << 2048;
        // Large enough to be still running when the answer comes.
        QTest::addRow("%s, cancel", action) << action << 1 << 4096;
    }
}

// Closing the database in any way while a key is being made asks whether
// to wait for it or to cancel it; nothing is dropped unasked.
void tst_MainWindow::keyGenerationSettledBeforeClosing()
{
    QFETCH(QString, action);
    QFETCH(int, answer);
    QFETCH(int, bits);
    const QString file = path("generating.vdb");
    const QString other = path("other.vdb");
    makeDatabase(file, "");
    makeDatabase(other, "");
    ScriptedShell shell;
    {
        MainWindow mw;
        mw.readCommandLine({ "rozi", file });
        QVERIFY(mw.isDbOpen());
        mw.lists().keyDb->generateKey("being made", bits, EVP_PKEY_RSA);
        boxAnswer = answer;
        if (action == "close")
            mw.close_database();
        else if (action == "open another")
            mw.readCommandLine({ "rozi", other });
        else
            mw.close();
        QCOMPARE(boxes.join("\n"), db_key::settleQuestion("being made", bits, EVP_PKEY_RSA));
        boxes.clear();
        QVERIFY2(shell.errors.isEmpty(), qPrintable(shell.errors.join("\n")));
    }
    QVERIFY(boxes.isEmpty());
    QCOMPARE(keyRecords(file), answer == 0 ? 1 : 0);
}

// With nothing deleted, restoring says so; without a database the
// maintenance entries do nothing at all.
void tst_MainWindow::laterFunctionsSaySo()
{
    const QString file = path("later.vdb");
    makeDatabase(file, "");
    ScriptedShell shell;
    MainWindow mw;
    for (const char *slot : { "dump_database", "import_dbdump", "undelete", "loadPem" })
        QMetaObject::invokeMethod(&mw, slot);
    QVERIFY(boxes.isEmpty());
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    QMetaObject::invokeMethod(&mw, "undelete");
    QCOMPARE(boxes, QStringList(u("找不到已删除的项")));
}

// The certificate tab's import button reads the chosen file through the
// import collector into the certificate list.
void tst_MainWindow::importButtonTakesAFile()
{
    const QString file = path("import.vdb");
    makeDatabase(file, "");
    QProcess openssl;
    openssl.setWorkingDirectory(dir->path());
    openssl.start("openssl", { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "k.pem",
                               "-out", "c.pem", "-subj", "/CN=Imported", "-days", "30" });
    QVERIFY(openssl.waitForFinished(60000) && openssl.exitCode() == 0);
    ScriptedShell shell;
    shell.workDir = dir->path();
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    int tries = 0;
    DialogDriver driver({ [&](QDialog *dlg) {
        QFileDialog *fd = qobject_cast<QFileDialog *>(dlg);
        QVERIFY(fd);
        // A dialog still reading its directory may refuse the first tries.
        while (fd->isVisible() && tries++ < 200) {
            fd->setDirectory(dir->path());
            if (QLineEdit *typed = fd->findChild<QLineEdit *>("fileNameEdit"))
                typed->setText("c.pem");
            static_cast<QDialog *>(fd)->accept(); // QFileDialog::accept
            if (fd->isVisible())
                QTest::qWait(10);
        }
    } });
    mw.BNimportCert->click();
    QTRY_VERIFY(driver.done());
    QVERIFY2(shell.errors.isEmpty(), qPrintable(shell.errors.join('\n')));
    QCOMPARE(mw.certView->model()->rowCount(), 1);
    QVERIFY(mw.lists().certDb);
}

void tst_MainWindow::commandLineQuitAndUsage()
{
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", "-x" });
    QVERIFY(mw.quitAfterCmdline);
    QVERIFY(boxes.isEmpty());

    mw.readCommandLine({ "rozi", "-z" });
    QVERIFY(!mw.quitAfterCmdline);
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes.first().startsWith(u("无此选项：-z\n -v 微软pvk私钥")));
}

void tst_MainWindow::commandLineImportFailureInTheErrorBox_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("wrong password") << "not the password";
    QTest::newRow("empty password") << "";
}

// A PKCS#12 file that does not open under the password given: the window's
// error box says so for the command line as it does for the menu, and -x
// still ends the program once the box is closed.
void tst_MainWindow::commandLineImportFailureInTheErrorBox()
{
    QFETCH(QString, password);
    const QString file = path("p12.vdb");
    makeDatabase(file, "");
    QVERIFY(TestPki::selfSigned(dir->path(), "p12", "/CN=Boxed"));
    QVERIFY(!TestFiles::runOpenssl({ "pkcs12", "-export", "-inkey", "p12.key", "-in", "p12.pem",
                                     "-passout", "pass:pw", "-out", "boxed.p12" },
                                   dir->path())
                 .isNull());
    const QString p12 = path("boxed.p12");
    MainWindowBridge bridge;
    ShellBridge::install(&bridge);
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    {
        DialogDriver driver({ DialogDriver::chooseFile(p12), DialogDriver::password(password) });
        mw.BNimportPKCS12->click();
        QTRY_VERIFY(driver.done());
    }
    const QStringList fromMenu = boxes;
    QCOMPARE(fromMenu.size(), 1);
    QVERIFY2(fromMenu.first().startsWith(u("发生了以下错误：\n")) && fromMenu.first().contains(u("口令错误")),
             qPrintable(fromMenu.first()));

    boxes.clear();
    {
        DialogDriver driver({ DialogDriver::password(password) });
        mw.readCommandLine({ "rozi", "-x", "-d", file, "-p", p12 });
        QVERIFY(driver.done());
    }
    QCOMPARE(boxes, fromMenu);
    QVERIFY(mw.quitAfterCmdline);
    QCOMPARE(mw.cmdlineExitCode, 1);
    QCOMPARE(mw.lists().keyDb->allItems().size(), 0);
}

void tst_MainWindow::aboutAndHelpPages()
{
    MainWindow mw;
    QString aboutText;
    bool external = false;
    int pictures = 0;
    DialogDriver driver({ [&](QDialog *dlg) {
                             QTextBrowser *t = dlg->findChild<QTextBrowser *>("textbox");
                             aboutText = t->toPlainText();
                             external = t->openExternalLinks();
                             for (const char *name : { "image", "image1" }) {
                                 QLabel *l = dlg->findChild<QLabel *>(name);
                                 if (l && !l->pixmap().isNull())
                                     pictures++;
                             }
                             dlg->accept();
                         },
                          [&](QDialog *dlg) {
                              QTextBrowser *t = dlg->findChild<QTextBrowser *>("textbox");
                              QCOMPARE(t->source(), QUrl::fromLocalFile(installDir() + "/rozi.html"));
                              QVERIFY(t->toPlainText().contains(u("数据库")));
                              dlg->accept();
                          } });
    mw.about();
    mw.help();
    QVERIFY(driver.done());
    // Each page is told apart from the main window by its own title.
    QCOMPARE(driver.titles, QStringList({ u("关于"), u("帮助") }));
    QVERIFY(aboutText.contains(u("ROZI《vu》doza(专业版)")));
    QVERIFY(!aboutText.contains("%VERSION%"));
    QVERIFY(external);
    QCOMPARE(pictures, 2);
}

void tst_MainWindow::picturesLoadedAndFreed()
{
    {
        MainWindow mw;
        QCOMPARE(pki_key::icons[0]->size(), QSize(40, 20));
        QCOMPARE(pki_x509req::icons[2]->size(), QSize(40, 19));
        for (QPixmap *p : { pki_key::icons[0], pki_key::icons[1], pki_x509req::icons[0], pki_x509req::icons[1],
                            pki_x509req::icons[2], pki_x509::icons[0], pki_x509::icons[1], pki_x509::icons[2],
                            pki_x509::icons[3], pki_temp::icon, pki_crl::icon, MainWindow::bigKeyPixmap,
                            MainWindow::bigCsrPixmap, MainWindow::bigCertPixmap, MainWindow::bigTempPixmap,
                            MainWindow::bigCrlPixmap, MainWindow::netscapePixmap })
            QVERIFY(p && !p->isNull());
        QCOMPARE(MainWindow::bigCertPixmap->size(), QSize(200, 94));
        QVERIFY(!mw.bigCert->pixmap().isNull());
    }
    MainWindow::freePixmaps();
    QVERIFY(!MainWindow::bigKeyPixmap);
    QVERIFY(!pki_x509::icons[3]);
    QVERIFY(!pki_crl::icon);
    MainWindow::loadPixmaps();
    QVERIFY(MainWindow::bigKeyPixmap);
    QVERIFY(QFile::exists(":zh.cn"));
}

void tst_MainWindow::toolkitTranslationCompiledIn()
{
    MainWindow::initResources();
    QFile qm(":zh.cn");
    QVERIFY(qm.open(QIODevice::ReadOnly));
    const QByteArray data = qm.readAll();
    QTranslator translator;
    QVERIFY(translator.load(reinterpret_cast<const uchar *>(data.constData()), int(data.size())));
    QCOMPARE(translator.translate("QPlatformTheme", "Cancel"), u("取消"));
    QCOMPARE(translator.translate("QLineEdit", "&Copy"), u("复制(&C)"));
}

// A file operation that names no window (the PKCS#12 writer, for one) still
// gets its password prompt over the program's window, not loose on the screen.
void tst_MainWindow::promptWithoutWindowSitsOnTheMainWindow()
{
    MainWindowBridge bridge;
    ShellBridge::install(&bridge);
    MainWindow mw;
    mw.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mw));
    for (int rw : { 0, 1 }) {
        QWidget *parent = nullptr;
        bool seen = false;
        ModalDriver::whenModal([&](QWidget *dlg) {
            seen = true;
            parent = dlg->parentWidget();
            static_cast<QDialog *>(dlg)->reject();
        });
        pass_info p(u("t"), u("d"));
        char buf[40];
        const int n = rw ? ShellBridge::passWrite(buf, sizeof buf, 1, &p)
                         : ShellBridge::passRead(buf, sizeof buf, 0, &p);
        QCOMPARE(n, -1);
        QVERIFY(seen);
        QCOMPARE(parent ? parent->window() : nullptr, static_cast<QWidget *>(&mw));
    }
    ShellBridge::install(nullptr);
}

// Runs the window's undelete and imports everything it offers; the number
// of items offered, 0 when it said there was nothing.
static int undeleteAll(MainWindow &mw, QStringList &boxes)
{
    boxes.clear();
    int offered = UndeleteDriver::undeleteAll(mw);
    if (offered < 0 && boxes == QStringList(u("找不到已删除的项")))
        offered = 0;
    return offered;
}

// The certificates a file holds as live records, by name, sorted.
static QStringList liveCertificates(const QString &file)
{
    QStringList names;
    for (const auto &[name, body] : liveRecords(file))
        if (name.startsWith(QString::number(CERT_RECORD) + ":"))
            names << name.mid(2);
    names.sort();
    return names;
}

static QStringList sorted(QStringList names)
{
    names.sort();
    return names;
}

// Chooses entry in the context menu of item's row, as a right click there
// and a click on the entry do.
//
// The offscreen platform gives every window it shows the focus, and tells
// of it later. Told only once the menu has closed, as happens when the
// machine is busy, it would take the focus from the window and close,
// unasked, the editor that the entry opened there. So the entry is chosen
// once the menu has the focus: the wait is for that news, however long it
// takes to come. On X a menu takes no focus.
static void chooseInMenu(db_base *list, pki_base *item, const QString &entry)
{
    bool chosen = false, focused = false;
    ModalDriver::whenPopup([&](QMenu *m) {
        focused = QGuiApplication::platformName() != "offscreen"
                  || QTest::qWaitFor([m] { return QGuiApplication::focusWindow() == m->windowHandle(); },
                                     std::numeric_limits<int>::max());
        chosen = focused && ModalDriver::chooseEntry(m, entry);
        if (!chosen)
            m->close();
    });
    list->popupMenu(nullptr, list->indexOf(item));
    QVERIFY2(focused, "the menu never had the focus");
    QVERIFY2(chosen, qPrintable(entry));
}

// "更名" from the row's context menu, the new name typed into the editor
// that opens in the row, and Enter; the editor commits the name on a
// message it posts to itself, so the wait is for the editor to go.
static void renameInView(db_base *list, pki_base *item, const QString &name)
{
    chooseInMenu(list, item, u("更名"));
    QLineEdit *editor = list->getView()->findChild<QLineEdit *>();
    QVERIFY(editor);
    // A closed editor is hidden until it goes.
    QVERIFY2(editor->isVisible(), "the editor closed before the name was typed");
    editor->setText(name);
    QTest::keyClick(editor, Qt::Key_Return);
    QVERIFY(QTest::qWaitFor([&] { return !list->getView()->findChild<QLineEdit *>(); },
                            std::numeric_limits<int>::max()));
}

// Renaming a certificate through the window while the database's syncs
// and truncations fail: the error shows, and the list and the file keep
// the old name. With the disk working, the row is renamed and deleted as
// any other, and nothing comes back when the database is opened again.
void tst_MainWindow::renameOnAFailingDisk()
{
    const QString file = path("rename.vdb");
    makeDatabase(file, "");
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    mw.show();
    db_x509 *certs = mw.lists().certDb;
    certs->importPKI(distinctItem(CERT_RECORD, 0));
    QCOMPARE(certs->rowCount(), 1);
    pki_base *cert = certs->itemOf(certs->index(0, 0));
    const QString name = cert->getIntName();
    {
        DiskFaults failing("S*T*");
        renameInView(certs, cert, "renamed");
    }
    QCOMPARE(shell.errors.size(), 1);
    shell.errors.clear();
    QCOMPARE(certs->itemNames(), QStringList(name));
    QCOMPARE(liveCertificates(file), QStringList(name));

    renameInView(certs, cert, "renamed");
    QCOMPARE(certs->itemNames(), QStringList("renamed"));
    QCOMPARE(liveCertificates(file), QStringList("renamed"));
    chooseInMenu(certs, cert, u("删除"));
    QCOMPARE(certs->rowCount(), 0);
    QCOMPARE(liveCertificates(file), QStringList());
    QVERIFY2(shell.errors.isEmpty(), qPrintable(shell.errors.join('\n')));
    mw.close_database();
    mw.readCommandLine({ "rozi", file });
    QCOMPARE(mw.lists().certDb->rowCount(), 0);
}

// 删除 from a certificate's context menu while the database's syncs fail
// (nothing is erased), then with the disk working, then an undelete while
// its syncs and truncations fail: after each the list shows what the file
// holds. With the disk working, undelete brings
// the certificate back once, under its own name.
void tst_MainWindow::deleteAndUndeleteOnAFailingDisk()
{
    const QString file = path("undelete-failing.vdb");
    makeDatabase(file, "");
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    db_x509 *certs = mw.lists().certDb;
    for (int n = 0; n < 2; n++)
        certs->importPKI(distinctItem(CERT_RECORD, n));
    const QStringList names = sorted(certs->itemNames());
    QCOMPARE(names.size(), 2);
    const QString doomed = names.first();
    {
        DiskFaults failing("S*");
        chooseInMenu(certs, certs->findByName(doomed), u("删除"));
    }
    // The erase never reached its commit point: its flag was taken back,
    // and the row stays with the record.
    QCOMPARE(shell.errors.size(), 1);
    shell.errors.clear();
    QCOMPARE(sorted(certs->itemNames()), liveCertificates(file));
    QCOMPARE(liveCertificates(file), names);
    chooseInMenu(certs, certs->findByName(doomed), u("删除"));
    QVERIFY2(shell.errors.isEmpty(), qPrintable(shell.errors.join('\n')));
    QCOMPARE(liveCertificates(file), QStringList(names.last()));

    // The collector offers it; importing fails, and the collector is
    // closed with the certificate still in it.
    int offered = -1;
    {
        DiskFaults failing("S*T*");
        ModalDriver::whenModal([&](QWidget *w) {
            auto *im = qobject_cast<ImportMulti *>(w);
            QVERIFY(im);
            offered = im->entries();
            im->butOk->click();
            im->reject();
        });
        QMetaObject::invokeMethod(&mw, "undelete");
    }
    QCOMPARE(offered, 1);
    QCOMPARE(shell.errors.size(), 1);
    QVERIFY2(shell.errors.first().contains(doomed), qPrintable(shell.errors.first()));
    shell.errors.clear();
    QCOMPARE(liveCertificates(file), QStringList(names.last()));
    QCOMPARE(sorted(certs->itemNames()), liveCertificates(file));

    QCOMPARE(undeleteAll(mw, boxes), 1);
    QCOMPARE(sorted(certs->itemNames()), names);
    QCOMPARE(liveCertificates(file), names);
    QCOMPARE(undeleteAll(mw, boxes), 0);
    mw.close_database();
    mw.readCommandLine({ "rozi", file });
    QCOMPARE(sorted(mw.lists().certDb->itemNames()), names);
    QVERIFY2(shell.errors.isEmpty(), qPrintable(shell.errors.join('\n')));
}

// A template deleted and imported again is there: undelete offers nothing,
// and "全部导入" cannot add it as a copy under a new name. What it restores
// is not offered again.
void tst_MainWindow::undeleteOffersOnlyWhatIsNotThere()
{
    const QString file = path("undelete.vdb");
    makeDatabase(file, "");
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    db_temp *temps = mw.lists().tempDb;
    QVERIFY(temps);
    auto made = [](const QString &name, const QString &comment) {
        auto *t = new pki_temp(name);
        t->nsComment = comment;
        return t;
    };
    pki_temp *server = made("ServerTpl", "server");
    temps->addPKI(server);
    temps->deleteItem(server);
    temps->addPKI(made("ServerTpl", "server"));
    for (int round = 0; round < 2; round++)
        QCOMPARE(undeleteAll(mw, boxes), 0);
    QCOMPARE(temps->itemNames(), QStringList("ServerTpl"));

    // Something that is gone is offered, once, and once restored no more.
    pki_temp *client = made("ClientTpl", "client");
    temps->addPKI(client);
    temps->deleteItem(client);
    pki_temp *again = made("ClientTpl", "client");
    temps->addPKI(again);
    temps->deleteItem(again);
    QCOMPARE(undeleteAll(mw, boxes), 1);
    QCOMPARE(temps->itemNames(), QStringList({ "ServerTpl", "ClientTpl" }));
    QCOMPARE(undeleteAll(mw, boxes), 0);
    QCOMPARE(temps->itemNames(), QStringList({ "ServerTpl", "ClientTpl" }));
    QVERIFY2(shell.errors.isEmpty(), qPrintable(shell.errors.join('\n')));
}

static db_base *listOfKind(const MainWindow &mw, int kind)
{
    const DbLists &lists = mw.lists();
    switch (kind) {
    case KEY_RECORD:
        return lists.keyDb;
    case REQ_RECORD:
        return lists.reqDb;
    case CERT_RECORD:
        return lists.certDb;
    case CRL_RECORD:
        return lists.crlDb;
    default:
        return lists.tempDb;
    }
}

// The DER of an empty revocation list issued under CN=cn, signed by key.
static QByteArray crlDer(EVP_PKEY *key, const QString &cn)
{
    X509CrlPtr crl(X509_CRL_new());
    X509NamePtr issuer(TestPki::cnName(cn));
    Asn1TimePtr now(ASN1_TIME_set(nullptr, time(nullptr)));
    if (!crl || !issuer || !now || !X509_CRL_set_version(crl.get(), 1) ||
        !X509_CRL_set_issuer_name(crl.get(), issuer.get()) || !X509_CRL_set1_lastUpdate(crl.get(), now.get()) ||
        !X509_CRL_sign(crl.get(), key, EVP_sha256()))
        return QByteArray();
    unsigned char *der = nullptr;
    const int len = i2d_X509_CRL(crl.get(), &der);
    if (len <= 0)
        return QByteArray();
    const QByteArray bytes(reinterpret_cast<char *>(der), len);
    OPENSSL_free(der);
    return bytes;
}

// The n-th of several items of a kind that tell apart by their content:
// keys of their own, requests, certificates and lists for their own common
// names, templates for their comments. Asked for again, the same content
// (the times in it included).
pki_base *tst_MainWindow::distinctItem(int kind, int n)
{
    while (int(itemKeys.size()) <= n)
        itemKeys.push_back(KeyVariants::generate(EVP_PKEY_RSA));
    EVP_PKEY *key = itemKeys.at(size_t(n)).get();
    const QString cn = QString("Item %1").arg(n);
    const QString file = path(QString("item%1-%2.der").arg(kind).arg(n));
    const bool made = QFile::exists(file);
    switch (kind) {
    case KEY_RECORD:
        return KeyVariants::storedKey(key, QString());
    case REQ_RECORD: {
        auto *req = new pki_x509req(QString());
        if (!made)
            TestFiles::writeAll(file, KeyVariants::requestDer(key, KeyVariants::Plain, key, cn));
        req->loadFromFile(file);
        return req;
    }
    case CERT_RECORD: {
        auto *cert = new pki_x509(QString());
        if (!made)
            TestFiles::writeAll(file, KeyVariants::certificateDer(key, KeyVariants::Plain, key, cn));
        cert->loadFromFile(file);
        return cert;
    }
    case CRL_RECORD: {
        if (!made && !TestFiles::writeAll(file, crlDer(key, cn)))
            return nullptr;
        auto *list = new pki_crl(QString());
        list->loadFromFile(file);
        return list;
    }
    default: {
        auto *temp = new pki_temp(QString());
        temp->nsComment = cn;
        return temp;
    }
    }
}

void tst_MainWindow::undeleteKeepsTheStoredNames_data()
{
    QTest::addColumn<int>("kind");
    // The records of the database in file order, the n-th holding the
    // n-th item; the names of those deleted; the name an item arriving
    // after the deletion is imported under (none when empty); the names of
    // the items after undeleting everything, in the order of the items.
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("deleted");
    QTest::addColumn<QString>("arriving");
    QTest::addColumn<QStringList>("expected");

    const QList<QPair<int, const char *>> kinds = {
        { KEY_RECORD, "key" }, { REQ_RECORD, "request" }, { CERT_RECORD, "certificate" },
        { CRL_RECORD, "list" }, { TEMP_RECORD, "template" },
    };
    const QString base = "Inter CA", one = "Inter CA_1", two = "Inter CA_2";
    for (const auto &k : kinds) {
        QTest::addRow("%s, base name restored first", k.second)
            << k.first << QStringList{ base, one } << QStringList{ base, one } << QString()
            << QStringList{ base, one };
        QTest::addRow("%s, numbered name restored first", k.second)
            << k.first << QStringList{ one, base } << QStringList{ one, base } << QString()
            << QStringList{ one, base };
        // The base is live: the numbers must not move down onto each other.
        QTest::addRow("%s, numbers restored downwards", k.second)
            << k.first << QStringList{ base, two, one } << QStringList{ two, one } << QString()
            << QStringList{ base, two, one };
        // The name went to another item meanwhile: the restored one gets a
        // new name and leaves the other item its own.
        QTest::addRow("%s, name taken meanwhile", k.second)
            << k.first << QStringList{ base, one } << QStringList{ one } << one
            << QStringList{ base, two, one };
    }
}

// Undeleted items come back under the names the operator knew them by:
// the stored name is kept whenever no live item of the kind carries it,
// in whatever order the items come back.
void tst_MainWindow::undeleteKeepsTheStoredNames()
{
    QFETCH(int, kind);
    QFETCH(QStringList, stored);
    QFETCH(QStringList, deleted);
    QFETCH(QString, arriving);
    QFETCH(QStringList, expected);

    const QString file = path("names.vdb");
    makeDatabase(file, "");
    std::vector<std::unique_ptr<pki_base>> items;
    {
        db_file db(file);
        for (int n = 0; n < stored.size(); n++) {
            items.emplace_back(distinctItem(kind, n));
            QVERIFY(items.back());
            db.addRecord(items.back()->toData(), items.back()->getVersion(), kind, stored.at(n));
        }
    }
    if (!arriving.isEmpty()) {
        items.emplace_back(distinctItem(kind, int(items.size())));
        QVERIFY(items.back());
    }

    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    db_base *list = listOfKind(mw, kind);
    QCOMPARE(list->itemNames().size(), stored.size());
    for (const QString &name : deleted) {
        pki_base *item = list->findByName(name);
        QVERIFY2(item, qPrintable(name));
        list->deleteItem(item);
    }
    if (!arriving.isEmpty()) {
        pki_base *item = distinctItem(kind, int(items.size()) - 1);
        item->setIntName(arriving);
        list->importPKI(item);
    }
    QCOMPARE(undeleteAll(mw, boxes), deleted.size());

    // Each item's name, found by its content.
    QStringList names;
    for (const auto &made : items) {
        QString name = "(missing)";
        for (pki_base *held : list->allItems()) {
            const bool same = kind == TEMP_RECORD
                                  ? static_cast<pki_temp *>(held)->nsComment ==
                                        static_cast<pki_temp *>(made.get())->nsComment
                                  : held->compare(made.get());
            if (same)
                name = held->getIntName();
        }
        names << name;
    }
    QCOMPARE(names, expected);
    QCOMPARE(list->itemNames().size(), items.size());
    QVERIFY2(shell.errors.isEmpty(), qPrintable(shell.errors.join('\n')));

    // The names are the records' names: they come back after reopening.
    mw.close_database();
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    QStringList sortedExpected = expected, sortedNames = listOfKind(mw, kind)->itemNames();
    sortedExpected.sort();
    sortedNames.sort();
    QCOMPARE(sortedNames, sortedExpected);
}

void tst_MainWindow::undeleteSkipsWhatIsHeld_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("key") << int(KEY_RECORD);
    QTest::newRow("request") << int(REQ_RECORD);
    QTest::newRow("certificate") << int(CERT_RECORD);
    QTest::newRow("list") << int(CRL_RECORD);
    QTest::newRow("template") << int(TEMP_RECORD);
}

// Of the deleted records, only those whose content no item holds are
// offered: not one held again under another name, nor one deleted twice;
// one whose name another content took meanwhile is.
void tst_MainWindow::undeleteSkipsWhatIsHeld()
{
    QFETCH(int, kind);
    const QString file = path("held.vdb");
    makeDatabase(file, "");
    std::vector<std::unique_ptr<pki_base>> items;
    {
        db_file db(file);
        for (int n = 0; n < 3; n++) {
            items.emplace_back(distinctItem(kind, n));
            QVERIFY(items.back());
            db.addRecord(items.back()->toData(), items.back()->getVersion(), kind, QString("item %1").arg(n));
        }
    }
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    db_base *list = listOfKind(mw, kind);
    for (int n = 0; n < 3; n++)
        list->deleteItem(list->findByName(QString("item %1").arg(n)));
    // Item 0 comes back under another name, item 1's name goes to item 3.
    pki_base *again = distinctItem(kind, 0);
    again->setIntName("again");
    list->importPKI(again);
    pki_base *other = distinctItem(kind, 3);
    other->setIntName("item 1");
    list->importPKI(other);
    // Item 2 is deleted a second time: restored, deleted again.
    QCOMPARE(undeleteAll(mw, boxes), 2);
    list->deleteItem(list->findByName("item 2"));
    QCOMPARE(list->itemNames().size(), 3);

    QCOMPARE(undeleteAll(mw, boxes), 1);
    QStringList names = list->itemNames();
    names.sort();
    QCOMPARE(names, QStringList({ "again", "item 1", "item 1_1", "item 2" }));
    QCOMPARE(undeleteAll(mw, boxes), 0);
    QVERIFY2(shell.errors.isEmpty(), qPrintable(shell.errors.join('\n')));
}

// Ctrl+C copies in the views and fields; the database is closed with the
// platform's Close key only.
void tst_MainWindow::copyKeyLeavesTheDatabaseOpen()
{
    const QString file = path("copy.vdb");
    makeTemplateDatabase(file);
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    QAction *close = nullptr;
    for (QAction *a : mw.menuBar()->actions().first()->menu()->actions()) {
        QVERIFY2(!a->shortcuts().contains(QKeySequence(QKeySequence::Copy)), qPrintable(a->text()));
        if (a->text() == u("关闭数据库(&C)"))
            close = a;
    }
    QVERIFY(close);
    QCOMPARE(close->shortcuts(), QKeySequence::keyBindings(QKeySequence::Close));

    mw.show();
    QVERIFY(QTest::qWaitForWindowActive(&mw));
    mw.tabView->setCurrentWidget(mw.CATab);
    mw.tempView->setFocus();
    mw.tempView->setCurrentIndex(mw.tempView->model()->index(0, 0));
    QTest::keyClick(mw.tempView, Qt::Key_C, Qt::ControlModifier);
    QVERIFY(mw.isDbOpen());
    QTest::keySequence(&mw, QKeySequence::keyBindings(QKeySequence::Close).first());
    QVERIFY(!mw.isDbOpen());
}

// The wrong-password question of an old dump is answered by a button:
// Esc and the window's close button leave it open.
void tst_MainWindow::oldDumpQuestionNeedsAButton()
{
    const QString file = path("question.vdb");
    makeDatabase(file, "");
    const QString dump = path("nopwhash.dump");
    QVERIFY(TestFiles::writeAll(dump, "database=settings\n"));
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    MessageBox::setAnswerer(nullptr);
    shell.queuePassword("old pw");
    QString text, defaultText;
    QStringList buttons;
    bool openAfterEscape = false, openAfterClose = false;
    DialogDriver driver({ DialogDriver::chooseFile(dump), [&](QDialog *dlg) {
        auto *box = qobject_cast<QMessageBox *>(dlg);
        QVERIFY(box);
        text = box->text();
        for (QAbstractButton *b : box->buttons())
            buttons << b->text();
        if (box->defaultButton())
            defaultText = box->defaultButton()->text();
        QTest::keyClick(box, Qt::Key_Escape);
        openAfterEscape = box->isVisible();
        box->close();
        openAfterClose = box->isVisible();
        for (QAbstractButton *b : box->buttons())
            if (b->text() == u("放弃操作(&C)"))
                b->click();
    } });
    mw.import_dbdump();
    QVERIFY2(driver.done(), qPrintable(driver.titles.join(", ")));
    QCOMPARE(text, u("口令错误，私钥将被忽略？"));
    QCOMPARE(buttons, QStringList({ u("强行导入(&I)"), u("放弃操作(&C)") }));
    QCOMPARE(defaultText, u("强行导入(&I)"));
    QVERIFY(openAfterEscape);
    QVERIFY(openAfterClose);
    QVERIFY(shell.errors.isEmpty());
}

// A file that is no dump is said to be none: no password question, no
// "强行导入" that then does nothing.
void tst_MainWindow::oldDumpImportOfAnotherFile()
{
    const QString file = path("olddump.vdb");
    makeDatabase(file, "");
    const QString other = path("not-a-dump.pem");
    QVERIFY(TestFiles::writeAll(other, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"));
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    DialogDriver driver({ DialogDriver::chooseFile(other) });
    mw.import_dbdump();
    QVERIFY2(driver.done(), qPrintable(driver.titles.join(", ")));
    QCOMPARE(driver.titles, QStringList(u("导入旧数据库")));
    QVERIFY(shell.prompts.isEmpty());
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(u("不是旧数据库的备份文件")), qPrintable(boxes.first()));
    QVERIFY(boxes.first().contains(other));
}

void tst_MainWindow::oldDumpImportOfASpecialFile_data()
{
    QTest::addColumn<QString>("special");
    QTest::addColumn<QString>("said");
    QTest::newRow("fifo") << "fifo" << SpecialFiles::word("fifo");
    QTest::newRow("device") << "zero" << SpecialFiles::word("zero");
    QTest::newRow("100 GB sparse file") << "huge" << u("文件太大");
}

// A FIFO chosen as the old dump, a device, or a file far too large to be
// one, is refused with a message before any password is asked; the window
// does not wait for a writer or read without end.
void tst_MainWindow::oldDumpImportOfASpecialFile()
{
    QFETCH(QString, special);
    QFETCH(QString, said);
    HangGuard guard(60);
    const QString file = path("special-dump.vdb");
    makeDatabase(file, "");
    QString name = path("special." + special);
    if (special == "huge") {
        QFile f(name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write("database=keydb\n") > 0);
        QVERIFY(f.resize(qint64(100) << 30));
    } else {
        name = SpecialFiles::make(special, name);
        QVERIFY(!name.isEmpty());
    }
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    DialogDriver driver({ DialogDriver::chooseFile(name) });
    mw.import_dbdump();
    QVERIFY2(driver.done(), qPrintable(driver.titles.join(", ")));
    QVERIFY(shell.prompts.isEmpty());
    QFile::remove(name);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(name) && boxes.first().contains(said), qPrintable(boxes.first()));
}

// A certificate just made under a closed signer is shown: its tab comes
// to the front, the signer opens, and it is the selected row.
void tst_MainWindow::newCertificateIsShown()
{
    const QString file = path("reveal.vdb");
    makeDatabase(file, "");
    const QString d = dir->path();
    QVERIFY(TestPki::selfSigned(d, "root", "/CN=My Root CA", { "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestPki::issued(d, "leaf", "/CN=Leaf", "root", 2));
    ScriptedShell shell;
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    db_x509 *certs = mw.lists().certDb;
    auto *root = new pki_x509(QString());
    root->loadFromFile(path("root.pem"));
    certs->importPKI(root);
    auto *leaf = new pki_x509(QString());
    leaf->loadFromFile(path("leaf.pem"));
    certs->importPKI(leaf);
    mw.show();
    mw.tabView->setCurrentWidget(mw.RSATab);
    const QModelIndex rootRow = mw.certView->proxyIndex(certs->indexOf(root));
    mw.certView->collapse(rootRow);

    certs->revealCert(leaf);
    QCOMPARE(mw.tabView->currentWidget(), mw.ReqTab);
    QVERIFY(mw.certView->isExpanded(rootRow));
    QCOMPARE(mw.certView->sourceIndex(mw.certView->currentIndex()), certs->indexOf(leaf));
    QVERIFY(mw.certView->selectedSourceIndexes().contains(certs->indexOf(leaf)));
}

// The columns of the certificate tab whose text is cut: narrower than
// what their rows or their title show. Empty when none is.
static QString cutColumns(const RezTreeView *tree)
{
    QStringList cut;
    const QAbstractItemView *view = tree;
    const QHeaderView *h = tree->header();
    for (int c = 0; c < h->count(); c++) {
        const int wanted = qMax(view->sizeHintForColumn(c), h->sectionSizeHint(c));
        if (h->sectionSize(c) < wanted)
            cut << QString("column %1: %2 < %3").arg(c).arg(h->sectionSize(c)).arg(wanted);
    }
    return cut.join(", ");
}

void tst_MainWindow::openingsKeepTheSizeAndShowColumnsWhole_data()
{
    // The window as the form makes it, or sized smaller before.
    QTest::addColumn<QSize>("size");
    QTest::newRow("default size") << QSize();
    QTest::newRow("narrow") << QSize(450, 400);
}

// Three databases opened one after another, each with longer names: the
// window keeps the size it had, and every column of the certificate tab
// (the issuer's revocation-list text in the last one too) is as wide as
// its text, scrolling where the view is too narrow. A name renamed longer
// widens its column.
void tst_MainWindow::openingsKeepTheSizeAndShowColumnsWhole()
{
    QFETCH(QSize, size);
    const QString d = dir->path();
    QVERIFY(TestPki::selfSigned(d, "fitroot", "/CN=My Root CA",
                                { "-set_serial", "1", "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestPki::issued(d, "fitleaf", "/CN=Leaf", "fitroot", 2));
    QStringList files;
    ScriptedShell shell;
    for (int i = 0; i < 3; i++) {
        files << path(QString("columns%1.vdb").arg(i));
        makeDatabase(files.last(), "");
        MainWindow mw;
        mw.readCommandLine({ "rozi", files.last() });
        auto *key = new pki_key();
        key->loadFromFile(path("fitroot.key"));
        key->setIntName("root key");
        mw.lists().keyDb->importPKI(key);
        for (const char *name : { "fitroot", "fitleaf" }) {
            auto *c = new pki_x509(QString());
            c->loadFromFile(path(QString(name) + ".pem"));
            c->setIntName(QString("A name %1 ").arg(QString(8 * (i + 1), 'x')) + name);
            mw.lists().certDb->importPKI(c);
        }
    }
    MainWindow mw;
    if (size.isValid())
        mw.resize(size);
    mw.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mw));
    mw.tabView->setCurrentWidget(mw.certView->parentWidget());
    const QSize shown = mw.size();
    for (const QString &file : files) {
        mw.readCommandLine({ "rozi", file });
        QVERIFY(mw.isDbOpen());
        QTest::qWait(50);
        QCOMPARE(mw.size(), shown);
        QVERIFY2(cutColumns(mw.certView).isEmpty(), qPrintable(cutColumns(mw.certView)));
    }
    db_x509 *certs = mw.lists().certDb;
    pki_x509 *root = qobject_cast<pki_x509 *>(certs->findByName("A name xxxxxxxxxxxxxxxxxxxxxxxx fitroot"));
    QVERIFY(root);
    QVERIFY(root->canSign());
    QVERIFY(!certs->data(certs->indexOf(root).siblingAtColumn(5)).toString().isEmpty());

    const QString renamed = "A name renamed far longer than any name the column was fitted to";
    QVERIFY(certs->setData(certs->indexOf(root), renamed, Qt::EditRole));
    QCOMPARE(root->getIntName(), renamed);
    QTRY_VERIFY2(cutColumns(mw.certView).isEmpty(), qPrintable(cutColumns(mw.certView)));
    QCOMPARE(mw.size(), shown);
}

void tst_MainWindow::windowKeepsItsWidth_data()
{
    // What happens once the database is open; whether the operator
    // resized the window before.
    QTest::addColumn<QString>("event");
    QTest::addColumn<bool>("byHand");
    for (const char *event : { "import", "generate", "expand" }) {
        QTest::addRow("%s, resized by hand", event) << QString(event) << true;
        QTest::addRow("%s, as opened", event) << QString(event) << false;
    }
    QTest::newRow("open another, resized by hand") << QString("open another") << true;
}

// The window's size is the operator's: rows that arrive or that a node
// reveals once the database is open (an import, a key made, a node opened)
// widen their columns, which then scroll; the window keeps its width, and
// a window the operator resized keeps it even when a database opens.
void tst_MainWindow::windowKeepsItsWidth()
{
    QFETCH(QString, event);
    QFETCH(bool, byHand);

    const QString file = path("width.vdb");
    const QString other = path("other.vdb");
    makeDatabase(file, "");
    makeDatabase(other, "");
    const QString d = dir->path();
    QVERIFY(TestPki::selfSigned(d, "wroot", "/CN=Root",
                                { "-set_serial", "1", "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestPki::issued(d, "wleaf", "/CN=Leaf", "wroot", 0x6FFE2919));
    const QString longName = "A name far longer than anything the window showed when it was opened";
    ScriptedShell shell;
    {
        // The other database opens with a long name at the top.
        MainWindow mw;
        mw.readCommandLine({ "rozi", other });
        auto *c = new pki_x509(QString());
        c->loadFromFile(path("wleaf.pem"));
        c->setIntName(longName);
        mw.lists().certDb->importPKI(c);
    }
    MainWindow mw;
    // Narrower than the columns will be, yet wide enough for the status
    // bar while a key is made.
    mw.resize(560, 400);
    mw.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mw));
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    db_x509 *certs = mw.lists().certDb;
    if (event == "expand") {
        for (const QString &name : { QString("wroot"), longName }) {
            auto *c = new pki_x509(QString());
            c->loadFromFile(path(name == longName ? "wleaf.pem" : "wroot.pem"));
            c->setIntName(name);
            certs->importPKI(c);
        }
        mw.certView->collapseAll();
    }
    // What the rows that came so far did to the columns is over.
    QTest::qWait(50);
    if (byHand) {
        mw.windowHandle()->resize(mw.width() - 40, mw.height());
        QTest::qWait(50);
    }
    const int width = mw.width();

    RezTreeView *view = mw.certView;
    if (event == "import") {
        auto *c = new pki_x509(QString());
        c->loadFromFile(path("wleaf.pem"));
        c->setIntName(longName);
        certs->importPKI(c);
    } else if (event == "generate") {
        view = mw.keyView;
        mw.lists().keyDb->generateKey(longName, 1024, EVP_PKEY_RSA);
        QVERIFY(waitForKey(mw.lists().keyDb));
    } else if (event == "expand") {
        mw.certView->expand(mw.certView->proxyIndex(certs->indexOf(certs->findByName("wroot"))));
    } else {
        mw.readCommandLine({ "rozi", other });
        QVERIFY(mw.isDbOpen());
    }
    for (int i = 0; i < mw.tabView->count(); i++)
        if (mw.tabView->widget(i)->isAncestorOf(view))
            mw.tabView->setCurrentIndex(i);
    QTest::qWait(50);
    QCOMPARE(mw.width(), width);

    // The name is shown whole, in a column the view scrolls to.
    int columns = 0;
    for (int c = 0; c < view->header()->count(); c++)
        columns += view->header()->sectionSize(c);
    const int room = view->viewport()->width();
    QVERIFY2(columns > room, qPrintable(QString("%1 <= %2").arg(columns).arg(room)));
    QVERIFY(view->columnWidth(0) >= view->fontMetrics().horizontalAdvance(longName));
    QTRY_COMPARE(view->horizontalScrollBar()->maximum(), columns - room);
}

// Through the window's own dialogs, as the operator does: a new database
// whose columns come to scroll, then three others; no opening changes the
// window's size.
void tst_MainWindow::windowKeepsItsSizeOverOpenings()
{
    QStringList others;
    for (int i = 0; i < 3; i++) {
        others << path(QString("size%1.vdb").arg(i));
        makeDatabase(others.last(), "pw");
    }
    const QString d = dir->path();
    QVERIFY(TestPki::selfSigned(d, "sroot", "/CN=Root",
                                { "-set_serial", "1", "-addext", "basicConstraints=critical,CA:TRUE" }));
    MainWindowBridge bridge;
    ShellBridge::install(&bridge);
    MainWindow mw;
    mw.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mw));
    const QSize shown = mw.size();
    QStringList sizes;
    {
        DialogDriver driver({ DialogDriver::chooseFile(path("first.vdb")), DialogDriver::newPassword("pw") });
        mw.new_database();
        QVERIFY2(driver.done(), qPrintable(driver.titles.join(", ")));
    }
    QVERIFY(mw.isDbOpen());
    sizes << QString("%1x%2").arg(mw.width()).arg(mw.height());
    auto *c = new pki_x509(QString());
    c->loadFromFile(path("sroot.pem"));
    c->setIntName("A name far longer than the window leaves room for, so that the columns scroll");
    mw.lists().certDb->importPKI(c);
    QTest::qWait(50);
    for (const QString &file : others) {
        DialogDriver driver({ DialogDriver::chooseFile(file), DialogDriver::password("pw") });
        mw.load_database();
        QVERIFY2(driver.done(), qPrintable(driver.titles.join(", ")));
        QVERIFY(mw.isDbOpen());
        QTest::qWait(50);
        sizes << QString("%1x%2").arg(mw.width()).arg(mw.height());
    }
    ShellBridge::install(nullptr);
    const QString kept = QString("%1x%2").arg(shown.width()).arg(shown.height());
    QCOMPARE(sizes.join(' '), QStringList(4, kept).join(' '));
}

// A database whose path is far wider than the screen: the status bar shows
// it cut, with the whole path in its tooltip, and the window keeps its
// width (and its least width stays below it).
void tst_MainWindow::longPathKeepsTheWindowsWidth()
{
    QString folder = dir->path();
    while (folder.size() < 320)
        folder += "/" + QString(60, QChar('p'));
    QVERIFY(QDir().mkpath(folder));
    const QString file = folder + "/long.vdb";
    QVERIFY(file.size() >= 330);
    makeDatabase(file, "");
    ScriptedShell shell;
    MainWindow mw;
    mw.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mw));
    QTest::qWait(50);
    const int width = mw.width();
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    QTest::qWait(50);
    QCOMPARE(mw.width(), width);
    QVERIFY2(mw.minimumSizeHint().width() <= width,
             qPrintable(QString("%1 > %2").arg(mw.minimumSizeHint().width()).arg(width)));
    QLabel *status = mw.statusBar()->findChild<QLabel *>();
    const QString whole = u("数据库：") + file;
    QVERIFY(status->fontMetrics().horizontalAdvance(whole) > width);
    QVERIFY2(status->text() != whole && status->text().contains(QChar(0x2026)), qPrintable(status->text()));
    QVERIFY(status->text().endsWith("long.vdb"));
    QCOMPARE(status->toolTip(), whole);
    QVERIFY(status->width() <= mw.width());
}

void tst_MainWindow::workingDirWriteSaysWhatIsStored_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("said");   // what the box says first; empty: no box
    QTest::newRow("stored") << "" << "";
    QTest::newRow("sync fails before the commit point") << "S1" << u("未保存，数据库没有改动：");
    QTest::newRow("write fails before the commit point") << "W2" << u("未保存，数据库没有改动：");
    QTest::newRow("sync fails after the commit point") << "S3" << u("已保存；旧的副本将在下次打开数据库时清除：");
}

// An import through the tab's button first stores the folder it came from
// as the working directory. When that write fails, the box says what was
// not stored (or what was kept), as every other write does, and the import
// goes on.
void tst_MainWindow::workingDirWriteSaysWhatIsStored()
{
    QFETCH(QString, faults);
    QFETCH(QString, said);
    const QString file = path("wd.vdb");
    QFile::remove(file);
    makeDatabase(file, "");
    QVERIFY(TestPki::selfSigned(dir->path(), "wd", "/CN=Working"));
    MainWindowBridge bridge;
    ShellBridge::install(&bridge);
    MainWindow mw;
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    MainWindow::setWorkingDir("/first");
    {
        std::unique_ptr<DiskFaults> failing;
        if (!faults.isEmpty())
            failing.reset(new DiskFaults(faults));
        DialogDriver driver({ DialogDriver::chooseFile(path("wd.pem")) });
        mw.BNimportCert->click();
        QTRY_VERIFY(driver.done());
    }
    ShellBridge::install(nullptr);
    if (said.isEmpty()) {
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
    } else {
        QVERIFY(!boxes.isEmpty());
        const QString expected = u("发生了以下错误：\n工作目录'") + dir->path() + "'" + said;
        QVERIFY2(boxes.first().startsWith(expected), qPrintable(boxes.first()));
    }
    QCOMPARE(mw.lists().certDb->rowCount(), 1);
    QCOMPARE(MainWindow::getWorkingDir(), dir->path());
    mw.close_database();
    const bool stored = !said.contains(u("未保存"));
    QCOMPARE(setting(file, "workingdir"), stored ? dir->path() : QString("/first"));
}

void tst_MainWindow::bothPasswordQuestionsAlike_data()
{
    QTest::addColumn<bool>("opening"); // false: a key asks, the password not held
    QTest::addColumn<QStringList>("answers"); // a null entry cancels
    QTest::addColumn<bool>("given");
    QTest::addColumn<int>("warnings");
    for (bool opening : { true, false }) {
        const QString n = opening ? "opening: " : "key: ";
        auto row = [&n](const char *name) -> QTestData & { return QTest::newRow(qPrintable(n + name)); };
        row("right") << opening << QStringList{ "pw" } << true << 0;
        row("wrong, then right") << opening << QStringList{ "no", "pw" } << true << 1;
        row("empty and wrong, then right") << opening << QStringList{ "", "pw" } << true << 0;
        row("wrong, then cancel") << opening << QStringList{ "no", QString() } << false << 1;
        row("cancel") << opening << QStringList{ QString() } << false << 0;
    }
}

// The database password is asked for by the opening of the database and
// by a key that needs it when none is held: the same question, a warning
// after every wrong answer but an empty one, a cancel that ends it.
void tst_MainWindow::bothPasswordQuestionsAlike()
{
    QFETCH(bool, opening);
    QFETCH(QStringList, answers);
    QFETCH(bool, given);
    QFETCH(int, warnings);
    const QString file = path("ask.vdb");
    QFile::remove(file);
    makeDatabase(file, "pw");
    ScriptedShell shell;
    MainWindow mw;
    if (!opening) {
        shell.queuePassword("pw");
        mw.readCommandLine({ "rozi", file });
        QVERIFY(mw.isDbOpen());
        mw.lists().keyDb->generateKey("asked", 1024, EVP_PKEY_RSA);
        QVERIFY(waitForKey(mw.lists().keyDb));
        pki_key::clearDbPassword();
        boxes.clear();
    }
    shell.answers = answers;
    bool done = false;
    if (opening) {
        mw.readCommandLine({ "rozi", file });
        done = mw.isDbOpen();
    } else {
        auto *key = qobject_cast<pki_key *>(mw.lists().keyDb->findByName("asked"));
        QVERIFY(key);
        const QString error = errorOf([&] { key->decryptKey(); });
        done = error.isEmpty();
        if (!given)
            QVERIFY2(error.contains(u("口令输入中止")), qPrintable(error));
    }
    QCOMPARE(done, given);
    QVERIFY(shell.answers.isEmpty());
    QCOMPARE(boxes.count(u("口令核对出错，请重试。")), warnings);
    QCOMPARE(boxes.size(), warnings);
}

void tst_MainWindow::accessKeysDistinct_data()
{
    QTest::addColumn<QString>("tab");
    for (const char *tab : { "RSATab", "ReqTab", "CertTab", "CATab", "unnamed" })
        QTest::newRow(tab) << QString(tab);
}

// With one tab shown, every Alt+letter the window offers at its top level
// (menu titles and the shown tab's buttons) belongs to one widget only: a
// letter shared by two opens neither.
void tst_MainWindow::accessKeysDistinct()
{
    QFETCH(QString, tab);
    MainWindow mw;
    mw.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mw));
    QWidget *page = mw.tabView->findChild<QWidget *>(tab);
    QVERIFY(page);
    mw.tabView->setCurrentWidget(page);

    QMap<QKeySequence, QStringList> owners;
    for (QAction *menu : mw.menuBar()->actions())
        owners[QKeySequence::mnemonic(menu->text())] << menu->text();
    for (QAbstractButton *b : page->findChildren<QAbstractButton *>()) {
        if (b->isVisible())
            owners[QKeySequence::mnemonic(b->text())] << b->text();
    }
    owners.remove(QKeySequence());
    QVERIFY(owners.size() > 3);
    for (auto it = owners.cbegin(); it != owners.cend(); ++it)
        QVERIFY2(it.value().size() == 1, qPrintable(it.value().join(" / ")));
}

// Run with "--hold-lock <file>", the test holds the database's lock in a
// process of its own until its standard input closes.
int main(int argc, char *argv[])
{
    if (argc == 3 && strcmp(argv[1], "--hold-lock") == 0) {
        QCoreApplication app(argc, argv);
        try {
            db_lock lock(QString::fromLocal8Bit(argv[2]));
            printf("locked\n");
            fflush(stdout);
            char c;
            while (fread(&c, 1, 1, stdin) == 1) {
            }
        } catch (errorEx &) {
            printf("failed\n");
            return 1;
        }
        return 0;
    }
    QApplication app(argc, argv);
    tst_MainWindow t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}

#include "tst_MainWindow.moc"

