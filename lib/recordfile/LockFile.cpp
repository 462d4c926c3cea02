#include "LockFile.h"

#include <QList>
#include <QSysInfo>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A lock names a process id, a program, a host, a machine and a boot: a few
// hundred bytes at most. A larger file is no lock, and is not read.
const qint64 LOCK_SIZE_MAX = 4096;

// Rounds of making the file and taking over a stale one: another process
// may do the same at the same moment.
const int ROUNDS = 3;

// How long a lock file just made may be looked at by another process (which
// holds its flock while it reads it) before this one gives up on it.
const int LOOK_WAIT_MS = 1000;

struct Holder
{
    qint64 pid = 0;
    QByteArray program, host, machine, boot;
};

QString osError(int err)
{
    return QString::fromLocal8Bit(strerror(err));
}

bool flockNow(int fd)
{
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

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

} // namespace

LockFile::LockFile(int folderFd, const QByteArray &leafName, const QString &shown)
    : folder(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0)), leaf(leafName), shownName(shown)
{
}

LockFile::~LockFile()
{
    unlock();
}

LockFile::Outcome LockFile::tryLock()
{
    reason.clear();
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    for (int round = 0; round < ROUNDS; ++round) {
        UniqueFd made(::openat(folder.get(), leaf.constData(), flags, 0644));
        if (!made.valid()) {
            if (errno != EEXIST) {
                reason = "'" + shownName + "'：" + osError(errno);
                return Failed;
            }
            if (!mayRetry())
                return Held;
            continue;
        }
        // Held before anything is written: a process that looks at it in
        // between sees an empty lock, which it never takes for stale.
        for (int waited = 0; !flockNow(made.get()); ++waited) {
            if (waited >= LOOK_WAIT_MS) {
                fd = std::move(made);
                unlock();
                reason = QString::fromUtf8("另一个进程正在查看锁文件'") + shownName + "'";
                return Held;
            }
            ::usleep(1000);
        }
        fd = std::move(made);
        if (!writeAll(fd.get(), contents())) {
            reason = "'" + shownName + "'：" + osError(errno);
            unlock();
            return Failed;
        }
        return Locked;
    }
    return Held;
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
        reason = "'" + shownName + "'：" + osError(errno);
        return false;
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
        reason = "'" + shownName + "'：" + osError(err);
        return false;
    }
    struct stat st;
    if (::fstat(seen.get(), &st) != 0) {
        reason = "'" + shownName + "'：" + osError(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode))
        return notALock(st.st_mode);
    if (st.st_size > LOCK_SIZE_MAX) {
        reason = QString::fromUtf8("'%1'有%2字节，比任何锁文件都大，不是锁文件").arg(shownName).arg(st.st_size);
        return false;
    }
    // A live holder keeps the flock. Taking it here also keeps a second
    // process that looks at the same moment from removing the file too.
    const bool free = flockNow(seen.get());
    Holder h;
    const bool known = parse(readUpTo(seen.get(), LOCK_SIZE_MAX), &h);
    if (known)
        reason = holderText(h);
    if (!free || !known || !stale(h))
        return false;
    // Removed only while it is still the file under the name.
    if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, st)
        && ::unlinkat(dir, name, 0) != 0) {
        reason += QString::fromUtf8("；已退出，但无法移除它的锁文件'") + shownName + "'：" + osError(errno);
        return false;
    }
    return true;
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
    reason = "'" + shownName + QString::fromUtf8("'是") + kind + QString::fromUtf8("，不是锁文件");
    return false;
}

void LockFile::unlock()
{
    if (!fd.valid())
        return;
    struct stat mine, named;
    if (::fstat(fd.get(), &mine) == 0
        && ::fstatat(folder.get(), leaf.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(mine, named))
        ::unlinkat(folder.get(), leaf.constData(), 0);
    fd.reset();
}
