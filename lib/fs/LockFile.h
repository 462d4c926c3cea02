#ifndef ROZI_LOCKFILE_H
#define ROZI_LOCKFILE_H

#include "UniqueFd.h"

#include <QByteArray>
#include <QString>

#include <functional>

#include <sys/types.h>

// The lock file beside a database: while it exists and its holder keeps a
// lock (flock) on it, no other process takes the database; its text names
// the holder for the refusal. The text is laid out as the toolkit's
// QLockFile lays it out (process id, program, host, machine, boot), and the
// same flock is held, so that a build locking with the toolkit and this one
// keep each other away and take over each other's stale locks.
//
// The lock is written and synced in a file that has no name yet (or, where
// the file system cannot make one, under a private name) and then linked
// into place, so its name never stands for an empty file that a crash could
// leave; a lock nobody holds that names no live process is taken over. It
// is made 0600 from the start: only its owner may open it, so nobody else
// can hold its flock against them.
//
// Everything is done relative to the folder the link walk checked. What
// stands under the name is looked at without following a link and without
// blocking, and read only when it is a regular file no larger than a lock
// can be: a pipe, a device, a link or a huge file put there is reported,
// never read.
class LockFile
{
public:
    enum Outcome { Locked, Held, Unsure, Failed };

    // folder: a descriptor of the folder (copied); leaf: the lock file's
    // name in it; shownName: its path, for the messages.
    LockFile(int folder, const QByteArray &leaf, const QString &shownName);
    ~LockFile();
    LockFile(const LockFile &) = delete;
    LockFile &operator=(const LockFile &) = delete;

    // Makes the lock file, or takes over one whose holder is gone (this
    // process's own, left by a close that could not remove it, included),
    // and then removes the private files the operator's crashed processes
    // left beside it. Held: another process holds it; Unsure: a lock
    // stands that cannot be opened (another user's, or the operator's own
    // made unreadable), so whether a process holds it cannot be told;
    // Failed: no process holds it, but the file could not be made, or
    // what stands under the name is no lock or cannot be taken over. why() says which, naming the lock file and the holder
    // when it is known.
    Outcome tryLock();
    QString why() const { return reason; }
    // Removes the lock file, when it is still the one this lock made.
    void unlock();

    // Test hook: called at each step of making the lock; a non-zero result
    // is taken as the errno that step failed with. Empty by default.
    enum Step { Made, Writing, Placing, Removing };
    using StepHook = std::function<int(Step)>;
    static void setStepHook(StepHook hook);

private:
    UniqueFd makePrivate(QByteArray *own);
    int place(UniqueFd &made, const QByteArray &own);
    bool mayRetry();
    bool refuse(Outcome outcome, const QString &why);
    bool notALock(mode_t mode);
    bool isPrivateName(const QByteArray &name) const;
    void removeLeftovers();

    UniqueFd folder;
    QByteArray leaf;
    QString shownName;
    UniqueFd fd;
    QString reason;
    // Why mayRetry last refused: who keeps the lock, as far as is known.
    Outcome standing = Failed;
};

#endif
