#include <QtTest>

#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <optional>

#include "DialogDriver.h"
#include "MainWindow.h"
#include "MessageBox.h"
#include "ModalDriver.h"
#include "OtherUser.h"
#include "SafeFile.h"
#include "SafeFileHook.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "hashBox.h"
#include "opensslInit.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"

namespace {

QString u(const char *s) { return QString::fromUtf8(s); }

const QString DBPASS = "new db pw";

QByteArray dataLine(const QByteArray &bytes)
{
    return " " + bytes.toHex() + "\n";
}

QByteArray pair(const QByteArray &name, const QByteArray &value)
{
    return dataLine(name + '\0') + dataLine(value);
}

// Chooses path in a file dialog, then runs after, while the dialog's
// exec() has not returned yet.
DialogDriver::Step choose(const QString &path, std::function<void()> after = {})
{
    return [path, after](QDialog *dlg) {
        auto *fd = qobject_cast<QFileDialog *>(dlg);
        if (!fd)
            return;
        ModalDriver::chooseFile(fd, path);
        if (after)
            after();
    };
}

QStringList filesIn(const QString &dir)
{
    QStringList found;
    QDirIterator it(dir, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(dir).relativeFilePath(it.next());
    found.sort();
    return found;
}

} // namespace

// The File menu's maintenance paths that reach the file system: the dump
// into a directory and the import of an old text dump.
class tst_dump_paths : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dumpDirectory_data();
    void dumpDirectory();
    void othersFolderTakesNothing_data();
    void othersFolderTakesNothing();
    void othersLinkIsNotFollowed_data();
    void othersLinkIsNotFollowed();
    void folderSwappedDuringTheDumpIsSaidOnce();
    void oldDumpImport_data();
    void oldDumpImport();
    void brokenOldDumpForgetsItsPassword();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    // A new database open in mw.
    void openFilled(MainWindow &mw, ScriptedShell &shell);
    // Gives the database open in mw a key, its certificate and a template.
    void fill(MainWindow &mw);

    QTemporaryDir dir;
    QStringList boxes;
    QList<int> answers;
    int dbCount = 0;
    QByteArray oldKeyBody, oldCertDer, oldReqDer;
};

void tst_dump_paths::initTestCase()
{
    QVERIFY(opensslInit());
    hashBox::fillDigestTable();
    QVERIFY(dir.isValid());
    const QString d = dir.path();
    QVERIFY(TestPki::selfSigned(d, "owner", "/CN=Dump Owner"));
    auto run = [d](const QStringList &args) { return TestFiles::runOpenssl(args, d); };
    // What an old dump holds: a request, a certificate and a private key
    // encrypted as the earlier generation did (8 salt bytes, then
    // triple-DES under the old database password).
    QVERIFY(!run({ "req", "-new", "-key", "owner.key", "-subj", "/CN=Old Request", "-outform",
                   "DER", "-out", "old.csr" }).isNull());
    QVERIFY(!run({ "x509", "-in", "owner.pem", "-outform", "DER", "-out", "old.der" }).isNull());
    oldReqDer = TestFiles::readAll(path("old.csr"));
    oldCertDer = TestFiles::readAll(path("old.der"));
    const QByteArray saltHex = "1122334455667788";
    QVERIFY(!run({ "rsa", "-in", "owner.key", "-traditional", "-outform", "DER", "-out",
                   "plain.der" }).isNull());
    const QByteArray params = run({ "enc", "-des-ede3-cbc", "-md", "sha1", "-S", saltHex, "-pass",
                                    "pass:old pw", "-P" });
    const auto m = QRegularExpression("key=([0-9A-F]+)").match(QString::fromLatin1(params));
    QVERIFY(m.hasMatch());
    QVERIFY(!run({ "enc", "-des-ede3-cbc", "-K", m.captured(1), "-iv", saltHex, "-in", "plain.der",
                   "-out", "cipher.bin" }).isNull());
    oldKeyBody = QByteArray::fromHex(saltHex) + TestFiles::readAll(path("cipher.bin"));
}

void tst_dump_paths::init()
{
    boxes.clear();
    answers.clear();
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return answers.isEmpty() ? 0 : answers.takeFirst();
    });
}

void tst_dump_paths::cleanup()
{
    MessageBox::setAnswerer(nullptr);
}

void tst_dump_paths::openFilled(MainWindow &mw, ScriptedShell &shell)
{
    shell.queuePassword(DBPASS);
    mw.readCommandLine({ "rozi", path(QString("db%1.vdb").arg(++dbCount)) });
    QVERIFY(mw.isDbOpen());
}

void tst_dump_paths::fill(MainWindow &mw)
{
    auto *key = new pki_key(QString());
    key->loadFromFile(path("owner.key"));
    key->setIntName("owner");
    mw.lists().keyDb->importPKI(key);
    auto *cert = new pki_x509(QString());
    cert->loadFromFile(path("owner.pem"));
    cert->setIntName("owner");
    mw.lists().certDb->importPKI(cert);
    mw.lists().tempDb->addPKI(new pki_temp(QString("web")));
}

void tst_dump_paths::dumpDirectory_data()
{
    QTest::addColumn<QString>("chosen");   // relative to a fresh directory
    QTest::addColumn<QString>("removed");  // taken away once chosen
    QTest::addColumn<QString>("blocker");  // a file where a list's directory goes
    QTest::addColumn<QString>("error");    // %1 is the chosen directory
    QTest::addColumn<QStringList>("written");
    const QStringList all{ "certificates", "certificates/owner.crt", "crls", "keys",
                           "keys/owner.pem", "requests", "templates", "templates/web.rez" };
    QTest::newRow("existing directory") << "out" << "" << "" << "" << all;
    QTest::newRow("directory gone, parent there") << "out" << "out" << "" << "" << all;
    QTest::newRow("parent gone too") << "parent/out" << "parent" << ""
                                     << u("发生了以下错误：\n不能新建目录'%1'\n") + QString::fromLocal8Bit(strerror(ENOENT))
                                     << QStringList();
    // Keys go first; the dump stops at the first list it cannot write.
    QTest::newRow("a list's directory cannot be made")
        << "out" << "" << "certificates"
        << u("发生了以下错误：\n无法新建目录'%1/certificates'\n") + QString::fromLocal8Bit(strerror(ENOTDIR))
        << QStringList({ "certificates", "keys", "keys/owner.pem" });
}

void tst_dump_paths::dumpDirectory()
{
    QFETCH(QString, chosen);
    QFETCH(QString, removed);
    QFETCH(QString, blocker);
    QFETCH(QString, error);
    QFETCH(QStringList, written);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString target = base.filePath(chosen);
    QVERIFY(QDir().mkpath(target));
    if (!blocker.isEmpty())
        QVERIFY(TestFiles::writeAll(QDir(target).filePath(blocker), "in the way"));

    ScriptedShell shell;
    MainWindow mw;
    openFilled(mw, shell);
    fill(mw);

    DialogDriver driver({ choose(target, [&] {
        if (!removed.isEmpty())
            QVERIFY(QDir(base.filePath(removed)).removeRecursively());
    }) });
    QMetaObject::invokeMethod(&mw, "dump_database");
    QVERIFY2(driver.done(), qPrintable(driver.titles.join(", ")));
    QCOMPARE(driver.titles, QStringList(QString("备份数据库到目录")));
    if (error.isEmpty())
        QCOMPARE(boxes, QStringList());
    else
        QCOMPARE(boxes, QStringList(error.arg(target)));
    const QStringList found = filesIn(base.path());
    QStringList expected;
    for (const QString &w : written)
        expected << QDir(base.path()).relativeFilePath(QDir(target).filePath(w));
    if (QFileInfo::exists(target))
        expected << QDir(base.path()).relativeFilePath(target);
    // The directories above the chosen one, where they are still there.
    for (QString above = QFileInfo(target).absolutePath(); above.startsWith(base.path() + "/");
         above = QFileInfo(above).absolutePath())
        if (QFileInfo::exists(above))
            expected << QDir(base.path()).relativeFilePath(above);
    expected.sort();
    QCOMPARE(found, expected);
    // A directory the dump made is its owner's alone: it holds keys.
    if (!removed.isEmpty() && error.isEmpty())
        QCOMPARE(QFile::permissions(target) & (QFile::ReadGroup | QFile::ReadOther |
                                               QFile::ExeGroup | QFile::ExeOther),
                 QFile::Permissions());
    if (written.contains("keys/owner.pem"))
        QVERIFY(TestFiles::readAll(QDir(target).filePath("keys/owner.pem")).contains("ENCRYPTED"));
}

void tst_dump_paths::othersFolderTakesNothing_data()
{
    QTest::addColumn<QString>("theirs");   // the folder another user owns: "keys", or "chosen"
    QTest::addColumn<int>("mode");         // its mode
    QTest::addColumn<bool>("linked");      // "keys" is the operator's link to it
    QTest::newRow("their keys folder 0733") << "keys" << 0733 << false;
    QTest::newRow("their keys folder 0777") << "keys" << 0777 << false;
    QTest::newRow("their keys folder 1777") << "keys" << 01777 << false;
    QTest::newRow("own link to their folder") << "keys" << 0777 << true;
    QTest::newRow("their folder chosen") << "chosen" << 0777 << false;
}

// A dump into a folder everyone may write into, where another user has
// made the folder for the keys (or owns the folder chosen): that user could
// remove or swap the operator's key files. The dump is refused, naming the
// folder and its owner, before anything is written into it; the
// operator's own folders there are left as they were.
void tst_dump_paths::othersFolderTakesNothing()
{
    QFETCH(QString, theirs);
    QFETCH(int, mode);
    QFETCH(bool, linked);
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    QTemporaryDir base;
    QVERIFY(base.isValid());
    QCOMPARE(chmod(QFile::encodeName(base.path()).constData(), 0755), 0);
    // A folder everyone may write into, like /tmp.
    const QString shared = base.filePath("shared");
    QVERIFY(OtherUser::sharedFolder(shared, true));
    QString target = shared, owned = shared + "/keys";
    if (theirs == "chosen") {
        target = owned = shared + "/drop";
        QVERIFY(OtherUser::folderAs(OtherUser::NOBODY, target, mode_t(mode)));
    } else {
        // The operator's certificates from an earlier dump.
        QVERIFY(QDir(target).mkdir("certificates"));
        QVERIFY(TestFiles::writeAll(target + "/certificates/old.crt", "earlier"));
        if (linked) {
            QVERIFY(OtherUser::folderAs(OtherUser::NOBODY, shared + "/theirs", mode_t(mode)));
            QVERIFY(QFile::link(shared + "/theirs", owned));
        } else {
            QVERIFY(OtherUser::folderAs(OtherUser::NOBODY, owned, mode_t(mode)));
        }
    }
    const QStringList before = filesIn(base.path());

    ScriptedShell shell;
    MainWindow mw;
    openFilled(mw, shell);
    fill(mw);
    DialogDriver driver({ choose(target) });
    QMetaObject::invokeMethod(&mw, "dump_database");
    QVERIFY2(driver.done(), qPrintable(driver.titles.join(", ")));

    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains("'" + owned + "'"), qPrintable(boxes.first()));
    QVERIFY2(boxes.first().contains("nobody"), qPrintable(boxes.first()));
    QCOMPARE(filesIn(base.path()), before);
    if (theirs == "keys")
        QCOMPARE(TestFiles::readAll(target + "/certificates/old.crt"), QByteArray("earlier"));
}

void tst_dump_paths::othersLinkIsNotFollowed_data()
{
    QTest::addColumn<bool>("byMember"); // else the operator's own links in their own folder
    QTest::addColumn<QString>("below");  // the folder chosen below the one holding the links
    QTest::addColumn<QString>("named");  // the link the refusal names
    QTest::newRow("member's links in the operator's team folder 2775") << true << "" << "keys";
    QTest::newRow("new folder chosen behind a member's link") << true << "/drop/new" << "drop";
    QTest::newRow("own links in own folder") << false << "" << "";
}

// In a team folder the operator picks for the dump, a member has put links
// named like the lists' folders, one to a folder everyone may write into,
// one to the operator's web folder. The dump is refused at the first of
// them, naming the link and where it points; nothing lands where they
// lead. The operator's own links in a folder only they may write into are
// followed.
void tst_dump_paths::othersLinkIsNotFollowed()
{
    QFETCH(bool, byMember);
    QFETCH(QString, below);
    QFETCH(QString, named);
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    QTemporaryDir base;
    QVERIFY(base.isValid());
    QCOMPARE(chmod(QFile::encodeName(base.path()).constData(), 0755), 0);
    const QString outside = base.filePath("outside"), web = base.filePath("web");
    QVERIFY(OtherUser::sharedFolder(outside, true));
    QVERIFY(QDir().mkdir(web));
    QString chosen = base.filePath("own");
    QVERIFY(QDir().mkdir(chosen));
    if (byMember) {
        chosen = base.filePath("team");
        QVERIFY(OtherUser::groupFolder(chosen, 02775));
    }
    const QByteArray keys = QFile::encodeName(chosen + "/keys");
    const QByteArray certs = QFile::encodeName(chosen + "/certificates");
    const QByteArray drop = QFile::encodeName(chosen + "/drop");
    const QByteArray out = QFile::encodeName(outside), to = QFile::encodeName(web);
    auto makeLinks = [&] {
        return ::symlink(out.constData(), keys.constData()) == 0 && ::symlink(to.constData(), certs.constData()) == 0
               && ::symlink(out.constData(), drop.constData()) == 0;
    };
    if (byMember)
        QVERIFY(OtherUser::runInGroups(makeLinks, OtherUser::NOBODY, { OtherUser::TEAM }));
    else
        QVERIFY(::symlink(to.constData(), keys.constData()) == 0 && ::symlink(to.constData(), certs.constData()) == 0);
    const QStringList before = filesIn(base.path());
    const QString links = chosen;
    chosen += below;

    ScriptedShell shell;
    MainWindow mw;
    openFilled(mw, shell);
    fill(mw);
    // The dialog takes a folder that is there; the dump finds it gone.
    if (!below.isEmpty())
        QVERIFY(QDir().mkdir(chosen));
    DialogDriver driver({ choose(chosen, [&] {
        if (!below.isEmpty())
            QVERIFY(QDir().rmdir(chosen));
    }) });
    QMetaObject::invokeMethod(&mw, "dump_database");
    QVERIFY2(driver.done(), qPrintable(driver.titles.join(", ")));

    if (!byMember) {
        QCOMPARE(boxes, QStringList());
        QCOMPARE(QDir(web).entryList(QDir::Files, QDir::Name), QStringList({ "owner.crt", "owner.pem" }));
        return;
    }
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains("'" + links + "/" + named + "'"), qPrintable(boxes.first()));
    QVERIFY2(boxes.first().contains("'" + outside + "'"), qPrintable(boxes.first()));
    // The operator names a folder, not a file: another folder is what to
    // choose instead.
    QVERIFY2(boxes.first().endsWith(u("请换一个文件夹。")), qPrintable(boxes.first()));
    QCOMPARE(filesIn(base.path()), before);
}

// While the dump writes the templates, someone puts another user's folder
// in place of the folder it made for them. The next template is not
// written there, and the message says so once, naming the folder and
// whose it is: no "error writing the file" for a file never begun.
void tst_dump_paths::folderSwappedDuringTheDumpIsSaidOnce()
{
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    QTemporaryDir base;
    QVERIFY(base.isValid());
    QCOMPARE(chmod(QFile::encodeName(base.path()).constData(), 0755), 0);
    const QString target = base.filePath("out"), templates = target + "/templates";
    QVERIFY(QDir().mkdir(target));

    ScriptedShell shell;
    MainWindow mw;
    openFilled(mw, shell);
    fill(mw);
    mw.lists().tempDb->addPKI(new pki_temp(QString("web2")));
    bool swapped = false;
    std::optional<SafeFileHook> swap(std::in_place, SafeFileHook::Created, [&](const QString &temp) {
        if (swapped || !temp.startsWith(templates + "/"))
            return;
        const QByteArray t = QFile::encodeName(templates);
        swapped = QFile::rename(templates, target + "/moved") && ::mkdir(t.constData(), 0755) == 0
                  && ::chown(t.constData(), OtherUser::NOBODY, OtherUser::NOBODY) == 0;
    });
    DialogDriver driver({ choose(target) });
    QMetaObject::invokeMethod(&mw, "dump_database");
    swap.reset();
    QVERIFY2(driver.done(), qPrintable(driver.titles.join(", ")));
    QVERIFY(swapped);

    QCOMPARE(boxes.size(), 1);
    const QString said = boxes.first();
    QVERIFY2(said.contains(u("不会在其中写入任何文件")), qPrintable(said));
    QVERIFY2(said.contains("nobody"), qPrintable(said));
    QVERIFY2(!said.contains(u("写入文件出错")), qPrintable(said));
    QCOMPARE(said.count("'" + templates + "'"), 1);
    QCOMPARE(filesIn(templates), QStringList());
}

void tst_dump_paths::oldDumpImport_data()
{
    QTest::addColumn<QString>("entry");    // null: the prompt is cancelled
    QTest::addColumn<bool>("withDigest");  // the dump holds the old password's digest
    QTest::addColumn<int>("answer");       // to the wrong-password question
    QTest::addColumn<bool>("asked");
    QTest::addColumn<QStringList>("imported");
    const QStringList all{ "old key", "old request", "old cert" };
    const QStringList noKey{ "old request", "old cert" };
    QTest::newRow("right password") << "old pw" << true << 0 << false << all;
    QTest::newRow("wrong password, abandoned") << "old pX" << true << 1 << true << QStringList();
    QTest::newRow("wrong password, imported anyway") << "old pX" << true << 0 << true << noKey;
    QTest::newRow("no digest, imported anyway") << "old pw" << false << 0 << true << all;
    QTest::newRow("no digest, abandoned") << "old pw" << false << 1 << true << QStringList();
    QTest::newRow("prompt cancelled") << QString() << true << 0 << false << QStringList();
}

void tst_dump_paths::oldDumpImport()
{
    QFETCH(QString, entry);
    QFETCH(bool, withDigest);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(QStringList, imported);
    QByteArray text;
    if (withDigest)
        text += "database=settings\n" +
                pair("pwhash", pki_key::passwordDigest("old pw").toLatin1() + '\0');
    text += "database=keydb\n" + pair("old key", oldKeyBody) + "database=reqdb\n" +
            pair("old request", oldReqDer) + "database=certdb\n" + pair("old cert", oldCertDer);
    const QString file = path(QString("old%1.dump").arg(dbCount));
    QVERIFY(TestFiles::writeAll(file, text));

    ScriptedShell shell;
    MainWindow mw;
    openFilled(mw, shell);
    if (entry.isNull())
        shell.queueCancel();
    else
        shell.queuePassword(entry);
    answers << answer;
    DialogDriver driver({ choose(file) });
    QMetaObject::invokeMethod(&mw, "import_dbdump");
    QVERIFY2(driver.done(), qPrintable(driver.titles.join(", ")));
    QCOMPARE(shell.prompts.last(), u("请输入旧数据库的口令"));
    QCOMPARE(boxes, asked ? QStringList(u("口令错误，私钥将被忽略？")) : QStringList());
    QVERIFY2(shell.errors.isEmpty(), qPrintable(shell.errors.join('\n')));

    // What came in is stored: it is there after the database is opened
    // again.
    const QString db = mw.getDbFileName();
    mw.close_database();
    shell.queuePassword(DBPASS);
    mw.readCommandLine({ "rozi", db });
    QVERIFY(mw.isDbOpen());
    QStringList found = mw.lists().keyDb->itemNames() + mw.lists().reqDb->itemNames() +
                        mw.lists().certDb->itemNames();
    QCOMPARE(found, imported);
    if (imported.contains("old key")) {
        // Kept under the new database's password, linked to its
        // certificate.
        auto *key = qobject_cast<pki_key *>(mw.lists().keyDb->findByName("old key"));
        QVERIFY(key && key->isPrivKey());
        QCOMPARE(key->getOwnPass(), int(passDatabase));
        auto *cert = qobject_cast<pki_x509 *>(mw.lists().certDb->findByName("old cert"));
        QCOMPARE(cert->getPrivKey(), key);
    }
    // The old password is forgotten once the import is over, however it
    // ended: every byte of it.
    QCOMPARE(QByteArray(pki_key::oldDbPassword, MAX_PASS_LENGTH), QByteArray(MAX_PASS_LENGTH, '\0'));
}

// A dump that breaks part way: what came before the break stays imported,
// and the old password is gone from memory before the error is shown.
void tst_dump_paths::brokenOldDumpForgetsItsPassword()
{
    const QByteArray text = "database=settings\n" +
                            pair("pwhash", pki_key::passwordDigest("old pw").toLatin1() + '\0') +
                            "database=keydb\n" + pair("old key", oldKeyBody) +
                            "database=certdb\n" + dataLine("no value\0") + "database=crldb\n";
    const QString file = path("broken.dump");
    QVERIFY(TestFiles::writeAll(file, text));

    ScriptedShell shell;
    MainWindow mw;
    openFilled(mw, shell);
    const QByteArray zeros(MAX_PASS_LENGTH, '\0');
    QList<QByteArray> heldAtBox;
    boxes.clear();
    MessageBox::setAnswerer([&](QMessageBox::Icon, const QString &msg, const QStringList &) {
        if (msg.startsWith(u("发生了以下错误"))) {
            boxes << msg;
            heldAtBox << QByteArray(pki_key::oldDbPassword, MAX_PASS_LENGTH);
        }
        return 0;
    });
    shell.queuePassword("old pw");
    DialogDriver driver({ choose(file) });
    QMetaObject::invokeMethod(&mw, "import_dbdump");
    QVERIFY2(driver.done(), qPrintable(driver.titles.join(", ")));
    QVERIFY2(boxes.size() == 1 && boxes.first().contains(u("数据项缺少其值")), qPrintable(boxes.join('\n')));
    QCOMPARE(heldAtBox, QList<QByteArray>({ zeros }));
    QCOMPARE(QByteArray(pki_key::oldDbPassword, MAX_PASS_LENGTH), zeros);
    QCOMPARE(mw.lists().keyDb->itemNames(), QStringList("old key"));
}

QTEST_MAIN(tst_dump_paths)
#include "tst_dump_paths.moc"
