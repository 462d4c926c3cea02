// Writing records: appending a record, flagging copies, taking back what a
// write appended before its commit point, adding, replacing, erasing and
// renaming records.
#include "db_file.h"

#include "OpenFile.h"
#include "PathWalk.h"
#include "RecordFileIo.h"
#include "UniqueFd.h"
#include "db_lock.h"
#include "db_reader.h"
#include "errorEx.h"
#include "folderOps.h"
#include "recordBytes.h"
#include "utf8Cut.h"

#include <QFileInfo>
#include <QMutex>
#include <QSet>

#include <algorithm>
#include <utility>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

using namespace recordBytes;

// ---- writing ---------------------------------------------------------------

// Only the two bytes of the flags change: nothing else of the header can be
// torn by a power cut during this write.
void db_file::writeFlagsAt(qint64 pos, uint16_t flags, int type, const QByteArray &name)
{
    unsigned char raw[2];
    put16(raw, flags);
    if (!writeFile(pos + 14, raw, 2))
        fileError("pwrite");
    // A record made live again is not known to the index with its place.
    updateIndex([&](RecordIndex &index) {
        index.remove(type, name, pos);
        return (flags & RECORD_DELETED) != 0;
    });
}

void db_file::flagCopies(const QList<copyRef> &copies, uint16_t flags, int type, const QByteArray &name)
{
    for (const copyRef &c : copies)
        writeFlagsAt(c.pos, uint16_t(c.flags | flags), type, name);
}

// The live records before pos that carry the type and name of head.
QList<db_file::copyRef> db_file::olderLiveCopies(qint64 pos, const db_header &head)
{
    if (offsetOfCopies == pos)
        return olderCopies;
    const QByteArray name = storedName(head);
    QList<copyRef> copies;
    if (indexReady()) {
        for (const copyRef &c : indexedCopies(head.type, name))
            if (c.pos < pos)
                copies.append(c);
        return copies;
    }
    for (qint64 at = 0; at < pos;) {
        db_header h;
        if (walkHeaderAt(at, &h) != HEADER_OK)
            break;
        if (!(h.flags & RECORD_DELETED) && h.type == head.type && storedName(h) == name)
            copies.append({at, h.flags});
        at += h.len;
    }
    return copies;
}

// New records go right behind the last sound one. Behind a damaged record
// they would be out of reach of every walk, or make the damaged length point
// into them, so appending there is refused. The end is known without a walk
// when this handle or this process already vouched for it.
qint64 db_file::appendPosition()
{
    cutPending();
    if (!indexReady())
        throwDamaged(damagedAt);
    qint64 end = -1;
    OpenFile::withIndex(key, [&](RecordIndex *index) {
        if (index)
            end = index->end;
    });
    return end;
}

// Writes a whole record at the end of the chain in one write; a failed
// write is cut off again, so that no partial record ends later walks.
qint64 db_file::appendRecord(const QByteArray &data, int version, int type, const QString &name,
                             db_header *head)
{
    if (data.size() > qsizetype(UINT32_MAX) - DB_HEADER_SIZE) {
        errno = EFBIG;
        fileError("pwrite");
    }
    const qint64 pos = appendPosition();
    head->magic = DB_MAGIC;
    head->len = uint32_t(DB_HEADER_SIZE + data.size());
    head->headver = 1;
    head->type = uint16_t(type);
    head->version = uint16_t(version);
    // Passed by as a replaced copy, by this build and earlier ones, until
    // its write commits.
    head->flags = RECORD_DELETED | RECORD_OUTDATED | RECORD_UNCONFIRMED;
    putName(head->name, name);

    QByteArray record(DB_HEADER_SIZE, Qt::Uninitialized);
    encodeHeader(*head, reinterpret_cast<unsigned char *>(record.data()));
    const uint16_t written = head->flags;
    // For the caller it is what it will be: live.
    head->flags = 0;
    record.append(data);
    if (!writeFile(pos, record.constData(), record.size())) {
        const int err = errno;
        if (truncateFile(pos)) {
            updateIndex([](RecordIndex &) { return true; });
        } else {
            // Part of the record may be in the file: the next append cuts
            // it off first.
            perror("DB ftruncate()");
            OpenFile::setPendingCut(key, pos);
            dropIndex();
        }
        errno = err;
        fileError("pwrite");
    }
    write.append(key, {pos, written, type, storedName(*head), head->len, head->version});
    const RecordIndex::Place place{pos, head->len, head->headver, head->version, 0};
    updateIndex([&](RecordIndex &index) {
        if (index.end != pos)
            return false;
        lastStartBeforeAppend = index.lastStart;
        index.add(type, storedName(*head), place);
        index.end = pos + record.size();
        index.lastStart = pos;
        return true;
    });
    if (batching && batchStart < 0) {
        batchStart = pos;
        batchLastStart = lastStartBeforeAppend;
    }
    return pos;
}

// What was appended from pos on was never confirmed: it is cut off.
void db_file::dropAppended(qint64 pos, qint64 lastStart)
{
    undoAppended(pos, lastStart, -1, -1, write.takeAppended());
}

// A failed append whose cut failed left bytes behind the chain; the disk
// may work again: they are cut off before anything else is appended.
void db_file::cutPending()
{
    const qint64 at = OpenFile::pendingCut(key);
    if (at < 0)
        return;
    if (!truncateFile(at))
        fileError("ftruncate");
    OpenFile::setPendingCut(key, -1);
    OpenFile::dropOverlay(key, at);
    dropIndex();
}

// What was appended from `from` on (records, then the confirmation at
// confirmationAt, -1: none; tornAt: where an incomplete record begins, -1:
// none) was never committed: it is cut off. The records carry erased and
// outdated from their append, so where the file cannot be cut nobody
// counts them (no walk, find, unique name, undelete, nor compaction of
// this build or an earlier one) unless a confirmation covers them: the
// confirmation is voided (its RECORD_CONFIRMS cleared), and the records
// are left as they are. False when the confirmation can be neither cut
// off nor voided: whether the write committed is then unknown, and the
// next open settles it from the confirmation; nothing here may decide it
// meanwhile, so the records stay untouched.
bool db_file::undoAppended(qint64 from, qint64 lastStart, qint64 confirmationAt, qint64 tornAt,
                           const QList<appendedRecord> &records)
{
    const int err = errno;
    const int reported = savedErrno;
    const QString reportedCall = savedCall;
    bool settled = true;
    const bool cut = from >= 0 && truncateFile(from);
    if (cut) {
        cutIndex(from, lastStart);
        OpenFile::dropOverlay(key, from);
        if (OpenFile::pendingCut(key) >= from)
            OpenFile::setPendingCut(key, -1);
    } else {
        perror("DB ftruncate()");
        if (confirmationAt >= 0 && !writeRawFlags(confirmationAt, RECORD_DELETED | RECORD_OUTDATED))
            settled = false;
        if (tornAt >= 0)
            OpenFile::setPendingCut(key, tornAt);
        updateIndex([&](RecordIndex &index) {
            for (const appendedRecord &r : records)
                index.remove(r.type, r.name, r.pos);
            // Bytes that are no record lie behind the chain: the next
            // append cuts them off, and walks end there meanwhile.
            if (tornAt >= 0)
                index.end = tornAt;
            return true;
        });
    }
    // The voided confirmation must reach the disk, or the write may yet
    // count.
    if (!RecordFileIo::syncDataUnseen(file.handle()) && !cut && confirmationAt >= 0)
        settled = false;
    savedErrno = reported;
    savedCall = reportedCall;
    errno = err;
    return settled;
}

// One write outside a batch is a batch of its own: it commits as a batch
// does.
void db_file::runAlone(const std::function<void()> &write)
{
    beginBatch();
    try {
        write();
    } catch (...) {
        rollback();
        throw;
    }
    commit();
}

int db_file::addRecord(const QByteArray &data, int version, int type, const QString &name)
{
    startWrite();
    if (!batching) {
        runAlone([&] { addRecord(data, version, type, name); });
        return 0;
    }
    db_header head;
    appendRecord(data, version, type, name, &head);
    // A newer copy of the current record's name: the current one is no
    // longer the newest, and erasing it leaves the name in use.
    if (offsetOfCopies == offset && head.type == current.type && storedName(head) == storedName(current))
        offsetOfCopies = -1;
    write.unsynced = true;
    return 0;
}

// A record is never rewritten in place: a write cut short by a crash would
// leave a body mixing old and new bytes under a sound header. The new copy
// is appended and on disk before the old copy is flagged, so at every
// moment one whole copy is live.
int db_file::setRecord(const QByteArray &data, int version, int type, const QString &name)
{
    startWrite();
    if (!batching) {
        runAlone([&] { setRecord(data, version, type, name); });
        return 0;
    }
    const QList<copyRef> replaced = liveCopiesOf(type, name);

    db_header head;
    const qint64 pos = appendRecord(data, version, type, name, &head);
    const QByteArray stored = storedName(head);
    write.unsynced = true;
    for (const copyRef &c : replaced)
        write.supersede[c.pos] = {uint16_t(c.flags | RECORD_DELETED | RECORD_OUTDATED), type, stored};
    current = head;
    offset = pos;
    olderCopies.clear();
    offsetOfCopies = pos;
    return 0;
}

QList<db_file::copyRef> db_file::liveCopiesOf(int type, const QString &name)
{
    if (!name.isEmpty() && indexReady()) {
        const QByteArray stored = storedForm(name);
        const QList<copyRef> copies = indexedCopies(type, stored);
        // Outside a batch another handle may have written since: what is
        // flagged is read first. The batch's handle is the only writer.
        bool match = true;
        db_header head;
        for (const copyRef &c : copies)
            match = match && (batching || indexedHeaderAt(c.pos, type, stored, &head));
        if (match)
            return copies;
        dropIndex();
    }
    first(RECORD_DELETED);
    QList<copyRef> copies;
    if (find(type, name) == 0) {
        copies = olderCopies;
        copies.append({ offset, current.flags });
    }
    return copies;
}

// Older live copies of the name are flagged first: erasing the newest copy
// alone would bring an older one back.
int db_file::eraseRecord()
{
    startWrite();
    if (offset < 0)
        return -1;
    if (!batching) {
        int result = 0;
        runAlone([&] { result = eraseRecord(); });
        return result;
    }
    const QList<copyRef> older = olderLiveCopies(offset, current);
    const QByteArray name = storedName(current);
    current.flags = uint16_t((current.flags | RECORD_DELETED) & ~RECORD_UNCONFIRMED);
    for (const copyRef &c : older)
        write.supersede[c.pos] = {uint16_t(c.flags | RECORD_DELETED | RECORD_OUTDATED), current.type, name};
    write.erase[offset] = {current.flags, current.type, name};
    firstFreeHint.clear();
    return 0;
}

int db_file::renameRecord(int type, const QString &oldName, const QString &newName)
{
    startWrite();
    flushBatch();
    first(RECORD_DELETED);
    if (find(type, newName) == 0) {
        printf("New name: %s already in use\n", newName.toLocal8Bit().constData());
        return -1;
    }
    first(RECORD_DELETED);
    if (find(type, oldName) != 0) {
        printf("Entry to rename not found: %s\n", oldName.toLocal8Bit().constData());
        return -1;
    }
    const QByteArray oldStored = storedName(current);
    if (!olderCopies.isEmpty()) {
        flagCopies(olderCopies, RECORD_DELETED | RECORD_OUTDATED, type, oldStored);
        syncFile();
        olderCopies.clear();
    }
    firstFreeHint.clear();
    const db_header before = current;
    putName(current.name, newName);
    unsigned char raw[DB_HEADER_SIZE];
    encodeHeader(current, raw);
    qint64 written = 0;
    const bool landed = writeFile(offset, raw, DB_HEADER_SIZE, &written);
    if (landed)
        moveInIndex(before, current);
    try {
        if (!landed)
            fileError("pwrite");
        // The commit point.
        syncFile();
    } catch (errorEx &) {
        // Not committed: the old header goes back, so the file does not
        // hold a name nobody shows. When it cannot, the file holds the new
        // name, or part of it, and whether that stays is unknown.
        const int err = savedErrno;
        const db_header renamed = current;
        current = before;
        if (written > 0) {
            encodeHeader(before, raw);
            if (writeFile(offset, raw, DB_HEADER_SIZE)) {
                if (landed)
                    moveInIndex(renamed, before);
                RecordFileIo::syncDataUnseen(file.handle());
            } else {
                if (landed)
                    current = renamed;
                else
                    dropIndex();
                setDoubt(true);
            }
        }
        savedErrno = err;
        errno = err;
        throw;
    }
    return 0;
}

// The record at the current offset carried from's name and now carries
// to's.
void db_file::moveInIndex(const db_header &from, const db_header &to)
{
    const RecordIndex::Place place{offset, to.len, to.headver, to.version, to.flags};
    updateIndex([&](RecordIndex &index) {
        index.remove(from.type, storedName(from), offset);
        index.add(to.type, storedName(to), place);
        return true;
    });
}
