// Files made, removed, synced and locked in a folder held open, access
// lists, the names beside a database, and the system's error texts.
#include "folderOps.h"

#include "UniqueFd.h"

#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace folderOps {

const char ACCESS_LIST[] = "system.posix_acl_access";
const char DEFAULT_LIST[] = "system.posix_acl_default";

QString osError(int err)
{
    return QString::fromLocal8Bit(strerror(err));
}

void syncFolder(int folder)
{
    UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        (void)::fsync(dir.get());
}

bool lockNow(int fd)
{
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

QByteArray lockName(const QByteArray &leaf)
{
    return leaf + ".lock";
}

QByteArray newFileName(const QByteArray &leaf)
{
    return leaf + "{new}";
}

QByteArray damagedName(const QByteArray &leaf)
{
    return leaf + "{damaged}";
}

QString lockName(const QString &dbPath)
{
    return dbPath + ".lock";
}

bool listOf(int fd, const char *attr, QByteArray *list)
{
    list->clear();
    // An O_PATH descriptor takes no fgetxattr; its /proc name does.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    bool byName = false;
    for (;;) {
        ssize_t size = byName ? ::getxattr(self.constData(), attr, nullptr, 0) : ::fgetxattr(fd, attr, nullptr, 0);
        if (size < 0 && !byName && errno == EBADF) {
            byName = true;
            continue;
        }
        if (size < 0)
            return errno == ENODATA || errno == ENOTSUP;
        list->resize(size);
        const ssize_t got = byName ? ::getxattr(self.constData(), attr, list->data(), size_t(size))
                                   : ::fgetxattr(fd, attr, list->data(), size_t(size));
        if (got >= 0) {
            list->resize(got);
            return true;
        }
        // The list grew between the two calls.
        if (errno != ERANGE)
            return false;
    }
}

QByteArray withoutOwningGroup(QByteArray list)
{
    const quint16 groupObj = 0x04;
    for (qsizetype at = 4; at + 8 <= list.size(); at += 8)
        if (quint16(uchar(list.at(at)) | uchar(list.at(at + 1)) << 8) == groupObj)
            list[at + 2] = list[at + 3] = 0;
    return list;
}

bool giveList(int fd, const QByteArray &list)
{
    return list.isEmpty() ? ::fremovexattr(fd, ACCESS_LIST) == 0 || errno == ENODATA || errno == ENOTSUP
                          : ::fsetxattr(fd, ACCESS_LIST, list.constData(), size_t(list.size()), 0) == 0;
}

// Makes a new file in the database's folder, named name or, when that is
// taken (left by an earlier run, or put there by someone else), name, a dot
// and a random ending. O_EXCL makes sure the file is new and ours alone, and
// that no link under that name is followed: nothing is ever written into a
// file this process did not make. -1 with errno on failure.
int createBeside(int folder, const QByteArray &name, QByteArray *made)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray candidate = name;
        if (attempt > 0)
            candidate += "." + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        const int fd = ::openat(folder, candidate.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0600);
        if (fd >= 0) {
            *made = candidate;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Removes a file this process made, keeping errno for the report.
void removeMade(int folder, const QByteArray &name)
{
    const int err = errno;
    ::unlinkat(folder, name.constData(), 0);
    errno = err;
}

} // namespace folderOps
