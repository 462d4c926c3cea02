// The record file's handle: opening and walking the file, finding records,
// and the body primitives. Writing records is in db_file_write.cpp, batches,
// unique names and the in-doubt state in db_file_batch.cpp, the index of live
// records in db_file_index.cpp, opening for work (repair) in
// db_file_repair.cpp, compaction and its access copying in
// db_file_compaction.cpp.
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
    if (!batching && !write.unsynced && !write.holdsFlags())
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
        UniqueFd fd(RecordFileIo::duplicate(held->file()));
        folder.reset(RecordFileIo::duplicate(held->folder()));
        if (!fd.valid() || !folder.valid())
            fileError("open");
        leaf = held->leaf();
        created = held->madeFile();
        // What this process keeps of the file (a cut still to make, counted
        // flags, the index, a doubt) is its own only while it holds the
        // lock: once released, another process may change the file.
        held->whenReleased([](int file) {
            struct stat st;
            if (RecordFileIo::stat(file, &st))
                OpenFile::end(RecordIndex::keyOf(st));
        });
        folderPath = QFileInfo(held->path()).path();
        useFile(std::move(fd));
        return;
    }
    PathWalk::Place where;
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
    if (!RecordFileIo::stat(file.handle(), &st))
        fileError("open");
    key = RecordIndex::keyOf(st);
    seenGeneration = 0;
}

// Reads up to n bytes at pos, fewer only at the end of the file; -1 on an
// error, with errno set. Small reads are served from the read-ahead.
qint64 db_file::readFile(qint64 pos, void *buf, qint64 n)
{
    if (readAheadAt < 0 || pos < readAheadAt || pos + n > readAheadAt + readAhead.size()) {
        if (n > RecordFileIo::READ_AHEAD / 2)
            return RecordFileIo::read(file.handle(), buf, n, pos);
        readAheadAt = -1;
        readAhead.resize(RecordFileIo::READ_AHEAD);
        struct stat st;
        const qint64 got = RecordFileIo::read(file.handle(), readAhead.data(), RecordFileIo::READ_AHEAD, pos);
        if (got < 0 || !RecordFileIo::stat(file.handle(), &st))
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
    return RecordFileIo::write(file.handle(), buf, n, pos, written);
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
    if (!RecordFileIo::syncData(file.handle()))
        fileError("fdatasync");
}

bool db_file::truncateFile(qint64 size)
{
    readAheadAt = -1;
    return RecordFileIo::truncate(file.handle(), size);
}

// A folder we may write into but not list cannot be opened for this, and
// some file systems refuse fsync on a folder: what was renamed stands.
void db_file::syncDirectory()
{
    RecordFileIo::syncFolder(folder.get());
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
    head->flags = countedFlags(pos, head->flags, withPending);
    return HEADER_OK;
}

// Flags this process knows the record counts with count; with the write
// this handle holds, its own records count before their commit, and the
// flags it still has to write count already.
uint16_t db_file::countedFlags(qint64 pos, uint16_t onDisk, bool withPending) const
{
    const uint16_t counted = fileFlagsOnly ? onDisk : OpenFile::countedFlags(key, pos, onDisk);
    return withPending ? write.countedFlags(pos, counted) : counted;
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
