// Batches: committing what a write appended at one point (its confirmation),
// and cleaning up after it; unique names; the in-doubt state of a file and
// the report of a failed file call.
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

#include <QFile>
#include <QSet>

#include <algorithm>
#include <utility>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

using namespace recordBytes;

// ---- batches -----------------------------------------------------------------

void db_file::beginBatch()
{
    if (batching)
        return;
    laterFailure.clear();
    batching = true;
    batchStart = -1;
    batchLost = false;
    batchLiveFrom = 0;
    firstFreeHint.clear();
}

// Cuts the file back to where the batch began: what it appended was never
// confirmed, and the copies it replaced were not flagged yet.
void db_file::dropBatchTail()
{
    if (batchStart < 0) {
        write.takeAppended();
        return;
    }
    dropAppended(batchStart, batchLastStart);
    // Dropped once: a later rollback of the same batch cuts nothing again.
    batchStart = -1;
    firstFreeHint.clear();
}

// A batch commits at the sync of its confirmation, which names the records
// it erases and the copies it replaces (a batch that only erases appends
// nothing else): once it counts, so do they, whichever of their flags reach
// the disk. Their flags are written after that.
void db_file::flushBatch()
{
    // The flags written go into an index that matches the file.
    if (write.holdsFlags())
        indexReady();
    const QMap<qint64, pendingFlag> supersede = std::exchange(write.supersede, {});
    const QMap<qint64, pendingFlag> erase = std::exchange(write.erase, {});
    if (!write.unsynced && supersede.isEmpty() && erase.isEmpty())
        return;
    write.unsynced = false;
    // The batch's records stay its own (live to it) until the outcome is
    // known, also to an index built meanwhile.
    const QList<appendedRecord> records = write.appended();
    QMap<qint64, pendingFlag> flagged = erase;
    for (auto it = supersede.begin(); it != supersede.end(); ++it)
        flagged[it.key()].flags |= it->flags;
    try {
        confirmAppended(flagged, records);
    } catch (errorEx &) {
        write.takeAppended();
        // Nothing the batch appended so far counts; what it appends later
        // would be confirmed without it.
        batchStart = -1;
        if (batching) {
            batchLost = true;
            lostErrno = savedErrno;
            lostCall = savedCall;
        }
        throw;
    }
    write.takeAppended();
    // What the batch appended so far is committed: never cut back.
    batchStart = -1;
    afterCommit([&] { cleanUpAfterCommit(supersede, erase, records); });
}

// Syncs the records the batch appended, then appends their confirmation and
// syncs it: the commit point. Before it, a failure leaves the file's live
// records as they were (undoAppended) and throws.
void db_file::confirmAppended(const QMap<qint64, pendingFlag> &erase, const QList<appendedRecord> &records)
{
    qint64 from = records.isEmpty() ? -1 : batchStart;
    qint64 lastStart = batchLastStart;
    if (!records.isEmpty()) {
        try {
            syncFile();
        } catch (errorEx &) {
            // A failed sync may have dropped the pages it could not write;
            // syncing again would not bring them back.
            undoAppended(from, lastStart, -1, -1, records);
            throw;
        }
    }
    qint64 at = -1;
    try {
        at = appendPosition();
    } catch (errorEx &) {
        undoAppended(from, lastStart, -1, -1, records);
        throw;
    }
    if (from < 0) {
        // Only erasing: the confirmation covers no record, and a failure
        // cuts it off alone.
        from = at;
        OpenFile::withIndex(key, [&](RecordIndex *index) {
            if (index)
                lastStart = index->lastStart;
        });
    }
    QByteArray body(8, Qt::Uninitialized);
    put64(reinterpret_cast<unsigned char *>(body.data()), uint64_t(from));
    for (auto it = erase.begin(); it != erase.end(); ++it) {
        unsigned char entry[10];
        put64(entry, uint64_t(it.key()));
        put16(entry + 8, uint16_t(it->flags & (RECORD_DELETED | RECORD_OUTDATED)));
        body.append(reinterpret_cast<const char *>(entry), 10);
    }
    // The check: a confirmation whose body did not reach the disk whole (a
    // crash left its header, its body reads as zeros) confirms nothing.
    unsigned char check[CHECK_SIZE];
    if (!confirmationCheck(at, [&](const AddBytes &add) { add(body.constData(), body.size()); return true; }, check)) {
        undoAppended(from, lastStart, -1, -1, records);
        errno = ENOMEM;
        fileError("SHA256");
    }
    body.append(reinterpret_cast<const char *>(check), CHECK_SIZE);
    db_header head{};
    head.magic = DB_MAGIC;
    head.len = uint32_t(DB_HEADER_SIZE + body.size());
    head.headver = 1;
    head.type = CONFIRMATION_TYPE;
    head.version = CHECKED_CONFIRMATION;
    head.flags = RECORD_DELETED | RECORD_OUTDATED | RECORD_CONFIRMS;
    QByteArray record(DB_HEADER_SIZE, Qt::Uninitialized);
    encodeHeader(head, reinterpret_cast<unsigned char *>(record.data()));
    record.append(body);
    if (!writeFile(at, record.constData(), record.size())) {
        // An incomplete confirmation confirms nothing.
        undoAppended(from, lastStart, -1, at, records);
        fileError("pwrite");
    }
    updateIndex([&](RecordIndex &index) {
        if (index.end != at)
            return false;
        index.lastStart = at;
        index.end = at + record.size();
        return true;
    });
    try {
        syncFile();
    } catch (errorEx &) {
        if (!undoAppended(from, lastStart, at, -1, records))
            setDoubt(true);
        throw;
    }
}

// After the commit point: first the confirmed records lose their marks
// (RECORD_UNCONFIRMED with erased and outdated) and that is synced, then
// the replaced copies and the erased records get their flags, synced too.
// In that order an earlier build, which drops the confirmation when it
// compacts, finds at every moment the new copy live, or the old one: never
// neither. A step that fails stops the rest (the confirmation says it, and
// the next open writes it); this process then counts what the file says,
// from a new walk.
void db_file::cleanUpAfterCommit(const QMap<qint64, pendingFlag> &supersede, const QMap<qint64, pendingFlag> &erase,
                                 const QList<appendedRecord> &records)
{
    QMap<qint64, uint16_t> flagged;
    for (const auto *pending : {&supersede, &erase})
        for (auto it = pending->begin(); it != pending->end(); ++it)
            flagged[it.key()] |= uint16_t(it->flags & (RECORD_DELETED | RECORD_OUTDATED));
    const auto failed = [&](const char *call) {
        const int err = errno;
        dropIndex();
        errno = err;
        fileError(call);
    };
    bool cleared = false;
    for (const appendedRecord &r : records) {
        if (flagged.contains(r.pos))
            continue;
        if (!writeRawFlags(r.pos, 0))
            failed("pwrite");
        cleared = true;
    }
    // The records are live in the index, also when it was built anew while
    // the batch was open, by a walk that could not count them.
    updateIndex([&](RecordIndex &index) {
        for (const appendedRecord &r : records) {
            index.remove(r.type, r.name, r.pos);
            if (!flagged.contains(r.pos)) {
                index.add(r.type, r.name, {r.pos, r.len, 1, r.version, 0});
                index.liveFrom = qMin(index.liveFrom, r.pos);
            }
        }
        return true;
    });
    if (flagged.isEmpty())
        return;
    if (cleared) {
        try {
            syncFile();
        } catch (errorEx &) {
            dropIndex();
            throw;
        }
    }
    for (auto it = flagged.begin(); it != flagged.end(); ++it)
        if (!writeRawFlags(it.key(), *it))
            failed("pwrite");
    updateIndex([&](RecordIndex &index) {
        for (const auto *pending : {&supersede, &erase})
            for (auto it = pending->begin(); it != pending->end(); ++it)
                index.remove(it->type, it->name, it.key());
        return true;
    });
    syncFile();
}

void db_file::endBatch()
{
    batching = false;
    batchLost = false;
    batchStart = -1;
    batchLiveFrom = 0;
    firstFreeHint.clear();
}

void db_file::rollback()
{
    if (!batching)
        return;
    write.supersede.clear();
    write.erase.clear();
    write.unsynced = false;
    dropBatchTail();
    endBatch();
}

void db_file::commit()
{
    startWrite();
    if (batching && batchLost) {
        // An earlier sync of this batch failed and cut off what it held: the
        // rest cannot be confirmed on its own.
        const int err = lostErrno;
        const QString call = lostCall;
        rollback();
        errno = err;
        fileError(call);
    }
    try {
        flushBatch();
    } catch (...) {
        endBatch();
        throw;
    }
    endBatch();
}

// ---- names -----------------------------------------------------------------

// One walk collects the names in use; the candidates are then tried in order
// against them. Every candidate fits the 79 bytes of a header name, so the
// name returned is the name stored.
QString db_file::uniqueName(const QString &name, int type)
{
    QString base = name;
    QStringList parts = name.split('_');
    bool numbered = false;
    parts.last().toInt(&numbered, 10);
    if (numbered) {
        parts.removeLast();
        base = parts.join('_');
    }

    // The index answers for every candidate; a damaged file, which has
    // none, is walked once for all of them.
    const bool indexed = indexReady();
    const QSet<QByteArray> walked = indexed ? QSet<QByteArray>() : walkNames(type);
    const auto used = [&](const QByteArray &stored) {
        return indexed ? !indexedCopies(type, stored).isEmpty() : walked.contains(stored);
    };

    // Inside a batch names are only added until something is erased or
    // renamed, so the first free candidate of a base never moves back: the
    // search goes on where the last one for that base stopped.
    const QPair<int, QString> hintKey(type, base);
    int n = base.isEmpty() ? 1 : 0;
    if (batching)
        n = qMax(n, firstFreeHint.value(hintKey, 0));
    for (;; ++n) {
        const QString suffix = n ? QString("_%1").arg(n) : QString();
        const QString candidate = cutUtf8(base, MAX_NAME_BYTES - int(suffix.size())) + suffix;
        if (!used(candidate.toUtf8())) {
            if (batching)
                firstFreeHint.insert(hintKey, n);
            return candidate;
        }
    }
}

bool db_file::nameInUse(const QString &name, int type)
{
    if (indexReady())
        return !indexedCopies(type, name.toUtf8()).isEmpty();
    return walkNames(type).contains(name.toUtf8());
}

// The names of the live records of a type, by a walk of the file.
QSet<QByteArray> db_file::walkNames(int type)
{
    QSet<QByteArray> names;
    // What this handle read before may be stale: another handle may have
    // renamed a record since.
    readAheadAt = -1;
    for (first(RECORD_DELETED); offset >= 0;) {
        if (current.type == type)
            names.insert(storedName(current));
        if (next(RECORD_DELETED) != 0)
            break;
    }
    return names;
}

// No write goes to a file whose last outcome is unknown: what it holds has
// to be settled by opening it again first. Outside a batch each write
// reports its own later failures.
void db_file::startWrite()
{
    if (OpenFile::inDoubt(key))
        throw errorEx("数据库'" + fileName + "'的上一次写入结果不明，请在磁盘恢复正常后重新打开数据库");
    if (!batching)
        laterFailure.clear();
}

// A step after the commit point: its failure is the handle's to report,
// not the write's.
void db_file::afterCommit(const std::function<void()> &step)
{
    try {
        step();
    } catch (const errorEx &e) {
        laterFailure = e.getString();
    }
}

// The question belongs to the file, whatever name reaches it: the open
// database's own file (its lock's), or the file the name leads to now.
bool db_file::inDoubt(const QString &fileName)
{
    struct stat st;
    if (db_lock *held = db_lock::held(fileName)) {
        if (!RecordFileIo::stat(held->file(), &st))
            return false;
    } else if (!RecordFileIo::statPath(fileName, &st)) {
        return false;
    }
    return OpenFile::inDoubt(RecordIndex::keyOf(st));
}

void db_file::setDoubt(bool doubt)
{
    OpenFile::setDoubt(key, doubt);
}

void db_file::fileError(const QString &operation)
{
    savedErrno = errno;
    savedCall = operation;
    errorText = "DB " + operation + "() '" + fileName + "'";
    throw errorEx(errorText, folderOps::osError(savedErrno));
}
