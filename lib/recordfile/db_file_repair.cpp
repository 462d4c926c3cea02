// Opening a database for work: making durable what earlier runs left,
// moving a torn tail aside, flagging older live copies, and the index of
// what the walk found; the bytes of damaged records kept in a file of their
// own beside the database.
#include "db_file.h"

#include "OpenFile.h"
#include "RecordFileIo.h"
#include "db_lock.h"
#include "folderOps.h"
#include "recordBytes.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <limits>
#include <vector>

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

using namespace recordBytes;

// ---- opening a database for work -------------------------------------------

db_file::repairReport db_file::openDatabase(const QString &fileName)
{
    db_file db(fileName, false);
    const repairReport report = db.repair();
    db.setDoubt(false);
    return report;
}

// True when the bytes from pos to the end of the file are all zero: the
// file grew, but what was written there never reached the disk.
bool db_file::zeroFrom(qint64 pos)
{
    const int read = RecordFileIo::readData(file.handle(), pos, [](qint64, const char *bytes, qint64 n) { return allZero(bytes, n); });
    if (read < 0)
        fileError("pread");
    return read == 1;
}

db_file::repairReport db_file::repair()
{
    repairReport report;
    report.created = created;
    report.leftoverRemoved = removeLeftover();
    // Bytes a failed append of this process left behind the chain go first.
    const qint64 cut = OpenFile::pendingCut(key);
    if (cut >= 0) {
        if (!truncateFile(cut))
            fileError("ftruncate");
        OpenFile::setPendingCut(key, -1);
    }
    std::vector<walkedRecord> records;
    fileFlagsOnly = true;
    const auto overlaid = qScopeGuard([this] { fileFlagsOnly = false; });
    qint64 pos = 0;
    qint64 tornAt = -1;
    bool sound = true;
    for (;;) {
        db_header head;
        const headerState state = inspectHeaderAt(pos, &head);
        if (state == HEADER_UNREADABLE)
            fileError("pread");
        if (state == HEADER_END)
            break;
        if (state == HEADER_OK) {
            records.push_back({pos, head});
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
        if (torn) {
            tornAt = pos;
            report.tornTailBytes = left;
        } else {
            sound = false;
        }
        break;
    }

    // A file damaged before its end is left exactly as it is (it is refused
    // as it stands): what lies behind the damage may confirm or erase what
    // the walk saw before it, so nothing is settled from that part alone.
    if (!sound) {
        dropIndex();
        return report;
    }

    // The flags each record should carry, as every reader counts them.
    std::vector<uint16_t> flags = settledFlags(records, {}, &report.unconfirmedFlagged);

    using Key = QPair<int, QByteArray>;
    QHash<Key, size_t> newest;
    for (size_t i = 0; i < records.size(); ++i) {
        if (flags[i] & RECORD_DELETED)
            continue;
        const Key name(records[i].head.type, storedName(records[i].head));
        const auto it = newest.find(name);
        if (it != newest.end()) {
            flags[*it] |= RECORD_DELETED | RECORD_OUTDATED;
            report.olderCopiesFlagged++;
            *it = i;
        } else {
            newest.insert(name, i);
        }
    }
    // From now on this process counts what the file is to say, whatever
    // fails below.
    OpenFile::dropOverlay(key);
    for (size_t i = 0; i < records.size(); ++i)
        if (flags[i] != records[i].head.flags)
            OpenFile::overlay(key, records[i].pos, records[i].head.flags, flags[i]);

    // A writer killed before its sync may have left records in the page
    // cache only; they must be on disk before anything is flagged for them.
    syncFile();
    if (tornAt >= 0) {
        if (!keepDamaged(tornAt, &report.damagedFile))
            fileError(keepFailedAt);
        if (!truncateFile(tornAt)) {
            // The bytes stay in the database: the next open keeps them
            // once, not a second copy beside the first.
            RecordFileIo::removeMade(folder.get(), QFile::encodeName(QFileInfo(report.damagedFile).fileName()));
            report.damagedFile.clear();
            fileError("ftruncate");
        }
        syncFile();
        report.tornTailAt = tornAt;
        pos = tornAt;
    }
    // Records a confirmation committed lose their marks first, and that
    // reaches the disk before any copy they replace is flagged: an earlier
    // build, which knows neither the marks nor the confirmations, never
    // finds both copies gone.
    for (const bool committing : {true, false}) {
        bool wrote = false;
        for (size_t i = 0; i < records.size(); ++i) {
            const uint16_t was = records[i].head.flags;
            if (flags[i] == was || committing != ((was & RECORD_UNCONFIRMED) && !(flags[i] & RECORD_DELETED)))
                continue;
            if (!writeRawFlags(records[i].pos, flags[i]))
                fileError("pwrite");
            wrote = true;
        }
        if (wrote)
            syncFile();
    }
    OpenFile::dropOverlay(key);
    // The walk has seen every live record: the index of the file, which
    // spares later handles their walks.
    struct stat st;
    if (sound && RecordFileIo::stat(file.handle(), &st) && qint64(st.st_size) == pos) {
        RecordIndex index;
        index.end = pos;
        index.lastStart = records.empty() ? -1 : records.back().pos;
        index.mtime = st.st_mtim;
        index.liveFrom = pos;
        for (auto it = newest.cbegin(); it != newest.cend(); ++it) {
            const walkedRecord &r = records[*it];
            index.add(it.key().first, it.key().second, {r.pos, r.head.len, r.head.headver, r.head.version, flags[*it]});
            index.liveFrom = qMin(index.liveFrom, r.pos);
        }
        OpenFile::install(key, std::move(index));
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
    keepFailedAt = "openat";
    const int keepFd = RecordFileIo::createBeside(folder.get(), folderOps::damagedName(leaf), &keepName, from);
    if (keepFd < 0)
        return false;
    keepFailedAt = "pwrite";
    // Holes and zero bytes stay holes: the copy takes no more disk than the
    // bytes took in the database, even when the file grew by a huge hole.
    qint64 end = from;
    bool ok = RecordFileIo::readData(file.handle(), from, [&](qint64 pos, const char *bytes, qint64 n) {
                  end = pos + n;
                  if (allZero(bytes, n))
                      return true;
                  return RecordFileIo::writeBeside(keepFd, bytes, n, pos - from);
              }) == 1;
    struct stat st;
    if (ok)
        keepFailedAt = "ftruncate";
    ok = ok && RecordFileIo::stat(file.handle(), &st)
         && RecordFileIo::truncateUnseen(keepFd, qMax<qint64>(st.st_size, end) - from);
    if (ok)
        keepFailedAt = "fsync";
    ok = ok && RecordFileIo::syncBeside(keepFd);
    ok = RecordFileIo::close(keepFd) && ok;
    if (!ok) {
        // The damaged bytes are still in the database: nothing is lost.
        RecordFileIo::removeMade(folder.get(), keepName);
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
    const QByteArray name = folderOps::newFileName(leaf);
    struct stat st, db;
    if (!RecordFileIo::statAt(folder.get(), name, &st))
        return QString();
    const QString path = folderPath + "/" + QFile::decodeName(name);
    const bool theDatabase = !RecordFileIo::stat(file.handle(), &db) || (st.st_dev == db.st_dev && st.st_ino == db.st_ino);
    if (!S_ISREG(st.st_mode) || st.st_uid != RecordFileIo::user() || theDatabase) {
        printf("Left as it is, not a file of an unfinished compaction: %s\n", QFile::encodeName(path).constData());
        return QString();
    }
    if (!RecordFileIo::unlinkBeside(folder.get(), name)) {
        perror(QFile::encodeName(path).constData());
        return QString();
    }
    syncDirectory();
    printf("Removed %s, left by a compaction that did not finish\n", QFile::encodeName(path).constData());
    return path;
}
