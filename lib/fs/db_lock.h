#ifndef ROZI_DB_LOCK_H
#define ROZI_DB_LOCK_H

#include "LockFile.h"
#include "PathWalk.h"
#include "UniqueFd.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

#include <sys/stat.h>

// The open database of this process, from opening to closing, and the one
// file it is. The name is walked once, by the rule every written file
// follows (PathWalk::place, Links::Written); the file under it
// is opened (or made, exclusively) relative to the folder the walk checked,
// never through a link, checked to be a regular file the operator may take
// as theirs, and locked. Every db_file of the same name then works on this
// very file, through a copy of the descriptor, and on this folder: a name
// swapped after the check cannot send a write elsewhere.
//
// Two locks keep a second process away:
//  - a lock file beside the database (its name with ".lock" appended),
//    which names the owning process in the refusal; a lock left by a
//    process that died is taken over; what is no lock (a pipe, a device, a
//    link, a huge file) refuses at once, unread;
//  - a lock on the file itself (flock), which belongs to the file's device
//    and inode: every name of the file, a hard link in another directory as
//    much as a symbolic link or a ".." path, meets it. Copies of the
//    descriptor share it, and it goes with the process.
class db_lock
{
public:
    // Throws errorEx, leaving no lock and no new file, when another
    // process, or another db_lock of this one, holds the database under any
    // of its names; when the name is a link PathWalk refuses, one someone
    // else could have put or swapped, or one that leads to no file; when the file cannot be opened, is no regular file,
    // is another user's where someone else could have put it in the way (a
    // folder on the path another user owns or may write into), or is
    // another user's empty file; and when the name turned into a link
    // after it was checked. Creates the file (empty, 0600) when it does not
    // exist yet. An empty file of the operator's, taken as a new database,
    // is made 0600 without an access list; when others could read or write
    // it, it is replaced by a new file (refused when it has other names).
    explicit db_lock(const QString &dbFileName);
    ~db_lock();
    db_lock(const db_lock &) = delete;
    db_lock &operator=(const db_lock &) = delete;

    static QString lockFileName(const QString &dbFileName);

    // The db_lock of this process on the database under this name, or null:
    // the name it was opened by, as it was given, or any name that leads to
    // the same file (device and inode) now. The database is reached through
    // the lock's descriptors, wherever its folder has moved meanwhile.
    static db_lock *held(const QString &dbFileName);
    // Whether the file target describes (device and inode) is a database
    // this process holds open, or the lock file beside it: what no export
    // may replace, whatever name reaches it.
    static bool holds(const struct stat &target);

    // Called once, with the database's descriptor, when this lock is
    // released: what the process keeps of the file ends with the lock.
    void whenReleased(std::function<void(int file)> f) { released = std::move(f); }

    // The database file, open for reading and writing, and locked.
    int file() const { return fd.get(); }
    // The folder it lives in (O_PATH), its name there, and its path with
    // every link resolved.
    int folder() const { return where.folder.get(); }
    const QByteArray &leaf() const { return where.leaf; }
    const QString &path() const { return where.path; }
    // The file did not exist: this lock made it.
    bool madeFile() const { return made; }
    qint64 fileSize() const;

    // Compaction has put the file behind newFd (locked already) in place
    // of the database: the lock holds that file from now on.
    void replaced(UniqueFd newFd);
    // Removes the file this lock made, when it is still empty and still
    // lies under the name.
    void discardMadeFile();

    // The file under a name, walked and opened as db_lock does, for a
    // db_file that has no lock to work through. Throws errorEx.
    static UniqueFd openChecked(const QString &dbFileName, PathWalk::Place *where, bool *made);
    // flock(LOCK_EX | LOCK_NB), repeated when interrupted; false with errno.
    static bool lockFile(int fd);

    // Test hook: called with the database's name once the lock file beside
    // it exists and before the database itself is opened. Empty by default.
    using LockedHook = std::function<void(const QString &dbFileName)>;
    static void setLockedHook(LockedHook hook);

private:
    static PathWalk::Place walk(const QString &dbFileName);
    void renewEmptyFile(const QString &dbFileName);
    // wasOpen: an empty file of the operator's was taken, and others could
    // read or write it until now.
    static UniqueFd openIn(const QString &dbFileName, const PathWalk::Place &where, bool *made,
                           bool *wasOpen = nullptr);

    // The name the database was opened by, as given.
    QString given;
    PathWalk::Place where;
    // The lock file's identity, once this lock made it.
    dev_t lockDev = 0;
    ino_t lockIno = 0;
    std::function<void(int file)> released;
    std::unique_ptr<LockFile> lock;
    UniqueFd fd;
    bool made = false;
};

#endif
