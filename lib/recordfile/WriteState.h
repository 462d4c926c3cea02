#ifndef ROZI_WRITESTATE_H
#define ROZI_WRITESTATE_H

#include "OpenFile.h"

#include <QByteArray>
#include <QList>
#include <QMap>

#include <cstdint>

// What one write of a record-file handle holds until it commits (a single
// write, or a batch): the records it appended, with their flags as written,
// the flags it has still to write on the copies it replaces and on the
// records it erases, and whether what it appended is synced. Its records
// are registered with the file's OpenFile while they are unsettled, so that
// every walk of this process counts them as an open write's own; countedFlags
// is the one rule by which the handle counts a record beyond the file.
class WriteState
{
public:
    // A record appended and not yet committed.
    struct Appended
    {
        qint64 pos;
        uint16_t flags; // as written
        int type;
        QByteArray name;
        uint32_t len;
        uint16_t version;
    };
    // A flag still to write, on a record of type and name.
    struct Flag
    {
        uint16_t flags;
        int type;
        QByteArray name;
    };

    WriteState() = default;
    ~WriteState();
    WriteState(const WriteState &) = delete;
    WriteState &operator=(const WriteState &) = delete;

    // A record appended to the file known as key.
    void append(const OpenFile::Key &key, const Appended &record);
    // The records appended, in file order; taking them ends their claim.
    const QList<Appended> &appended() const { return records; }
    QList<Appended> takeAppended();
    bool isOwn(qint64 pos) const;

    // The flags the write has still to write, by offset.
    QMap<qint64, Flag> supersede;
    QMap<qint64, Flag> erase;
    bool holdsFlags() const { return !supersede.isEmpty() || !erase.isEmpty(); }
    uint16_t pendingFlags(qint64 pos) const;

    // The flags a record counts with for this write, given what the
    // process counts it with (fileFlags): the write's own records count
    // before their commit, and the flags it still has to write count already.
    uint16_t countedFlags(qint64 pos, uint16_t fileFlags) const;

    // Records were appended since the last sync.
    bool unsynced = false;

private:
    QList<Appended> records;
    OpenFile::Key key{};
};

#endif
