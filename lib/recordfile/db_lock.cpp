#include "db_lock.h"

#include "LinkRule.h"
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

static db_lock::LockedHook lockedHook;

void db_lock::setLockedHook(LockedHook hook)
{
    lockedHook = std::move(hook);
}

static QString busyText(const QString &dbFileName)
{
    return "数据库正被另一个程序使用'" + dbFileName + "'";
}

// The file the database name leads to, or errorEx when no database may be
// opened or made through it: a link another user planted in a folder
// everyone may write into, or a link that leads to no file (the database
// would be created wherever the link says).
static QString databaseFile(const QString &dbFileName)
{
    const LinkRule::Result where = LinkRule::resolve(dbFileName);
    if (!where.ok)
        throw errorEx(where.refusal);
    if (!where.linkTarget.isEmpty() && !QFileInfo::exists(where.linkTarget))
        throw errorEx("数据库文件名是一个链接，它指向的文件不存在，不会通过它新建数据库：\n'" +
                      dbFileName + "'\n指向：\n'" + where.linkTarget + "'");
    return where.path;
}

db_lock::db_lock(const QString &dbFileName) : lock(lockFileName(dbFileName))
{
    const QByteArray path = QFile::encodeName(databaseFile(dbFileName));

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

    if (lockedHook)
        lockedHook(dbFileName);

    // A missing database is made here, exclusively, so never through a link
    // (O_EXCL does not follow one) that appeared since the name was
    // resolved.
    fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.constData(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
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
