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

QTEST_GUILESS_MAIN(tst_shared_path)
#include "tst_shared_path.moc"
