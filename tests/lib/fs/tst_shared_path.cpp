#include <QtTest>

#include <QProcess>
#include <QTemporaryDir>

#include <functional>

#include <cerrno>

#include <array>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "OtherUser.h"
#include "SafeFile.h"
#include "SafeFileHook.h"
#include "TestFiles.h"
#include "db_file.h"
#include "db_lock.h"
#include "errorOf.h"
#include "platform.h"

namespace {

// The operator and another member of the same team, neither of them root:
// root only sets the scene, as an administrator would.
const uid_t OPERATOR = 4301;
const uid_t MEMBER = 4302;
const gid_t TEAM = OtherUser::TEAM;
// A group the operator is not in.
const gid_t FOREIGN = 4303;

bool as(uid_t uid, const std::function<bool()> &work)
{
    return OtherUser::runInGroups(work, uid, { TEAM });
}

// What work says when run as uid in the team.
QString textAs(uid_t uid, const std::function<QString()> &work)
{
    return OtherUser::textAs(work, uid, { TEAM });
}

QByteArray name(const QString &path)
{
    return QFile::encodeName(path);
}

bool folder(const QString &path, uid_t uid, gid_t gid, mode_t mode)
{
    const QByteArray p = name(path);
    return ::mkdir(p.constData(), 0700) == 0 && ::chown(p.constData(), uid, gid) == 0
           && ::chmod(p.constData(), mode) == 0;
}

bool setAcl(const QString &path, const QString &entry)
{
    return QProcess::execute("setfacl", { "-m", entry, path }) == 0;
}

// The access list of path as the kernel keeps it; empty when it has none.
QByteArray accessListOf(const QString &path)
{
    QByteArray list(4096, '\0');
    const ssize_t n = ::getxattr(name(path).constData(), "system.posix_acl_access", list.data(), size_t(list.size()));
    return n < 0 ? QByteArray() : list.left(n);
}

// Whether the team's other member can open path with flags.
bool memberOpens(const QString &path, int flags)
{
    const QByteArray p = name(path);
    return OtherUser::runInGroups([&] {
        const int fd = ::open(p.constData(), flags | O_CLOEXEC);
        return fd >= 0 && ::close(fd) == 0;
    }, MEMBER, { TEAM });
}

// One live key record: what a database that is in use holds.
QByteArray database(const QByteArray &body)
{
    QByteArray rec(DB_HEADER_SIZE, '\0');
    qToBigEndian(quint32(DB_MAGIC), rec.data());
    qToBigEndian(quint32(DB_HEADER_SIZE + body.size()), rec.data() + 4);
    qToBigEndian(quint16(1), rec.data() + 8);
    qToBigEndian(quint16(KEY_RECORD), rec.data() + 10);
    qToBigEndian(quint16(1), rec.data() + 12);
    rec.replace(16, 4, "key\0", 4);
    return rec + body;
}

bool fileAs(uid_t uid, const QString &path, const QByteArray &data, mode_t mode)
{
    const QByteArray p = name(path);
    return as(uid, [&] {
        const int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        return fd >= 0 && ::write(fd, data.constData(), size_t(data.size())) == data.size()
               && ::fchmod(fd, mode) == 0 && ::close(fd) == 0;
    });
}

using TestFiles::entries;

// An access list written as the kernel keeps it (what setfacl writes):
// entries of tag, permissions and id, in the kernel's order.
bool accessList(const QString &path, const QList<std::array<quint32, 3>> &entries)
{
    QByteArray value;
    auto put = [&](quint32 v, int bytes) {
        for (int i = 0; i < bytes; i++)
            value.append(char((v >> (8 * i)) & 0xff));
    };
    put(2, 4);
    for (const auto &e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
    }
    return ::setxattr(name(path).constData(), "system.posix_acl_access", value.constData(), size_t(value.size()), 0) == 0;
}

const quint32 ACL_NONE = quint32(-1);
// Tags: the owner, a named user, the owning group, a named group, the mask,
// the others.
const quint32 USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20;

// Accounts whose own group is theirs alone, as the group database says: it
// lists no member and is no other account's own group. uid and gid are the
// same number, as the switch to another user in these tests makes them.
QList<uid_t> privateAccounts()
{
    QList<uid_t> found;
    QHash<gid_t, int> owners;
    ::setpwent();
    while (struct passwd *pw = ::getpwent())
        owners[pw->pw_gid]++;
    ::endpwent();
    ::setpwent();
    while (struct passwd *pw = ::getpwent()) {
        struct group *gr = pw->pw_uid != 0 && pw->pw_uid == pw->pw_gid ? ::getgrgid(pw->pw_gid) : nullptr;
        if (gr && (!gr->gr_mem || !gr->gr_mem[0]) && owners.value(pw->pw_gid) == 1)
            found << pw->pw_uid;
    }
    ::endpwent();
    return found;
}

QString groupName(gid_t gid)
{
    struct group *gr = ::getgrgid(gid);
    return gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(gid);
}

} // namespace

// Who may change what a path leads to: every folder on the way counts, not
// only the last one.
class tst_shared_path : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void othersDatabaseOnTheWay_data();
    void othersDatabaseOnTheWay();
    void dumpFollowsNoOthersLink_data();
    void dumpFollowsNoOthersLink();
    void dumpTakesNoSharedFolderOfRoot_data();
    void dumpTakesNoSharedFolderOfRoot();
    void writeFollowsNoLinkOthersCouldChange_data();
    void writeFollowsNoLinkOthersCouldChange();
    void ownGroupsFolderIsOwn_data();
    void ownGroupsFolderIsOwn();
    void replacedFileKeepsWhoMayReachIt_data();
    void replacedFileKeepsWhoMayReachIt();
    void newFileIsTheWritersAloneUntilWritten_data();
    void newFileIsTheWritersAloneUntilWritten();
    void ownLinkInAStickyFolderMakesTheFile_data();
    void ownLinkInAStickyFolderMakesTheFile();
    void relativeNameIsWalkedFromTheWorkingFolder_data();
    void relativeNameIsWalkedFromTheWorkingFolder();

private:
    QString path(const QString &rel) const { return dir->filePath(rel); }
    std::unique_ptr<QTemporaryDir> dir;
};

void tst_shared_path::init()
{
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QCOMPARE(::chmod(name(dir->path()).constData(), 0755), 0);
}

void tst_shared_path::othersDatabaseOnTheWay_data()
{
    QTest::addColumn<int>("teamMode");      // of the folder above the operator's own, root:TEAM
    QTest::addColumn<bool>("teamByAcl");    // the team's write comes from an access list entry
    QTest::addColumn<bool>("cutTeamMask");  // ... whose mask is cut to r-x after the swap
    QTest::addColumn<int>("theirMode");     // 0: the operator's folder is left alone
    QTest::addColumn<bool>("cutTheirMask"); // the member's folder: an entry for the operator, mask cut
    QTest::addColumn<bool>("refused");

    // The member moves the operator's folder aside and puts their own in its
    // place, holding a database of theirs that they keep reading.
    QTest::newRow("team folder 2770, member's folder 2770 swapped in")
        << 02770 << false << false << 02770 << false << true;
    QTest::newRow("team folder 2770, member's folder 0755 swapped in")
        << 02770 << false << false << 0755 << false << true;
    QTest::newRow("team's write by access list, mask cut after the swap")
        << 0750 << true << true << 02770 << false << true;
    QTest::newRow("team folder 2770, member's folder with its mask cut")
        << 02770 << false << false << 0770 << true << true;

    QTest::newRow("own database under root's folders 0755") << 0755 << false << false << 0 << false << false;
    QTest::newRow("own database in own folder in a sticky folder") << 01777 << false << false << 0 << false << false;
    QTest::newRow("own database in own folder in a team folder 2770")
        << 02770 << false << false << 0 << false << false;
    QTest::newRow("own database, team's write by access list with its mask cut")
        << 0750 << true << true << 0 << false << false;
}

// The operator opens their database by its path, as every day. When
// another user could have swapped a folder on the way, a database of that
// user is refused, naming its owner, before anything is made or written;
// the operator's own keeps opening wherever it lies.
void tst_shared_path::othersDatabaseOnTheWay()
{
    QFETCH(int, teamMode);
    QFETCH(bool, teamByAcl);
    QFETCH(bool, cutTeamMask);
    QFETCH(int, theirMode);
    QFETCH(bool, cutTheirMask);
    QFETCH(bool, refused);
    const QString team = path("srv");
    QVERIFY(folder(team, 0, TEAM, mode_t(teamMode)));
    if (teamByAcl && !setAcl(team, QString("g:%1:rwx").arg(TEAM)))
        QSKIP("this file system keeps no access lists");
    const QString own = team + "/opdir";
    const QString db = own + "/db.vdb";
    const QByteArray ownBytes = database("the operator's key");
    QVERIFY(folder(own, OPERATOR, OPERATOR, 0700));
    QVERIFY(fileAs(OPERATOR, db, ownBytes, 0600));

    const QByteArray theirBytes = database("read by the member");
    if (theirMode) {
        QVERIFY(as(MEMBER, [&] { return ::rename(name(own).constData(), name(team + "/moved").constData()) == 0; }));
        QVERIFY(as(MEMBER, [&] {
            return ::mkdir(name(own).constData(), 0700) == 0 && ::chown(name(own).constData(), uid_t(-1), TEAM) == 0
                   && ::chmod(name(own).constData(), mode_t(theirMode)) == 0;
        }));
        QVERIFY(fileAs(MEMBER, db, theirBytes, 0666));
        if (cutTheirMask && !setAcl(team + "/moved", QString("u:%1:rx").arg(OPERATOR)))
            QSKIP("this file system keeps no access lists, or setfacl is not installed");
        if (cutTheirMask)
            QVERIFY(as(MEMBER, [&] {
                const QByteArray cmd = "setfacl -m u:" + QByteArray::number(OPERATOR) + ":rwx,m::rx '" + name(own) + "'";
                return ::system(cmd.constData()) == 0;
            }));
    }
    if (cutTeamMask)
        QVERIFY(setAcl(team, "m::rx"));

    const QString err = textAs(OPERATOR, [&] {
        return errorOf([&] {
            db_lock lock(db);
            db_file::openDatabase(db);
            db_file file(db);
            file.addRecord("the operator's new key", 1, KEY_RECORD, "new");
        });
    });
    if (!refused) {
        QCOMPARE(err, QString());
        QVERIFY(TestFiles::readAll(db).startsWith(ownBytes));
        QVERIFY(TestFiles::readAll(db).contains("the operator's new key"));
        return;
    }
    QVERIFY2(err.contains(accountName(MEMBER)), qPrintable(err));
    QVERIFY2(err.contains(db), qPrintable(err));
    QCOMPARE(TestFiles::readAll(db), theirBytes);
    QCOMPARE(entries(own), QStringList({ "db.vdb" }));
    QCOMPARE(TestFiles::readAll(team + "/moved/db.vdb"), ownBytes);
}

void tst_shared_path::dumpFollowsNoOthersLink_data()
{
    QTest::addColumn<QString>("linkIn");  // "team" root:TEAM 2775, "sticky" root 1777, "own" 0700
    QTest::addColumn<uint>("linkBy");
    QTest::addColumn<QString>("target");  // "sticky": a folder like /tmp, "web": the operator's
    QTest::addColumn<bool>("followed");

    QTest::newRow("member's link in root's team folder, to a folder like /tmp")
        << "team" << uint(MEMBER) << "sticky" << false;
    QTest::newRow("member's link in root's team folder, to the operator's web folder")
        << "team" << uint(MEMBER) << "web" << false;
    QTest::newRow("root's link in root's team folder") << "team" << 0u << "web" << false;
    QTest::newRow("member's link in a sticky folder") << "sticky" << uint(MEMBER) << "web" << false;
    QTest::newRow("own link in own folder") << "own" << uint(OPERATOR) << "web" << true;
    QTest::newRow("own link in a sticky folder") << "sticky" << uint(OPERATOR) << "web" << true;
    QTest::newRow("root's link in a sticky folder") << "sticky" << 0u << "web" << true;
}

// The dump puts the operator's keys in the folders the links there lead to:
// only a link nobody else could have put or swapped is followed. Another's
// is refused, naming it and where it points, and nothing is written.
void tst_shared_path::dumpFollowsNoOthersLink()
{
    QFETCH(QString, linkIn);
    QFETCH(uint, linkBy);
    QFETCH(QString, target);
    QFETCH(bool, followed);
    const QString chosen = path(linkIn);
    if (linkIn == "team")
        QVERIFY(folder(chosen, 0, TEAM, 02775));
    else if (linkIn == "sticky")
        QVERIFY(folder(chosen, 0, 0, 01777));
    else
        QVERIFY(folder(chosen, OPERATOR, OPERATOR, 0700));
    const QString to = path(target);
    QVERIFY(target == "web" ? folder(to, OPERATOR, OPERATOR, 0755) : folder(to, 0, 0, 01777));
    const QString link = chosen + "/keys";
    if (linkBy == 0)
        QVERIFY(QFile::link(to, link));
    else
        QVERIFY(as(uid_t(linkBy), [&] { return ::symlink(name(to).constData(), name(link).constData()) == 0; }));

    const QString got = textAs(OPERATOR, [&] {
        const SafeFile::Result made = SafeFile::ownFolder(chosen, "keys");
        const SafeFile::Result written = SafeFile::createUnique(link, "secret", ".pem", "KEY", 3, SafeFile::Secret);
        return QString("%1 %2\n%3\n%4").arg(made.ok).arg(written.ok).arg(made.error, written.error);
    });
    if (followed) {
        QCOMPARE(got.section('\n', 0, 0), QString("1 1"));
        QCOMPARE(entries(to), QStringList({ "secret.pem" }));
        return;
    }
    QCOMPARE(got.section('\n', 0, 0), QString("0 0"));
    const QString why = got.section('\n', 1);
    QVERIFY2(why.contains("'" + link + "'"), qPrintable(why));
    QVERIFY2(why.contains("'" + to + "'"), qPrintable(why));
    QCOMPARE(entries(to), QStringList());
}

void tst_shared_path::dumpTakesNoSharedFolderOfRoot_data()
{
    QTest::addColumn<int>("keysMode");  // root's folder already there; 0: the dump makes it
    QTest::addColumn<bool>("taken");
    QTest::newRow("made by the dump in root's team folder") << 0 << true;
    QTest::newRow("root's team folder 2775") << 02775 << false;
    QTest::newRow("root's sticky folder 1777") << 01777 << false;
}

// A folder of root's is as good as the operator's for the keys only when
// nobody else may write into it.
void tst_shared_path::dumpTakesNoSharedFolderOfRoot()
{
    QFETCH(int, keysMode);
    QFETCH(bool, taken);
    const QString chosen = path("team");
    QVERIFY(folder(chosen, 0, TEAM, 02775));
    const QString keys = chosen + "/keys";
    if (keysMode)
        QVERIFY(folder(keys, 0, TEAM, mode_t(keysMode)));
    const QString got = textAs(OPERATOR, [&] {
        const SafeFile::Result made = SafeFile::ownFolder(chosen, "keys");
        const SafeFile::Result written = SafeFile::createUnique(keys, "secret", ".pem", "KEY", 3, SafeFile::Secret);
        return QString("%1 %2\n%3").arg(made.ok).arg(written.ok).arg(made.error);
    });
    if (taken) {
        QCOMPARE(got.section('\n', 0, 0), QString("1 1"));
        QCOMPARE(entries(keys), QStringList({ "secret.pem" }));
        return;
    }
    QCOMPARE(got.section('\n', 0, 0), QString("0 0"));
    QVERIFY2(got.contains("'" + keys + "'"), qPrintable(got));
    QCOMPARE(entries(keys), QStringList());
}

void tst_shared_path::writeFollowsNoLinkOthersCouldChange_data()
{
    QTest::addColumn<QString>("linkIn"); // "team" root:TEAM 2770, "acl" root 0770 with the team in its
                                         // access list, "open" root 0777, "sticky" root 1777, "own" 0700
    QTest::addColumn<uint>("linkBy");
    QTest::addColumn<bool>("onTheWay");  // the link leads to the folder, not to the file
    QTest::addColumn<QString>("outcome"); // "followed", "replaced" (the link itself) or "refused"

    QTest::newRow("member's link in a team folder") << "team" << uint(MEMBER) << false << "refused";
    QTest::newRow("member's link in a folder the team writes by access list")
        << "acl" << uint(MEMBER) << false << "refused";
    QTest::newRow("member's link in a folder everyone writes") << "open" << uint(MEMBER) << false << "refused";
    QTest::newRow("own link in a team folder") << "team" << uint(OPERATOR) << false << "replaced";
    QTest::newRow("own link in a sticky folder") << "sticky" << uint(OPERATOR) << false << "followed";
    QTest::newRow("own link in own folder") << "own" << uint(OPERATOR) << false << "followed";
    QTest::newRow("member's link to a folder, in a team folder") << "team" << uint(MEMBER) << true << "refused";
    QTest::newRow("own link to a folder, in a team folder") << "team" << uint(OPERATOR) << true << "refused";
    QTest::newRow("own link to a folder, in own folder") << "own" << uint(OPERATOR) << true << "followed";
}

// Every file written (an export, a key, a template) goes through a link
// only where nobody else could have put or swapped it. Where someone could,
// a member's link is refused and the operator's own is replaced by the new
// file; the file it points to is never written.
void tst_shared_path::writeFollowsNoLinkOthersCouldChange()
{
    QFETCH(QString, linkIn);
    QFETCH(uint, linkBy);
    QFETCH(bool, onTheWay);
    QFETCH(QString, outcome);
    const QString home = path("home");
    QVERIFY(folder(home, OPERATOR, OPERATOR, 0700));
    const QString notes = home + "/notes.txt";
    QVERIFY(fileAs(OPERATOR, notes, "the operator's notes", 0600));
    const QString chosen = path(linkIn);
    if (linkIn == "team")
        QVERIFY(folder(chosen, 0, TEAM, 02770));
    else if (linkIn == "acl") {
        QVERIFY(folder(chosen, 0, 0, 0770));
        if (!accessList(chosen, { { USER_OBJ, 7, ACL_NONE }, { GROUP_OBJ, 5, ACL_NONE }, { GROUP, 7, TEAM },
                                  { MASK, 7, ACL_NONE }, { OTHER, 0, ACL_NONE } }))
            QSKIP("this file system keeps no access lists");
    } else if (linkIn == "open")
        QVERIFY(folder(chosen, 0, 0, 0777));
    else if (linkIn == "sticky")
        QVERIFY(folder(chosen, 0, 0, 01777));
    else
        QVERIFY(folder(chosen, OPERATOR, OPERATOR, 0700));
    const QString link = chosen + (onTheWay ? "/out" : "/host.crt");
    const QString to = onTheWay ? home : notes;
    QVERIFY(as(uid_t(linkBy), [&] { return ::symlink(name(to).constData(), name(link).constData()) == 0; }));
    const QString written = onTheWay ? link + "/notes.txt" : link;

    const QString error = textAs(OPERATOR, [&] {
        const SafeFile::Result res = SafeFile::replace(written, QByteArray("EXPORT"), SafeFile::Public);
        return res.ok ? QString("ok") : res.error;
    });
    if (outcome == "followed") {
        QCOMPARE(error, QString("ok"));
        QCOMPARE(TestFiles::readAll(notes), QByteArray("EXPORT"));
        return;
    }
    QCOMPARE(TestFiles::readAll(notes), QByteArray("the operator's notes"));
    QCOMPARE(entries(home), QStringList({ "notes.txt" }));
    if (outcome == "replaced") {
        QCOMPARE(error, QString("ok"));
        QVERIFY(!QFileInfo(link).isSymLink());
        QCOMPARE(TestFiles::readAll(link), QByteArray("EXPORT"));
        return;
    }
    QVERIFY2(error.contains(QString::fromUtf8("不能通过这个链接写入")), qPrintable(error));
    QVERIFY2(error.contains("'" + link + "'"), qPrintable(error));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(entries(chosen), QStringList({ link.section('/', -1) }));
}

void tst_shared_path::ownGroupsFolderIsOwn_data()
{
    QTest::addColumn<QString>("kind"); // "own group": the operator's, 0775; "other group": another
                                       // account's own group, 0775; "team": TEAM, 2775; "acl self" /
                                       // "acl member": root's 0770 whose access list lets that user write
    QTest::addColumn<bool>("taken");

    QTest::newRow("folder of the operator's own group") << "own group" << true;
    QTest::newRow("folder of another account's own group") << "other group" << false;
    QTest::newRow("folder of a team") << "team" << false;
    QTest::newRow("root's folder, access list lets the operator write") << "acl self" << true;
    QTest::newRow("root's folder, access list lets a member write") << "acl member" << false;
}

// Group write by a group that holds nobody but the operator (a home or
// project folder made under umask 002) lets nobody else in, and neither
// does an access list that lets only the operator write: a dump through the
// operator's own link there is taken. A group or entry that lets someone
// else write is refused, naming it.
void tst_shared_path::ownGroupsFolderIsOwn()
{
    QFETCH(QString, kind);
    QFETCH(bool, taken);
    const QList<uid_t> own = privateAccounts();
    if (own.size() < 2)
        QSKIP("two accounts with groups of their own are needed in the account database");
    const uid_t op = own.at(0), other = own.at(1);
    const QString project = path("project");
    QString keys = project + "/keys";
    QString writer;
    if (kind == "own group" || kind == "other group" || kind == "team") {
        const gid_t gid = kind == "own group" ? op : kind == "other group" ? other : TEAM;
        QVERIFY(folder(project, op, gid, kind == "team" ? 02775 : 0775));
        writer = QString::fromUtf8("组“") + groupName(gid) + QString::fromUtf8("”");
        const QString dump = path("dump");
        QVERIFY(folder(dump, op, op, 0700));
        QVERIFY(OtherUser::run([&] { return QFile::link(dump, keys); }, op));
    } else {
        QVERIFY(folder(project, 0, 0, 0770));
        const uid_t user = kind == "acl self" ? op : MEMBER;
        if (!accessList(project, { { USER_OBJ, 7, ACL_NONE }, { USER, 7, user }, { GROUP_OBJ, 5, ACL_NONE },
                                   { MASK, 7, ACL_NONE }, { OTHER, 0, ACL_NONE } }))
            QSKIP("this file system keeps no access lists");
        writer = QString::fromUtf8("访问控制列表中的用户“") + accountName(user);
        keys = project;
    }
    const QString got = OtherUser::textAs([&] {
        const SafeFile::Result made = SafeFile::ownFolder(QFileInfo(keys).path(), QFileInfo(keys).fileName());
        const SafeFile::Result written = SafeFile::createUnique(keys, "secret", ".pem", "KEY", 3, SafeFile::Secret);
        return QString("%1\n%2").arg(written.ok).arg(kind.startsWith("acl") ? written.error : made.error);
    }, op);
    if (taken) {
        QCOMPARE(got, QString("1\n"));
        QCOMPARE(entries(keys), QStringList({ "secret.pem" }));
        return;
    }
    QVERIFY2(got.startsWith("0\n"), qPrintable(got));
    QVERIFY2(got.contains(writer), qPrintable(got + " / " + writer));
    QCOMPARE(entries(keys), QStringList());
}

void tst_shared_path::replacedFileKeepsWhoMayReachIt_data()
{
    QTest::addColumn<QString>("group");      // of the file replaced: "own" (the operator's), "team",
                                             // "foreign" (a group the operator is not in)
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("list");       // "none"; "folder default": the folder's default list
                                             // lets the member write; "own": the file's list lets the
                                             // member read
    QTest::addColumn<QString>("groupAfter");
    QTest::addColumn<int>("modeAfter");
    QTest::addColumn<bool>("memberReads");

    QTest::newRow("own group 0660") << "own" << 0660 << "none" << "own" << 0660 << false;
    QTest::newRow("the team's 0640") << "team" << 0640 << "none" << "team" << 0640 << true;
    QTest::newRow("a group the operator is not in, 0660") << "foreign" << 0660 << "none" << "team" << 0600 << false;
    QTest::newRow("own group 0660, the folder's default list lets the member write")
        << "own" << 0660 << "folder default" << "own" << 0660 << false;
    QTest::newRow("own group 0640, its own list lets the member read")
        << "own" << 0640 << "own" << "own" << 0640 << true;
}

// In a setgid team folder a new file is born with the team's group, and
// under the folder's default access list with its entries. A public file
// (an export, a template, appended to or not) that replaces the operator's
// own file keeps who may reach it: the old file's group, or where the
// operator cannot give that group, no access for the group it has instead;
// the old file's access list, or none. The other member can write it no
// more than before.
void tst_shared_path::replacedFileKeepsWhoMayReachIt()
{
    QFETCH(QString, group);
    QFETCH(int, mode);
    QFETCH(QString, list);
    QFETCH(QString, groupAfter);
    QFETCH(int, modeAfter);
    QFETCH(bool, memberReads);
    const auto gidOf = [](const QString &g) { return g == "own" ? gid_t(OPERATOR) : g == "team" ? TEAM : FOREIGN; };
    const QString team = path("team");
    QVERIFY(folder(team, 0, TEAM, 02770));
    if (list == "folder default" && QProcess::execute("setfacl", { "-d", "-m", QString("u:%1:rw").arg(MEMBER), team }) != 0)
        QSKIP("this file system keeps no access lists");
    const QString file = team + "/grp.crt";
    for (bool append : { false, true }) {
        QFile::remove(file);
        QVERIFY(fileAs(OPERATOR, file, "old", mode_t(mode)));
        QCOMPARE(::chown(name(file).constData(), OPERATOR, gidOf(group)), 0);
        QCOMPARE(::chmod(name(file).constData(), mode_t(mode)), 0);
        if (list == "folder default")
            QCOMPARE(QProcess::execute("setfacl", { "-b", file }), 0);
        if (list == "own" && !setAcl(file, QString("u:%1:r").arg(MEMBER)))
            QSKIP("this file system keeps no access lists");
        const QByteArray listBefore = accessListOf(file);
        QVERIFY(memberOpens(file, O_RDONLY) == memberReads);

        const QString error = textAs(OPERATOR, [&] {
            const SafeFile::Result res = append ? SafeFile::append(file, QByteArray("+new"))
                                                : SafeFile::replace(file, QByteArray("new"), SafeFile::Public);
            return res.ok ? QString("ok") : res.error;
        });
        QCOMPARE(error, QString("ok"));
        QCOMPARE(TestFiles::readAll(file), QByteArray(append ? "old+new" : "new"));
        struct stat st;
        QCOMPARE(::stat(name(file).constData(), &st), 0);
        QCOMPARE(st.st_uid, OPERATOR);
        QCOMPARE(st.st_gid, gidOf(groupAfter));
        QCOMPARE(QString::number(st.st_mode & 07777, 8), QString::number(modeAfter, 8));
        QCOMPARE(accessListOf(file), listBefore);
        QCOMPARE(memberOpens(file, O_RDONLY), memberReads);
        QVERIFY(!memberOpens(file, O_WRONLY));
        QCOMPARE(entries(team), QStringList({ "grp.crt" }));
    }
}

void tst_shared_path::newFileIsTheWritersAloneUntilWritten_data()
{
    QTest::addColumn<QString>("write");  // "replace" or "append" the writer's own 0644 file, make a
                                         // "new" file, or a file of a "dump"
    QTest::addColumn<QString>("where");  // "team": root:TEAM 2770; "default list": a folder whose
                                         // default access list lets the member read and write
    QTest::newRow("replace, team folder") << "replace" << "team";
    QTest::newRow("append, team folder") << "append" << "team";
    QTest::newRow("new file, team folder") << "new" << "team";
    QTest::newRow("replace, default list") << "replace" << "default list";
    QTest::newRow("dump, default list") << "dump" << "default list";
}

// Under umask 002 in a setgid team folder, or under a default access list
// that lets a member in, a file made with the usual mode is the member's to
// open at once. The file a write makes is nobody else's to open from the
// moment it exists until its bytes are written and on disk, and only then
// gets the access it ends with: the replaced file's mode, or what the
// kernel gives a new file there.
void tst_shared_path::newFileIsTheWritersAloneUntilWritten()
{
    QFETCH(QString, write);
    QFETCH(QString, where);
    const QString folderPath = path(where == "team" ? "team" : "dump");
    if (where == "team") {
        QVERIFY(folder(folderPath, 0, TEAM, 02770));
    } else {
        QVERIFY(folder(folderPath, 0, 0, 0711));
        if (QProcess::execute("setfacl", { "-d", "-m", QString("u:%1:rw").arg(MEMBER), folderPath }) != 0)
            QSKIP("this file system keeps no access lists");
    }
    const QString file = folderPath + "/cert.pem";
    // What the kernel gives a new file made here with the usual mode.
    const mode_t oldMask = ::umask(002);
    const QString probe = folderPath + "/probe";
    const int made = ::open(name(probe).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    QVERIFY(made >= 0);
    ::close(made);
    struct stat probed;
    QCOMPARE(::stat(name(probe).constData(), &probed), 0);
    const QByteArray probeList = accessListOf(probe);
    QVERIFY(memberOpens(probe, O_WRONLY));
    QVERIFY(QFile::remove(probe));
    if (write == "replace" || write == "append") {
        QVERIFY(TestFiles::writeAll(file, "old"));
        if (where != "team")
            QCOMPARE(QProcess::execute("setfacl", { "-b", file }), 0);
        QCOMPARE(::chmod(name(file).constData(), 0644), 0);
    }

    QStringList seen;
    SafeFile::Result res;
    {
        SafeFileHook hook(SafeFileHook::Created, [&](const QString &temp) {
            seen << QString("%1 %2").arg(memberOpens(temp, O_WRONLY)).arg(memberOpens(temp, O_RDONLY));
        });
        if (write == "dump")
            res = SafeFile::createUnique(folderPath, "cert", ".pem", "new", 3, SafeFile::Public);
        else if (write == "append")
            res = SafeFile::append(file, QByteArray("+new"));
        else
            res = SafeFile::replace(file, QByteArray("new"), SafeFile::Public);
    }
    ::umask(oldMask);
    QVERIFY2(res.ok, qPrintable(res.error));
    QCOMPARE(seen, QStringList({ "0 0" }));
    struct stat st;
    QCOMPARE(::stat(name(file).constData(), &st), 0);
    if (write == "replace" || write == "append") {
        QCOMPARE(QString::number(st.st_mode & 07777, 8), QString("644"));
        QCOMPARE(accessListOf(file), QByteArray());
    } else {
        QCOMPARE(QString::number(st.st_mode & 07777, 8), QString::number(probed.st_mode & 07777, 8));
        QCOMPARE(accessListOf(file), probeList);
        QCOMPARE(st.st_gid, probed.st_gid);
    }
    QCOMPARE(entries(folderPath), QStringList({ "cert.pem" }));
}

void tst_shared_path::ownLinkInAStickyFolderMakesTheFile_data()
{
    QTest::addColumn<uint>("linkBy");
    QTest::addColumn<bool>("made");
    QTest::newRow("the operator's link") << uint(OPERATOR) << true;
    QTest::newRow("root's link") << 0u << true;
    QTest::newRow("the member's link") << uint(MEMBER) << false;
}

// In a sticky folder everyone may write into (/tmp), a link that leads to a
// name not yet made in the operator's own folder: nobody else can have put
// or aimed the operator's own link (or root's) there, so the file is made
// where it points, as it is written there once it exists. Another user's
// is refused and nothing is made.
void tst_shared_path::ownLinkInAStickyFolderMakesTheFile()
{
    QFETCH(uint, linkBy);
    QFETCH(bool, made);
    const QString home = path("home"), sticky = path("sticky");
    QVERIFY(folder(home, OPERATOR, OPERATOR, 0700));
    QVERIFY(folder(sticky, 0, 0, 01777));
    const QString link = sticky + "/out.crt", target = home + "/new.crt";
    QVERIFY(as(uid_t(linkBy), [&] { return ::symlink(name(target).constData(), name(link).constData()) == 0; }));

    const QString error = textAs(OPERATOR, [&] {
        const SafeFile::Result res = SafeFile::replace(link, QByteArray("EXPORT"), SafeFile::Public);
        return res.ok ? QString("ok") : res.error;
    });
    QVERIFY(QFileInfo(link).isSymLink());
    if (made) {
        QCOMPARE(error, QString("ok"));
        QCOMPARE(TestFiles::readAll(target), QByteArray("EXPORT"));
        QCOMPARE(QFileInfo(target).ownerId(), OPERATOR);
        return;
    }
    QVERIFY2(error.contains(QString::fromUtf8("不能通过这个链接写入")), qPrintable(error));
    QCOMPARE(entries(home), QStringList());
}

void tst_shared_path::relativeNameIsWalkedFromTheWorkingFolder_data()
{
    QTest::addColumn<QString>("what");    // "database", "replace" or "append"
    QTest::addColumn<QString>("named");   // the name given, relative
    QTest::addColumn<QString>("written"); // the file that then holds what was written; empty: refused
    QTest::addColumn<bool>("team");       // the working folder is a team's (root:team 2770), else the operator's

    QTest::newRow("database") << "database" << "x.vdb" << "x.vdb" << false;
    QTest::newRow("database below") << "database" << "sub/y.vdb" << "sub/y.vdb" << false;
    QTest::newRow("export") << "replace" << "e.pem" << "e.pem" << false;
    QTest::newRow("export over a file") << "replace" << "old.pem" << "old.pem" << false;
    QTest::newRow("export through the operator's own link") << "replace" << "link.pem" << "sub/real.pem" << false;
    QTest::newRow("export up and down again") << "replace" << "sub/../up.pem" << "up.pem" << false;
    QTest::newRow("appended export") << "append" << "old.pem" << "old.pem" << false;
    QTest::newRow("team folder: export") << "replace" << "e.pem" << "e.pem" << true;
    QTest::newRow("team folder: the member's link") << "replace" << "member.pem" << "" << true;
}

// An operator works in a folder of their own below one they may not
// search (a root folder 0700): the process was started there. A relative
// name is reached from the working folder, as the kernel reaches it: the
// database opens and an export is written there, where a path from the
// root would meet the folder they may not search. The rules for what
// others could have put there hold as they do for any name.
void tst_shared_path::relativeNameIsWalkedFromTheWorkingFolder()
{
    QFETCH(QString, what);
    QFETCH(QString, named);
    QFETCH(QString, written);
    QFETCH(bool, team);
    const QString closed = path("srv"), work = closed + (team ? "/share" : "/op");
    QVERIFY(folder(closed, 0, 0, 0700));
    QVERIFY(team ? folder(work, 0, TEAM, 02770) : folder(work, OPERATOR, OPERATOR, 0700));
    QVERIFY(team || folder(work + "/sub", OPERATOR, OPERATOR, 0700));
    // Made by root and given away: nobody else may pass the closed folder.
    const QByteArray old = name(work + "/old.pem");
    QVERIFY(TestFiles::writeAll(work + "/old.pem", "OLD\n"));
    QCOMPARE(::chown(old.constData(), OPERATOR, OPERATOR), 0);
    const QByteArray link = name(work + (team ? "/member.pem" : "/link.pem"));
    QCOMPARE(::symlink(team ? "old.pem" : "sub/real.pem", link.constData()), 0);
    QCOMPARE(::lchown(link.constData(), team ? MEMBER : OPERATOR, team ? MEMBER : OPERATOR), 0);

    // The process starts in the folder: root goes there before the child
    // becomes the operator.
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work));
    const QString said = textAs(OPERATOR, [&] {
        if (what == "database")
            return errorOf([&] {
                db_lock lock(named);
                db_file db(named);
                db.addRecord("x", 1, SETTING_RECORD, "kept");
            }, "ok");
        const SafeFile::Result res = what == "append" ? SafeFile::append(named, "NEW\n")
                                                      : SafeFile::replace(named, QByteArray("NEW\n"), SafeFile::Public);
        return res.ok ? QString("ok") : res.error;
    });
    QVERIFY(QDir::setCurrent(before));
    if (written.isEmpty()) {
        QVERIFY2(said.contains(QString::fromUtf8("不能通过这个链接写入")), qPrintable(said));
        QCOMPARE(TestFiles::readAll(work + "/old.pem"), QByteArray("OLD\n"));
        return;
    }
    QCOMPARE(said, QString("ok"));
    const QString file = work + "/" + written;
    QCOMPARE(QFileInfo(file).ownerId(), OPERATOR);
    if (what == "database")
        QVERIFY(TestFiles::readAll(file).contains("kept"));
    else
        QCOMPARE(TestFiles::readAll(file), QByteArray(what == "append" ? "OLD\nNEW\n" : "NEW\n"));
    if (named == "link.pem")
        QVERIFY(QFileInfo(work + "/link.pem").isSymLink());
}

QTEST_GUILESS_MAIN(tst_shared_path)
#include "tst_shared_path.moc"
