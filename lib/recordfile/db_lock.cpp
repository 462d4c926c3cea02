#include "db_lock.h"

#include "errorEx.h"

#include <QFileInfo>

// The same database reached by two spellings of its path (relative,
// through a symbolic link) must give the same lock.
QString db_lock::lockFileName(const QString &dbFileName)
{
    const QFileInfo info(dbFileName);
    const QString canonical = info.canonicalFilePath();
    return (canonical.isEmpty() ? info.absoluteFilePath() : canonical) + ".lock";
}

db_lock::db_lock(const QString &dbFileName) : lock(lockFileName(dbFileName))
{
    // Only a dead owner makes a lock stale, never its age: a database may
    // stay open for days.
    lock.setStaleLockTime(0);
    if (lock.tryLock(0))
        return;
    if (lock.error() == QLockFile::LockFailedError) {
        qint64 pid = 0;
        QString host, app;
        QString origin;
        if (lock.getLockInfo(&pid, &host, &app))
            origin = QString("进程 %1 %2").arg(pid).arg(app).trimmed();
        throw errorEx("数据库正被另一个程序使用'" + dbFileName + "'", origin);
    }
    throw errorEx("无法锁定数据库'" + dbFileName + "'", lockFileName(dbFileName));
}

db_lock::~db_lock() = default;
