// The record file's handle: opening, walking, finding, writing and erasing
// records, batches, unique names, and the body primitives. The index of
// live records is kept in db_file_index.cpp, opening for work (repair) in
// db_file_repair.cpp, compaction and its access copying in
// db_file_compaction.cpp.
#include "db_file.h"

#include "LinkRule.h"
#include "RecordFileIo.h"
#include "UniqueFd.h"
#include "db_lock.h"
#include "db_reader.h"
#include "errorEx.h"
#include "folderOps.h"
#include "utf8Cut.h"

#include <QFileInfo>
#include <QMutex>
#include <QSet>

#include <algorithm>
#include <utility>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace recordFileIo;

// ---- body primitives -------------------------------------------------------

int db_file::putInt(QByteArray &body, uint32_t value)
{
    unsigned char bytes[4];
    put32(bytes, value);
    body.append(reinterpret_cast<const char *>(bytes), 4);
    return 4;
}

uint32_t db_file::getInt(db_reader &body)
{
    return get32(body.take(4));
}

int db_file::putBool(QByteArray &body, bool value)
{
    body.append(char(value ? 1 : 0));
    return 1;
}

bool db_file::getBool(db_reader &body)
{
    return *body.take(1) != 0;
}

int db_file::putString(QByteArray &body, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    body.append(bytes);
    body.append('\0');
    return int(bytes.size()) + 1;
}

QString db_file::getString(db_reader &body)
{
    const unsigned char *start = body.pos();
    const void *zero = std::memchr(start, 0, size_t(body.left()));
    if (!zero)
        throw errorEx("数据库记录已损坏：字符串缺少结束符", "db_reader");
    const int len = int(static_cast<const unsigned char *>(zero) - start);
    body.take(len + 1);
    return QString::fromLocal8Bit(reinterpret_cast<const char *>(start), len);
}

void db_file::putName(char *field, const QString &name)
{
    const QByteArray bytes = storedForm(name);
    std::memset(field, 0, DB_NAME_SIZE);
    std::memcpy(field, bytes.constData(), size_t(bytes.size()));
}

QString db_file::headerName(const db_header &head)
{
    return QString::fromUtf8(storedName(head));
}

// ---- opening and walking ---------------------------------------------------

db_file::db_file(const QString &fileName_) : db_file(fileName_, true)
{
}

db_file::db_file(const QString &fileName_, bool walk) : fileName(fileName_)
{
    std::memset(&current, 0, sizeof current);
    open();
    if (walk)
        first(RECORD_DELETED);
}

// What a batch holds is written out; a failure here can only be reported.
db_file::~db_file()
{
    if (!batching && !unsynced && pendingSupersede.isEmpty() && pendingErase.isEmpty())
        return;
    try {
        if (batching)
            commit();
        else
            flushBatch();
    } catch (errorEx &e) {
        fprintf(stderr, "%s\n", e.getString().toLocal8Bit().constData());
    }
}

// The database this process holds open (db_lock) is worked on through a
// copy of its descriptor: the very file that was checked and locked, in the
// folder that was checked. Without one the name is walked and the file
// opened the same way; a new database is created readable by its owner
// only: it holds the private keys.
void db_file::open()
{
    readAheadAt = -1;
    if (db_lock *held = db_lock::held(fileName)) {
        UniqueFd fd(::fcntl(held->file(), F_DUPFD_CLOEXEC, 0));
        folder.reset(::fcntl(held->folder(), F_DUPFD_CLOEXEC, 0));
        if (!fd.valid() || !folder.valid())
            fileError("open");
        leaf = held->leaf();
        created = held->madeFile();
        folderPath = QFileInfo(held->path()).path();
        useFile(std::move(fd));
        return;
    }
    LinkRule::Place where;
    bool made = false;
    UniqueFd fd = db_lock::openChecked(fileName, &where, &made);
    folder = std::move(where.folder);
    leaf = where.leaf;
    created = made;
    folderPath = QFileInfo(where.path).path();
    useFile(std::move(fd));
}

void db_file::useFile(UniqueFd fd)
{
    file.close();
    if (!file.open(fd.get(), QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        errno = EBADF;
        fileError("open");
    }
    fd.release();
    struct stat st;
    if (::fstat(file.handle(), &st) != 0)
        fileError("open");
    key = RecordIndex::keyOf(st);
    seenGeneration = 0;
}

// Reads up to n bytes at pos, fewer only at the end of the file; -1 on an
// error, with errno set. Small reads are served from the read-ahead.
qint64 db_file::readFile(qint64 pos, void *buf, qint64 n)
{
    if (readAheadAt < 0 || pos < readAheadAt || pos + n > readAheadAt + readAhead.size()) {
        if (n > READ_AHEAD / 2) {
            if (const int err = hookSays(IO_READ, pos, n)) {
                errno = err;
                return -1;
            }
            return readAt(file.handle(), buf, n, pos);
        }
        readAheadAt = -1;
        if (const int err = hookSays(IO_READ, pos, READ_AHEAD)) {
            errno = err;
            return -1;
        }
        readAhead.resize(READ_AHEAD);
        struct stat st;
        const qint64 got = readAt(file.handle(), readAhead.data(), READ_AHEAD, pos);
        if (got < 0 || ::fstat(file.handle(), &st) != 0)
            return -1;
        readAhead.resize(got);
        readAheadAt = pos;
        sizeAtReadAhead = st.st_size;
    }
    const qint64 take = qMin(n, readAheadAt + readAhead.size() - pos);
    std::memcpy(buf, readAhead.constData() + (pos - readAheadAt), size_t(take));
    return take;
}

bool db_file::writeFile(qint64 pos, const void *buf, qint64 n, qint64 *written)
{
    readAheadAt = -1;
    if (written)
        *written = 0;
    if (const int err = hookSays(IO_WRITE, pos, n)) {
        if (err < 0) {
            // The test hook's short write: half of it lands.
            writeAt(file.handle(), buf, n / 2, pos, written);
        }
        errno = err < 0 ? -err : err;
        return false;
    }
    return writeAt(file.handle(), buf, n, pos, written);
}

// The two bytes of a record's flags, nothing else (the index is the
// caller's).
bool db_file::writeRawFlags(qint64 pos, uint16_t flags, qint64 *written)
{
    unsigned char raw[2];
    put16(raw, flags);
    return writeFile(pos + 14, raw, 2, written);
}

// Everything written so far reaches the disk before this returns. (A new
// file's directory entry was synced when it was made.)
void db_file::syncFile()
{
    if (const int err = hookSays(IO_SYNC, -1, 0)) {
        errno = err;
        fileError("fdatasync");
    }
    if (::fdatasync(file.handle()) != 0)
        fileError("fdatasync");
}

bool db_file::truncateFile(qint64 size)
{
    readAheadAt = -1;
    if (const int err = hookSays(IO_TRUNCATE, size, 0)) {
        errno = err;
        return false;
    }
    return ::ftruncate(file.handle(), off_t(size)) == 0;
}

// A folder we may write into but not list cannot be opened for this, and
// some file systems refuse fsync on a folder: what was renamed stands.
void db_file::syncDirectory()
{
    folderOps::syncFolder(folder.get());
}

db_file::headerState db_file::inspectHeaderAt(qint64 pos, db_header *head, bool withPending, uint16_t *onDisk)
{
    unsigned char raw[DB_HEADER_SIZE] = {};
    const qint64 got = readFile(pos, raw, DB_HEADER_SIZE);
    if (got < 0)
        return HEADER_UNREADABLE;
    if (got == 0)
        return HEADER_END;
    decodeHeader(raw, head);
    unsigned char magic[4];
    put32(magic, DB_MAGIC);
    if (std::memcmp(raw, magic, size_t(qMin<qint64>(got, 4))) != 0)
        return HEADER_FOREIGN;
    if (got < DB_HEADER_SIZE) {
        printf("Length broken: %d instead of %d\n", int(got), int(DB_HEADER_SIZE));
        return HEADER_BROKEN;
    }
    // A length that cannot be stepped over, or one that promises more than
    // the file holds, is as broken as a header cut short.
    const qint64 left = sizeAtReadAhead - pos;
    if (head->len < DB_HEADER_SIZE || qint64(head->len) > left) {
        printf("Length broken: %u instead of %lld\n", unsigned(head->len),
               static_cast<long long>(head->len < DB_HEADER_SIZE ? qint64(DB_HEADER_SIZE) : left));
        return HEADER_BROKEN;
    }
    if (onDisk)
        *onDisk = head->flags;
    // Flags this process knows the record counts with count.
    if (!fileFlagsOnly)
        head->flags = RecordIndex::countedFlags(key, pos, head->flags);
    if (withPending) {
        // The batch's own records count before their commit, and the flags
        // it still has to write count already.
        if (isOwnAppended(pos))
            head->flags &= uint16_t(~(RECORD_UNCONFIRMED | RECORD_DELETED | RECORD_OUTDATED));
        head->flags |= pendingFlags(pos);
    }
    return HEADER_OK;
}

bool db_file::isOwnAppended(qint64 pos) const
{
    if (appended.isEmpty() || pos < appended.first().pos || pos > appended.last().pos)
        return false;
    const auto it = std::lower_bound(appended.cbegin(), appended.cend(), pos,
                                     [](const appendedRecord &r, qint64 p) { return r.pos < p; });
    return it != appended.cend() && it->pos == pos;
}

uint16_t db_file::pendingFlags(qint64 pos) const
{
    uint16_t flags = 0;
    if (!pendingSupersede.isEmpty()) {
        const auto it = pendingSupersede.constFind(pos);
        if (it != pendingSupersede.cend())
            flags |= it->flags;
    }
    if (!pendingErase.isEmpty()) {
        const auto it = pendingErase.constFind(pos);
        if (it != pendingErase.cend())
            flags |= it->flags;
    }
    return flags;
}

db_file::headerState db_file::walkHeaderAt(qint64 pos, db_header *head)
{
    const headerState state = inspectHeaderAt(pos, head);
    if (state == HEADER_UNREADABLE)
        fileError("pread");
    if (state == HEADER_FOREIGN)
        throwDamaged(pos);
    return state;
}

void db_file::throwDamaged(qint64 pos) const
{
    throw errorEx("数据库出错'" + fileName + "'", "在：" + QString::number(pos));
}

void db_file::first(int skipFlags)
{
    std::memset(&current, 0, sizeof current);
    offset = -1;
    liveFrom = -1;
    offsetOfCopies = -1;
    // The index's walk settles which unconfirmed records count; a walk
    // reads them as it says.
    indexReady();
    db_header head;
    if (walkHeaderAt(0, &head) != HEADER_OK)
        return;
    current = head;
    offset = 0;
    if (current.flags & skipFlags) {
        // Erased records at the start are stepped over once, not by every
        // handle again: the walk starts where the last one found a live
        // record.
        const qint64 from = (skipFlags & RECORD_DELETED) ? skipHint() : 0;
        if (from > 0) {
            const headerState state = walkHeaderAt(from, &head);
            if (state == HEADER_OK) {
                current = head;
                offset = from;
            } else {
                offset = -1;
            }
        }
        if (offset >= 0 && (current.flags & skipFlags))
            next(skipFlags);
        if (skipFlags == RECORD_DELETED)
            noteFirstLive(offset);
    }
    // Every record skipped carries a flag, and a record is only ever
    // outdated together with erased: nothing before here is live.
    liveFrom = offset;
}

int db_file::next(int skipFlags)
{
    offsetOfCopies = -1;
    if (offset < 0)
        return 1;
    qint64 pos = offset + current.len;
    for (;;) {
        db_header head;
        switch (walkHeaderAt(pos, &head)) {
        case HEADER_OK:
            break;
        case HEADER_END:
            offset = -1;
            return 1;
        default:
            offset = -1;
            return -1;
        }
        current = head;
        offset = pos;
        if (!(current.flags & skipFlags))
            return 0;
        pos += current.len;
    }
}

bool db_file::checkMagic()
{
    if (offset >= 0 && current.magic != DB_MAGIC)
        throwDamaged(offset);
    return true;
}

// A name can have more than one live copy after a crash between appending a
// replacement and flagging the old copy; the newest one is the record of
// that name. A search by name therefore goes on to the end of the file and
// notes the older live copies it passed.
int db_file::find(int type, const QString &name)
{
    const QByteArray wanted = storedForm(name);
    if (name.isEmpty()) {
        while (offset >= 0) {
            if (current.type == type)
                return 0;
            if (next(RECORD_DELETED) < 0)
                return -1;
        }
        return 1;
    }
    if (offset < 0)
        return 1;
    if (indexReady()) {
        const int found = findIndexed(type, wanted);
        if (found >= 0)
            return found;
        // The index does not match the file: walk, and build it anew.
        dropIndex();
    }

    // Only a search from the first live record sees every older copy.
    const bool fromStart = offset >= 0 && offset == liveFrom;
    qint64 bestOffset = -1;
    db_header best;
    QList<copyRef> older;
    int result = 1;
    while (offset >= 0) {
        if (current.type == type && storedName(current) == wanted) {
            if (bestOffset >= 0 && !(best.flags & RECORD_DELETED))
                older.append({bestOffset, best.flags});
            bestOffset = offset;
            best = current;
        }
        if (next(RECORD_DELETED) < 0) {
            result = -1;
            break;
        }
    }
    if (bestOffset < 0)
        return result;
    current = best;
    offset = bestOffset;
    olderCopies = older;
    offsetOfCopies = fromStart ? bestOffset : -1;
    return 0;
}

// The newest live copy from the current record on, from the index; all
// older live copies are known. -1 when the index does not match the file.
int db_file::findIndexed(int type, const QByteArray &wanted)
{
    const QList<copyRef> copies = indexedCopies(type, wanted);
    qsizetype newest = copies.size() - 1;
    if (newest < 0 || copies.at(newest).pos < offset) {
        // The search examines the current record even when it is flagged.
        if (current.type == type && storedName(current) == wanted) {
            olderCopies.clear();
            offsetOfCopies = -1;
            return 0;
        }
        offset = -1;
        return 1;
    }
    db_header head;
    if (!indexedHeaderAt(copies.at(newest).pos, type, wanted, &head))
        return -1;
    current = head;
    offset = copies.at(newest).pos;
    olderCopies = copies.mid(0, newest);
    offsetOfCopies = offset;
    return 0;
}

int db_file::getHeader(db_header *head) const
{
    if (offset < 0)
        return 0;
    *head = current;
    return 1;
}

// The walk has checked that the record lies within the file, so the buffer
// is never larger than what the file holds.
QByteArray db_file::loadRecord(db_header *head)
{
    if (offset < 0)
        return QByteArray();
    const qint64 len = qint64(current.len) - DB_HEADER_SIZE;
    QByteArray body = len > 0 ? QByteArray(len, Qt::Uninitialized) : QByteArray("", 0);
    const qint64 got = readFile(offset + DB_HEADER_SIZE, body.data(), len);
    if (got != len) {
        if (got >= 0)
            errno = EIO;
        fileError("pread");
    }
    if (head)
        *head = current;
    return body;
}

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
    RecordIndex::with(key, [&](RecordIndex *index) {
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
            RecordIndex::setPendingCut(key, pos);
            dropIndex();
        }
        errno = err;
        fileError("pwrite");
    }
    appended.append({pos, written, type, storedName(*head), head->len, head->version});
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
    undoAppended(pos, lastStart, -1, -1, std::exchange(appended, {}));
}

// A failed append whose cut failed left bytes behind the chain; the disk
// may work again: they are cut off before anything else is appended.
void db_file::cutPending()
{
    const qint64 at = RecordIndex::pendingCut(key);
    if (at < 0)
        return;
    if (!truncateFile(at))
        fileError("ftruncate");
    RecordIndex::setPendingCut(key, -1);
    RecordIndex::dropOverlay(key, at);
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
        RecordIndex::dropOverlay(key, from);
        if (RecordIndex::pendingCut(key) >= from)
            RecordIndex::setPendingCut(key, -1);
    } else {
        perror("DB ftruncate()");
        if (confirmationAt >= 0 && !writeRawFlags(confirmationAt, RECORD_DELETED | RECORD_OUTDATED))
            settled = false;
        if (tornAt >= 0)
            RecordIndex::setPendingCut(key, tornAt);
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
    if (::fdatasync(file.handle()) != 0 && !cut && confirmationAt >= 0)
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
    unsynced = true;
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
    unsynced = true;
    for (const copyRef &c : replaced)
        pendingSupersede[c.pos] = {uint16_t(c.flags | RECORD_DELETED | RECORD_OUTDATED), type, stored};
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
        pendingSupersede[c.pos] = {uint16_t(c.flags | RECORD_DELETED | RECORD_OUTDATED), current.type, name};
    pendingErase[offset] = {current.flags, current.type, name};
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
                ::fdatasync(file.handle());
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
        appended.clear();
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
    if (!pendingSupersede.isEmpty() || !pendingErase.isEmpty())
        indexReady();
    const QMap<qint64, pendingFlag> supersede = std::exchange(pendingSupersede, {});
    const QMap<qint64, pendingFlag> erase = std::exchange(pendingErase, {});
    if (!unsynced && supersede.isEmpty() && erase.isEmpty())
        return;
    unsynced = false;
    // The batch's records stay its own (live to it) until the outcome is
    // known, also to an index built meanwhile.
    const QList<appendedRecord> records = appended;
    QMap<qint64, pendingFlag> flagged = erase;
    for (auto it = supersede.begin(); it != supersede.end(); ++it)
        flagged[it.key()].flags |= it->flags;
    try {
        confirmAppended(flagged, records);
    } catch (errorEx &) {
        appended.clear();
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
    appended.clear();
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
        RecordIndex::with(key, [&](RecordIndex *index) {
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
    db_header head{};
    head.magic = DB_MAGIC;
    head.len = uint32_t(DB_HEADER_SIZE + body.size());
    head.headver = 1;
    head.type = CONFIRMATION_TYPE;
    head.version = 1;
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
    pendingSupersede.clear();
    pendingErase.clear();
    unsynced = false;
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
    if (inDoubt(fileName))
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

namespace {

QMutex doubtLock;
QSet<QString> &doubted()
{
    static QSet<QString> files;
    return files;
}

QString doubtKey(const QString &fileName)
{
    return QFileInfo(fileName).absoluteFilePath();
}

} // namespace

bool db_file::inDoubt(const QString &fileName)
{
    QMutexLocker lock(&doubtLock);
    return doubted().contains(doubtKey(fileName));
}

void db_file::setDoubt(bool doubt)
{
    QMutexLocker lock(&doubtLock);
    if (doubt)
        doubted().insert(doubtKey(fileName));
    else
        doubted().remove(doubtKey(fileName));
}

void db_file::fileError(const QString &operation)
{
    savedErrno = errno;
    savedCall = operation;
    errorText = "DB " + operation + "() '" + fileName + "'";
    throw errorEx(errorText, folderOps::osError(savedErrno));
}
