#ifndef ROZI_DB_LOCK_H
#define ROZI_DB_LOCK_H

#include <QLockFile>
#include <QString>

// Keeps a second process away from a database for as long as this object
// lives. The lock is a separate file beside the database (its name with
// ".lock" appended): a lock on the database file itself would be dropped by
// every short-lived db_file that closes it, and compaction replaces that
// file. A lock left by a process that died is taken over.
class db_lock
{
public:
    // Throws errorEx when another process, or another db_lock of this one,
    // holds the database.
    explicit db_lock(const QString &dbFileName);
    ~db_lock();
    db_lock(const db_lock &) = delete;
    db_lock &operator=(const db_lock &) = delete;

    static QString lockFileName(const QString &dbFileName);

private:
    QLockFile lock;
};

#endif
