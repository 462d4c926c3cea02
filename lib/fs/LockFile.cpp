#include "LockFile.h"

#include "folderOps.h"
#include "platform.h"

#include <QList>
#include <QRandomGenerator>
#include <QSysInfo>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace folderOps;

namespace {

// A lock names a process id, a program, a host, a machine and a boot: a few
// hundred bytes at most. A larger file is no lock, and is not read.
const qint64 LOCK_SIZE_MAX = 4096;

// Rounds of making the file and taking over a stale one: another process
// may do the same at the same moment.
const int ROUNDS = 3;

// A process making its lock holds its private file a moment after making
// it; an empty private file nobody holds is taken for left only once it is
// older than that moment can last.
const time_t LEFT_EMPTY_AFTER = 60;

LockFile::StepHook stepHook;

// errno set as the step failed, or 0.
int step(LockFile::Step s)
{
    const int err = stepHook ? stepHook(s) : 0;
    errno = err;
    return err;
}

struct Holder
{
    qint64 pid = 0;
    QByteArray program, host, machine, boot;
};

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The program a process runs, as the toolkit names it in its locks: the
// file name of its executable. Empty when it cannot be seen.
QByteArray programOf(qint64 pid)
{
    char buffer[PATH_MAX];
    const QByteArray exe = "/proc/" + QByteArray::number(pid) + "/exe";
    const ssize_t n = ::readlink(exe.constData(), buffer, sizeof buffer);
    if (n <= 0 || n >= ssize_t(sizeof buffer))
        return QByteArray();
    QByteArray path(buffer, int(n));
    const QByteArray deleted = " (deleted)";
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return path.mid(path.lastIndexOf('/') + 1);
}

QByteArray contents()
{
    const qint64 pid = ::getpid();
    return QByteArray::number(pid) + '\n' + programOf(pid) + '\n' + QSysInfo::machineHostName().toUtf8() + '\n'
           + QSysInfo::machineUniqueId() + '\n' + QSysInfo::bootUniqueId() + '\n';
}

bool parse(const QByteArray &text, Holder *h)
{
    const QList<QByteArray> lines = text.split('\n');
    bool ok = false;
    h->pid = lines.value(0).toLongLong(&ok);
    h->program = lines.value(1);
    h->host = lines.value(2);
    h->machine = lines.value(3);
    h->boot = lines.value(4);
    return ok && h->pid > 0;
}

// As the toolkit decides it: a process that no longer runs, or whose id
// another program has by now.
bool running(const Holder &h)
{
    if (h.pid > INT_MAX || (::kill(pid_t(h.pid), 0) != 0 && errno == ESRCH))
        return false;
    return programOf(h.pid) == h.program;
}

// A lock of this machine whose holder is gone. A lock of another machine
// (a shared network folder) is never taken for stale.
bool stale(const Holder &h)
{
    bool sameHost = h.host.isEmpty() || h.host == QSysInfo::machineHostName().toUtf8();
    const QByteArray machine = QSysInfo::machineUniqueId();
    if (!h.machine.isEmpty() && !machine.isEmpty())
        sameHost = h.machine == machine;
    if (!sameHost)
        return false;
    if (!h.boot.isEmpty() && h.boot != QSysInfo::bootUniqueId())
        return true;
    // Asked only of a lock nobody holds: one naming this very process was
    // left by a close of its own that could not remove it.
    if (h.pid == ::getpid())
        return true;
    return !running(h);
}

QString holderText(const Holder &h)
{
    return QString::fromUtf8("进程 %1 %2").arg(h.pid).arg(QString::fromUtf8(h.program)).trimmed();
}

QByteArray readUpTo(int fd, qint64 max)
{
    QByteArray text(int(max), '\0');
    qint64 got = 0;
    while (got < max) {
        const ssize_t n = ::pread(fd, text.data() + got, size_t(max - got), off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    text.truncate(int(got));
    return text;
}

bool writeAll(int fd, const QByteArray &data)
{
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Whatever the umask took away. A file system that keeps no modes (and
// refuses to change them) has the lock as it has every file.
void keepPrivate(int fd)
{
    (void)::fchmod(fd, 0600);
}

// Gives the file open as fd, made without a name (O_TMPFILE), the name
// name in dir: 0, or why not; ENOTSUP when this system cannot.
int linkUnnamed(int fd, int dir, const char *name)
{
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    if (::linkat(AT_FDCWD, self.constData(), dir, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return errno;
    // Without /proc, only a process that may open any file by its inode
    // can name it directly.
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0)
        return 0;
    return errno == ENOENT ? ENOTSUP : errno;
}

} // namespace

LockFile::LockFile(int folderFd, const QByteArray &leafName, const QString &shown)
    : folder(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0)), leaf(leafName), shownName(shown)
{
}

void LockFile::setStepHook(StepHook hook)
{
    stepHook = std::move(hook);
}

LockFile::~LockFile()
{
    unlock();
}

// The lock's name never stands for an empty or half-written file: the
// contents are written and synced under a private name first, and linked
// into place whole. A crash at any moment leaves either no lock or a
// complete one naming a process that is gone.
LockFile::Outcome LockFile::tryLock()
{
    reason.clear();
    QByteArray own;
    UniqueFd made = makePrivate(&own);
    if (!made.valid()) {
        // A lock standing there says more than why no file could be made
        // beside it (a folder the operator may not write into).
        const QString cannot = reason;
        struct stat st;
        if (::fstatat(folder.get(), leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !mayRetry())
            return standing;
        reason = cannot;
        return Failed;
    }
    Outcome outcome = Held;
    for (int round = 0; round < ROUNDS && outcome == Held; ++round) {
        const int err = place(made, own);
        if (err == 0) {
            outcome = Locked;
        } else if (err != EEXIST) {
            reason = "'" + shownName + "'：" + osError(err);
            outcome = Failed;
        } else if (!mayRetry()) {
            outcome = standing;
            break;
        }
    }
    if (!own.isEmpty())
        ::unlinkat(folder.get(), own.constData(), 0);
    if (outcome != Locked) {
        if (reason.isEmpty())
            reason = QString::fromUtf8("锁文件'") + shownName + QString::fromUtf8("'一再被其他进程抢先创建");
        return outcome;
    }
    fd = std::move(made);
    syncFolder(folder.get());
    removeLeftovers();
    return Locked;
}

// The private name makePrivate gives: the lock's name behind a dot, a dash,
// a number in base 36, ".tmp".
bool LockFile::isPrivateName(const QByteArray &name) const
{
    const QByteArray head = "." + leaf + "-", tail = ".tmp";
    if (!name.startsWith(head) || !name.endsWith(tail) || name.size() <= head.size() + tail.size())
        return false;
    for (qsizetype i = head.size(); i < name.size() - tail.size(); ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'z')))
            return false;
    return true;
}

// What a process of the operator's that died between making its private
// file and removing it left beside the lock: the operator's own files under
// a private name that no process holds (a process making its lock holds its
// file from before it writes into it). Another user's are theirs.
void LockFile::removeLeftovers()
{
    UniqueFd listed(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *entries = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
    if (!entries)
        return;
    listed.release();
    const int dir = folder.get();
    while (const dirent *e = ::readdir(entries)) {
        const QByteArray name(e->d_name);
        struct stat named, st;
        if (!isPrivateName(name) || ::fstatat(dir, name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(named.st_mode) || named.st_uid != ::geteuid())
            continue;
        UniqueFd left(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!left.valid() || ::fstat(left.get(), &st) != 0 || !sameFile(st, named)
            || (st.st_size == 0 && st.st_mtime > ::time(nullptr) - LEFT_EMPTY_AFTER) || !lockNow(left.get()))
            continue;
        if (::fstatat(dir, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, st))
            ::unlinkat(dir, name.constData(), 0);
    }
    ::closedir(entries);
}

// A new file beside the lock, readable by its owner only whatever the umask,
// held (flock) and holding the contents on disk. It has no name where the
// file system can make such a file: a process killed before its lock
// stands leaves nothing behind. Elsewhere it has a name of its own, own.
UniqueFd LockFile::makePrivate(QByteArray *own)
{
    own->clear();
    UniqueFd made(::openat(folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < 100 && !made.valid(); ++attempt) {
        *own = "." + leaf + "-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36) + ".tmp";
        made.reset(::openat(folder.get(), own->constData(), flags, 0600));
        if (!made.valid() && errno != EEXIST)
            break;
    }
    if (!made.valid()) {
        own->clear();
        reason = "'" + shownName + "'：" + osError(errno);
        return made;
    }
    keepPrivate(made.get());
    if (step(Made) || !lockNow(made.get()) || step(Writing)
        || !writeAll(made.get(), contents()) || ::fsync(made.get()) != 0) {
        reason = "'" + shownName + "'：" + osError(errno);
        if (!own->isEmpty())
            ::unlinkat(folder.get(), own->constData(), 0);
        own->clear();
        made.reset();
    }
    return made;
}

// Puts the private file under the lock's name: 0, with made now the lock
// that stands; EEXIST when a lock stands there; or why it could not be put
// there. A link never replaces what stands. Where the file system has no
// second names, the name is made afresh, held before anything is written
// into it, and kept only when it is still this file once it is complete.
int LockFile::place(UniqueFd &made, const QByteArray &own)
{
    const int dir = folder.get();
    const char *name = leaf.constData();
    int err = step(Placing);
    if (err == 0 && own.isEmpty())
        err = linkUnnamed(made.get(), dir, name);
    else if (err == 0)
        err = ::linkat(dir, own.constData(), dir, name, 0) == 0 ? 0 : errno;
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != ENOSYS)
        return err;
    UniqueFd named(::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!named.valid())
        return errno;
    // Another process that finds it still empty and unheld takes it for
    // stale and removes it: then this round is lost, not the lock.
    if (!lockNow(named.get()))
        return EEXIST;
    struct stat mine, now;
    keepPrivate(named.get());
    if (!writeAll(named.get(), readUpTo(made.get(), LOCK_SIZE_MAX))
        || ::fsync(named.get()) != 0 || ::fstat(named.get(), &mine) != 0) {
        err = errno;
        if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(named.get(), &mine) == 0
            && sameFile(mine, now))
            ::unlinkat(dir, name, 0);
        return err;
    }
    if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(mine, now))
        return EEXIST;
    made = std::move(named);
    return 0;
}

// Looks at what stands under the name: true when the name is free again (a
// stale lock removed, or gone meanwhile), false with the reason when a live
// holder has it or it is no lock at all.
bool LockFile::mayRetry()
{
    const int dir = folder.get();
    const char *name = leaf.constData();
    struct stat named;
    if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        return refuse(Failed, "'" + shownName + "'：" + osError(errno));
    }
    if (!S_ISREG(named.st_mode))
        return notALock(named.st_mode);
    // Not through a link and without blocking, should something else have
    // been put there since.
    UniqueFd seen(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!seen.valid()) {
        const int err = errno;
        if (err == ENOENT)
            return true;
        if (err == ELOOP)
            return notALock(S_IFLNK);
        // A lock that cannot be opened cannot be probed: whether a live
        // process holds it cannot be told, whoever's it is. Another user's
        // is theirs alone to read; the operator's own may have lost its
        // read permission.
        if (err == EACCES && named.st_uid != ::geteuid())
            return refuse(Unsure, QString::fromUtf8("锁文件'") + shownName + QString::fromUtf8("'属于另一个用户（")
                                      + accountName(named.st_uid) + QString::fromUtf8("），无法查看它是否仍在使用"));
        return refuse(Unsure, QString::fromUtf8("锁文件'") + shownName + QString::fromUtf8("'无法读取（")
                                  + osError(err) + QString::fromUtf8("），无法查看它是否仍在使用"));
    }
    struct stat st;
    if (::fstat(seen.get(), &st) != 0)
        return refuse(Failed, "'" + shownName + "'：" + osError(errno));
    if (!S_ISREG(st.st_mode))
        return notALock(st.st_mode);
    if (st.st_size > LOCK_SIZE_MAX)
        return refuse(Failed,
                      QString::fromUtf8("'%1'有%2字节，比任何锁文件都大，不是锁文件").arg(shownName).arg(st.st_size));
    // A live holder keeps the flock. Taking it here also keeps a second
    // process that looks at the same moment from removing the file too.
    const bool free = lockNow(seen.get());
    const bool stillThere = ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, st);
    if (!free && !stillThere)
        return true; // another process took it over meanwhile: look again
    Holder h;
    const bool known = parse(readUpTo(seen.get(), LOCK_SIZE_MAX), &h);
    const QString lockName = QString::fromUtf8("锁文件'") + shownName + "'";
    if (!free)
        return refuse(Held, lockName
                                + (known ? QString::fromUtf8("：") + holderText(h)
                                         : QString::fromUtf8("没有写明持有它的进程，但正被一个进程锁定")));
    // Nobody holds it. A lock that names a live process may still be that
    // process's, written by a build that does not hold it: it is left to
    // the operator, who is told how to clear it.
    if (known && !stale(h))
        return refuse(Failed,
                      lockName + QString::fromUtf8("：") + holderText(h)
                          + QString::fromUtf8("，但没有进程锁定这个锁文件。如果该进程并没有在使用这个数据库，请删除锁文件'")
                          + shownName + QString::fromUtf8("'后再打开数据库。"));
    // A lock that names no live holder and that nobody holds was left by a
    // process that died before it was complete, or was never a lock. A
    // build that fills its lock after making it, and is caught in between,
    // still meets the flock on the database file itself. It is removed
    // only while it is still the file under the name.
    if (stillThere && ::unlinkat(dir, name, 0) != 0) {
        const int err = errno;
        const bool others = st.st_uid != ::geteuid();
        const QString owner = accountName(st.st_uid);
        const QString whose = h.pid == ::getpid()
                                  ? QString::fromUtf8("它是本程序（") + holderText(h) + QString::fromUtf8("）早先留下的")
                                  : QString::fromUtf8("它写明的") + holderText(h) + QString::fromUtf8("已不在");
        standing = Failed;
        reason = lockName + (others ? QString::fromUtf8("属于另一个用户（") + owner + QString::fromUtf8("），") : "")
                 + (known ? whose : QString::fromUtf8("它没有写明持有它的进程"))
                 + QString::fromUtf8("，也没有进程锁定它，但无法移除它：") + osError(err)
                 + (others ? QString::fromUtf8("。请让它的所有者（") + owner
                                 + QString::fromUtf8("）删除这个锁文件后再打开数据库。")
                           : QString::fromUtf8("。请删除这个锁文件后再打开数据库。"));
        return false;
    }
    return true;
}

bool LockFile::refuse(Outcome outcome, const QString &why)
{
    standing = outcome;
    reason = why;
    return false;
}

bool LockFile::notALock(mode_t mode)
{
    QString kind;
    if (S_ISLNK(mode)) {
        QByteArray target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(folder.get(), leaf.constData(), target.data(), size_t(target.size()));
        target.truncate(n > 0 ? int(n) : 0);
        kind = QString::fromUtf8("一个链接，指向'") + QString::fromLocal8Bit(target) + "'";
    } else if (S_ISFIFO(mode)) {
        kind = QString::fromUtf8("一个管道");
    } else if (S_ISCHR(mode) || S_ISBLK(mode)) {
        kind = QString::fromUtf8("一个设备");
    } else if (S_ISDIR(mode)) {
        kind = QString::fromUtf8("一个文件夹");
    } else if (S_ISSOCK(mode)) {
        kind = QString::fromUtf8("一个套接字");
    } else {
        kind = QString::fromUtf8("一个特殊文件");
    }
    return refuse(Failed, "'" + shownName + QString::fromUtf8("'是") + kind + QString::fromUtf8("，不是锁文件"));
}

void LockFile::unlock()
{
    if (!fd.valid())
        return;
    // A private file that was too young to be taken for left when the lock
    // was taken may be old enough by now.
    removeLeftovers();
    struct stat mine, named;
    if (::fstat(fd.get(), &mine) == 0
        && ::fstatat(folder.get(), leaf.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(mine, named)
        && step(Removing) == 0)
        ::unlinkat(folder.get(), leaf.constData(), 0);
    fd.reset();
}
