// The record file's side of the index of live records (RecordIndex): checking
// it against the file, catching it up or building it, looking records up in
// it, and taking this handle's writes into it.
#include "db_file.h"

#include "RecordFileIo.h"

#include <QSet>

#include <cerrno>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

using namespace recordFileIo;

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
    if (::fstat(file.handle(), &st) != 0)
        fileError("read");
    const qint64 size = st.st_size;
    bool ready = false;
    quint64 generation = 0;
    RecordIndex::with(key, [&](RecordIndex *index) {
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

// One walk over the chain of sound records, as the file has them (flags a
// batch holds back do not count); a damaged record ends it, and the file
// then has no index.
bool db_file::buildIndex()
{
    struct stat st;
    if (::fstat(file.handle(), &st) != 0)
        fileError("read");
    readAheadAt = -1;
    RecordIndex index;
    index.liveFrom = -1;
    // Unconfirmed records count once a later confirmation covers them; the
    // others (a write that failed before its commit, in this process or
    // another) count as flagged, as the next openDatabase flags them. This
    // handle's own records, not committed yet, count.
    struct Waiting
    {
        qint64 pos;
        int type;
        QByteArray name;
    };
    QList<Waiting> waiting;
    QSet<qint64> own;
    for (const appendedRecord &r : std::as_const(appended))
        own.insert(r.pos);
    const auto settle = [&](qint64 from) {
        for (const Waiting &w : std::as_const(waiting)) {
            if (w.pos >= from || own.contains(w.pos))
                continue;
            index.remove(w.type, w.name, w.pos);
            RecordIndex::overlay(key, w.pos, RECORD_DELETED | RECORD_OUTDATED);
        }
        waiting.clear();
    };
    qint64 pos = 0;
    for (;;) {
        db_header h;
        const headerState state = inspectHeaderAt(pos, &h, false);
        if (state == HEADER_UNREADABLE)
            fileError("read");
        if (state == HEADER_END)
            break;
        if (state != HEADER_OK) {
            // No index; walks still count only what is confirmed.
            settle(std::numeric_limits<qint64>::max());
            damagedAt = pos;
            dropIndex();
            return false;
        }
        if ((h.flags & RECORD_CONFIRMS) && (h.flags & RECORD_DELETED) && h.type == CONFIRMATION_TYPE
            && h.len >= DB_HEADER_SIZE + 8) {
            QByteArray body(qint64(h.len) - DB_HEADER_SIZE, Qt::Uninitialized);
            if (readFile(pos + DB_HEADER_SIZE, body.data(), body.size()) != body.size())
                fileError("read");
            const auto *raw = reinterpret_cast<const unsigned char *>(body.constData());
            settle(qint64(get64(raw)));
            // What it erased counts as erased, written or not.
            for (qsizetype at = 8; at + 10 <= body.size(); at += 10) {
                const qint64 erased = qint64(get64(raw + at));
                const uint16_t flags = uint16_t(get16(raw + at + 8) & (RECORD_DELETED | RECORD_OUTDATED));
                if (!(flags & RECORD_DELETED))
                    continue;
                db_header e;
                if (inspectHeaderAt(erased, &e, false) == HEADER_OK && !(e.flags & RECORD_DELETED)) {
                    index.remove(e.type, storedName(e), erased);
                    RecordIndex::overlay(key, erased, flags);
                }
            }
            index.lastStart = pos;
            pos += h.len;
            continue;
        }
        if ((h.flags & RECORD_UNCONFIRMED) && !(h.flags & RECORD_DELETED))
            waiting.append({pos, h.type, storedName(h)});
        if (!(h.flags & RECORD_DELETED)) {
            index.add(h.type, storedName(h), {pos, h.len, h.headver, h.version, h.flags});
            if (index.liveFrom < 0)
                index.liveFrom = pos;
        }
        index.lastStart = pos;
        pos += h.len;
    }
    settle(std::numeric_limits<qint64>::max());
    // Written to while it was read: the next use looks again.
    if (pos != qint64(st.st_size)) {
        dropIndex();
        return false;
    }
    index.end = pos;
    index.mtime = st.st_mtim;
    if (index.liveFrom < 0)
        index.liveFrom = pos;
    RecordIndex::install(key, std::move(index));
    RecordIndex::with(key, [&](RecordIndex *installed) { seenGeneration = installed->generation; });
    return true;
}

QList<db_file::copyRef> db_file::indexedCopies(int type, const QByteArray &name)
{
    QList<RecordIndex::Place> places;
    RecordIndex::with(key, [&](RecordIndex *index) {
        if (index)
            places = index->copies(type, name);
    });
    QList<copyRef> copies;
    copies.reserve(places.size());
    for (const RecordIndex::Place &p : std::as_const(places))
        if (!(pendingFlags(p.pos) & RECORD_DELETED))
            copies.append({p.pos, p.flags});
    return copies;
}

// The header at pos, read afresh, when it is the live record of type and
// name the index places there; false when the file says otherwise.
bool db_file::indexedHeaderAt(qint64 pos, int type, const QByteArray &name, db_header *head)
{
    unsigned char raw[DB_HEADER_SIZE];
    if (const int err = hookSays(IO_READ, pos, DB_HEADER_SIZE)) {
        errno = err;
        fileError("read");
    }
    const qint64 got = readAt(file.handle(), raw, DB_HEADER_SIZE, pos);
    if (got < 0)
        fileError("read");
    if (got < DB_HEADER_SIZE)
        return false;
    decodeHeader(raw, head);
    head->flags |= pendingFlags(pos);
    return head->magic == DB_MAGIC && head->len >= DB_HEADER_SIZE && head->type == type
           && !(head->flags & RECORD_DELETED) && storedName(*head) == name;
}

void db_file::updateIndex(const std::function<bool(RecordIndex &)> &change)
{
    struct stat st;
    const bool told = ::fstat(file.handle(), &st) == 0;
    bool kept = true;
    RecordIndex::with(key, [&](RecordIndex *index) {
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
    RecordIndex::drop(key);
}

qint64 db_file::skipHint()
{
    if (!indexReady())
        return 0;
    qint64 from = 0;
    RecordIndex::with(key, [&](RecordIndex *index) {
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
    const bool pending = !pendingSupersede.isEmpty() || !pendingErase.isEmpty();
    RecordIndex::with(key, [&](RecordIndex *index) {
        if (!index)
            return;
        const qint64 at = pos < 0 ? index->end : pos;
        if (batching)
            batchLiveFrom = qMax(batchLiveFrom, at);
        if (!pending)
            index->liveFrom = qMax(index->liveFrom, at);
    });
}
