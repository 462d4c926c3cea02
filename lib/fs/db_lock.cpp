#include "db_lock.h"

#include "errorEx.h"
#include "folderOps.h"
#include "platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <mutex>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace folderOps;

namespace {

db_lock::LockedHook lockedHook;

// The locks of this process.
std::mutex heldLock;
QList<db_lock *> heldLocks;

// The path the folder held open as folder has now, or empty when it has
// none (removed).
QString folderPathNow(int folder)
{
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(folder);
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(self.constData(), buffer, sizeof buffer);
    if (n <= 0 || n == ssize_t(sizeof buffer) || buffer[0] != '/')
        return QString();
    const QByteArray path(buffer, n);
    return path.endsWith(" (deleted)") ? QString() : QFile::decodeName(path);
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

QString busyText(const QString &dbFileName)
{
    return "数据库正被另一个程序使用'" + dbFileName + "'";
}

// Another process holds the database file itself, though no live lock
// stood beside this name (this opening has just made one there, and may
// have removed a stale one first: staleRemoved). Either that process
// reached the file under another name, whose lock stands beside that name,
// or the lock beside this one was removed meanwhile. A file with a single
// name can have had another only before it was renamed or moved.
QString heldWithoutLockFile(int fd, const QString &lockName, bool staleRemoved)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return osError(errno);
    {
        // This very process may hold it, under the name it opened it by.
        std::lock_guard<std::mutex> guard(heldLock);
        for (db_lock *held : std::as_const(heldLocks)) {
            struct stat mine;
            if (::fstat(held->file(), &mine) == 0 && mine.st_dev == st.st_dev && mine.st_ino == st.st_ino)
                return "本程序已经经另一个名称打开了这个数据库：'" + held->path() + "'";
        }
    }
    const bool otherNames = st.st_nlink > 1;
    if (staleRemoved)
        return "数据库文件正被另一个进程锁定，但这个名称旁边的锁文件'" + lockName
               + "'已过时（没有进程锁定它），本次打开已把它删除："
               + (otherNames ? QString("这个文件还有别的名称（硬链接），该进程可能是经另一个名称打开它的；或者它的锁文件被删除或换掉了")
                             : QString("该进程的锁文件可能被删除或换掉了，或者数据库文件在被该进程打开之后改过名或移动过"));
    return "数据库文件正被另一个进程锁定，但这个名称旁边原来没有锁文件'" + lockName + "'："
           + (otherNames ? QString("这个文件还有别的名称（硬链接），该进程可能是经另一个名称打开它的；或者锁文件被删除了")
                         : QString("锁文件可能被删除了，或者数据库文件在被该进程打开之后改过名或移动过"));
}

// The same words as the record file uses when it cannot open a file.
errorEx openError(const QString &dbFileName, int err)
{
    return errorEx("DB open() '" + dbFileName + "'", osError(err));
}

// Refuses a file of another user that is not to be taken as the
// operator's database: one that user may still hold open and read, so that
// the password digest and the keys written into it would go to them. That
// is any such file where someone else could have put it in the operator's
// way (PathWalk::mayAdopt), and an empty one, which would become the
// operator's new database, wherever it lies.
void refuseOthers(const QString &dbFileName, const PathWalk::Place &where, const struct stat &st)
{
    if (st.st_uid == ::geteuid())
        return;
    const QString account = accountName(st.st_uid);
    const QString owner = "数据库文件属于另一个用户（" + account + "），";
    const QString nothing = "不会在其中写入任何内容：\n'" + dbFileName + "'";
    // What the operator can do instead.
    const QString copyIt = "\n要使用其中的内容，请把它复制到只有自己可写入的文件夹中，再打开这个副本；或请它的所有者（"
                           + account + "）打开它。";
    const QString newName = "\n请为新数据库另选一个文件名，或请它的所有者（" + account + "）删除这个文件。";
    if (!PathWalk::mayAdopt(where, st.st_uid)) {
        const QString why = where.shared ? "它在其他用户可写入的文件夹中" + where.writers
                                         : "它所在的路径经过其他用户可写入的文件夹'" + where.sharedAt + "'"
                                               + where.sharedBy;
        throw errorEx(owner + why + "；不会把它当作数据库打开，也" + nothing
                      + (st.st_size == 0 ? newName : copyIt));
    }
    if (st.st_size == 0)
        throw errorEx(owner + "它是空的；不会把它当作新数据库，也" + nothing + newName);
}

// An empty file of the operator's taken as a new database becomes what a
// database this program makes is, before the password digest or a key is
// written into it: its owner's alone, whatever the umask, the folder's group
// or an access list gave the empty file. A file system that keeps no modes
// or lists (refusing to change them) has the database as it has every file.
// True when the file was open to others before: its mode or an access list
// let someone else read or write it.
bool keepToOwner(const QString &dbFileName, int fd, const struct stat &st)
{
    const auto keepsNone = [](int err) { return err == ENODATA || err == ENOTSUP || err == EPERM; };
    const bool listed = ::fgetxattr(fd, ACCESS_LIST, nullptr, 0) > 0;
    if (listed && ::fremovexattr(fd, ACCESS_LIST) != 0 && !keepsNone(errno))
        throw openError(dbFileName, errno);
    if (::fchmod(fd, 0600) != 0 && !keepsNone(errno))
        throw openError(dbFileName, errno);
    return listed || (st.st_mode & 077) != 0;
}

} // namespace

void db_lock::setLockedHook(LockedHook hook)
{
    lockedHook = std::move(hook);
}

// The same database reached by two spellings of its path (relative,
// through a symbolic link) gives the same lock file; other names of the
// file (hard links) are met by the lock on the file itself. The lock of
// the database this process holds is named from the folder it holds open,
// wherever that folder is now (moved, or its path unknown to the process
// because the working folder was removed).
QString db_lock::lockFileName(const QString &dbFileName)
{
    if (const db_lock *mine = held(dbFileName)) {
        const QString now = folderPathNow(mine->folder());
        if (!now.isEmpty())
            return folderOps::lockName(now + "/" + QFile::decodeName(mine->leaf()));
    }
    const PathWalk::Result where = PathWalk::resolve(dbFileName, PathWalk::Links::Written);
    if (where.ok && !where.path.isEmpty())
        return folderOps::lockName(QDir::cleanPath(where.path));
    return folderOps::lockName(QFileInfo(dbFileName).absoluteFilePath());
}

db_lock *db_lock::held(const QString &dbFileName)
{
    std::lock_guard<std::mutex> guard(heldLock);
    if (heldLocks.isEmpty())
        return nullptr;
    for (db_lock *lock : std::as_const(heldLocks))
        if (lock->given == dbFileName)
            return lock;
    struct stat named;
    if (::stat(QFile::encodeName(dbFileName).constData(), &named) != 0)
        return nullptr;
    for (db_lock *lock : std::as_const(heldLocks)) {
        struct stat mine;
        if (::fstat(lock->file(), &mine) == 0 && sameFile(mine, named))
            return lock;
    }
    return nullptr;
}

bool db_lock::holds(const struct stat &target)
{
    std::lock_guard<std::mutex> guard(heldLock);
    for (db_lock *lock : std::as_const(heldLocks)) {
        struct stat mine;
        if (::fstat(lock->file(), &mine) == 0 && sameFile(mine, target))
            return true;
        if (lock->lockIno != 0 && lock->lockDev == target.st_dev && lock->lockIno == target.st_ino)
            return true;
    }
    return false;
}

bool db_lock::lockFile(int fd)
{
    return lockNow(fd);
}

// The folder the database lives in, checked: no link PathWalk refuses, and
// never a database made through a link that leads to no file (it would be
// created wherever the link says). A file there that is not to be taken is
// refused before anything, the lock file included, is made beside it.
PathWalk::Place db_lock::walk(const QString &dbFileName)
{
    PathWalk::Place where = PathWalk::place(dbFileName, PathWalk::Links::Written);
    if (!where.refusal.isEmpty())
        throw errorEx(where.refusal);
    // A link someone else could have put or swapped: a file written there
    // would take its place, but the database is the file the operator
    // names, never a new one made where a link stood.
    if (where.replacesLink) {
        // Looked at only to tell the operator: nothing is opened through it.
        struct stat st;
        const bool leadsNowhere = ::stat(QFile::encodeName(where.linkTarget).constData(), &st) != 0 && errno == ENOENT;
        throw errorEx("数据库文件名是一个链接" + QString(leadsNowhere ? "，它指向的文件不存在" : "")
                      + "；它所在的路径经过其他用户可写入的文件夹'" + where.sharedAt + "'" + where.sharedBy
                      + "，链接可能是别人放的，或被别人换过，不会通过它打开数据库，也不会在它的位置新建数据库：\n'"
                      + where.path + "'\n指向：\n'" + where.linkTarget + "'\n要使用它指向的数据库，请直接使用那个文件名。");
    }
    if (!where.ok)
        throw openError(dbFileName, where.error ? where.error : ENOENT);
    struct stat st;
    if (::fstatat(where.folder.get(), where.leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
        && S_ISREG(st.st_mode))
        refuseOthers(dbFileName, where, st);
    if (!where.linkTarget.isEmpty()
        && ::fstatat(where.folder.get(), where.leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
        && errno == ENOENT)
        throw errorEx("数据库文件名是一个链接，它指向的文件不存在，不会通过它新建数据库：\n'" + dbFileName
                      + "'\n指向：\n'" + where.linkTarget + "'");
    return where;
}

// Opens the file the walk reached, or makes it when there is none, in the
// folder the walk checked and without following a link: a link found there
// now was put there after the check. What is opened is taken only when it is
// a regular file that the operator may call theirs.
UniqueFd db_lock::openIn(const QString &dbFileName, const PathWalk::Place &where, bool *made, bool *wasOpen)
{
    *made = false;
    // Non-blocking, so that a device or pipe put under the name cannot hang
    // the opening; a regular file does not care.
    const int flags = O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    const int folder = where.folder.get();
    const char *leaf = where.leaf.constData();
    UniqueFd fd(::openat(folder, leaf, flags));
    if (!fd.valid() && errno == ENOENT && where.linkTarget.isEmpty()) {
        fd.reset(::openat(folder, leaf, flags | O_CREAT | O_EXCL, 0600));
        if (fd.valid())
            *made = true;
        else if (errno == EEXIST)
            fd.reset(::openat(folder, leaf, flags));
    }
    if (!fd.valid()) {
        const int err = errno;
        if (err == ELOOP)
            throw errorEx("数据库文件名在检查之后被换成了一个链接，数据库没有打开，任何文件都没有改动：\n'"
                          + dbFileName + "'");
        if (err == ENOENT && !where.linkTarget.isEmpty())
            throw errorEx("数据库文件名是一个链接，它指向的文件不存在，不会通过它新建数据库：\n'" + dbFileName
                          + "'\n指向：\n'" + where.linkTarget + "'");
        throw openError(dbFileName, err);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        throw openError(dbFileName, errno);
    if (!S_ISREG(st.st_mode))
        throw errorEx("数据库文件不是一个普通文件，没有打开'" + dbFileName + "'");
    // Judged again on what was opened: the name may lead to another file by
    // now.
    if (!*made) {
        refuseOthers(dbFileName, where, st);
        const bool open = st.st_size == 0 && keepToOwner(dbFileName, fd.get(), st);
        if (wasOpen)
            *wasOpen = open;
    }
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
        throw openError(dbFileName, errno);
    if (*made)
        syncFolder(folder);
    return fd;
}

UniqueFd db_lock::openChecked(const QString &dbFileName, PathWalk::Place *where, bool *made)
{
    *where = walk(dbFileName);
    UniqueFd fd = openIn(dbFileName, *where, made);
    return fd;
}

db_lock::db_lock(const QString &dbFileName) : given(dbFileName), where(walk(dbFileName))
{
    const QString folderNow = folderPathNow(where.folder.get());
    const QString lockName = folderOps::lockName(
        folderNow.isEmpty() ? QDir::cleanPath(where.path) : folderNow + "/" + QFile::decodeName(where.leaf));
    lock = std::make_unique<LockFile>(where.folder.get(), folderOps::lockName(where.leaf), lockName);
    switch (lock->tryLock()) {
    case LockFile::Locked:
        break;
    case LockFile::Held:
        throw errorEx(busyText(dbFileName), lock->why());
    case LockFile::Unsure:
        throw errorEx("数据库可能正被另一个程序使用'" + dbFileName + "'", lock->why());
    case LockFile::Failed:
        throw errorEx("无法锁定数据库'" + dbFileName + "'", lock->why());
    }
    try {
        if (lockedHook)
            lockedHook(dbFileName);
        bool wasOpen = false;
        fd = openIn(dbFileName, where, &made, &wasOpen);
        if (!lockFile(fd.get())) {
            const int err = errno;
            if (err == EWOULDBLOCK)
                throw errorEx(busyText(dbFileName), heldWithoutLockFile(fd.get(), lockName, lock->removedStale()));
            throw errorEx("无法锁定数据库'" + dbFileName + "'", osError(err));
        }
        if (wasOpen)
            renewEmptyFile(dbFileName);
    } catch (...) {
        discardMadeFile();
        fd.reset();
        lock->unlock();
        throw;
    }
    struct stat lockSt;
    if (::fstatat(where.folder.get(), folderOps::lockName(where.leaf).constData(), &lockSt, AT_SYMLINK_NOFOLLOW) == 0) {
        lockDev = lockSt.st_dev;
        lockIno = lockSt.st_ino;
    }
    std::lock_guard<std::mutex> guard(heldLock);
    heldLocks.append(this);
}

db_lock::~db_lock()
{
    {
        std::lock_guard<std::mutex> guard(heldLock);
        heldLocks.removeAll(this);
    }
    if (released && fd.valid())
        released(fd.get());
    fd.reset();
}

// Whoever the empty file's old access let in may have opened it then and
// still hold it open: through that descriptor they would read the database
// written into it, mode 0600 or not. So the new database is a new file,
// made beside it and put in its place while the name still leads to the
// empty file, locked before it takes the name. Such a file with other names
// (hard links, which those it was open to may have made) is refused: those
// names would lead to the empty file, not to the database. Where the folder
// takes no new file, the empty file, made its owner's alone, stays the
// database.
void db_lock::renewEmptyFile(const QString &dbFileName)
{
    struct stat empty, named;
    if (::fstat(fd.get(), &empty) != 0)
        throw openError(dbFileName, errno);
    if (empty.st_nlink > 1)
        throw errorEx("这个空文件还有其他名称（硬链接），其他用户可能打开过它，不会把它当作新数据库：\n'" + dbFileName
                      + "'\n请删除它，或为新数据库另选一个文件名。");
    const int dir = where.folder.get();
    QByteArray newName;
    UniqueFd fresh(createBeside(dir, newFileName(where.leaf), &newName));
    if (!fresh.valid())
        return;
    if (::fchmod(fresh.get(), 0600) != 0 || !lockFile(fresh.get()) || empty.st_size != 0
        || ::fstatat(dir, where.leaf.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0
        || named.st_dev != empty.st_dev || named.st_ino != empty.st_ino
        || ::renameat(dir, newName.constData(), dir, where.leaf.constData()) != 0) {
        removeMade(dir, newName);
        return;
    }
    syncFolder(dir);
    fd = std::move(fresh);
}

qint64 db_lock::fileSize() const
{
    struct stat st;
    return ::fstat(fd.get(), &st) == 0 ? qint64(st.st_size) : -1;
}

void db_lock::replaced(UniqueFd newFd)
{
    fd = std::move(newFd);
    made = false;
}

void db_lock::discardMadeFile()
{
    if (!made || !fd.valid())
        return;
    made = false;
    struct stat mine, named;
    if (::fstat(fd.get(), &mine) != 0 || mine.st_size != 0)
        return;
    if (::fstatat(where.folder.get(), where.leaf.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0
        || named.st_dev != mine.st_dev || named.st_ino != mine.st_ino)
        return;
    ::unlinkat(where.folder.get(), where.leaf.constData(), 0);
}
