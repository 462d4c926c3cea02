#include "db_file.h"

#include "LinkRule.h"
#include "UniqueFd.h"
#include "db_lock.h"
#include "db_reader.h"
#include "errorEx.h"
#include "utf8Cut.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QtEndian>

#include <map>
#include <mutex>
#include <utility>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const qint64 COPY_CHUNK = 1 << 20;
const qint64 READ_AHEAD = 1 << 16;

void put16(unsigned char *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void put32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint16_t get16(const unsigned char *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

uint32_t get32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void encodeHeader(const db_header &head, unsigned char *raw)
{
    put32(raw, head.magic);
    put32(raw + 4, head.len);
    put16(raw + 8, head.headver);
    put16(raw + 10, head.type);
    put16(raw + 12, head.version);
    put16(raw + 14, head.flags);
    std::memcpy(raw + 16, head.name, DB_NAME_SIZE);
}

void decodeHeader(const unsigned char *raw, db_header *head)
{
    head->magic = get32(raw);
    head->len = get32(raw + 4);
    head->headver = get16(raw + 8);
    head->type = get16(raw + 10);
    head->version = get16(raw + 12);
    head->flags = get16(raw + 14);
    std::memcpy(head->name, raw + 16, DB_NAME_SIZE);
}

// Reads up to n bytes at pos; fewer only at the end of the file. -1 on an
// error, with errno set.
qint64 readAt(int fd, void *buf, qint64 n, qint64 pos)
{
    qint64 done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, static_cast<char *>(buf) + done, size_t(n - done), off_t(pos + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        done += r;
    }
    return done;
}

// Writes all n bytes at pos, or fails with errno set.
bool writeAt(int fd, const void *buf, qint64 n, qint64 pos)
{
    qint64 done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, static_cast<const char *>(buf) + done, size_t(n - done), off_t(pos + done));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        done += w;
    }
    return true;
}

// Reads the file from pos to its end in pieces of at most COPY_CHUNK bytes,
// handing each with its offset to take until take returns false. Holes are
// stepped over unread, so a hole costs nothing however large it is (where
// the file system cannot tell them, they are read as zero bytes). 1 at the
// end, 0 when take stopped, -1 on a read error with errno set.
int readData(int fd, qint64 pos, const std::function<bool(qint64, const char *, qint64)> &take)
{
    QByteArray buffer(COPY_CHUNK, Qt::Uninitialized);
    for (;;) {
        qint64 dataEnd = -1; // unknown: up to the end of the file
        const off_t data = ::lseek(fd, off_t(pos), SEEK_DATA);
        if (data >= 0) {
            pos = data;
            const off_t hole = ::lseek(fd, data, SEEK_HOLE);
            if (hole > data)
                dataEnd = hole;
        } else if (errno == ENXIO) {
            return 1; // nothing but a hole left
        } else if (errno != EINVAL) {
            return -1;
        }
        while (dataEnd < 0 || pos < dataEnd) {
            const qint64 n = dataEnd < 0 ? COPY_CHUNK : qMin(COPY_CHUNK, dataEnd - pos);
            const qint64 got = readAt(fd, buffer.data(), n, pos);
            if (got < 0)
                return -1;
            if (got == 0)
                return 1;
            if (!take(pos, buffer.constData(), got))
                return 0;
            pos += got;
        }
    }
}

bool allZero(const char *bytes, qint64 n)
{
    for (qint64 i = 0; i < n; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// The stored name bytes, without a character cut short at the end.
QByteArray storedName(const db_header &head)
{
    const auto *name = reinterpret_cast<const unsigned char *>(head.name);
    qsizetype len = qsizetype(strnlen(head.name, DB_NAME_SIZE));
    qsizetype start = len;
    int continuation = 0;
    while (start > 0 && continuation < 3 && (name[start - 1] & 0xC0) == 0x80) {
        --start;
        ++continuation;
    }
    if (start > 0) {
        const unsigned char lead = name[start - 1];
        const int wanted = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        if (continuation < wanted)
            len = start - 1;
    }
    return QByteArray(head.name, len);
}

QByteArray storedForm(const QString &name)
{
    return cutUtf8(name, MAX_NAME_BYTES).toUtf8();
}

// Makes a new file in the database's folder, named name or, when that is
// taken (left by an earlier run, or put there by someone else), name, a dot
// and a random ending. O_EXCL makes sure the file is new and ours alone, and
// that no link under that name is followed: nothing is ever written into a
// file this process did not make. -1 with errno on failure.
int createBeside(int folder, const QByteArray &name, QByteArray *made)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray candidate = name;
        if (attempt > 0)
            candidate += "." + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        const int fd = ::openat(folder, candidate.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0600);
        if (fd >= 0) {
            *made = candidate;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Removes a file this process made, keeping errno for the report.
void removeMade(int folder, const QByteArray &name)
{
    const int err = errno;
    ::unlinkat(folder, name.constData(), 0);
    errno = err;
}

const char ACCESS_LIST[] = "system.posix_acl_access";

// The access list of a file as the kernel keeps it: empty when the file has
// none (or its file system keeps none); false on an error.
bool accessListOf(int fd, QByteArray *list)
{
    list->clear();
    for (;;) {
        const ssize_t size = ::fgetxattr(fd, ACCESS_LIST, nullptr, 0);
        if (size < 0)
            return errno == ENODATA || errno == ENOTSUP;
        list->resize(size);
        const ssize_t got = ::fgetxattr(fd, ACCESS_LIST, list->data(), size_t(size));
        if (got >= 0) {
            list->resize(got);
            return true;
        }
        // The list grew between the two calls.
        if (errno != ERANGE)
            return false;
    }
}

// The list with nothing granted to the file's owning group: a header of
// four bytes, then entries of tag, permissions and id (2, 2 and 4 bytes,
// little-endian).
QByteArray withoutOwningGroup(QByteArray list)
{
    const quint16 groupObj = 0x04;
    for (qsizetype at = 4; at + 8 <= list.size(); at += 8)
        if (qFromLittleEndian<quint16>(list.constData() + at) == groupObj)
            qToLittleEndian<quint16>(0, list.data() + at + 2);
    return list;
}

// What compaction could give its new file of the database's access.
enum class AccessGiven { ALL, NOT_THE_OWNER, FAILED };

// Gives the file that compaction made (newFd) the database's access, so
// that exactly those who could read the database can read it: its owner,
// its group and its access list, whatever the folder gives a new file (a
// setgid folder its own group, a default access list its entries). The
// operator's own database keeps its mode. A file of another user keeps its
// owner where our rights allow (root's), but is never made readable by
// more than its owner; where they do not, the file would become the
// operator's, taken from its owner: NOT_THE_OWNER, and the caller leaves
// the database as it is. Where the database's group cannot be given, the
// group the file has instead gets nothing. FAILED with errno when the
// access cannot be given.
AccessGiven giveAccessOf(int dbFd, const struct stat &db, int newFd)
{
    const bool own = db.st_uid == ::geteuid();
    mode_t mode = db.st_mode & (own ? 0777 : 0600);
    QByteArray list;
    struct stat made;
    if (!accessListOf(dbFd, &list) || ::fstat(newFd, &made) != 0)
        return AccessGiven::FAILED;
    if (!own && ::fchown(newFd, db.st_uid, uid_t(-1)) != 0) {
        if (errno != EPERM)
            perror("DB fchown()");
        return AccessGiven::NOT_THE_OWNER;
    }
    bool groupKept = made.st_gid == db.st_gid;
    if (!groupKept) {
        groupKept = ::fchown(newFd, uid_t(-1), db.st_gid) == 0;
        if (!groupKept && errno != EPERM)
            perror("DB fchown()");
    }
    if (!groupKept) {
        if (list.isEmpty())
            mode &= ~mode_t(070);
        else
            list = withoutOwningGroup(list);
    }
    const bool listGiven = list.isEmpty()
                               ? ::fremovexattr(newFd, ACCESS_LIST) == 0 || errno == ENODATA || errno == ENOTSUP
                               : ::fsetxattr(newFd, ACCESS_LIST, list.constData(), size_t(list.size()), 0) == 0;
    if (!listGiven)
        return AccessGiven::FAILED;
    // The mode comes last: with an access list its group bits are the
    // list's mask. Without a list, a file system that keeps no modes leaves
    // the file as it was made, for its owner alone.
    return ::fchmod(newFd, mode) == 0 || list.isEmpty() ? AccessGiven::ALL : AccessGiven::FAILED;
}

} // namespace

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

// ---- where the chain ends -------------------------------------------------

namespace {

// Where this process knows the chain of sound records of a file to end, by
// device and inode: its end and the start of its last record (-1 when the
// file is empty). A handle trusts it only while the file still ends there
// and a sound last record lies at that start.
//
// With it, once this process has read them all (openDatabase, or a walk for
// a unique name), the names of the live records by type: a unique name then
// costs no walk of the file. Appends add their names; erasing the newest
// copy of a name takes it out, renames and batch erasures forget them all.
// The names may hold one no longer in use (a failed erasure), never miss
// one in use, so a name they lack is free.
struct knownEnd
{
    knownEnd(qint64 end_ = -1, qint64 lastStart_ = -1) : end(end_), lastStart(lastStart_) {}

    qint64 end;
    qint64 lastStart;
    bool allTypes = false;
    QHash<int, QSet<QByteArray>> names;

    bool knowsType(int type) const { return allTypes || names.contains(type); }
    void dropNames()
    {
        allTypes = false;
        names.clear();
    }
};

std::mutex knownEndsLock;
using FileKey = std::pair<quint64, quint64>;
std::map<FileKey, knownEnd> knownEnds;

FileKey fileKey(const struct stat &st)
{
    return {quint64(st.st_dev), quint64(st.st_ino)};
}

// Runs f(key, entry, size) under the lock for the file behind fd: its key,
// what this process knows of it (null: nothing) and its size. False when
// the file cannot be told (fstat fails), and f does not run.
template <class F>
bool withKnownEnd(int fd, F f)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    std::lock_guard<std::mutex> guard(knownEndsLock);
    const FileKey key = fileKey(st);
    const auto it = knownEnds.find(key);
    f(key, it == knownEnds.end() ? nullptr : &it->second, qint64(st.st_size));
    return true;
}

db_file::ioHook &hookSlot()
{
    static db_file::ioHook hook;
    return hook;
}

// 0, or the errno the test hook wants this call to fail with.
int hookSays(db_file::ioOp op, qint64 pos, qint64 len)
{
    const db_file::ioHook &hook = hookSlot();
    return hook ? hook(op, pos, len) : 0;
}

db_file::ReplaceHook replaceHook;

} // namespace

void db_file::setReplaceHook(ReplaceHook hook)
{
    replaceHook = std::move(hook);
}

void db_file::setIoHook(ioHook hook)
{
    hookSlot() = std::move(hook);
}

// Remembers that the chain of this file ends at `end`, its last record
// starting at lastStart.
void db_file::trustEnd(qint64 end, qint64 lastStart)
{
    chainEnd = end;
    withKnownEnd(file.handle(), [&](const FileKey &key, knownEnd *, qint64 size) {
        if (size == end)
            knownEnds[key] = {end, lastStart};
        else
            knownEnds.erase(key);
    });
}

// An append at pos ended the chain at end. The names stay known when the
// record went right behind the end they were known for.
void db_file::trustAppend(qint64 pos, qint64 end, int type, const QByteArray &name)
{
    chainEnd = end;
    withKnownEnd(file.handle(), [&](const FileKey &key, knownEnd *known, qint64 size) {
        if (size != end) {
            knownEnds.erase(key);
        } else if (!known || known->end != pos) {
            knownEnds[key] = {end, pos};
        } else {
            known->end = end;
            known->lastStart = pos;
            if (known->knowsType(type))
                known->names[type].insert(name);
        }
    });
}

// Whether the end this process knows for the file still holds: the file
// ends there, behind a sound record at the start remembered.
bool db_file::knownEndHolds(qint64 end, qint64 lastStart, qint64 size)
{
    if (end != size)
        return false;
    if (lastStart < 0)
        return size == 0;
    db_header head;
    return inspectHeaderAt(lastStart, &head) == HEADER_OK && lastStart + qint64(head.len) == size;
}

bool db_file::knownNames(int type, QSet<QByteArray> *names)
{
    // The last record is read outside the lock.
    knownEnd known;
    qint64 size = -1;
    withKnownEnd(file.handle(), [&](const FileKey &, const knownEnd *k, qint64 fileSize) {
        if (k && k->knowsType(type))
            known = knownEnd(k->end, k->lastStart);
        size = fileSize;
    });
    if (known.end < 0 || !knownEndHolds(known.end, known.lastStart, size))
        return false;
    bool found = false;
    withKnownEnd(file.handle(), [&](const FileKey &, const knownEnd *k, qint64) {
        if (k && k->end == known.end && k->knowsType(type)) {
            *names = k->names.value(type);
            found = true;
        }
    });
    return found;
}

// The names of a type as a whole walk of the file found them, kept when
// the walk ended at the end this process knows.
void db_file::rememberNames(int type, const QSet<QByteArray> &names)
{
    if (chainEnd < 0)
        return;
    withKnownEnd(file.handle(), [&](const FileKey &, knownEnd *known, qint64 size) {
        if (known && size == chainEnd && known->end == chainEnd && !known->knowsType(type))
            known->names.insert(type, names);
    });
}

void db_file::forgetName(int type, const QByteArray &name)
{
    const bool told = withKnownEnd(file.handle(), [&](const FileKey &, knownEnd *known, qint64) {
        if (!known)
            return;
        const auto held = known->names.find(type);
        if (held != known->names.end())
            held->remove(name);
    });
    if (!told)
        forgetNames();
}

void db_file::forgetNames()
{
    const bool told = withKnownEnd(file.handle(), [](const FileKey &, knownEnd *known, qint64) {
        if (known)
            known->dropNames();
    });
    if (!told) {
        // Which file this is cannot be told: nothing known stays.
        std::lock_guard<std::mutex> guard(knownEndsLock);
        for (auto &entry : knownEnds)
            entry.second.dropNames();
    }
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

bool db_file::writeFile(qint64 pos, const void *buf, qint64 n)
{
    readAheadAt = -1;
    if (const int err = hookSays(IO_WRITE, pos, n)) {
        errno = err;
        return false;
    }
    return writeAt(file.handle(), buf, n, pos);
}

// Everything written so far reaches the disk before this returns. (A new
// file's directory entry was synced when it was made.)
void db_file::syncFile()
{
    if (const int err = hookSays(IO_SYNC, -1, 0)) {
        errno = err;
        fileError("write");
    }
    if (::fdatasync(file.handle()) != 0)
        fileError("write");
}

bool db_file::truncateFile(qint64 size)
{
    readAheadAt = -1;
    forgetNames();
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
    UniqueFd dir(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        (void)::fsync(dir.get());
}

db_file::headerState db_file::inspectHeaderAt(qint64 pos, db_header *head)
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
    // Inside a batch the flags still to be written count already.
    if (!pendingSupersede.isEmpty() || !pendingErase.isEmpty())
        head->flags |= pendingSupersede.value(pos) | pendingErase.value(pos);
    return HEADER_OK;
}

db_file::headerState db_file::walkHeaderAt(qint64 pos, db_header *head)
{
    const headerState state = inspectHeaderAt(pos, head);
    if (state == HEADER_UNREADABLE)
        fileError("read");
    if (state == HEADER_FOREIGN)
        throwDamaged(pos);
    if (state == HEADER_END)
        chainEnd = pos;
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
    db_header head;
    if (walkHeaderAt(0, &head) != HEADER_OK)
        return;
    current = head;
    offset = 0;
    if (current.flags & skipFlags)
        next(skipFlags);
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
        fileError("read");
    }
    if (head)
        *head = current;
    return body;
}

// ---- writing ---------------------------------------------------------------

void db_file::writeHeaderAt(qint64 pos, const db_header &head)
{
    unsigned char raw[DB_HEADER_SIZE];
    encodeHeader(head, raw);
    if (!writeFile(pos, raw, DB_HEADER_SIZE))
        fileError("write");
}

// Only the two bytes of the flags change: nothing else of the header can be
// torn by a power cut during this write.
void db_file::writeFlagsAt(qint64 pos, uint16_t flags)
{
    // A record made live again brings back a name the names known lack.
    if (!(flags & RECORD_DELETED))
        forgetNames();
    unsigned char raw[2];
    put16(raw, flags);
    if (!writeFile(pos + 14, raw, 2))
        fileError("write");
}

void db_file::flagCopies(const QList<copyRef> &copies, uint16_t flags)
{
    for (const copyRef &c : copies)
        writeFlagsAt(c.pos, uint16_t(c.flags | flags));
}

// The live records before pos that carry the type and name of head.
QList<db_file::copyRef> db_file::olderLiveCopies(qint64 pos, const db_header &head)
{
    if (offsetOfCopies == pos)
        return olderCopies;
    const QByteArray name = storedName(head);
    QList<copyRef> copies;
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
    struct stat st;
    if (::fstat(file.handle(), &st) != 0)
        fileError("read");
    const qint64 size = st.st_size;
    if (chainEnd >= 0 && chainEnd == size)
        return chainEnd;

    knownEnd known;
    {
        std::lock_guard<std::mutex> guard(knownEndsLock);
        const auto it = knownEnds.find(fileKey(st));
        if (it != knownEnds.end())
            known = knownEnd(it->second.end, it->second.lastStart);
    }
    if (knownEndHolds(known.end, known.lastStart, size))
        return chainEnd = size;

    qint64 pos = offset >= 0 ? offset : 0;
    for (;;) {
        db_header head;
        switch (walkHeaderAt(pos, &head)) {
        case HEADER_OK:
            pos += head.len;
            break;
        case HEADER_END:
            return pos;
        default:
            throwDamaged(pos);
        }
    }
}

// Writes a whole record at the end of the chain in one write; a failed
// write is cut off again, so that no partial record ends later walks.
qint64 db_file::appendRecord(const QByteArray &data, int version, int type, const QString &name,
                             db_header *head)
{
    if (data.size() > qsizetype(UINT32_MAX) - DB_HEADER_SIZE) {
        errno = EFBIG;
        fileError("write");
    }
    const qint64 pos = appendPosition();
    head->magic = DB_MAGIC;
    head->len = uint32_t(DB_HEADER_SIZE + data.size());
    head->headver = 1;
    head->type = uint16_t(type);
    head->version = uint16_t(version);
    head->flags = 0;
    putName(head->name, name);

    QByteArray record(DB_HEADER_SIZE, Qt::Uninitialized);
    encodeHeader(*head, reinterpret_cast<unsigned char *>(record.data()));
    record.append(data);
    if (!writeFile(pos, record.constData(), record.size())) {
        const int err = errno;
        if (truncateFile(pos)) {
            chainEnd = pos;
        } else {
            perror("DB ftruncate()");
            trustEnd(-1, -1);
        }
        errno = err;
        fileError("write");
    }
    trustAppend(pos, pos + record.size(), type, storedName(*head));
    if (batching) {
        if (batchStart < 0)
            batchStart = pos;
        if (namesInUse.contains(type))
            namesInUse[type].insert(storedName(*head));
        if (liveIndexBuilt)
            liveIndex[{ type, storedName(*head) }].append({ pos, head->flags });
    }
    return pos;
}

// The record appended at pos reaches the disk; if it cannot, it is cut off
// again, so the operation that fails leaves the file as it was.
void db_file::syncAppended(qint64 pos)
{
    try {
        syncFile();
    } catch (errorEx &) {
        const int err = errno;
        const bool cut = truncateFile(pos);
        trustEnd(-1, -1);
        if (cut)
            chainEnd = pos;
        errno = err;
        throw;
    }
}

int db_file::addRecord(const QByteArray &data, int version, int type, const QString &name)
{
    db_header head;
    const qint64 pos = appendRecord(data, version, type, name, &head);
    // A newer copy of the current record's name: the current one is no
    // longer the newest, and erasing it leaves the name in use.
    if (offsetOfCopies == offset && head.type == current.type && storedName(head) == storedName(current))
        offsetOfCopies = -1;
    if (batching)
        unsynced = true;
    else
        syncAppended(pos);
    return 0;
}

// A record is never rewritten in place: a write cut short by a crash would
// leave a body mixing old and new bytes under a sound header. The new copy
// is appended and on disk before the old copy is flagged, so at every
// moment one whole copy is live.
int db_file::setRecord(const QByteArray &data, int version, int type, const QString &name)
{
    const QList<copyRef> replaced = liveCopiesOf(type, name);

    db_header head;
    const qint64 pos = appendRecord(data, version, type, name, &head);
    if (batching) {
        unsynced = true;
        for (const copyRef &c : replaced)
            pendingSupersede[c.pos] = uint16_t(c.flags | RECORD_DELETED | RECORD_OUTDATED);
        // The new copy is the only live one of its name from now on.
        if (liveIndexBuilt)
            liveIndex[{ type, storedName(head) }] = { { pos, head.flags } };
    } else {
        syncAppended(pos);
        if (!replaced.isEmpty()) {
            flagCopies(replaced, RECORD_DELETED | RECORD_OUTDATED);
            syncFile();
        }
    }
    current = head;
    offset = pos;
    olderCopies.clear();
    offsetOfCopies = pos;
    return 0;
}

QList<db_file::copyRef> db_file::liveCopiesOf(int type, const QString &name)
{
    if (batching && !name.isEmpty()) {
        if (!liveIndexBuilt)
            buildLiveIndex();
        return liveIndex.value({ type, storedForm(name) });
    }
    first(RECORD_DELETED);
    QList<copyRef> copies;
    if (find(type, name) == 0) {
        copies = olderCopies;
        copies.append({ offset, current.flags });
    }
    return copies;
}

// One walk over the chain of sound records; a damaged record ends it, as
// it ends every walk.
void db_file::buildLiveIndex()
{
    liveIndex.clear();
    for (qint64 pos = 0;;) {
        db_header h;
        if (walkHeaderAt(pos, &h) != HEADER_OK)
            break;
        if (!(h.flags & RECORD_DELETED))
            liveIndex[{ int(h.type), storedName(h) }].append({ pos, h.flags });
        pos += h.len;
    }
    liveIndexBuilt = true;
}

// Older live copies of the name are flagged first: erasing the newest copy
// alone would bring an older one back.
int db_file::eraseRecord()
{
    if (offset < 0)
        return -1;
    const QList<copyRef> older = olderLiveCopies(offset, current);
    const bool newest = offsetOfCopies == offset;
    current.flags |= RECORD_DELETED;
    if (batching) {
        for (const copyRef &c : older)
            pendingSupersede[c.pos] = uint16_t(c.flags | RECORD_DELETED | RECORD_OUTDATED);
        pendingErase[offset] = current.flags;
    } else {
        if (!older.isEmpty()) {
            flagCopies(older, RECORD_DELETED | RECORD_OUTDATED);
            syncFile();
        }
        writeFlagsAt(offset, current.flags);
        syncFile();
        // The walk that found the newest copy reached the end of the file;
        // when the file has grown since, another handle may have appended
        // a newer copy of the name.
        struct stat st;
        if (newest && chainEnd >= 0 && ::fstat(file.handle(), &st) == 0 && qint64(st.st_size) == chainEnd)
            forgetName(current.type, storedName(current));
    }
    firstFreeHint.clear();
    liveIndexBuilt = false;
    // Unless this was the newest copy, the name may still be in use.
    if (batching && namesInUse.contains(current.type)) {
        if (newest)
            namesInUse[current.type].remove(storedName(current));
        else
            namesInUse.remove(current.type);
    }
    return 0;
}

int db_file::renameRecord(int type, const QString &oldName, const QString &newName)
{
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
    if (!olderCopies.isEmpty()) {
        flagCopies(olderCopies, RECORD_DELETED | RECORD_OUTDATED);
        syncFile();
        olderCopies.clear();
    }
    firstFreeHint.clear();
    liveIndexBuilt = false;
    const QByteArray oldStored = storedName(current);
    putName(current.name, newName);
    forgetNames();
    writeHeaderAt(offset, current);
    syncFile();
    if (batching && namesInUse.contains(type)) {
        namesInUse[type].remove(oldStored);
        namesInUse[type].insert(storedName(current));
    }
    return 0;
}

// ---- batches -----------------------------------------------------------------

void db_file::beginBatch()
{
    if (batching)
        return;
    batching = true;
    batchStart = -1;
    batchLost = false;
    namesInUse.clear();
    firstFreeHint.clear();
    liveIndex.clear();
    liveIndexBuilt = false;
}

// Cuts the file back to where the batch began: what it appended was never
// confirmed, and the copies it replaced were not flagged yet.
void db_file::dropBatchTail()
{
    if (batchStart < 0)
        return;
    const int err = errno;
    const qint64 start = batchStart;
    if (truncateFile(start)) {
        trustEnd(-1, -1);
        chainEnd = start;
        ::fdatasync(file.handle());
    } else {
        perror("DB ftruncate()");
        trustEnd(-1, -1);
    }
    liveIndexBuilt = false;
    namesInUse.clear();
    firstFreeHint.clear();
    errno = err;
}

// The appended records first, then the flags of the copies they replaced,
// then the flags of erased records: a crash at any point leaves each name
// with its newest whole copy or, once erased, without one.
void db_file::flushBatch()
{
    const QMap<qint64, uint16_t> supersede = std::exchange(pendingSupersede, {});
    const QMap<qint64, uint16_t> erase = std::exchange(pendingErase, {});
    if (unsynced) {
        unsynced = false;
        try {
            syncFile();
        } catch (errorEx &) {
            // A failed sync may have dropped the pages it could not write;
            // syncing again would not bring them back. Nothing the batch
            // appended so far counts.
            dropBatchTail();
            if (batching) {
                batchLost = true;
                lostErrno = savedErrno;
            }
            throw;
        }
        // What the batch appended so far is on disk: it is confirmed and
        // never cut back.
        batchStart = -1;
    }
    for (auto it = supersede.begin(); it != supersede.end(); ++it)
        writeFlagsAt(it.key(), it.value());
    if (!supersede.isEmpty() && !erase.isEmpty())
        syncFile();
    for (auto it = erase.begin(); it != erase.end(); ++it)
        writeFlagsAt(it.key(), it.value());
    if (!supersede.isEmpty() || !erase.isEmpty())
        syncFile();
    // Which of the erased names a later append of this batch took again is
    // not kept: the names are read anew when next needed.
    if (!erase.isEmpty())
        forgetNames();
}

void db_file::endBatch()
{
    batching = false;
    batchLost = false;
    batchStart = -1;
    namesInUse.clear();
    firstFreeHint.clear();
    liveIndex.clear();
    liveIndexBuilt = false;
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
    if (batching && batchLost) {
        // An earlier sync of this batch failed and cut off what it held: the
        // rest cannot be confirmed on its own.
        const int err = lostErrno;
        rollback();
        errno = err;
        fileError("write");
    }
    try {
        flushBatch();
    } catch (...) {
        endBatch();
        throw;
    }
    endBatch();
}

// ---- opening a database for work -------------------------------------------

db_file::repairReport db_file::openDatabase(const QString &fileName)
{
    db_file db(fileName, false);
    return db.repair();
}

// True when the bytes from pos to the end of the file are all zero: the
// file grew, but what was written there never reached the disk.
bool db_file::zeroFrom(qint64 pos)
{
    const int read = readData(file.handle(), pos, [](qint64, const char *bytes, qint64 n) { return allZero(bytes, n); });
    if (read < 0)
        fileError("read");
    return read == 1;
}

db_file::repairReport db_file::repair()
{
    repairReport report;
    report.created = created;
    // A writer killed before its sync may have left records in the page
    // cache only; they must be on disk before anything is flagged for them.
    syncFile();

    QHash<QPair<int, QByteArray>, copyRef> newest;
    QList<copyRef> older;
    qint64 pos = 0, last = -1;
    bool sound = true;
    for (;;) {
        db_header head;
        const headerState state = inspectHeaderAt(pos, &head);
        if (state == HEADER_UNREADABLE)
            fileError("read");
        if (state == HEADER_END)
            break;
        if (state == HEADER_OK) {
            if (!(head.flags & RECORD_DELETED)) {
                const QPair<int, QByteArray> key(head.type, storedName(head));
                const auto it = newest.find(key);
                if (it != newest.end())
                    older.append(*it);
                newest[key] = {pos, head.flags};
            }
            last = pos;
            pos += head.len;
            continue;
        }
        // A crash during an append leaves the last record cut short: its
        // header, or a length running past the end of the file, or (after
        // a power cut) a tail of zero bytes. It is kept beside the database
        // and cut off, so the file takes new records at once.
        const qint64 left = sizeAtReadAhead - pos;
        const bool torn = state == HEADER_BROKEN ? (left < DB_HEADER_SIZE || head.len >= DB_HEADER_SIZE)
                                                 : zeroFrom(pos);
        if (!torn) {
            sound = false;
            break;
        }
        if (!keepDamaged(pos, &report.damagedFile))
            fileError("write");
        if (!truncateFile(pos))
            fileError("write");
        syncFile();
        report.tornTailAt = pos;
        report.tornTailBytes = left;
        break;
    }

    if (!older.isEmpty()) {
        flagCopies(older, RECORD_DELETED | RECORD_OUTDATED);
        syncFile();
        report.olderCopiesFlagged = int(older.size());
    }
    if (sound) {
        trustEnd(pos, last);
        QHash<int, QSet<QByteArray>> names;
        for (auto it = newest.cbegin(); it != newest.cend(); ++it)
            names[it.key().first].insert(it.key().second);
        withKnownEnd(file.handle(), [&](const FileKey &, knownEnd *known, qint64) {
            if (known && known->end == pos) {
                known->allTypes = true;
                known->names = std::move(names);
            }
        });
    }
    return report;
}

// ---- compaction ------------------------------------------------------------

// Copies the kept records into newFd, joining neighbouring records into one
// range. Stops at the first damaged record and reports its offset.
bool db_file::copyRecords(int dropFlags, int newFd, qint64 *damagedFrom)
{
    const int fd = file.handle();
    QByteArray buffer;
    qint64 written = 0;
    bool inKernel = true;
    auto copyRange = [&](qint64 from, qint64 to) {
        while (from < to) {
            const qint64 n = qMin(COPY_CHUNK, to - from);
            // The kernel copies without a round trip through this process
            // where the file system allows it.
            if (inKernel) {
                loff_t in = from, out = written;
                const ssize_t got = ::copy_file_range(fd, &in, newFd, &out, size_t(n), 0);
                if (got > 0) {
                    from += got;
                    written += got;
                    continue;
                }
                if (got == 0 || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP))
                    return false;
                inKernel = false;
            }
            if (buffer.isEmpty())
                buffer.resize(COPY_CHUNK);
            if (readAt(fd, buffer.data(), n, from) != n || !writeAt(newFd, buffer.constData(), n, written))
                return false;
            from += n;
            written += n;
        }
        return true;
    };

    qint64 pos = 0, rangeStart = 0, rangeEnd = 0;
    for (;;) {
        db_header head;
        const headerState state = inspectHeaderAt(pos, &head);
        if (state == HEADER_UNREADABLE)
            return false;
        if (state != HEADER_OK) {
            if (state != HEADER_END)
                *damagedFrom = pos;
            break;
        }
        if (!(head.flags & dropFlags)) {
            if (rangeEnd != pos) {
                if (!copyRange(rangeStart, rangeEnd))
                    return false;
                rangeStart = pos;
            }
            rangeEnd = pos + head.len;
        }
        pos += head.len;
    }
    return copyRange(rangeStart, rangeEnd);
}

// The bytes from a damaged record to the end of the file may still hold
// records worth rescuing by hand; they are kept in a new file beside the
// database, whose name keptIn receives.
bool db_file::keepDamaged(qint64 from, QString *keptIn)
{
    QByteArray keepName;
    const int keepFd = createBeside(folder.get(), leaf + "{damaged}", &keepName);
    if (keepFd < 0)
        return false;
    // Holes and zero bytes stay holes: the copy takes no more disk than the
    // bytes took in the database, even when the file grew by a huge hole.
    qint64 end = from;
    bool ok = readData(file.handle(), from, [&](qint64 pos, const char *bytes, qint64 n) {
                  end = pos + n;
                  return allZero(bytes, n) || writeAt(keepFd, bytes, n, pos - from);
              }) == 1;
    struct stat st;
    ok = ok && ::fstat(file.handle(), &st) == 0 && ::ftruncate(keepFd, qMax<qint64>(st.st_size, end) - from) == 0;
    ok = ok && ::fsync(keepFd) == 0;
    ok = ::close(keepFd) == 0 && ok;
    if (!ok) {
        // The damaged bytes are still in the database: nothing is lost.
        removeMade(folder.get(), keepName);
        return false;
    }
    syncDirectory();
    *keptIn = folderPath + "/" + QFile::decodeName(keepName);
    printf("Damaged records from offset %lld kept in %s\n", static_cast<long long>(from),
           QFile::encodeName(*keptIn).constData());
    return true;
}

// The new file replaces the database in one rename, after it is safely on
// disk: at every moment the database name holds either the old or the new
// complete file. The new file is one this process has just made in the
// database's folder (never a file or link found under its name), and it
// replaces the database only while the name still leads to the file this
// handle has open: a file another user put there meanwhile stays as it is.
// A database reached through a symbolic link is replaced where it lies; the
// link stays.
int db_file::compact(int dropFlags)
{
    flushBatch();
    struct stat st;
    if (::fstat(file.handle(), &st) != 0)
        fileError("read");
    QByteArray newName;
    UniqueFd newFd(createBeside(folder.get(), leaf + "{new}", &newName));
    if (!newFd.valid())
        fileError("open");
    switch (giveAccessOf(file.handle(), st, newFd.get())) {
    case AccessGiven::ALL:
        break;
    case AccessGiven::NOT_THE_OWNER:
        // Only its owner's own closing compacts it; the erased records
        // stay flagged until then, and the file stays valid as it is.
        removeMade(folder.get(), newName);
        printf("Not compacted: %s belongs to another user\n", QFile::encodeName(fileName).constData());
        return 0;
    case AccessGiven::FAILED:
        removeMade(folder.get(), newName);
        return 1;
    }

    qint64 damagedFrom = -1;
    QString keptIn;
    // The new file takes the lock before it takes the name: no other
    // process can open it in between.
    db_lock *held = db_lock::held(fileName);
    bool ok = copyRecords(dropFlags, newFd.get(), &damagedFrom);
    ok = ok && (damagedFrom < 0 || keepDamaged(damagedFrom, &keptIn));
    ok = ok && ::fsync(newFd.get()) == 0;
    ok = ok && (!held || db_lock::lockFile(newFd.get()));
    UniqueFd lockFd;
    if (ok && held) {
        lockFd.reset(::fcntl(newFd.get(), F_DUPFD_CLOEXEC, 0));
        ok = lockFd.valid();
    }
    if (!ok) {
        removeMade(folder.get(), newName);
        return 1;
    }
    const QString newPath = folderPath + "/" + QFile::decodeName(newName);
    if (replaceHook)
        replaceHook(newPath);

    struct stat named;
    if (::fstatat(folder.get(), leaf.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev
        || named.st_ino != st.st_ino) {
        QString text = "数据库文件名已不再指向打开的数据库文件，没有压缩，文件都保持原样'" + fileName + "'";
        struct stat now;
        if (::fstat(file.handle(), &now) == 0 && now.st_nlink == 0) {
            // The database has no name left: the compacted copy is all that
            // will hold its records once it is closed.
            text += "\n数据库的记录保存在'" + newPath + "'";
        } else {
            removeMade(folder.get(), newName);
        }
        throw errorEx(text);
    }
    if (::renameat(folder.get(), newName.constData(), folder.get(), leaf.constData()) != 0) {
        removeMade(folder.get(), newName);
        return 1;
    }
    // Make the rename itself durable.
    syncDirectory();

    forgetNames();
    std::memset(&current, 0, sizeof current);
    offset = -1;
    chainEnd = -1;
    offsetOfCopies = -1;
    namesInUse.clear();
    firstFreeHint.clear();
    liveIndexBuilt = false;
    batchStart = -1;
    readAheadAt = -1;
    created = false;
    if (held)
        held->replaced(std::move(lockFd));
    useFile(std::move(newFd));
    // The new file may have the inode of a file this process knew before.
    forgetNames();
    return 0;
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

    QSet<QByteArray> walked;
    const QSet<QByteArray> &used = usedNames(type, &walked);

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
        if (!used.contains(candidate.toUtf8())) {
            if (batching)
                firstFreeHint.insert(hintKey, n);
            return candidate;
        }
    }
}

bool db_file::nameInUse(const QString &name, int type)
{
    QSet<QByteArray> walked;
    return usedNames(type, &walked).contains(name.toUtf8());
}

const QSet<QByteArray> &db_file::usedNames(int type, QSet<QByteArray> *walked)
{
    // Inside a batch the names of a type are collected once and then kept
    // up to date by this handle's own writes.
    if (!batching || !namesInUse.contains(type)) {
        // The names this process knows still hold those a batch has erased
        // but not yet flagged; replaced copies leave their name in use.
        const bool pending = !pendingErase.isEmpty();
        if (pending || !knownNames(type, walked)) {
            walked->clear();
            int walk = 0;
            // What this handle read before may be stale (another handle
            // renamed a record since), and the names walked may be kept
            // for the whole process.
            readAheadAt = -1;
            for (first(RECORD_DELETED); offset >= 0;) {
                if (current.type == type)
                    walked->insert(storedName(current));
                if ((walk = next(RECORD_DELETED)) != 0)
                    break;
            }
            if (walk >= 0 && !pending)
                rememberNames(type, *walked);
        }
        if (batching)
            namesInUse.insert(type, *walked);
    }
    return batching ? namesInUse[type] : *walked;
}

void db_file::fileError(const QString &operation)
{
    savedErrno = errno;
    errorText = "DB " + operation + "() '" + fileName + "'";
    throw errorEx(errorText, QString::fromLocal8Bit(strerror(savedErrno)));
}
