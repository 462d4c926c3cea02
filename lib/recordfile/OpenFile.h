#ifndef ROZI_OPENFILE_H
#define ROZI_OPENFILE_H

#include "RecordIndex.h"

#include <QList>
#include <QSet>

#include <functional>

#include <cstdint>

// The process's state of one database file, known by its identity (device
// and inode), never by a path: the index of its live records, the flags
// this process counts where the file's own flags do not say them yet (the
// overlay), the cut still to make behind a failed append, whether the
// outcome of its last write is in doubt, and the records that writes of
// this process still open have appended (their own until they commit,
// whichever handle walks the file meanwhile). Every record-file handle on
// the file shares it; it ends with the database's lock (end), so nothing
// of it outlives the time this process holds the file.
class OpenFile
{
public:
    using Key = RecordIndex::FileKey;

    // Runs f with the index of the file (null when there is none), under
    // the process's lock of all open files. f must not call back into them.
    static void withIndex(const Key &key, const std::function<void(RecordIndex *)> &f);
    static void install(const Key &key, RecordIndex index);
    static void dropIndex(const Key &key);

    // The overlay: per record, the flags the file had when the entry was
    // made and the flags the record counts with (a record a confirmation
    // commits or erases before its flags are written, or whose flag write
    // failed). Once the record's flags on disk change, the file speaks for
    // itself again. It outlives the index; opening the file for work
    // settles it from what the file holds.
    static void overlay(const Key &key, qint64 pos, uint16_t onDisk, uint16_t counted);
    // The flags the record at pos counts with, given its flags on disk;
    // nearly always those, at the cost of one atomic read while no file has
    // anything overlaid.
    static uint16_t countedFlags(const Key &key, qint64 pos, uint16_t onDisk);
    // Forgets what lies at from and behind (the file was cut there; from 0:
    // the pending cut too).
    static void dropOverlay(const Key &key, qint64 from = 0);
    // Forgets the overlaid flags, not the pending cut: a walk of the whole
    // file gives them anew.
    static void clearOverlaidFlags(const Key &key);
    // Where the file must end before the next append (a failed append whose
    // cut failed too); -1: nowhere.
    static void setPendingCut(const Key &key, qint64 at);
    static qint64 pendingCut(const Key &key);

    // The outcome of a write on the file is unknown: every write throws
    // until opening the file for work settles it.
    static void setDoubt(const Key &key, bool doubt);
    static bool inDoubt(const Key &key);

    // Records an open write appended and has not settled (committed or cut
    // off): they count as that write's own for every walk that builds the
    // index, not as records of a write that never committed.
    static void addUnsettled(const Key &key, qint64 pos);
    static void removeUnsettled(const Key &key, const QList<qint64> &positions);
    static QSet<qint64> unsettled(const Key &key);

    // The file is no longer this process's (its lock is released): all of
    // the above ends.
    static void end(const Key &key);
};

#endif
