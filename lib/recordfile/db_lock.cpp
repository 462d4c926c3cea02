#include "db_lock.h"

#include "errorEx.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// The same database reached by two spellings of its path (relative,
// through a symbolic link) gives the same lock file; other names of the
// file (hard links) are met by the lock on the file itself.
QString db_lock::lockFileName(const QString &dbFileName)
{
    const QFileInfo info(dbFileName);
    const QString canonical = info.canonicalFilePath();
    return (canonical.isEmpty() ? info.absoluteFilePath() : canonical) + ".lock";
}

static QString busyText(const QString &dbFileName)
{
    return "数据库正被另一个程序使用'" + dbFileName + "'";
}

db_lock::db_lock(const QString &dbFileName) : lock(lockFileName(dbFileName))
{
    // Only a dead owner makes a lock stale, never its age: a database may
    // stay open for days.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        if (lock.error() == QLockFile::LockFailedError) {
            qint64 pid = 0;
            QString host, app;
            QString origin;
            if (lock.getLockInfo(&pid, &host, &app))
                origin = QString("进程 %1 %2").arg(pid).arg(app).trimmed();
            throw errorEx(busyText(dbFileName), origin);
        }
        throw errorEx("无法锁定数据库'" + dbFileName + "'", lockFileName(dbFileName));
    }

    const QByteArray path = QFile::encodeName(dbFileName);
    fd = ::open(path.constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    // A name that cannot be opened as a file (a directory, no permission)
    // holds no database anyone could share: opening the database reports
    // why, with the record file's own message.
    if (fd < 0)
        return;
    int r;
    while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (r == 0)
        return;
    const int err = errno;
    ::close(fd);
    fd = -1;
    lock.unlock();
    if (err == EWOULDBLOCK)
        throw errorEx(busyText(dbFileName), "经另一个名称打开");
    throw errorEx("无法锁定数据库'" + dbFileName + "'", QString::fromLocal8Bit(strerror(err)));
}

db_lock::~db_lock()
{
    if (fd >= 0)
        ::close(fd);
}
