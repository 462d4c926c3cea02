#ifndef ROZI_RECORDINDEX_H
#define ROZI_RECORDINDEX_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>

#include <functional>
#include <utility>

#include <cstdint>

#include <sys/stat.h>

// Where the live records of one database file lie, by type and stored name,
// and where the file's chain of records ends. One per file (device and
// inode) in this process, shared by every record-file handle on it: the
// handles are short-lived, the index is not. It is built by one walk (the
// walk of openDatabase, or the first one a handle needs) and brought up to
// date by every write of a handle, so that finding, replacing and erasing
// one record reads no other.
//
// It describes the file as written, never what a batch holds back: flags a
// batch has not written yet are the batch's own business.
//
// A handle trusts it only while the file is as the index last saw it: the
// same size and modification time. Any other change (another process
// writing, which may add records and change others in place at once) drops
// it, and the next use walks the file again.
class RecordIndex
{
public:
    struct Place
    {
        qint64 pos = -1;
        uint32_t len = 0;
        uint16_t headver = 0;
        uint16_t version = 0;
        uint16_t flags = 0;
    };

    // Where the chain ends, and where its last record starts (-1: empty).
    qint64 end = 0;
    qint64 lastStart = -1;
    // The file's modification time after the last write the index took in.
    struct timespec mtime {};
    // Every record before this offset carries RECORD_DELETED.
    qint64 liveFrom = 0;
    // Counts the writes taken in: a handle that saw another count drops what
    // it read ahead.
    quint64 generation = 0;
    // Marks a write taken in; called under the lock (in with).
    void changed();

    // A live record at place, of type and name; the copies of a name stay in
    // file order.
    void add(int type, const QByteArray &name, const Place &place);
    // The record at pos is no longer live.
    void remove(int type, const QByteArray &name, qint64 pos);
    // The file was cut back to at, its last record then starting at
    // lastStart: what lay behind is gone.
    void cut(qint64 at, qint64 lastStart);
    // The live copies of (type, name), oldest first.
    QList<Place> copies(int type, const QByteArray &name) const;
    qsizetype size() const { return live.size(); }

    // The identity of a file.
    using FileKey = std::pair<quint64, quint64>;
    static FileKey keyOf(const struct stat &st);
    // Runs f with the index of the file (null when there is none), under the
    // process's lock of all indexes. f must not call back into them.
    static void with(const FileKey &key, const std::function<void(RecordIndex *)> &f);
    static void install(const FileKey &key, RecordIndex index);
    static void drop(const FileKey &key);

    // What this process knows of a file beyond its bytes, kept when the
    // index is dropped: the flags records count with where the file's own
    // flags do not say them yet (a record a confirmation commits or erases
    // before its flags are written, or whose flag write failed), and where
    // the file must end (a failed append whose cut failed too: the next
    // append cuts first). Each entry holds the flags the file had when it
    // was made: once the record's flags on disk change, the file speaks for
    // itself again. Opening the file for work settles both from what the
    // file holds.
    static void overlay(const FileKey &key, qint64 pos, uint16_t onDisk, uint16_t counted);
    // The flags the record at pos counts with, given its flags on disk;
    // nearly always those, at the cost of one atomic read while no file has
    // anything overlaid.
    static uint16_t countedFlags(const FileKey &key, qint64 pos, uint16_t onDisk);
    // Forgets what lies at from and behind (the file was cut there; from 0:
    // the pending cut too).
    static void dropOverlay(const FileKey &key, qint64 from = 0);
    // Forgets the overlaid flags, not the pending cut: a walk of the whole
    // file gives them anew.
    static void clearOverlaidFlags(const FileKey &key);
    static void setPendingCut(const FileKey &key, qint64 at);
    // -1: none.
    static qint64 pendingCut(const FileKey &key);

private:
    // Nearly every name has one live copy; older ones are left by a crash.
    struct Copies
    {
        Place newest;
        QList<Place> older;
    };
    QHash<QPair<int, QByteArray>, Copies> live;
};

#endif
