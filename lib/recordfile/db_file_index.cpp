// The record file's side of the index of live records (RecordIndex): checking
// it against the file, catching it up or building it, looking records up in
// it, and taking this handle's writes into it.
#include "db_file.h"

#include "OpenFile.h"
#include "RecordFileIo.h"
#include "recordBytes.h"

#include <QScopeGuard>
#include <QSet>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/stat.h>

using namespace recordBytes;

namespace {

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

// Cheap while the file is as the index last saw it: one fstat. Any change
// behind the index's back, or none known, costs one walk of the file,
// which builds the index anew.
bool db_file::indexReady()
{
    struct stat st;
    if (!RecordFileIo::stat(file.handle(), &st))
        fileError("fstat");
    const qint64 size = st.st_size;
    bool ready = false;
    quint64 generation = 0;
    OpenFile::withIndex(key, [&](RecordIndex *index) {
        if (!index)
            return;
        generation = index->generation;
        // Written by another process: it may have changed records in
        // place (a flag, a name) as well as added some, which only a walk
        // tells.
        ready = size == index->end && sameTime(index->mtime, st.st_mtim);
    });
    // Another handle wrote since this one read ahead.
    if (generation != seenGeneration) {
        readAheadAt = -1;
        seenGeneration = generation;
    }
    if (ready)
        return true;
    return buildIndex();
}

// A confirmation as a write makes it: the start offset of its write, then
// one entry (offset, flags) per record it erases, in ascending order, then
// (version CHECKED_CONFIRMATION) the check of all that and of its own
// offset. A write names only records before its confirmation, each once,
// and records are at least a header long: a body longer than that could
// name is no confirmation, and is not read. One whose check does not match
// (its body did not reach the disk whole) confirms nothing. The entries are
// read a piece at a time, and end at the first one that is out of order or
// does not lie before the confirmation. Confirmations of the version
// before (no check) are read as that version wrote them.
bool db_file::readConfirmation(qint64 pos, const db_header &head, const std::function<void(qint64 from)> &start,
                               const std::function<void(qint64 at, uint16_t flags)> &entry)
{
    if (head.type != CONFIRMATION_TYPE || !(head.flags & RECORD_CONFIRMS) || !(head.flags & RECORD_DELETED))
        return false;
    const qint64 checkSize = head.version == CHECKED_CONFIRMATION ? CHECK_SIZE : 0;
    const qint64 entries = (qint64(head.len) - DB_HEADER_SIZE - 8 - checkSize) / 10;
    if (entries < 0 || qint64(head.len) != DB_HEADER_SIZE + 8 + entries * 10 + checkSize
        || entries > pos / DB_HEADER_SIZE)
        return false;
    unsigned char raw[8];
    if (readFile(pos + DB_HEADER_SIZE, raw, 8) != 8)
        fileError("pread");
    const qint64 from = qint64(get64(raw));
    if (from < 0 || from > pos)
        return false;
    const qint64 piece = 3200;
    QByteArray buffer;
    if (checkSize) {
        const qint64 bodySize = 8 + entries * 10;
        unsigned char stored[CHECK_SIZE], made[CHECK_SIZE];
        if (readFile(pos + DB_HEADER_SIZE + bodySize, stored, CHECK_SIZE) != CHECK_SIZE)
            fileError("pread");
        const bool digested = confirmationCheck(pos, [&](const AddBytes &add) {
            for (qint64 done = 0; done < bodySize;) {
                const qint64 n = qMin(piece * 10, bodySize - done);
                buffer.resize(n);
                if (readFile(pos + DB_HEADER_SIZE + done, buffer.data(), n) != n)
                    fileError("pread");
                add(buffer.constData(), n);
                done += n;
            }
            return true;
        }, made);
        if (!digested) {
            // Not knowing the answer is no answer: never taken as "no".
            errno = ENOMEM;
            fileError("SHA256");
        }
        if (std::memcmp(stored, made, CHECK_SIZE) != 0)
            return false;
    }
    start(from);
    qint64 last = -1;
    for (qint64 done = 0; done < entries;) {
        const qint64 n = qMin(piece, entries - done);
        buffer.resize(n * 10);
        if (readFile(pos + DB_HEADER_SIZE + 8 + done * 10, buffer.data(), n * 10) != n * 10)
            fileError("pread");
        const auto *e = reinterpret_cast<const unsigned char *>(buffer.constData());
        for (qint64 k = 0; k < n; ++k, e += 10) {
            const qint64 at = qint64(get64(e));
            if (at <= last || at >= pos)
                return true;
            last = at;
            entry(at, get16(e + 8));
        }
        done += n;
    }
    return true;
}

// Unconfirmed records count where a later confirmation covers them (from
// its write's first offset on) and lose their marks; the others were never
// committed and stay erased and outdated. What a confirmation erases is
// erased, whether its flags reached the file or not: only records before
// it, and only where a record starts.
std::vector<uint16_t> db_file::settledFlags(const std::vector<walkedRecord> &records, const QSet<qint64> &own,
                                            int *uncommitted)
{
    const uint16_t marks = RECORD_UNCONFIRMED | RECORD_DELETED | RECORD_OUTDATED;
    std::vector<uint16_t> flags(records.size());
    std::vector<size_t> waiting;
    const auto settle = [&](qint64 from) {
        for (const size_t i : waiting) {
            if (records[i].pos >= from || own.contains(records[i].pos)) {
                flags[i] &= uint16_t(~marks);
            } else {
                flags[i] = uint16_t((flags[i] | RECORD_DELETED | RECORD_OUTDATED) & ~RECORD_UNCONFIRMED);
                if (uncommitted)
                    ++*uncommitted;
            }
        }
        waiting.clear();
    };
    for (size_t i = 0; i < records.size(); ++i) {
        const walkedRecord &r = records[i];
        flags[i] = r.head.flags;
        size_t named = 0;
        const bool confirms = readConfirmation(
            r.pos, r.head, settle, [&](qint64 at, uint16_t erased) {
                // Entries ascend: the search goes on where the last ended.
                const auto it = std::lower_bound(records.begin() + qsizetype(named), records.begin() + qsizetype(i),
                                                 at, [](const walkedRecord &w, qint64 p) { return w.pos < p; });
                named = size_t(it - records.begin());
                if (it != records.begin() + qsizetype(i) && it->pos == at)
                    flags[named] |= uint16_t(erased & (RECORD_DELETED | RECORD_OUTDATED));
            });
        if (confirms)
            continue;
        if (r.head.flags & RECORD_UNCONFIRMED)
            waiting.push_back(i);
    }
    settle(std::numeric_limits<qint64>::max());
    return flags;
}

// One walk over the chain of sound records, as the file has them (flags a
// batch holds back do not count; the records of open writes do); a damaged record
// ends it, and the file then has no index. The flags the walk settles
// where the file does not say them yet are what this process counts.
bool db_file::buildIndex()
{
    struct stat st;
    if (!RecordFileIo::stat(file.handle(), &st))
        fileError("fstat");
    readAheadAt = -1;
    std::vector<walkedRecord> records;
    qint64 pos = 0;
    bool damaged = false;
    {
        fileFlagsOnly = true;
        const auto onDisk = qScopeGuard([this] { fileFlagsOnly = false; });
        for (;;) {
            db_header h;
            const headerState state = inspectHeaderAt(pos, &h, false);
            if (state == HEADER_UNREADABLE)
                fileError("pread");
            if (state == HEADER_END)
                break;
            if (state != HEADER_OK) {
                damaged = true;
                break;
            }
            records.push_back({pos, h});
            pos += h.len;
        }
    }
    // The records of every write of this process still open (another
    // handle's batch as much as this one's) are theirs, not records of a
    // write that never committed.
    const QSet<qint64> own = OpenFile::unsettled(key);
    const std::vector<uint16_t> flags = settledFlags(records, own);
    OpenFile::clearOverlaidFlags(key);
    RecordIndex index;
    index.liveFrom = -1;
    for (size_t i = 0; i < records.size(); ++i) {
        const walkedRecord &r = records[i];
        if (flags[i] != r.head.flags && !own.contains(r.pos))
            OpenFile::overlay(key, r.pos, r.head.flags, flags[i]);
        if (!(flags[i] & RECORD_DELETED)) {
            index.add(r.head.type, storedName(r.head), {r.pos, r.head.len, r.head.headver, r.head.version, flags[i]});
            if (index.liveFrom < 0)
                index.liveFrom = r.pos;
        }
        index.lastStart = r.pos;
    }
    if (damaged) {
        // No index; walks still count what the records before it settle.
        damagedAt = pos;
        dropIndex();
        return false;
    }
    // Written to while it was read: the next use looks again.
    if (pos != qint64(st.st_size)) {
        dropIndex();
        return false;
    }
    index.end = pos;
    index.mtime = st.st_mtim;
    if (index.liveFrom < 0)
        index.liveFrom = pos;
    OpenFile::install(key, std::move(index));
    OpenFile::withIndex(key, [&](RecordIndex *installed) { seenGeneration = installed->generation; });
    return true;
}

QList<db_file::copyRef> db_file::indexedCopies(int type, const QByteArray &name)
{
    QList<RecordIndex::Place> places;
    OpenFile::withIndex(key, [&](RecordIndex *index) {
        if (index)
            places = index->copies(type, name);
    });
    QList<copyRef> copies;
    copies.reserve(places.size());
    for (const RecordIndex::Place &p : std::as_const(places))
        if (!(write.pendingFlags(p.pos) & RECORD_DELETED))
            copies.append({p.pos, p.flags});
    return copies;
}

// The header at pos, read afresh, when it is the live record of type and
// name the index places there; false when the file says otherwise.
bool db_file::indexedHeaderAt(qint64 pos, int type, const QByteArray &name, db_header *head)
{
    unsigned char raw[DB_HEADER_SIZE];
    const qint64 got = RecordFileIo::read(file.handle(), raw, DB_HEADER_SIZE, pos);
    if (got < 0)
        fileError("pread");
    if (got < DB_HEADER_SIZE)
        return false;
    decodeHeader(raw, head);
    head->flags = countedFlags(pos, head->flags, true);
    return head->magic == DB_MAGIC && head->len >= DB_HEADER_SIZE && head->type == type
           && !(head->flags & RECORD_DELETED) && storedName(*head) == name;
}

void db_file::updateIndex(const std::function<bool(RecordIndex &)> &change)
{
    struct stat st;
    const bool told = RecordFileIo::stat(file.handle(), &st);
    bool kept = true;
    OpenFile::withIndex(key, [&](RecordIndex *index) {
        if (!index)
            return;
        kept = told && change(*index);
        index->mtime = st.st_mtim;
        index->changed();
        seenGeneration = index->generation;
    });
    if (!kept)
        dropIndex();
}

void db_file::cutIndex(qint64 at, qint64 lastStart)
{
    updateIndex([&](RecordIndex &index) {
        if (index.end < at)
            return false;
        index.cut(at, lastStart);
        return true;
    });
}

void db_file::dropIndex()
{
    OpenFile::dropIndex(key);
}

qint64 db_file::skipHint()
{
    if (!indexReady())
        return 0;
    qint64 from = 0;
    OpenFile::withIndex(key, [&](RecordIndex *index) {
        if (index)
            from = index->liveFrom;
    });
    return batching ? qMax(from, batchLiveFrom) : from;
}

// first() found the first live record at pos (-1: none): every record
// before it is erased, as this handle sees the file. The index keeps that
// only when no flag is held back by a batch.
void db_file::noteFirstLive(qint64 pos)
{
    const bool pending = write.holdsFlags();
    OpenFile::withIndex(key, [&](RecordIndex *index) {
        if (!index)
            return;
        const qint64 at = pos < 0 ? index->end : pos;
        if (batching)
            batchLiveFrom = qMax(batchLiveFrom, at);
        if (!pending)
            index->liveFrom = qMax(index->liveFrom, at);
    });
}
