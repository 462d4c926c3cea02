// Opening a database for work: making durable what earlier runs left,
// moving a torn tail aside, flagging older live copies, and the index of
// what the walk found; the bytes of damaged records kept in a file of their
// own beside the database.
#include "db_file.h"

#include "RecordFileIo.h"
#include "db_lock.h"

#include <QFile>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace recordFileIo;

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
    report.leftoverRemoved = removeLeftover();
    // A writer killed before its sync may have left records in the page
    // cache only; they must be on disk before anything is flagged for them.
    syncFile();

    using Key = QPair<int, QByteArray>;
    QHash<Key, RecordIndex::Place> newest;
    QList<QPair<Key, RecordIndex::Place>> older;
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
                const Key key(head.type, storedName(head));
                const auto it = newest.find(key);
                if (it != newest.end())
                    older.append({key, *it});
                newest[key] = {pos, head.len, head.headver, head.version, head.flags};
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

    for (const auto &[of, copy] : std::as_const(older))
        writeFlagsAt(copy.pos, uint16_t(copy.flags | RECORD_DELETED | RECORD_OUTDATED), of.first, of.second);
    if (!older.isEmpty()) {
        syncFile();
        report.olderCopiesFlagged = int(older.size());
    }
    // The walk has seen every live record: the index of the file, which
    // spares later handles their walks.
    struct stat st;
    if (sound && ::fstat(file.handle(), &st) == 0 && qint64(st.st_size) == pos) {
        RecordIndex index;
        index.end = pos;
        index.lastStart = last;
        index.mtime = st.st_mtim;
        index.liveFrom = pos;
        for (auto it = newest.cbegin(); it != newest.cend(); ++it) {
            index.add(it.key().first, it.key().second, *it);
            index.liveFrom = qMin(index.liveFrom, it->pos);
        }
        RecordIndex::install(key, std::move(index));
    } else {
        dropIndex();
    }
    return report;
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

// A compaction killed before its rename leaves its new file, a copy of the
// database's records, under the database's name and "{new}"; the database
// itself is never that file, since the rename replaces it in one step.
// Only while this process holds the database's lock is no compaction of it
// running. The leftover is removed when it is a regular file of the
// operator's own, by its name in the folder that was checked, never through
// a link; anything else standing there stays, and its place is told.
QString db_file::removeLeftover()
{
    if (!db_lock::held(fileName))
        return QString();
    const QByteArray name = leaf + "{new}";
    struct stat st, db;
    if (::fstatat(folder.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return QString();
    const QString path = folderPath + "/" + QFile::decodeName(name);
    const bool theDatabase = ::fstat(file.handle(), &db) != 0 || (st.st_dev == db.st_dev && st.st_ino == db.st_ino);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || theDatabase) {
        printf("Left as it is, not a file of an unfinished compaction: %s\n", QFile::encodeName(path).constData());
        return QString();
    }
    if (::unlinkat(folder.get(), name.constData(), 0) != 0) {
        perror(QFile::encodeName(path).constData());
        return QString();
    }
    syncDirectory();
    printf("Removed %s, left by a compaction that did not finish\n", QFile::encodeName(path).constData());
    return path;
}
