#include <QtTest>

#include <QTemporaryDir>

#include <functional>

#include <cerrno>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LockFile.h"
#include "OtherUser.h"
#include "ScopedHook.h"
#include "TestFiles.h"
#include "db_file.h"
#include "db_lock.h"
#include "errorOf.h"
#include "platform.h"

namespace {

// Work done in a forked child (as another user when uid is given, under
// the umask given) that then stays alive, keeping whatever it opened, until
// it is released or killed. What the work returns is its report.
class Child
{
public:
    explicit Child(const std::function<QByteArray()> &work, uid_t uid = uid_t(-1), mode_t mask = 022)
    {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(up[0]);
            ::close(down[1]);
            if (uid != uid_t(-1)
                && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0
                    || ::setresuid(uid, uid, uid) != 0))
                ::_exit(1);
            ::umask(mask);
            const QByteArray said = work() + '\n';
            if (::write(up[1], said.constData(), size_t(said.size())) != said.size())
                ::_exit(1);
            char c;
            while (::read(down[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        fromChild = up[0];
        toChild = down[1];
    }
    ~Child() { release(); }

    // The child's report; empty when it ended without one.
    QByteArray report()
    {
        QByteArray text;
        char c;
        while (::read(fromChild, &c, 1) == 1 && c != '\n')
            text += c;
        return text;
    }
    void release()
    {
        if (toChild >= 0)
            ::close(toChild);
        toChild = -1;
        reap();
    }
    void kill()
    {
        if (pid > 0)
            ::kill(pid, SIGKILL);
        release();
    }

private:
    void reap()
    {
        if (fromChild >= 0)
            ::close(fromChild);
        fromChild = -1;
        int status;
        if (pid > 0)
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        pid = -1;
    }

    pid_t pid = -1;
    int fromChild = -1, toChild = -1;
};

// Holds the file at path as `flock -s` does, in a child that has opened it
// for reading: "held", or the errno its opening failed with.
QByteArray holdShared(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "errno " + QByteArray::number(errno);
    return ::flock(fd, LOCK_SH) == 0 ? "held" : "flock failed";
}

QByteArray lockOf(const QString &db)
{
    return QFile::encodeName(db_lock::lockFileName(db));
}

QByteArray holderOf(const QString &db)
{
    return TestFiles::readAll(db_lock::lockFileName(db)).split('\n').first();
}

const QByteArray OURS = QByteArray::number(QCoreApplication::applicationPid());

} // namespace

class tst_LockFile : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void crashWhileLocking_data();
    void crashWhileLocking();
    void lockWithoutHardLinks();
    void leftLock_data();
    void leftLock();
    void othersCannotHoldTheLock_data();
    void othersCannotHoldTheLock();
    void teamMatesLockNamesThem();
    void unheldLockSaysWhatToDo_data();
    void unheldLockSaysWhatToDo();
    void leftoversAreRemoved_data();
    void leftoversAreRemoved();
    void leftoverTooYoungAtOpeningGoesAtClose();
    void ownLockLeftByACloseIsTakenOver();
    void heldDatabaseWithoutItsLockFile_data();
    void heldDatabaseWithoutItsLockFile();
    void ownUnreadableLockMayBeHeld_data();
    void ownUnreadableLockMayBeHeld();

private:
    bool databaseInFolderOf(uid_t owner, gid_t group, mode_t mode);

    std::unique_ptr<QTemporaryDir> dir;
    QString path;
};

void tst_LockFile::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    path = dir->filePath("db.vdb");
}


// The database's name in a new folder of owner's, with group and mode, that
// other users may look into.
bool tst_LockFile::databaseInFolderOf(uid_t owner, gid_t group, mode_t mode)
{
    const QByteArray folder = QFile::encodeName(dir->filePath("folder"));
    path = dir->filePath("folder/db.vdb");
    return ::chmod(QFile::encodeName(dir->path()).constData(), 0755) == 0 && ::mkdir(folder.constData(), 0700) == 0
           && ::chown(folder.constData(), owner, group) == 0 && ::chmod(folder.constData(), mode) == 0;
}

void tst_LockFile::crashWhileLocking_data()
{
    QTest::addColumn<int>("step");
    QTest::newRow("before the lock's contents are written") << int(LockFile::Writing);
    QTest::newRow("with the contents written, before the lock stands") << int(LockFile::Placing);
}

// A process that dies at any moment of making the lock (killed, or the power
// cut) never leaves the database locked: the next opening takes it.
void tst_LockFile::crashWhileLocking()
{
    QFETCH(int, step);
    {
        Child dies([&] {
            const LockStepHook dies([step](LockFile::Step s) {
                if (s == step)
                    ::_exit(0);
                return 0;
            });
            db_lock lock(path);
            return QByteArray("locked");
        });
        QCOMPARE(dies.report(), QByteArray());
    }
    const QString err = errorOf([&] {
        db_lock lock(path);
        QCOMPARE(holderOf(path), OURS);
    });
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QVERIFY(!QFile::exists(db_lock::lockFileName(path)));
}

// Where a file cannot have a second name, the lock is still made, holds its
// holder's name and keeps another process away.
void tst_LockFile::lockWithoutHardLinks()
{
    const LockStepHook noHardLinks([](LockFile::Step s) { return s == LockFile::Placing ? EPERM : 0; });
    const QString err = errorOf([&] {
        db_lock lock(path);
        QCOMPARE(holderOf(path), OURS);
        Child other([&] { return errorOf([&] { db_lock again(path); }, "locked").toUtf8(); });
        const QString said = QString::fromUtf8(other.report());
        QVERIFY2(said.startsWith("数据库正被另一个程序使用'" + path + "'"), qPrintable(said));
        QVERIFY2(said.contains(OURS), qPrintable(said));
    });
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QVERIFY(!QFile::exists(db_lock::lockFileName(path)));
}

void tst_LockFile::leftLock_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("held"); // another live process holds its flock
    QTest::newRow("empty, nobody holds it") << QByteArray() << false;
    QTest::newRow("garbage, nobody holds it") << QByteArray("\x01\xff garbage\n\n") << false;
    QTest::newRow("no process id, nobody holds it") << QByteArray("0\nrozi\n\n") << false;
    QTest::newRow("empty, held") << QByteArray() << true;
    QTest::newRow("garbage, held") << QByteArray("\x01\xff garbage\n\n") << true;
}

// A lock that names no live holder is taken over unless a live process
// holds it; the refusal names the lock file, so the operator can see what
// stands in the way.
void tst_LockFile::leftLock()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, held);
    QVERIFY(TestFiles::writeAll(db_lock::lockFileName(path), contents));
    std::unique_ptr<Child> holder;
    if (held) {
        holder = std::make_unique<Child>([&] { return holdShared(lockOf(path)); });
        QCOMPARE(holder->report(), QByteArray("held"));
    }
    const QString err = errorOf([&] {
        db_lock lock(path);
        QCOMPARE(holderOf(path), OURS);
    });
    if (held) {
        QVERIFY2(err.startsWith("数据库正被另一个程序使用'" + path + "'"), qPrintable(err));
        QVERIFY2(err.contains("'" + db_lock::lockFileName(path) + "'"), qPrintable(err));
        QCOMPARE(TestFiles::readAll(db_lock::lockFileName(path)), contents);
    } else {
        QVERIFY2(err.isEmpty(), qPrintable(err));
        QVERIFY(!QFile::exists(db_lock::lockFileName(path)));
    }
}

void tst_LockFile::othersCannotHoldTheLock_data()
{
    QTest::addColumn<int>("mask"); // the operator's umask
    QTest::newRow("usual umask") << 022;
    QTest::newRow("umask that leaves no access") << 0777;
}

// Another user who may look into the operator's folder cannot open the
// operator's lock, and so cannot hold it against them: a lock the
// operator's crashed process left is still theirs to take over.
void tst_LockFile::othersCannotHoldTheLock()
{
    QFETCH(int, mask);
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const uid_t operatorUid = OtherUser::THIRD;
    QVERIFY(databaseInFolderOf(operatorUid, operatorUid, 0755));
    {
        Child made([&] { return errorOf([&] { db_lock lock(path); }, "made").toUtf8(); }, operatorUid);
        QCOMPARE(made.report(), QByteArray("made"));
    }
    {
        Child crashes([&] {
            new db_lock(path);
            return QByteArray("locked");
        }, operatorUid, mode_t(mask));
        QCOMPARE(crashes.report(), QByteArray("locked"));
        crashes.kill();
    }
    QVERIFY(QFile::exists(db_lock::lockFileName(path)));

    Child other([&] { return holdShared(lockOf(path)); }, OtherUser::NOBODY);
    QCOMPARE(other.report(), "errno " + QByteArray::number(EACCES));
    Child reopens([&] { return errorOf([&] { db_lock lock(path); }, "opened").toUtf8(); }, operatorUid);
    const QString said = QString::fromUtf8(reopens.report());
    QVERIFY2(said == "opened", qPrintable(said));
}

// In a folder a team shares, a member who has the database open keeps the
// others out; as they cannot read the member's lock, the refusal says the
// database may be in use, naming the lock file and whose it is.
void tst_LockFile::teamMatesLockNamesThem()
{
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const uid_t operatorUid = OtherUser::THIRD;
    QVERIFY(databaseInFolderOf(operatorUid, OtherUser::TEAM, 02775));
    const QByteArray p = QFile::encodeName(path);
    {
        db_file db(path);
        db.addRecord("x", 1, SETTING_RECORD, "team");
    }
    // Root's team database: a member's own file in the team's folder would
    // not be opened by the others at all.
    QCOMPARE(::chown(p.constData(), 0, OtherUser::TEAM), 0);
    QCOMPARE(::chmod(p.constData(), 0660), 0);

    auto lockAs = [&](uid_t uid, gid_t group) {
        return [&, uid, group] {
            const gid_t groups[] = {group};
            if (::setgroups(1, groups) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
                return QByteArray("not switched");
            return errorOf([&] { new db_lock(path); }, "locked").toUtf8();
        };
    };
    Child member(lockAs(OtherUser::NOBODY, OtherUser::TEAM));
    QCOMPARE(member.report(), QByteArray("locked"));
    Child refused(lockAs(operatorUid, OtherUser::TEAM));
    const QString said = QString::fromUtf8(refused.report());
    QVERIFY2(said.startsWith("数据库可能正被另一个程序使用'" + path + "'"), qPrintable(said));
    QVERIFY2(said.contains("'" + db_lock::lockFileName(path) + "'"), qPrintable(said));
    QVERIFY2(said.contains(accountName(OtherUser::NOBODY)), qPrintable(said));
}

void tst_LockFile::unheldLockSaysWhatToDo_data()
{
    QTest::addColumn<bool>("sticky");       // a folder everyone may write into, else the operator's
    QTest::addColumn<bool>("byOther");      // the lock is another user's, else the operator's
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QStringList>("says");  // "LOCK" stands for the lock file's path, "OTHER" for its owner
    QTest::addColumn<QStringList>("never");

    const QStringList tellsOwner{"OTHER", QString::fromUtf8("没有进程锁定它"), QString::fromUtf8("请让它的所有者（OTHER）删除这个锁文件")};
    QTest::newRow("another user's garbage, sticky folder")
        << true << true << QByteArray("\x01\xff garbage\n\n") << tellsOwner
        << QStringList{QString::fromUtf8("正被一个进程锁定")};
    QTest::newRow("another user's lock of a gone process, sticky folder")
        << true << true << QByteArray("999999999\nrozi\n\n") << (tellsOwner + QStringList{QString::fromUtf8("进程 999999999")})
        << QStringList{QString::fromUtf8("正被一个进程锁定")};
    // Process 1 lives, and its program is hidden from the operator: the
    // lock cannot be told stale, but nobody holds it.
    QTest::newRow("own lock naming a live process whose program cannot be read")
        << false << false << QByteArray("1\n\n\n\n\n")
        << QStringList{QString::fromUtf8("进程 1"), QString::fromUtf8("没有进程锁定这个锁文件"),
                       QString::fromUtf8("请删除锁文件'LOCK'")}
        << QStringList();
}

// A lock that nobody holds (flock) and that cannot be taken over is
// refused with what the operator can do about it: whose it is and who may
// remove it, or which file to remove; the refusal does not say that a
// program uses the database. The lock is left as it was.
void tst_LockFile::unheldLockSaysWhatToDo()
{
    QFETCH(bool, sticky);
    QFETCH(bool, byOther);
    QFETCH(QByteArray, contents);
    QFETCH(QStringList, says);
    QFETCH(QStringList, never);
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const uid_t operatorUid = OtherUser::THIRD;
    QVERIFY(sticky ? databaseInFolderOf(0, 0, 01777) : databaseInFolderOf(operatorUid, operatorUid, 0755));
    const QString lockName = db_lock::lockFileName(path);
    QVERIFY(OtherUser::fileAs(byOther ? OtherUser::NOBODY : operatorUid, lockName, contents, 0644));

    Child opens([&] { return errorOf([&] { db_lock lock(path); }, "opened").toUtf8(); }, operatorUid);
    const QString said = QString::fromUtf8(opens.report());
    QVERIFY2(said.startsWith("无法锁定数据库'" + path + "'"), qPrintable(said));
    for (QString s : says)
        QVERIFY2(said.contains(s.replace("LOCK", lockName).replace("OTHER", accountName(OtherUser::NOBODY))),
                 qPrintable(said));
    for (const QString &s : never)
        QVERIFY2(!said.contains(s), qPrintable(said));
    QCOMPARE(TestFiles::readAll(lockName), contents);
}

void tst_LockFile::leftoversAreRemoved_data()
{
    QTest::addColumn<QString>("left");     // what stands beside the lock
    QTest::addColumn<QByteArray>("name");  // its name, after the folder
    QTest::addColumn<bool>("removed");

    const QByteArray own = ".db.vdb.lock-3k9x0z.tmp";
    QTest::newRow("left by a process killed before its lock stood") << "crash" << QByteArray() << true;
    QTest::newRow("left by a process killed as it made its private file") << "killed at once" << QByteArray()
                                                                          << true;
    QTest::newRow("complete, nobody holds it") << "complete" << own << true;
    QTest::newRow("empty, made an hour ago") << "empty, old" << own << true;
    QTest::newRow("empty, just made: a process about to hold it") << "empty" << own << false;
    QTest::newRow("held by a live process") << "held" << own << false;
    QTest::newRow("another user's") << "other's" << own << false;
    QTest::newRow("a link under a private name") << "link" << own << false;
    QTest::newRow("another database's") << "complete" << QByteArray(".other.vdb.lock-3k9x0z.tmp") << false;
    QTest::newRow("not a private name") << "complete" << QByteArray(".db.vdb.lock-3k9x0z.tmp~") << false;
}

// What a process of the operator's that died between making its lock's
// private file and putting it in place left is removed when the lock is
// next taken; what may still be another process's, or is someone else's,
// stays.
void tst_LockFile::leftoversAreRemoved()
{
    QFETCH(QString, left);
    QFETCH(QByteArray, name);
    QFETCH(bool, removed);
    const bool byOther = left == "other's";
    if (byOther && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const QByteArray complete = "999999999\nrozi\n\n";
    const QString at = dir->path() + "/" + QString::fromLatin1(name);
    const QByteArray atName = QFile::encodeName(at);
    std::unique_ptr<Child> holder;
    const bool killed = left == "crash" || left == "killed at once";
    if (killed) {
        Child dies([&] {
            const LockFile::Step at = left == "crash" ? LockFile::Placing : LockFile::Made;
            const LockStepHook dies([at](LockFile::Step s) {
                if (s == at)
                    ::_exit(0);
                return 0;
            });
            db_lock lock(path);
            return QByteArray("locked");
        });
        QCOMPARE(dies.report(), QByteArray());
    } else if (left == "link") {
        QVERIFY(TestFiles::writeAll(dir->filePath("target"), complete));
        QCOMPARE(::symlink(QFile::encodeName(dir->filePath("target")).constData(), atName.constData()), 0);
    } else {
        QVERIFY(OtherUser::fileAs(::geteuid(), at, left.startsWith("empty") ? QByteArray() : complete, 0600));
        if (byOther)
            QCOMPARE(::chown(atName.constData(), OtherUser::NOBODY, OtherUser::NOBODY), 0);
        const struct timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        if (left == "empty, old")
            QCOMPARE(::utimensat(AT_FDCWD, atName.constData(), hourAgo, 0), 0);
        if (left == "held") {
            holder = std::make_unique<Child>([&] { return holdShared(atName); });
            QCOMPARE(holder->report(), QByteArray("held"));
        }
    }
    const auto leftovers = [&] {
        return QDir(dir->path()).entryList({".db.vdb.lock-*"}, QDir::Files | QDir::Hidden | QDir::System);
    };
    // Opened at once, as after a crash: whatever a killed process left is
    // gone by the time the database is open, and stays gone after.
    const QString err = errorOf([&] {
        db_lock lock(path);
        if (killed)
            QCOMPARE(leftovers(), QStringList());
    });
    QVERIFY2(err.isEmpty(), qPrintable(err));
    if (killed) {
        QCOMPARE(leftovers(), QStringList());
        return;
    }
    struct stat st;
    QCOMPARE(::lstat(atName.constData(), &st) != 0, removed);
    if (left == "link")
        QCOMPARE(TestFiles::readAll(dir->filePath("target")), complete);
}

// A private file too young to be told from one a process is about to hold
// stays when the lock is taken; the close removes it once it is old enough.
void tst_LockFile::leftoverTooYoungAtOpeningGoesAtClose()
{
    const QByteArray left = QFile::encodeName(dir->filePath(".db.vdb.lock-3k9x0z.tmp"));
    QVERIFY(OtherUser::fileAs(::geteuid(), QFile::decodeName(left), QByteArray(), 0600));
    const QString err = errorOf([&] {
        db_lock lock(path);
        struct stat st;
        QCOMPARE(::lstat(left.constData(), &st), 0);
        const struct timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, left.constData(), hourAgo, 0), 0);
    });
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QVERIFY(!QFile::exists(QFile::decodeName(left)));
}

// A close that could not remove the lock file leaves it naming this very
// process, which holds it no more: opening the database again in the same
// session takes it over instead of refusing.
void tst_LockFile::ownLockLeftByACloseIsTakenOver()
{
    {
        const LockStepHook removalFails([](LockFile::Step s) { return s == LockFile::Removing ? EIO : 0; });
        db_lock lock(path);
    }
    QCOMPARE(holderOf(path), OURS);
    const QString err = errorOf([&] {
        db_lock again(path);
        QCOMPARE(holderOf(path), OURS);
    });
    QVERIFY2(err.isEmpty(), qPrintable(err));
    QVERIFY(!QFile::exists(db_lock::lockFileName(path)));
}

void tst_LockFile::heldDatabaseWithoutItsLockFile_data()
{
    QTest::addColumn<QString>("heldAs");  // the name the other process opened
    QTest::addColumn<QString>("itsLock"); // its lock file since: "kept", "removed", or "stale":
                                          // replaced by one nobody holds, which this opening removes
    QTest::addColumn<QString>("says");
    QTest::addColumn<QString>("saysNot");
    const QString noLock = QString::fromUtf8("原来没有锁文件");
    const QString staleRemoved = QString::fromUtf8("已过时（没有进程锁定它），本次打开已把它删除");
    QTest::newRow("same name, its lock removed")
        << "db.vdb" << "removed" << QString::fromUtf8("锁文件可能被删除了") << staleRemoved;
    QTest::newRow("same name spelled another way, its lock removed")
        << "./sub/../db.vdb" << "removed" << QString::fromUtf8("锁文件可能被删除了") << staleRemoved;
    QTest::newRow("a second name (hard link)")
        << "hard.vdb" << "kept" << QString::fromUtf8("经另一个名称打开它的") << staleRemoved;
    QTest::newRow("same name, its lock replaced by a stale one")
        << "db.vdb" << "stale" << staleRemoved << noLock;
    QTest::newRow("a second name (hard link), a stale lock beside this one")
        << "hard.vdb" << "stale" << staleRemoved << noLock;
}

// Another process holds the database file itself, but no live lock stands
// beside the name opened: the refusal says that the database is in use,
// and why no lock was found there, without calling the name it was opened
// by another one when it is the same; a stale lock this opening removed is
// said to have been there.
void tst_LockFile::heldDatabaseWithoutItsLockFile()
{
    QFETCH(QString, heldAs);
    QFETCH(QString, itsLock);
    QFETCH(QString, says);
    QFETCH(QString, saysNot);
    QVERIFY(QDir(dir->path()).mkdir("sub"));
    { db_file db(path); }
    if (heldAs == "hard.vdb")
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(dir->filePath(heldAs)).constData()), 0);
    const QString held = dir->filePath(heldAs);
    Child holder([&] { return errorOf([&] { new db_lock(held); }, "locked").toUtf8(); });
    QCOMPARE(holder.report(), QByteArray("locked"));
    const bool sameName = heldAs != "hard.vdb";
    if (sameName && itsLock != "kept")
        QVERIFY(QFile::remove(db_lock::lockFileName(path)));
    if (itsLock == "stale")
        QVERIFY(TestFiles::writeAll(db_lock::lockFileName(path), "0\nrozi\n\n"));

    const QString err = errorOf([&] { db_lock lock(path); });
    QVERIFY2(err.startsWith("数据库正被另一个程序使用'" + path + "'"), qPrintable(err));
    QVERIFY2(err.contains(says), qPrintable(err));
    QVERIFY2(!err.contains(saysNot), qPrintable(err));
    QVERIFY2(err.contains("'" + db_lock::lockFileName(path) + "'"), qPrintable(err));
    if (sameName)
        QVERIFY2(!err.contains(QString::fromUtf8("另一个名称")), qPrintable(err));
    // This opening's own lock is gone again (a stale one with it); the
    // holder's stays where it was kept.
    QCOMPARE(QFile::exists(db_lock::lockFileName(path)), false);
    QCOMPARE(QFile::exists(db_lock::lockFileName(held)), !sameName);
}

void tst_LockFile::ownUnreadableLockMayBeHeld_data()
{
    QTest::addColumn<bool>("held"); // a live process of the operator's holds it
    QTest::newRow("held") << true;
    QTest::newRow("left by a killed process") << false;
}

// The operator's own lock, made unreadable (chmod 000): whether a process
// holds it cannot be told, so the refusal says the database may be in use
// and why it cannot tell, never that nobody holds it. The lock stays.
void tst_LockFile::ownUnreadableLockMayBeHeld()
{
    QFETCH(bool, held);
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const uid_t operatorUid = OtherUser::THIRD;
    QVERIFY(databaseInFolderOf(operatorUid, operatorUid, 0755));
    Child holder([&] {
        new db_lock(path);
        return QByteArray("locked");
    }, operatorUid);
    QCOMPARE(holder.report(), QByteArray("locked"));
    if (!held)
        holder.kill();
    const QString lockName = db_lock::lockFileName(path);
    const QByteArray before = TestFiles::readAll(lockName);
    QCOMPARE(::chmod(QFile::encodeName(lockName).constData(), 0), 0);

    Child opens([&] { return errorOf([&] { db_lock lock(path); }, "opened").toUtf8(); }, operatorUid);
    const QString said = QString::fromUtf8(opens.report());
    QVERIFY2(said.startsWith("数据库可能正被另一个程序使用'" + path + "'"), qPrintable(said));
    QVERIFY2(said.contains("'" + lockName + "'"), qPrintable(said));
    QVERIFY2(said.contains(QString::fromUtf8("无法查看它是否仍在使用")), qPrintable(said));
    QCOMPARE(TestFiles::readAll(lockName), before);
}

QTEST_GUILESS_MAIN(tst_LockFile)
#include "tst_LockFile.moc"
