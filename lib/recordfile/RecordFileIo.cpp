// The record file's calls to the system, and the test hook that sees them.
#include "RecordFileIo.h"

#include "folderOps.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- the test hook ---------------------------------------------------------

db_file::ioHook &RecordFileIo::hookSlot()
{
    static db_file::ioHook hook;
    return hook;
}

int RecordFileIo::hookSays(db_file::ioOp op, qint64 pos, qint64 len)
{
    const db_file::ioHook &hook = hookSlot();
    return hook ? hook(op, pos, len) : 0;
}

void RecordFileIo::setHook(db_file::ioHook hook)
{
    hookSlot() = std::move(hook);
}

void db_file::setIoHook(ioHook hook)
{
    RecordFileIo::setHook(std::move(hook));
}

// ---- the database, seen by the hook ----------------------------------------

qint64 RecordFileIo::read(int fd, void *buf, qint64 n, qint64 pos)
{
    if (const int err = hookSays(db_file::IO_READ, pos, n)) {
        errno = err;
        return -1;
    }
    return readAt(fd, buf, n, pos);
}

bool RecordFileIo::write(int fd, const void *buf, qint64 n, qint64 pos, qint64 *written)
{
    if (written)
        *written = 0;
    if (const int err = hookSays(db_file::IO_WRITE, pos, n)) {
        if (err < 0) {
            // The test hook's short write: half of it lands.
            writeAt(fd, buf, n / 2, pos, written);
        }
        errno = err < 0 ? -err : err;
        return false;
    }
    return writeAt(fd, buf, n, pos, written);
}

bool RecordFileIo::syncData(int fd)
{
    if (const int err = hookSays(db_file::IO_SYNC, -1, 0)) {
        errno = err;
        return false;
    }
    return ::fdatasync(fd) == 0;
}

bool RecordFileIo::truncate(int fd, qint64 size)
{
    if (const int err = hookSays(db_file::IO_TRUNCATE, size, 0)) {
        errno = err;
        return false;
    }
    return ::ftruncate(fd, off_t(size)) == 0;
}

// ---- files beside the database, seen by the hook ---------------------------

int RecordFileIo::createBeside(int folder, const QByteArray &name, QByteArray *made, qint64 at)
{
    if (const int err = hookSays(db_file::IO_OPEN, at, 0)) {
        errno = err;
        return -1;
    }
    return folderOps::createBeside(folder, name, made);
}

// The hook's short write counts as a plain failure here: nothing of a file
// beside the database is read back.
bool RecordFileIo::writeBeside(int fd, const void *buf, qint64 n, qint64 pos)
{
    if (const int err = hookSays(db_file::IO_WRITE, pos, n)) {
        errno = err < 0 ? -err : err;
        return false;
    }
    return writeAt(fd, buf, n, pos);
}

bool RecordFileIo::syncBeside(int fd)
{
    if (const int err = hookSays(db_file::IO_SYNC, -1, 0)) {
        errno = err;
        return false;
    }
    return ::fsync(fd) == 0;
}

// Returns how many bytes were copied (the kernel may copy fewer than n),
// -1 on a failure.
qint64 RecordFileIo::copyBeside(int fd, qint64 from, int newFd, qint64 to, qint64 n, bool *inKernel,
                                QByteArray *buffer)
{
    if (const int err = hookSays(db_file::IO_WRITE, to, n)) {
        errno = err < 0 ? -err : err;
        return -1;
    }
    if (*inKernel) {
        loff_t in = from, out = to;
        const ssize_t got = ::copy_file_range(fd, &in, newFd, &out, size_t(n), 0);
        if (got > 0)
            return got;
        if (got == 0 || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP))
            return -1;
        *inKernel = false;
    }
    if (buffer->isEmpty())
        buffer->resize(COPY_CHUNK);
    if (readAt(fd, buffer->data(), n, from) != n || !writeAt(newFd, buffer->constData(), n, to))
        return -1;
    return n;
}

bool RecordFileIo::renameBeside(int folder, const QByteArray &from, const QByteArray &to)
{
    if (const int err = hookSays(db_file::IO_RENAME, 0, 0)) {
        errno = err;
        return false;
    }
    return ::renameat(folder, from.constData(), folder, to.constData()) == 0;
}

bool RecordFileIo::unlinkBeside(int folder, const QByteArray &name)
{
    if (const int err = hookSays(db_file::IO_UNLINK, 0, 0)) {
        errno = err;
        return false;
    }
    return ::unlinkat(folder, name.constData(), 0) == 0;
}

// ---- unseen by the hook ----------------------------------------------------

qint64 RecordFileIo::readAt(int fd, void *buf, qint64 n, qint64 pos)
{
    qint64 done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, static_cast<char *>(buf) + done, size_t(n - done), off_t(pos + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += r;
    }
    return done;
}

bool RecordFileIo::writeAt(int fd, const void *buf, qint64 n, qint64 pos, qint64 *written)
{
    qint64 dummy = 0;
    qint64 &done = written ? *written : dummy;
    done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, static_cast<const char *>(buf) + done, size_t(n - done), off_t(pos + done));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        done += w;
    }
    return true;
}

// Reads the file from pos to its end in pieces of at most COPY_CHUNK bytes,
// handing each with its offset to take until take returns false. Holes are
// stepped over unread, so a hole costs nothing however large it is (where
// the file system cannot tell them, they are read as zero bytes). 1 at the
// end, 0 when take stopped, -1 on a read error with errno set.
int RecordFileIo::readData(int fd, qint64 pos, const std::function<bool(qint64, const char *, qint64)> &take)
{
    QByteArray buffer(COPY_CHUNK, Qt::Uninitialized);
    for (;;) {
        qint64 dataEnd = -1; // unknown: up to the end of the file
        const off_t data = ::lseek(fd, off_t(pos), SEEK_DATA);
        if (data >= 0) {
            pos = data;
            const off_t hole = ::lseek(fd, data, SEEK_HOLE);
            if (hole > data)
                dataEnd = hole;
        } else if (errno == ENXIO) {
            return 1; // nothing but a hole left
        } else if (errno != EINVAL) {
            return -1;
        }
        while (dataEnd < 0 || pos < dataEnd) {
            const qint64 n = dataEnd < 0 ? COPY_CHUNK : qMin(COPY_CHUNK, dataEnd - pos);
            const qint64 got = readAt(fd, buffer.data(), n, pos);
            if (got < 0)
                return -1;
            if (got == 0)
                return 1;
            if (!take(pos, buffer.constData(), got))
                return 0;
            pos += got;
        }
    }
}

bool RecordFileIo::syncDataUnseen(int fd)
{
    return ::fdatasync(fd) == 0;
}

bool RecordFileIo::truncateUnseen(int fd, qint64 size)
{
    return ::ftruncate(fd, off_t(size)) == 0;
}

bool RecordFileIo::close(int fd)
{
    return ::close(fd) == 0;
}

int RecordFileIo::duplicate(int fd)
{
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

bool RecordFileIo::stat(int fd, struct stat *st)
{
    return ::fstat(fd, st) == 0;
}

bool RecordFileIo::statAt(int folder, const QByteArray &name, struct stat *st)
{
    return ::fstatat(folder, name.constData(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool RecordFileIo::statPath(const QString &path, struct stat *st)
{
    return ::stat(QFile::encodeName(path).constData(), st) == 0;
}

uid_t RecordFileIo::user()
{
    return ::geteuid();
}

bool RecordFileIo::giveOwner(int fd, uid_t owner, gid_t group)
{
    return ::fchown(fd, owner, group) == 0;
}

bool RecordFileIo::giveMode(int fd, mode_t mode)
{
    return ::fchmod(fd, mode) == 0;
}

bool RecordFileIo::listOf(int fd, const char *attr, QByteArray *list)
{
    return folderOps::listOf(fd, attr, list);
}

bool RecordFileIo::giveList(int fd, const QByteArray &list)
{
    return folderOps::giveList(fd, list);
}

void RecordFileIo::removeMade(int folder, const QByteArray &name)
{
    folderOps::removeMade(folder, name);
}

void RecordFileIo::syncFolder(int folder)
{
    folderOps::syncFolder(folder);
}

void RecordFileIo::unlock(int fd)
{
    folderOps::unlockNow(fd);
}
