#ifndef ROZI_LOCKFILE_H
#define ROZI_LOCKFILE_H

#include "UniqueFd.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// The lock file beside a database: while it exists and its holder keeps a
// lock (flock) on it, no other process takes the database; its text names
// the holder for the refusal. The text is laid out as the toolkit's
// QLockFile lays it out (process id, program, host, machine, boot), and the
// same flock is held, so that a build locking with the toolkit and this one
// keep each other away and take over each other's stale locks.
//
// Everything is done relative to the folder the link walk checked. What
// stands under the name is looked at without following a link and without
// blocking, and read only when it is a regular file no larger than a lock
// can be: a pipe, a device, a link or a huge file put there is reported,
// never read.
class LockFile
{
public:
    enum Outcome { Locked, Held, Failed };

    // folder: a descriptor of the folder (copied); leaf: the lock file's
    // name in it; shownName: its path, for the messages.
    LockFile(int folder, const QByteArray &leaf, const QString &shownName);
    ~LockFile();
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    // Makes the lock file, or takes over one whose holder is gone. Held:
    // another process holds it, or what stands under the name is no lock;
    // Failed: the file could not be made. why() says which.
    Outcome tryLock();
    QString why() const { return reason; }
    // Removes the lock file, when it is still the one this lock made.
    void unlock();

private:
    bool mayRetry();
    bool notALock(mode_t mode);

    UniqueFd folder;
    QByteArray leaf;
    QString shownName;
    UniqueFd fd;
    QString reason;
};

#endif
