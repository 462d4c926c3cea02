#include <QtTest>

#include <QTemporaryDir>

#include <functional>
#include <stdexcept>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <sys/stat.h>

#include "OtherUser.h"
#include "SafeFile.h"
#include "SafeFileHook.h"
#include "TestFiles.h"

namespace {

mode_t modeOf(const QString &path)
{
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return mode_t(-1);
    return st.st_mode & 07777;
}

using TestFiles::entries;

} // namespace

class tst_SafeFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void modes_data();
    void modes();
    void modeFromCreation_data();
    void modeFromCreation();
    void failureLeavesOldFile();
    void unwritableTarget_data();
    void unwritableTarget();
    void symlinkTargetReplaced();
    void linksFollowedOnlyWhereMeant_data();
    void linksFollowedOnlyWhereMeant();
    void appendAddsBehind();
    void uniqueNamesNeverReplace();
    void uniqueNamesStayInDirectory_data();
    void uniqueNamesStayInDirectory();
    void dumpFolderOnlyThroughMeantLinks_data();
    void dumpFolderOnlyThroughMeantLinks();
    void swappedFolderCannotRedirect_data();
    void swappedFolderCannotRedirect();
    void publicModeOnlyFromOwnFile_data();
    void publicModeOnlyFromOwnFile();
    void trailingSlashNamesAFolder_data();
    void trailingSlashNamesAFolder();
    void dumpFoldersOnlyOwn_data();
    void dumpFoldersOnlyOwn();
    void agreedEntryMadeAnewIsKept_data();
    void agreedEntryMadeAnewIsKept();
    void agreedReplaceIsCheckedAtTheRename_data();
    void agreedReplaceIsCheckedAtTheRename();

private:
    QString path(const QString &name) const { return dir->filePath(name); }

    QTemporaryDir *dir = nullptr;
    mode_t oldMask = 0;
};

void tst_SafeFile::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    oldMask = umask(022);
}

void tst_SafeFile::cleanup()
{
    umask(oldMask);
    delete dir;
    dir = nullptr;
}

void tst_SafeFile::modes_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("before");   // -1: no file yet
    QTest::addColumn<int>("after");
    QTest::newRow("new public file follows the umask") << int(SafeFile::Public) << -1 << 0644;
    QTest::newRow("new secret file") << int(SafeFile::Secret) << -1 << 0600;
    QTest::newRow("public file keeps its mode") << int(SafeFile::Public) << 0640 << 0640;
    QTest::newRow("secret file narrows a readable one") << int(SafeFile::Secret) << 0644 << 0600;
}

void tst_SafeFile::modes()
{
    QFETCH(int, kind);
    QFETCH(int, before);
    QFETCH(int, after);
    const QString file = path("f");
    if (before >= 0) {
        QVERIFY(TestFiles::writeAll(file, "old"));
        QCOMPARE(chmod(QFile::encodeName(file).constData(), mode_t(before)), 0);
    }
    const SafeFile::Result res = SafeFile::replace(file, QByteArray("new"), SafeFile::Kind(kind));
    QVERIFY2(res.ok, qPrintable(res.error));
    QCOMPARE(res.path, file);
    QCOMPARE(TestFiles::readAll(file), QByteArray("new"));
    QCOMPARE(int(modeOf(file)), after);
    QCOMPARE(entries(dir->path()), QStringList({ "f" }));
}

void tst_SafeFile::modeFromCreation_data()
{
    QTest::addColumn<bool>("unique");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("after");
    QTest::newRow("replace") << false << int(SafeFile::Secret) << 0600;
    QTest::newRow("directory dump") << true << int(SafeFile::Secret) << 0600;
    QTest::newRow("public replace") << false << int(SafeFile::Public) << 0666;
    QTest::newRow("public directory dump") << true << int(SafeFile::Public) << 0666;
}

void tst_SafeFile::modeFromCreation()
{
    QFETCH(bool, unique);
    QFETCH(int, kind);
    QFETCH(int, after);
    // With no umask at all, the mode seen at creation is the writer's own
    // choice and nothing else: no file exists with a bit it will not end
    // with, and even a public one is the writer's alone until its bytes
    // are on disk.
    umask(0);
    QStringList seen;
    SafeFileHook hook(SafeFileHook::Created, [&](const QString &temp) {
        seen << QString::number(modeOf(temp), 8) + " " + QString::number(QFileInfo(temp).size());
        QCOMPARE(QFileInfo(temp).absolutePath(), QFileInfo(dir->path()).absoluteFilePath());
    });
    const QByteArray secret = "-----BEGIN PRIVATE KEY-----";
    const SafeFile::Result res =
        unique ? SafeFile::createUnique(dir->path(), "k", ".pem", secret.constData(),
                                        secret.size(), SafeFile::Kind(kind))
               : SafeFile::replace(path("k.pem"), secret, SafeFile::Kind(kind));
    QVERIFY(res.ok);
    QCOMPARE(seen, QStringList({ "600 0" }));
    QCOMPARE(QString::number(modeOf(path("k.pem")), 8), QString::number(after, 8));
}

void tst_SafeFile::failureLeavesOldFile()
{
    const QString file = path("keep");
    QVERIFY(TestFiles::writeAll(file, "keep me"));
    QCOMPARE(chmod(QFile::encodeName(file).constData(), 0644), 0);
    // Whatever breaks between creating and renaming, the old file stays
    // and the temporary one goes.
    SafeFileHook hook(SafeFileHook::Created, [](const QString &) { throw std::runtime_error("disk gone"); });
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             SafeFile::replace(file, QByteArray("new"), SafeFile::Secret));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, SafeFile::append(file, QByteArray("more")));
    QCOMPARE(TestFiles::readAll(file), QByteArray("keep me"));
    QCOMPARE(int(modeOf(file)), 0644);
    QCOMPARE(entries(dir->path()), QStringList({ "keep" }));
}

void tst_SafeFile::unwritableTarget_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("opened");
    QTest::newRow("missing directory") << "no/such/dir/f" << false;
    QTest::newRow("a directory") << "sub" << false;
}

void tst_SafeFile::unwritableTarget()
{
    QFETCH(QString, target);
    QFETCH(bool, opened);
    QVERIFY(QDir(dir->path()).mkdir("sub"));
    const SafeFile::Result res = SafeFile::replace(path(target), QByteArray("x"), SafeFile::Public);
    QVERIFY(!res.ok);
    QCOMPARE(res.opened, opened);
    QVERIFY(!res.error.isEmpty());
    QCOMPARE(entries(dir->path()), QStringList({ "sub" }));
    QVERIFY(entries(path("sub")).isEmpty());
}

void tst_SafeFile::symlinkTargetReplaced()
{
    QVERIFY(TestFiles::writeAll(path("real"), "old"));
    QVERIFY(QFile::link(path("real"), path("link")));
    QVERIFY(SafeFile::replace(path("link"), QByteArray("new"), SafeFile::Public).ok);
    // The link stays a link; the file it names has the new bytes.
    QVERIFY(QFileInfo(path("link")).isSymLink());
    QCOMPARE(TestFiles::readAll(path("real")), QByteArray("new"));
}

void tst_SafeFile::linksFollowedOnlyWhereMeant_data()
{
    QTest::addColumn<QString>("where");     // "private", or everyone may write: "sticky", "open"
    QTest::addColumn<QString>("linkOwner"); // "self", "nobody", "root" (the shared folder's owner), "third"
    QTest::addColumn<QString>("points");    // to a "file" ("relative": by a relative path), to "nothing",
                                            // to a "folder" the name goes through
    QTest::addColumn<QString>("writer");    // who exports: "self" or "nobody"
    QTest::addColumn<QString>("outcome"); // "followed", "refused", or "replaced": the link itself

    QTest::newRow("own folder, own link to nothing") << "private" << "self" << "nothing" << "self" << "followed";
    QTest::newRow("own folder, own link to a folder") << "private" << "self" << "folder" << "self" << "followed";
    QTest::newRow("sticky folder, own link") << "sticky" << "self" << "file" << "self" << "followed";
    QTest::newRow("sticky folder, own relative link") << "sticky" << "self" << "relative" << "self" << "followed";
    // Nobody else can aim the operator's own link in a sticky folder: a
    // file is made where it points, as through a private one.
    QTest::newRow("sticky folder, own link to nothing") << "sticky" << "self" << "nothing" << "self" << "followed";
    // Without the sticky bit anyone may have put even the operator's own
    // link there (or swapped it): the new file takes the link's place.
    QTest::newRow("open folder, own link") << "open" << "self" << "file" << "self" << "replaced";
    QTest::newRow("open folder, own link to nothing") << "open" << "self" << "nothing" << "self" << "replaced";
    QTest::newRow("sticky folder, other user's link") << "sticky" << "nobody" << "file" << "self" << "refused";
    QTest::newRow("sticky folder, other user's link to nothing") << "sticky" << "nobody" << "nothing" << "self" << "refused";
    QTest::newRow("sticky folder, other user's link to a folder") << "sticky" << "nobody" << "folder" << "self" << "refused";
    QTest::newRow("open folder, other user's link") << "open" << "nobody" << "file" << "self" << "refused";
    QTest::newRow("open folder, other user's link to a folder") << "open" << "nobody" << "folder" << "self" << "refused";
    QTest::newRow("sticky folder, its owner's link") << "sticky" << "root" << "file" << "nobody" << "followed";
    QTest::newRow("sticky folder, a third user's link") << "sticky" << "third" << "file" << "nobody" << "refused";
}

// A link is followed only where nobody else could have put or swapped it:
// in a folder everyone may write into, only where the sticky bit keeps a
// link of the exporting user or of the folder's owner; one that leads to
// no file only where it is the exporting user's own. Another user's link there is refused; the operator's
// own without the sticky bit is replaced by the file. A refused link
// changes nothing anywhere.
void tst_SafeFile::linksFollowedOnlyWhereMeant()
{
    QFETCH(QString, where);
    QFETCH(QString, linkOwner);
    QFETCH(QString, points);
    QFETCH(QString, writer);
    QFETCH(QString, outcome);
    const bool followed = outcome == "followed";
    if ((linkOwner != "self" || writer != "self") && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const uid_t writerUid = writer == "self" ? geteuid() : OtherUser::NOBODY;
    const uid_t linkUid = linkOwner == "self"     ? writerUid
                          : linkOwner == "nobody" ? OtherUser::NOBODY
                          : linkOwner == "root"   ? uid_t(0)
                                                  : OtherUser::THIRD;
    QCOMPARE(chmod(QFile::encodeName(dir->path()).constData(), 0755), 0);
    QString folder = dir->path();
    if (where != "private") {
        folder = path(where);
        QVERIFY(OtherUser::sharedFolder(folder, where == "sticky"));
    }
    // What the link leads to (the operator's own files, beside the folder
    // of the export), and the name the export is given.
    QVERIFY(QDir(dir->path()).mkpath("home/keys"));
    QString target = path(points == "folder" ? "home/keys/export.pem" : "home/victim");
    if (writer != "self")
        target = folder + "/mine";
    QString link = folder + "/export.pem";
    QString name = link;
    if (points == "folder") {
        link = folder + "/keys-link";
        name = link + "/export.pem";
    }
    if (points != "nothing")
        QVERIFY(OtherUser::fileAs(writerUid, target, "old", 0600));
    QString linkText = points == "folder" ? path("home/keys") : target;
    if (points == "relative")
        linkText = QDir(folder).relativeFilePath(target);
    QVERIFY(OtherUser::symlinkAs(linkUid, linkText, link));
    const QString linkBefore = QFileInfo(link).symLinkTarget();
    const QStringList before = entries(folder), homeBefore = entries(path("home"));

    SafeFile::Result res, appended;
    if (writer == "self") {
        res = SafeFile::replace(name, QByteArray("new"), SafeFile::Secret);
        appended = SafeFile::append(name, QByteArray("+"));
    } else {
        res.ok = OtherUser::run([&] { return SafeFile::replace(name, QByteArray("new"), SafeFile::Secret).ok; },
                                writerUid);
        appended.ok = res.ok;
    }
    if (outcome == "replaced") {
        QVERIFY(res.ok);
        QVERIFY(appended.ok);
        QVERIFY(!QFileInfo(link).isSymLink());
        QCOMPARE(TestFiles::readAll(link), QByteArray("new+"));
        QCOMPARE(int(modeOf(link)), 0600);
        QCOMPARE(entries(path("home")), homeBefore);
        if (points == "nothing")
            QVERIFY(!QFileInfo::exists(target));
        else
            QCOMPARE(TestFiles::readAll(target), QByteArray("old"));
        // Adding to such a link copies nothing from where it points.
        QVERIFY(QFile::remove(link));
        QVERIFY(OtherUser::symlinkAs(linkUid, linkText, link));
        QVERIFY(SafeFile::append(name, QByteArray("+")).ok);
        QCOMPARE(TestFiles::readAll(link), QByteArray("+"));
        QVERIFY(points == "nothing" || TestFiles::readAll(target) == "old");
        return;
    }
    QCOMPARE(res.ok, followed);
    QCOMPARE(appended.ok, followed);
    // The link stays as it was, whatever happened.
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(QFileInfo(link).symLinkTarget(), linkBefore);
    QCOMPARE(entries(folder), before);
    if (followed) {
        QCOMPARE(TestFiles::readAll(target), QByteArray(writer == "self" ? "new+" : "new"));
        QCOMPARE(int(modeOf(target)), 0600);
        return;
    }
    QCOMPARE(entries(path("home")), homeBefore);
    QCOMPARE(entries(path("home/keys")), points == "folder" ? QStringList({ "export.pem" }) : QStringList());
    if (points == "nothing")
        QVERIFY(!QFileInfo::exists(target));
    else
        QCOMPARE(TestFiles::readAll(target), QByteArray("old"));
    if (writer == "self") {
        QVERIFY2(res.error.contains(QString::fromUtf8("不能通过这个链接写入")), qPrintable(res.error));
        QVERIFY2(res.error.contains(link), qPrintable(res.error));
        QCOMPARE(appended.error, res.error);
        QVERIFY(res.opened);
    }
}

void tst_SafeFile::appendAddsBehind()
{
    const QString file = path("certs.pem");
    QVERIFY(SafeFile::append(file, QByteArray("one\n")).ok);
    QCOMPARE(chmod(QFile::encodeName(file).constData(), 0640), 0);
    QVERIFY(SafeFile::append(file, QByteArray("two\n")).ok);
    QCOMPARE(TestFiles::readAll(file), QByteArray("one\ntwo\n"));
    QCOMPARE(int(modeOf(file)), 0640);
    QCOMPARE(entries(dir->path()), QStringList({ "certs.pem" }));
}

void tst_SafeFile::uniqueNamesNeverReplace()
{
    QVERIFY(TestFiles::writeAll(path("ca_key.pem"), "someone else's"));
    QStringList written;
    for (const char *body : { "first", "second", "third" }) {
        const SafeFile::Result res =
            SafeFile::createUnique(dir->path(), "ca_key", ".pem", body, qint64(strlen(body)),
                                   SafeFile::Secret);
        QVERIFY(res.ok);
        written << QFileInfo(res.path).fileName();
        QCOMPARE(TestFiles::readAll(res.path), QByteArray(body));
    }
    QCOMPARE(written, QStringList({ "ca_key_1.pem", "ca_key_2.pem", "ca_key_3.pem" }));
    QCOMPARE(TestFiles::readAll(path("ca_key.pem")), QByteArray("someone else's"));
    QCOMPARE(entries(dir->path()).size(), 4);
}

void tst_SafeFile::uniqueNamesStayInDirectory_data()
{
    QTest::addColumn<QString>("stem");
    QTest::addColumn<QString>("name");
    QTest::newRow("parent directory") << "../../escape" << "_.._escape.crt";
    QTest::newRow("absolute") << "/etc/passwd" << "_etc_passwd.crt";
    QTest::newRow("dots only") << ".." << "_.crt";
    QTest::newRow("empty") << "" << "_.crt";
    QTest::newRow("control characters") << QString("a\nb") + QChar(0) << "a_b_.crt";
}

void tst_SafeFile::uniqueNamesStayInDirectory()
{
    QFETCH(QString, stem);
    QFETCH(QString, name);
    QVERIFY(QDir(dir->path()).mkdir("dump"));
    const SafeFile::Result res =
        SafeFile::createUnique(path("dump"), stem, ".crt", "x", 1, SafeFile::Public);
    QVERIFY(res.ok);
    QCOMPARE(entries(path("dump")), QStringList({ name }));
    QCOMPARE(entries(dir->path()), QStringList({ "dump" }));
}

void tst_SafeFile::dumpFolderOnlyThroughMeantLinks_data()
{
    QTest::addColumn<bool>("byOther");
    QTest::newRow("own link in a sticky folder") << false;
    QTest::newRow("other user's link in a sticky folder") << true;
}

// A dump folder reached through a link in a shared folder: the files go
// where the link points only when the link is the operator's.
void tst_SafeFile::dumpFolderOnlyThroughMeantLinks()
{
    QFETCH(bool, byOther);
    if (byOther && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    QCOMPARE(chmod(QFile::encodeName(dir->path()).constData(), 0755), 0);
    QVERIFY(QDir(dir->path()).mkdir("home"));
    QVERIFY(OtherUser::sharedFolder(path("shared"), true));
    QVERIFY(OtherUser::symlinkAs(byOther ? OtherUser::NOBODY : geteuid(), path("home"), path("shared/keys")));
    const SafeFile::Result res =
        SafeFile::createUnique(path("shared/keys"), "ca", ".pem", "key", 3, SafeFile::Secret);
    QCOMPARE(res.ok, !byOther);
    QCOMPARE(entries(path("home")), byOther ? QStringList() : QStringList({ "ca.pem" }));
    QCOMPARE(entries(path("shared")), QStringList({ "keys" }));
    if (byOther)
        QVERIFY2(res.error.contains(path("shared/keys")), qPrintable(res.error));
}

void tst_SafeFile::swappedFolderCannotRedirect_data()
{
    QTest::addColumn<QString>("write"); // "replace", "append", "dump"
    QTest::newRow("replace") << "replace";
    QTest::newRow("append") << "append";
    QTest::newRow("directory dump") << "dump";
}

// Another user swaps a folder in the export's path with a link to one of the
// operator's folders the moment the write begins (as a rename exchange
// does, in one step). The write stays in the folder that was checked: the
// operator's file of the same name is not replaced, and no temporary file
// holding the secret is left anywhere.
void tst_SafeFile::swappedFolderCannotRedirect()
{
    QFETCH(QString, write);
    QVERIFY(QDir(dir->path()).mkpath("home/keys"));
    QVERIFY(QDir(dir->path()).mkpath("shared/drop"));
    QVERIFY(TestFiles::writeAll(path("home/keys/k.pem"), "operator's key"));
    QVERIFY(TestFiles::writeAll(path("shared/drop/k.pem"), "old"));
    QVERIFY(QFile::link(path("home/keys"), path("shared/swap")));
    const QByteArray drop = QFile::encodeName(path("shared/drop"));
    const QByteArray swap = QFile::encodeName(path("shared/swap"));
    int swaps = 0;
    SafeFile::Result res;
    {
        SafeFileHook hook(SafeFileHook::Created, [&](const QString &) {
            if (::renameat2(AT_FDCWD, drop.constData(), AT_FDCWD, swap.constData(), RENAME_EXCHANGE) == 0)
                swaps++;
        });
        if (write == "replace")
            res = SafeFile::replace(path("shared/drop/k.pem"), QByteArray("new"), SafeFile::Secret);
        else if (write == "append")
            res = SafeFile::append(path("shared/drop/k.pem"), QByteArray("+new"));
        else
            res = SafeFile::createUnique(path("shared/drop"), "k", ".pem", "new", 3, SafeFile::Secret);
    }
    QCOMPARE(swaps, 1);
    QVERIFY2(res.ok, qPrintable(res.error));
    // "drop" is now the link; the folder checked is under "swap".
    QVERIFY(QFileInfo(path("shared/drop")).isSymLink());
    QCOMPARE(entries(path("home/keys")), QStringList({ "k.pem" }));
    QCOMPARE(TestFiles::readAll(path("home/keys/k.pem")), QByteArray("operator's key"));
    const QString written = write == "dump" ? "k_1.pem" : "k.pem";
    QCOMPARE(entries(path("shared/swap")), write == "dump" ? QStringList({ "k.pem", "k_1.pem" })
                                                           : QStringList({ "k.pem" }));
    QCOMPARE(TestFiles::readAll(path("shared/swap/" + written)),
             QByteArray(write == "append" ? "old+new" : "new"));
}

void tst_SafeFile::publicModeOnlyFromOwnFile_data()
{
    QTest::addColumn<bool>("others");  // the file replaced is another user's
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::newRow("own file keeps its mode") << false << 0640 << 0640;
    QTest::newRow("own file keeps no special bits") << false << 04755 << 0755;
    QTest::newRow("other user's world-writable file") << true << 0666 << 0644;
    QTest::newRow("other user's file with special bits") << true << 06777 << 0644;
    QTest::newRow("other user's private file") << true << 0600 << 0644;
}

// A public export that replaces a file takes that file's mode only when the
// file is the operator's: another user's file in an open folder (left there,
// or renamed over the name a moment ago) does not choose who may change or
// run the operator's export.
void tst_SafeFile::publicModeOnlyFromOwnFile()
{
    QFETCH(bool, others);
    QFETCH(int, before);
    QFETCH(int, after);
    if (others && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    QCOMPARE(chmod(QFile::encodeName(dir->path()).constData(), 0755), 0);
    QVERIFY(OtherUser::sharedFolder(path("open"), false));
    const QString file = path("open/cert.pem");
    for (bool append : { false, true }) {
        QFile::remove(file);
        QVERIFY(OtherUser::fileAs(others ? OtherUser::NOBODY : geteuid(), file, "old", mode_t(before)));
        const SafeFile::Result res = append ? SafeFile::append(file, QByteArray("+new"))
                                            : SafeFile::replace(file, QByteArray("new"), SafeFile::Public);
        QVERIFY2(res.ok, qPrintable(res.error));
        QCOMPARE(TestFiles::readAll(file), QByteArray(append ? "old+new" : "new"));
        QCOMPARE(QString::number(modeOf(file), 8), QString::number(after, 8));
        QCOMPARE(QFileInfo(file).ownerId(), geteuid());
    }
}

void tst_SafeFile::trailingSlashNamesAFolder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("error");
    QTest::newRow("existing file") << "f.pem/" << ENOTDIR;
    QTest::newRow("existing file, dot") << "f.pem/." << ENOTDIR;
    QTest::newRow("link to a file") << "link.pem/" << ENOTDIR;
    QTest::newRow("nothing there") << "newdir/" << EISDIR;
    QTest::newRow("nothing there, dot") << "newdir/." << ENOENT;
    QTest::newRow("existing folder") << "dir/" << EISDIR;
}

// A name ending in "/" names a folder: an export, which is a file, is
// refused under it as the kernel refuses to open it, and nothing changes:
// not the file before the "/", and no file appears under the folder's name.
void tst_SafeFile::trailingSlashNamesAFolder()
{
    QFETCH(QString, name);
    QFETCH(int, error);
    QVERIFY(TestFiles::writeAll(path("f.pem"), "old"));
    QVERIFY(QDir(dir->path()).mkdir("dir"));
    QVERIFY(QFile::link("f.pem", path("link.pem")));
    const QStringList before = entries(dir->path());
    // The kernel takes none of them for a file to write.
    const int fd = ::open(QFile::encodeName(path(name)).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
    QCOMPARE(fd, -1);

    const SafeFile::Result res = SafeFile::replace(path(name), QByteArray("new"), SafeFile::Secret);
    const SafeFile::Result appended = SafeFile::append(path(name), QByteArray("+"));
    QVERIFY(!res.ok);
    QVERIFY(!appended.ok);
    QCOMPARE(res.error, QString::fromLocal8Bit(strerror(error)));
    QCOMPARE(appended.error, res.error);
    QCOMPARE(entries(dir->path()), before);
    QCOMPARE(TestFiles::readAll(path("f.pem")), QByteArray("old"));
    QVERIFY(entries(path("dir")).isEmpty());
}

void tst_SafeFile::dumpFoldersOnlyOwn_data()
{
    QTest::addColumn<QString>("parentOwner"); // the folder the dump goes into: "self", "nobody"
    QTest::addColumn<QString>("keys");        // "none", "own", "file", "own link", or "nobody"
                                              // ("own link to nobody's": the link is the operator's)
    QTest::addColumn<int>("mode");            // of the folder the "keys" name leads to
    QTest::addColumn<bool>("taken");
    QTest::newRow("made when missing") << "self" << "none" << 0 << true;
    QTest::newRow("own folder") << "self" << "own" << 0755 << true;
    QTest::newRow("own link to own folder") << "self" << "own link" << 0700 << true;
    QTest::newRow("a file in the way") << "self" << "file" << 0 << false;
    QTest::newRow("other user's folder 0733") << "self" << "nobody" << 0733 << false;
    QTest::newRow("other user's folder 0777") << "self" << "nobody" << 0777 << false;
    QTest::newRow("other user's folder 1777") << "self" << "nobody" << 01777 << false;
    QTest::newRow("own link to another user's folder") << "self" << "own link to nobody's" << 0777 << false;
    QTest::newRow("in another user's folder") << "nobody" << "none" << 0 << false;
}

// The folders of a dump take the operator's files only when they are the
// operator's: the folder chosen and each list's folder in it. Another
// user's folder may be open to everyone, but its owner can remove or swap
// what is put there; it is refused before anything is written, naming it
// and its owner.
void tst_SafeFile::dumpFoldersOnlyOwn()
{
    QFETCH(QString, parentOwner);
    QFETCH(QString, keys);
    QFETCH(int, mode);
    QFETCH(bool, taken);
    const bool others = parentOwner != "self" || keys.contains("nobody");
    if (others && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    QCOMPARE(chmod(QFile::encodeName(dir->path()).constData(), 0755), 0);
    QVERIFY(OtherUser::sharedFolder(path("shared"), true));
    const QString parent = path("shared/dump");
    QVERIFY(parentOwner == "self" ? OtherUser::folderAs(geteuid(), parent, 01777)
                                  : OtherUser::folderAs(OtherUser::NOBODY, parent, 0777));
    const QString name = parent + "/keys";
    QString folder = name;   // where "keys" leads
    if (keys.contains("link")) {
        folder = path("shared/elsewhere");
        QVERIFY(QFile::link(folder, name));
    }
    if (keys == "file")
        QVERIFY(TestFiles::writeAll(name, "in the way"));
    else if (keys != "none")
        QVERIFY(OtherUser::folderAs(keys.contains("nobody") ? OtherUser::NOBODY : geteuid(), folder,
                                    mode_t(mode)));

    const SafeFile::Result made = SafeFile::ownFolder(parent, "keys");
    const SafeFile::Result written = SafeFile::createUnique(name, "ca", ".pem", "key", 3, SafeFile::Secret);
    QCOMPARE(made.ok, taken);
    QCOMPARE(written.ok, taken);
    if (taken) {
        QCOMPARE(entries(folder), QStringList({ "ca.pem" }));
        QCOMPARE(QFileInfo(folder).ownerId(), geteuid());
        if (keys == "none")
            QCOMPARE(int(modeOf(folder)), 0700);
        return;
    }
    if (keys == "file") {
        QVERIFY(!made.opened);
        QCOMPARE(TestFiles::readAll(name), QByteArray("in the way"));
        return;
    }
    // Refused, in words that name the folder and whose it is; nothing is
    // made or written anywhere.
    QVERIFY(made.opened);
    QVERIFY2(made.error.contains("nobody"), qPrintable(made.error));
    QVERIFY2(made.error.contains(parentOwner == "self" ? name : parent), qPrintable(made.error));
    if (keys == "none") {
        QVERIFY(entries(parent).isEmpty());
        return;
    }
    QVERIFY(written.opened);
    QCOMPARE(written.error, made.error);
    QCOMPARE(entries(parent), QStringList({ "keys" }));
    QVERIFY(entries(folder).isEmpty());
}

void tst_SafeFile::agreedEntryMadeAnewIsKept_data()
{
    QTest::addColumn<QString>("remade");
    QTest::addColumn<bool>("append");
    QTest::newRow("file removed, file made") << "file" << false;
    QTest::newRow("file removed, pipe made") << "fifo" << false;
    QTest::newRow("file removed, file made, append") << "file" << true;
    QTest::newRow("folder removed, folder and file made") << "folder" << false;
}

// What the operator agreed to write over is removed while the question is
// up and something new is made under the same name. A file system hands
// the freed inode number straight to the next file (ext4 does, nearly
// always), so what was noted must be held, not only its number: the new
// entry is kept and the write says the name changed.
void tst_SafeFile::agreedEntryMadeAnewIsKept()
{
    QFETCH(QString, remade);
    QFETCH(bool, append);
    const QString folder = path("out");
    QVERIFY(QDir().mkdir(folder));
    const QString file = folder + "/agreed.crt";
    QVERIFY(TestFiles::writeAll(file, "agreed to"));
    SafeFile::Agreement agreed = SafeFile::agree(file);

    const QByteArray name = QFile::encodeName(file);
    QCOMPARE(::unlink(name.constData()), 0);
    if (remade == "folder") {
        QVERIFY(QDir().rmdir(folder));
        QVERIFY(QDir().mkdir(folder));
    }
    if (remade == "fifo")
        QCOMPARE(::mkfifo(name.constData(), 0644), 0);
    else
        QVERIFY(TestFiles::writeAll(file, "made meanwhile"));

    const SafeFile::Result res = append ? SafeFile::append(file, QByteArray("new"), std::move(agreed))
                                        : SafeFile::replace(file, QByteArray("new"), SafeFile::Public,
                                                            std::move(agreed));
    QVERIFY(!res.ok);
    QVERIFY2(res.error.contains(QString::fromUtf8("确认之后")), qPrintable(res.error));
    if (remade != "fifo")
        QCOMPARE(TestFiles::readAll(file), QByteArray("made meanwhile"));
    else
        QVERIFY(QFileInfo(file).isReadable() && !QFileInfo(file).isFile());
}

void tst_SafeFile::agreedReplaceIsCheckedAtTheRename_data()
{
    QTest::addColumn<bool>("agreedFile"); // the operator agreed to replace a file (else a free name)
    QTest::addColumn<QString>("planted"); // what a team member puts at the name, an instant before
                                          // the new file is put in place
    QTest::addColumn<bool>("written");

    QTest::newRow("agreed file, left as it was") << true << "" << true;
    QTest::newRow("agreed file, member's file moved over it") << true << "file" << false;
    QTest::newRow("agreed file, member's link moved over it") << true << "link" << false;
    QTest::newRow("agreed file, removed and the member's made") << true << "remade" << false;
    QTest::newRow("agreed file, removed and the member's folder made") << true << "folder" << false;
    QTest::newRow("free name, left free") << false << "" << true;
    QTest::newRow("free name, member's file moved there") << false << "file" << false;
    QTest::newRow("free name, member's link moved there") << false << "link" << false;
}

// The operator agrees to write a name in a team folder (root:team 2770)
// as it stands. Between the write's last look at the name and the step
// that puts the new file there, a member puts something of theirs at the
// name: it is not replaced, the write says the name changed, and nothing
// of the write is left behind.
void tst_SafeFile::agreedReplaceIsCheckedAtTheRename()
{
    QFETCH(bool, agreedFile);
    QFETCH(QString, planted);
    QFETCH(bool, written);
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    QCOMPARE(chmod(QFile::encodeName(dir->path()).constData(), 0755), 0);
    const QString team = path("team");
    const QByteArray t = QFile::encodeName(team);
    QVERIFY(::mkdir(t.constData(), 0700) == 0 && ::chown(t.constData(), 0, OtherUser::TEAM) == 0
            && ::chmod(t.constData(), 02770) == 0);
    const QString notes = path("notes.txt");
    QVERIFY(TestFiles::writeAll(notes, "the operator's notes"));
    const QString name = team + "/ca.pem";
    const QByteArray n = QFile::encodeName(name);
    if (agreedFile)
        QVERIFY(TestFiles::writeAll(name, "the operator's old export"));
    const QString made = team + "/made";
    const QByteArray m = QFile::encodeName(made);
    const auto asMember = [](const std::function<bool()> &work) {
        return OtherUser::run(work, OtherUser::NOBODY, OtherUser::TEAM);
    };
    if (planted == "file")
        QVERIFY(asMember([&] { return TestFiles::writeAll(made, "the member's"); }));
    else if (planted == "link")
        QVERIFY(asMember([&] { return QFile::link(notes, made); }));

    SafeFile::Agreement agreed = SafeFile::agree(name);
    bool plantedThere = planted.isEmpty();
    SafeFileHook hook(SafeFileHook::Placing, [&](const QString &) {
        if (planted == "file" || planted == "link")
            plantedThere = asMember([&] { return ::rename(m.constData(), n.constData()) == 0; });
        else if (planted == "remade")
            plantedThere = ::unlink(n.constData()) == 0
                           && asMember([&] { return TestFiles::writeAll(name, "the member's"); });
        else if (planted == "folder")
            plantedThere = ::unlink(n.constData()) == 0
                           && asMember([&] { return ::mkdir(n.constData(), 0770) == 0; });
    });
    const SafeFile::Result res = SafeFile::replace(name, QByteArray("new"), SafeFile::Public, std::move(agreed));
    QVERIFY(plantedThere);
    QCOMPARE(TestFiles::readAll(notes), QByteArray("the operator's notes"));
    QCOMPARE(TestFiles::entries(team), QStringList({ "ca.pem" }));
    if (written) {
        QVERIFY2(res.ok, qPrintable(res.error));
        QCOMPARE(TestFiles::readAll(name), QByteArray("new"));
        return;
    }
    QVERIFY(!res.ok);
    QVERIFY(res.refused);
    QVERIFY2(res.error.startsWith(QString::fromUtf8("确认之后，这个名称下的内容变了")), qPrintable(res.error));
    QVERIFY2(res.error.contains(name), qPrintable(res.error));
    if (planted == "link")
        QCOMPARE(QFileInfo(name).symLinkTarget(), notes);
    else if (planted == "folder")
        QVERIFY(QFileInfo(name).isDir());
    else
        QCOMPARE(TestFiles::readAll(name), QByteArray("the member's"));
}

QTEST_MAIN(tst_SafeFile)
#include "tst_SafeFile.moc"
