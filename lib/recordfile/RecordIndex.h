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
// inode) in this process, kept by its OpenFile and shared by every
// record-file handle on it: the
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
    // Marks a write taken in; called under the lock (in OpenFile::withIndex).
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
