// Compaction: the database rewritten without its erased records into a new
// file beside it that gets the database's owner, group and access list, and
// put in its place in one rename.
#include "db_file.h"

#include "OpenFile.h"
#include "RecordFileIo.h"
#include "db_lock.h"
#include "errorEx.h"
#include "folderOps.h"
#include "recordBytes.h"

#include <QFile>
#include <QScopeGuard>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

using namespace recordBytes;

namespace {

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
    const bool own = db.st_uid == RecordFileIo::user();
    mode_t mode = db.st_mode & (own ? 0777 : 0600);
    QByteArray list;
    struct stat made;
    if (!RecordFileIo::listOf(dbFd, folderOps::ACCESS_LIST, &list) || !RecordFileIo::stat(newFd, &made))
        return AccessGiven::FAILED;
    if (!own && !RecordFileIo::giveOwner(newFd, db.st_uid, uid_t(-1))) {
        if (errno != EPERM)
            perror("DB fchown()");
        return AccessGiven::NOT_THE_OWNER;
    }
    bool groupKept = made.st_gid == db.st_gid;
    if (!groupKept) {
        groupKept = RecordFileIo::giveOwner(newFd, uid_t(-1), db.st_gid);
        if (!groupKept && errno != EPERM)
            perror("DB fchown()");
    }
    if (!groupKept) {
        if (list.isEmpty())
            mode &= ~mode_t(070);
        else
            list = folderOps::withoutOwningGroup(list);
    }
    if (!RecordFileIo::giveList(newFd, list))
        return AccessGiven::FAILED;
    // The mode comes last: with an access list its group bits are the
    // list's mask. Without a list, a file system that keeps no modes leaves
    // the file as it was made, for its owner alone.
    return RecordFileIo::giveMode(newFd, mode) || list.isEmpty() ? AccessGiven::ALL : AccessGiven::FAILED;
}

// The owner part of giveAccessOf alone: a file of another user gets its
// owner, or cannot be compacted (NOT_THE_OWNER).
AccessGiven ownerOf(const struct stat &db, int newFd)
{
    if (db.st_uid == RecordFileIo::user())
        return AccessGiven::ALL;
    if (RecordFileIo::giveOwner(newFd, db.st_uid, uid_t(-1)))
        return AccessGiven::ALL;
    if (errno == EPERM)
        return AccessGiven::NOT_THE_OWNER;
    perror("DB fchown()");
    return AccessGiven::FAILED;
}

db_file::ReplaceHook replaceHook;

} // namespace

void db_file::setReplaceHook(ReplaceHook hook)
{
    replaceHook = std::move(hook);
}

// ---- compaction ------------------------------------------------------------

// Copies the kept records into newFd, joining neighbouring records into one
// range, and indexes the live ones where they land. Stops at the first
// damaged record and reports its offset.
bool db_file::copyRecords(int dropFlags, int newFd, qint64 *damagedFrom, RecordIndex *index)
{
    const int fd = file.handle();
    QByteArray buffer;
    qint64 written = 0;
    // The kernel copies without a round trip through this process where
    // the file system allows it.
    bool inKernel = true;
    auto copyRange = [&](qint64 from, qint64 to) {
        while (from < to) {
            const qint64 n = qMin(RecordFileIo::COPY_CHUNK, to - from);
            const qint64 got = RecordFileIo::copyBeside(fd, from, newFd, written, n, &inKernel, &buffer);
            if (got < 0)
                return false;
            from += got;
            written += got;
        }
        return true;
    };

    // Records whose flags in the copy differ from the bytes copied: those
    // this process counts as flagged, and confirmed records still marked
    // unconfirmed (the copy drops the confirmations).
    QList<QPair<qint64, uint16_t>> mended;
    qint64 pos = 0, rangeStart = 0, rangeEnd = 0;
    for (;;) {
        db_header head;
        uint16_t onDisk = 0;
        const headerState state = inspectHeaderAt(pos, &head, true, &onDisk);
        if (state == HEADER_UNREADABLE)
            return false;
        if (state != HEADER_OK) {
            if (state != HEADER_END)
                *damagedFrom = pos;
            break;
        }
        if (!(head.flags & dropFlags) && !(head.flags & RECORD_CONFIRMS)) {
            if (head.flags != onDisk || (head.flags & RECORD_UNCONFIRMED))
                mended.append({index->end, uint16_t(head.flags & ~RECORD_UNCONFIRMED)});
            if (rangeEnd != pos) {
                if (!copyRange(rangeStart, rangeEnd))
                    return false;
                rangeStart = pos;
            }
            rangeEnd = pos + head.len;
            if (!(head.flags & RECORD_DELETED))
                index->add(head.type, storedName(head), {index->end, head.len, head.headver, head.version, head.flags});
            index->lastStart = index->end;
            index->end += head.len;
        }
        pos += head.len;
    }
    if (!copyRange(rangeStart, rangeEnd))
        return false;
    for (const auto &[at, flags] : std::as_const(mended)) {
        unsigned char raw[2];
        put16(raw, flags);
        if (!RecordFileIo::writeBeside(newFd, raw, 2, at + 14))
            return false;
    }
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
    startWrite();
    flushBatch();
    // The walk settles which records count (confirmed, erased by a
    // confirmation) where their flags do not say it yet: the copy carries
    // that in its flags, as it carries no confirmation.
    indexReady();
    // The rename happens only under the database's lock: the db_lock of
    // this process, or, for a handle that has none, the lock on the file
    // itself, taken here for the compaction (refused while another process
    // holds it) and given up at its end.
    db_lock *held = db_lock::held(fileName);
    if (!held && !db_lock::lockFile(file.handle())) {
        const int err = errno;
        throw errorEx("数据库正被另一个程序使用'" + fileName + "'", folderOps::osError(err));
    }
    const auto unlockOwn = qScopeGuard([&] {
        if (!held)
            RecordFileIo::unlock(file.handle());
    });
    struct stat st;
    if (!RecordFileIo::stat(file.handle(), &st))
        fileError("fstat");
    QByteArray newName;
    UniqueFd newFd(RecordFileIo::createBeside(folder.get(), folderOps::newFileName(leaf), &newName, 0));
    if (!newFd.valid())
        fileError("open");
    // A failure keeps its reason before anything is cleaned up: the calls
    // that follow it (the removal, the closes, the unlock) may set errno.
    const auto failed = [&] {
        savedErrno = errno;
        RecordFileIo::removeMade(folder.get(), newName);
        return 1;
    };
    // The new file is the operator's alone until its bytes are on disk;
    // only a database of another user is given its owner now, which widens
    // nothing, and shows whether it can be compacted at all.
    switch (ownerOf(st, newFd.get())) {
    case AccessGiven::ALL:
        break;
    case AccessGiven::NOT_THE_OWNER:
        // Only its owner's own closing compacts it; the erased records
        // stay flagged until then, and the file stays valid as it is.
        RecordFileIo::removeMade(folder.get(), newName);
        printf("Not compacted: %s belongs to another user\n", QFile::encodeName(fileName).constData());
        return 0;
    case AccessGiven::FAILED:
        return failed();
    }

    qint64 damagedFrom = -1;
    QString keptIn;
    // The new file takes the lock before it takes the name: no other
    // process can open it in between.
    RecordIndex index;
    bool ok = copyRecords(dropFlags, newFd.get(), &damagedFrom, &index);
    ok = ok && (damagedFrom < 0 || keepDamaged(damagedFrom, &keptIn));
    ok = ok && RecordFileIo::syncBeside(newFd.get());
    // Now the access of the database, and that made durable too.
    ok = ok && giveAccessOf(file.handle(), st, newFd.get()) == AccessGiven::ALL && RecordFileIo::syncBeside(newFd.get());
    ok = ok && db_lock::lockFile(newFd.get());
    UniqueFd lockFd;
    if (ok && held) {
        lockFd.reset(RecordFileIo::duplicate(newFd.get()));
        ok = lockFd.valid();
    }
    if (!ok)
        return failed();
    const QString newPath = folderPath + "/" + QFile::decodeName(newName);
    if (replaceHook)
        replaceHook(newPath);

    struct stat named;
    if (!RecordFileIo::statAt(folder.get(), leaf, &named) || named.st_dev != st.st_dev
        || named.st_ino != st.st_ino) {
        QString text = "数据库文件名已不再指向打开的数据库文件，没有压缩，文件都保持原样'" + fileName + "'";
        struct stat now;
        if (RecordFileIo::stat(file.handle(), &now) && now.st_nlink == 0) {
            // The database has no name left: the compacted copy is all that
            // will hold its records once it is closed.
            text += "\n数据库的记录保存在'" + newPath + "'";
        } else {
            RecordFileIo::removeMade(folder.get(), newName);
        }
        throw errorEx(text);
    }
    if (!RecordFileIo::renameBeside(folder.get(), newName, leaf))
        return failed();
    // Make the rename itself durable.
    syncDirectory();

    // The old file's index goes with it; the new file's is what was copied.
    OpenFile::dropIndex(key);
    OpenFile::dropOverlay(key);
    std::memset(&current, 0, sizeof current);
    offset = -1;
    offsetOfCopies = -1;
    firstFreeHint.clear();
    batchStart = -1;
    readAheadAt = -1;
    created = false;
    if (held)
        held->replaced(std::move(lockFd));
    useFile(std::move(newFd));
    struct stat made;
    if (RecordFileIo::stat(file.handle(), &made) && qint64(made.st_size) == index.end) {
        index.mtime = made.st_mtim;
        OpenFile::install(key, std::move(index));
    } else {
        dropIndex();
    }
    return 0;
}
