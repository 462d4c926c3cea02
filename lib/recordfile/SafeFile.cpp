#include "SafeFile.h"

#include "LinkRule.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace {

SafeFile::CreatedHook createdHook;

QString osError(int err)
{
    return QString::fromLocal8Bit(strerror(err));
}

// A descriptor closed on every path.
class Fd
{
public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd; }
    // Closes now, so that a failure to close (delayed write errors on
    // network file systems) is seen.
    bool close()
    {
        const int r = ::close(fd);
        fd = -1;
        return r == 0;
    }

private:
    int fd;
};

// The temporary file of one write: removed unless it was renamed into
// place.
class TempFile
{
public:
    ~TempFile()
    {
        if (!path.isEmpty())
            ::unlink(path.constData());
    }
    void placed() { path.clear(); }
    QByteArray path;
};

// Creates a new file with a name of our own in dir. O_EXCL makes sure it is
// ours alone, O_NOFOLLOW that no link planted under that name is followed,
// and the mode is in force from creation on (never widened afterwards).
int createTemp(const QString &dir, mode_t mode, QByteArray &tempPath, int &err)
{
    const QByteArray base = QFile::encodeName(dir.isEmpty() ? QString(".") : dir);
    for (int attempt = 0; attempt < 100; attempt++) {
        const quint64 r = QRandomGenerator::system()->generate64();
        tempPath = base + "/.rozi-" + QByteArray::number(r, 36) + ".tmp";
        const int fd = ::open(tempPath.constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            err = 0;
            return fd;
        }
        if (errno != EEXIST) {
            err = errno;
            tempPath.clear();
            return -1;
        }
    }
    err = EEXIST;
    tempPath.clear();
    return -1;
}

bool writeAll(int fd, const char *data, qint64 len, int &err)
{
    while (len > 0) {
        const ssize_t n = ::write(fd, data, size_t(len));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            return false;
        }
        data += n;
        len -= n;
    }
    return true;
}

// After a rename the directory entry itself must reach the disk too.
void syncDirectory(const QString &dir)
{
    const QByteArray d = QFile::encodeName(dir.isEmpty() ? QString(".") : dir);
    const int fd = ::open(d.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    // Some file systems refuse fsync on a directory; the rename stands.
    (void)::fsync(fd);
    ::close(fd);
}

// Creates, fills and flushes a temporary file in dir. On success temp
// holds its path and the file is complete on disk.
SafeFile::Result writeTemp(const QString &dir, const char *data, qint64 len, mode_t mode,
                           bool keepMode, mode_t oldMode, TempFile &temp)
{
    SafeFile::Result res;
    int err = 0;
    Fd fd(createTemp(dir, mode, temp.path, err));
    if (fd.get() < 0) {
        res.error = osError(err);
        return res;
    }
    res.opened = true;
    if (createdHook)
        createdHook(QFile::decodeName(temp.path));
    // A replaced public file keeps the permissions it had.
    if (keepMode && ::fchmod(fd.get(), oldMode & 07777) != 0) {
        res.error = osError(errno);
        return res;
    }
    if (!writeAll(fd.get(), data, len, err) || ::fsync(fd.get()) != 0 || !fd.close()) {
        res.error = osError(err ? err : errno);
        return res;
    }
    res.ok = true;
    return res;
}

// Moves from to a free name to; false with EEXIST when to is taken. Tries
// the kernel's no-replace rename, then a hard link (also never replaces),
// and only where neither exists a checked plain rename.
bool placeNoReplace(const QByteArray &from, const QByteArray &to, int &err)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
        return false;
#endif
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return true;
    }
    err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS)
        return false;
    struct stat st;
    if (::lstat(to.constData(), &st) == 0) {
        err = EEXIST;
        return false;
    }
    if (::rename(from.constData(), to.constData()) == 0)
        return true;
    err = errno;
    return false;
}

// A refused name: nothing was written, and the reason is the operator's
// to read.
SafeFile::Result refusedLink(const QString &fname, const LinkRule::Result &where)
{
    SafeFile::Result res;
    res.path = fname;
    res.opened = true;
    res.error = where.refusal;
    return res;
}

} // namespace

QString SafeFile::plainStem(const QString &stem)
{
    QString s = stem;
    for (QChar &c : s) {
        const ushort u = c.unicode();
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f)
            c = '_';
    }
    while (s.startsWith('.'))
        s.remove(0, 1);
    return s.isEmpty() ? QString("_") : s;
}

void SafeFile::setCreatedHook(CreatedHook hook)
{
    createdHook = std::move(hook);
}

SafeFile::Result SafeFile::replace(const QString &fname, const QByteArray &data, Kind kind)
{
    return replace(fname, data.constData(), data.size(), kind);
}

SafeFile::Result SafeFile::replace(const QString &fname, const char *data, qint64 len, Kind kind)
{
    // A link is followed only where the operator can have meant it; its
    // target is replaced and the link stays.
    const LinkRule::Result where = LinkRule::resolve(fname);
    if (!where.ok)
        return refusedLink(fname, where);
    const QString target = where.path;
    const QString dir = QFileInfo(target).absolutePath();
    const QByteArray targetPath = QFile::encodeName(target);

    struct stat st;
    const bool exists = ::stat(targetPath.constData(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        Result res;
        res.error = osError(EISDIR);
        return res;
    }
    const bool keepMode = exists && kind == Public;
    TempFile temp;
    Result res = writeTemp(dir, data, len, kind == Secret ? 0600 : 0666, keepMode,
                           exists ? st.st_mode : 0, temp);
    res.path = fname;
    if (!res.ok)
        return res;
    if (::rename(temp.path.constData(), targetPath.constData()) != 0) {
        res.ok = false;
        res.error = osError(errno);
        return res;
    }
    temp.placed();
    syncDirectory(dir);
    return res;
}

SafeFile::Result SafeFile::append(const QString &fname, const QByteArray &data)
{
    const LinkRule::Result where = LinkRule::resolve(fname);
    if (!where.ok)
        return refusedLink(fname, where);
    const QString target = where.path;
    QByteArray whole;
    QFile old(target);
    if (old.exists()) {
        if (!old.open(QIODevice::ReadOnly)) {
            Result res;
            res.path = fname;
            res.error = old.errorString();
            return res;
        }
        whole = old.readAll();
        if (old.error() != QFileDevice::NoError) {
            Result res;
            res.path = fname;
            res.opened = true;
            res.error = old.errorString();
            return res;
        }
    }
    whole += data;
    Result res = replace(target, whole, Public);
    res.path = fname;
    return res;
}

SafeFile::Result SafeFile::createUnique(const QString &dir, const QString &stem,
                                        const QString &suffix, const char *data, qint64 len,
                                        Kind kind)
{
    // The folder itself may be reached through a link: the same rule.
    const LinkRule::Result where = LinkRule::resolve(dir);
    if (!where.ok)
        return refusedLink(QString(), where);
    TempFile temp;
    Result res = writeTemp(dir, data, len, kind == Secret ? 0600 : 0666, false, 0, temp);
    if (!res.ok)
        return res;
    res.ok = false;
    const QString base = plainStem(stem);
    for (int n = 0; n < 100000; n++) {
        const QString name = n == 0 ? base + suffix : QString("%1_%2%3").arg(base).arg(n).arg(suffix);
        const QString candidate = QDir(dir).filePath(name);
        int err = 0;
        if (placeNoReplace(temp.path, QFile::encodeName(candidate), err)) {
            temp.placed();
            syncDirectory(dir);
            res.ok = true;
            res.path = candidate;
            return res;
        }
        if (err != EEXIST) {
            res.error = osError(err);
            return res;
        }
    }
    res.error = osError(EEXIST);
    return res;
}
