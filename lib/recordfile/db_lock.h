#ifndef ROZI_DB_LOCK_H
#define ROZI_DB_LOCK_H

#include <QLockFile>
#include <QString>

#include <functional>

// Keeps a second process away from a database for as long as this object
// lives. Two locks are held:
//  - a lock file beside the database (its name with ".lock" appended),
//    which names the owning process in the refusal; a lock left by a
//    process that died is taken over;
//  - a lock on the file itself (flock on a descriptor of its own), which
//    belongs to the file's device and inode: every name of the file, a hard
//    link in another directory as much as a symbolic link or a ".." path,
//    meets it. Closing the short-lived db_file handles does not drop it
//    (unlike a record lock), and it goes with the process.
class db_lock
{
public:
    // Throws errorEx when another process, or another db_lock of this one,
    // holds the database under any of its names, and when the name is a
    // link that LinkRule refuses or that leads to no file. Creates the file
    // (empty, 0600) when it does not exist yet; a name that cannot be
    // opened as a file gets the lock file only (the database itself will
    // not open).
    explicit db_lock(const QString &dbFileName);
    ~db_lock();
    db_lock(const db_lock &) = delete;
    db_lock &operator=(const db_lock &) = delete;

    static QString lockFileName(const QString &dbFileName);

    // Test hook: called with the database's name once the lock file beside
    // it exists and before the database itself is opened. Empty by default.
    using LockedHook = std::function<void(const QString &dbFileName)>;
    static void setLockedHook(LockedHook hook);

private:
    QLockFile lock;
    int fd = -1;
};

#endif
