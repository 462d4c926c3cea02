#ifndef ROZI_DB_FILE_H
#define ROZI_DB_FILE_H

#include "RecordIndex.h"
#include "UniqueFd.h"
#include "WriteState.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>

#include <functional>
#include <vector>

#include <cstdint>

class db_reader;

#define DB_MAGIC 0xCADB1969u
enum { DB_HEADER_SIZE = 96, DB_NAME_SIZE = 80 };

enum record_type {
    KEY_RECORD = 1,
    REQ_RECORD = 2,
    CERT_RECORD = 3,
    CRL_RECORD = 4,
    TEMP_RECORD = 5,
    SETTING_RECORD = 6,
};

enum record_flag {
    RECORD_DELETED = 1,
    RECORD_OUTDATED = 2,
    // Appended by a write that confirms it, together with the two bits
    // above: the record counts only where a later confirmation covers it
    // (see db_file). Earlier builds test only those two bits and pass such
    // a record by, as a replaced copy.
    RECORD_UNCONFIRMED = 4,
    // A confirmation: always erased and outdated as well, so that walks,
    // undelete and compaction (of this build and earlier ones) pass it by.
    RECORD_CONFIRMS = 8,
};

// The 96-byte record header. On disk every integer is big-endian; headers
// handed to callers are in host byte order.
struct db_header {
    uint32_t magic;
    uint32_t len;
    uint16_t headver;
    uint16_t type;
    uint16_t version;
    uint16_t flags;
    char name[DB_NAME_SIZE];
};
static_assert(sizeof(db_header) == DB_HEADER_SIZE, "record header must be 96 bytes");

// A handle on the database file, opened for one operation and closed by its
// destructor. Nothing here locks: the shell holds a db_lock for as long as a
// database is open, so a second process cannot open it, and every handle on
// that name works on the file the db_lock opened and checked (a copy of its
// descriptor), never on whatever the name leads to by then. Without a
// db_lock a handle walks and opens the name as db_lock does. Files beside
// the database ({new}, {damaged}) are made and renamed relative to the
// folder that was checked.
//
// Keeping records safe across a killed process, a power cut or a failing
// disk: every write has one commit point, and it throws exactly when it did
// not reach it (the file's live records are then what they were).
// - A record is never rewritten in place. Appended records carry
//   RECORD_UNCONFIRMED together with RECORD_DELETED | RECORD_OUTDATED, so
//   that every reader (this build's, and earlier ones that know only the
//   last two) passes them by as replaced copies; they count only once
//   confirmed. The write syncs them, appends a confirmation (a record of
//   type CONFIRMATION_TYPE, flagged RECORD_DELETED | RECORD_OUTDATED |
//   RECORD_CONFIRMS, whose body names the offset its write began
//   appending at and the records the write erases or replaces) and syncs
//   again. That sync is the commit point. A write that only erases (a
//   single or batch delete) appends its confirmation alone. After the
//   commit point the confirmed records lose their three flags, synced,
//   and only then are the replaced and erased records flagged: at no
//   moment does an earlier build, which drops confirmations when it
//   compacts, find a name with neither its old copy nor its new one. A
//   failure there is no failure of the write (afterCommitFailure); the
//   confirmation says what is left to do, and the next open does it.
// - Every reader settles the file by one rule (settledFlags, with
//   readConfirmation): an unconfirmed record counts where a later
//   confirmation covers it (from its write's first offset on, never an
//   earlier failed write's records); what a confirmation names erased is
//   erased, if it names the start of a record before it. A confirmation
//   longer than a write could make is no confirmation, and is not read.
//   A confirmation of this build (version 2) ends in a check of its body
//   and its own offset (the first 8 bytes of their SHA-256): one whose
//   body did not reach the disk whole (a crash left its header, its body
//   reads as zeros) confirms nothing. Confirmations without a check
//   (version 1, written by the build before) are read as it wrote them.
//   A write syncs its records before it writes their confirmation, so the
//   check need not cover their bytes: two syncs per commit, as before.
// - A write that fails before its commit point cuts off what it appended;
//   where the file cannot be cut, its records stay as they were appended
//   (nobody counts them) and its confirmation is voided (RECORD_CONFIRMS
//   cleared). Where it cannot be voided either, the outcome is unknown:
//   inDoubt, and nothing touches the records until the next open settles
//   it from the confirmation.
// - A rename's header is written in place and commits at its sync; a
//   failure before it writes the old header back.
// - When an in-place write cannot be undone, the outcome is unknown too.
// - Every write operation returns only after what it wrote is on disk,
//   except inside a batch (beginBatch/commit), which commits once at its
//   end.
// - After a crash between an append and its flag, a name can have two live
//   copies: the newest one counts everywhere (find, setRecord, eraseRecord,
//   renameRecord), and openDatabase flags the older ones.
// - A record cut short by a crash during its append (the torn tail) is moved
//   to a new file beside the database (fileName + "{damaged}", or that name
//   with a random ending when taken) and cut off by openDatabase.
//
// What holds for earlier builds, exactly (no promise beyond it): the
// format is theirs; they know the flags erased and outdated only, and pass
// every marked record and every confirmation by. An earlier build reads
// what this build committed once this build has opened the file
// (openDatabase writes what every confirmation settles) or once the write
// finished its clean-up after its commit point. A crash inside that short
// window after a commit (measured: a save's clean-up ends about 0.5 ms
// after its commit sync), followed by a downgrade, can show an earlier
// build a batch in part, or hide a record this build committed. The build
// before this one, which reads confirmations without a check, takes one of
// version 2 for no confirmation: for it, such a write counts as not
// committed until this build has opened the file.
//
// A damaged record elsewhere (a header cut short, a length below 96 or past
// the end of the file) ends every walk; the records before it stay readable,
// nothing is appended behind it, and compaction keeps the good records and
// moves the unreadable rest aside instead of dropping it.
//
// Finding, replacing and erasing one record read no other: the process
// keeps an index of the live records of each file it worked on (type and
// name to place, and where the chain of records ends; see RecordIndex),
// built by the walk of openDatabase or by the first walk a handle needs,
// and kept up to date by every write. A handle checks it against the file
// first: any change behind its back (another process writing) makes the
// next use walk the file again. A damaged file has no index: every use
// walks it.
class db_file
{
public:
    // What openDatabase found and mended.
    struct repairReport
    {
        bool created = false;      // the file did not exist
        qint64 tornTailAt = -1;    // where the torn tail was cut off; -1: none
        qint64 tornTailBytes = 0;  // bytes moved to damagedFile
        // The new file that holds them: fileName + "{damaged}", or that name
        // with a random ending when it was taken.
        QString damagedFile;
        int olderCopiesFlagged = 0;
        // The file an unfinished compaction left beside the database
        // (fileName + "{new}"), removed; empty: none.
        QString leftoverRemoved;
        // Records of writes that never reached their commit point, flagged.
        int unconfirmedFlagged = 0;
    };

    // Opens a database for work: the shell calls this once, after taking
    // the db_lock and before the lists read their records. It creates a
    // missing file, makes what earlier runs left in the file durable, moves
    // a torn tail aside and cuts it off, removes the new file a compaction
    // killed before its end left beside the database (the database is
    // whole: that copy is of no use), flags older live copies of a name
    // (RECORD_DELETED | RECORD_OUTDATED) and remembers the end of the chain
    // so that the short-lived handles of the lists append without a walk.
    // Damage before the tail stays where it is, and the file is then left
    // exactly as it is: nothing settled from the part before the damage is
    // written (appends stay refused until compaction moves it aside).
    // Throws errorEx like the constructor.
    static repairReport openDatabase(const QString &fileName);

    explicit db_file(const QString &fileName);
    // Commits an open batch; a failure is printed, not thrown.
    ~db_file();
    db_file(const db_file &) = delete;
    db_file &operator=(const db_file &) = delete;

    void first(int skipFlags = RECORD_DELETED);
    int next(int skipFlags = RECORD_DELETED);
    bool isEnd() const { return offset < 0; }
    bool checkMagic();
    // With a name, the newest live copy of that name from the current
    // record on becomes current; with an empty name the first record of
    // the type does, so that a walk visits every record.
    int find(int type, const QString &name);
    int getHeader(db_header *head) const;
    QByteArray loadRecord(db_header *head = nullptr);
    // addRecord leaves the current record as it was; setRecord makes the
    // new copy current.
    int addRecord(const QByteArray &data, int version, int type, const QString &name);
    int setRecord(const QByteArray &data, int version, int type, const QString &name);
    // Erases the current record and any older live copy of its name.
    int eraseRecord();
    // A rename whose sync fails writes the old header back before the
    // errorEx propagates; only when that write fails too does the record
    // keep the new name (and every find meets it there).
    int renameRecord(int type, const QString &oldName, const QString &newName);
    // A database of another user is compacted only where the new file can
    // be given its owner (as root); otherwise it stays as it is, which is
    // no failure: its owner's own closing compacts it. After a failure (1)
    // failureErrno() is the system's reason.
    int compact(int dropFlags);
    // The errno of this handle's last failed call (0 when none failed).
    int failureErrno() const { return savedErrno; }
    QString uniqueName(const QString &name, int type);
    // Whether a live record of type carries exactly this name.
    bool nameInUse(const QString &name, int type);
    // operation: the system call that failed, as in "DB fdatasync() '<file>'
    // (<error>)".
    [[noreturn]] void fileError(const QString &operation);

    // Batches: many writes on one handle, made durable together.
    //
    //   db_file db(fileName);
    //   db.beginBatch();
    //   for (item : items)
    //       db.addRecord(body, version, type, db.uniqueName(name, type));
    //   db.commit();
    //
    // Inside a batch the writes are not synced one by one: commit syncs the
    // appended records, then appends the batch's one confirmation and
    // syncs it (the commit point), then clears the new records' marks, and
    // writes the flags of the copies they replaced and of erased records,
    // with a sync each. A crash before the commit point keeps none of the
    // batch, one after it all of it, erasures included; never does it
    // lose or tear a record that was there before.
    //
    // Inside a batch, walks and finds see the flags still to be written;
    // uniqueName, find, setRecord and eraseRecord look names up in the
    // index, so importing or erasing 10,000 items costs at most one walk
    // and a constant number of syncs, however many records it replaces or
    // erases. The handle must be the only writer of the file while the
    // batch is open. renameRecord and compact first write out what the
    // batch holds, with its syncs; commit ends the batch.
    //
    // When commit cannot make the appended records durable (the first sync
    // fails), none of the batch counts as stored: the file is cut back to
    // where the batch began, no copy of the batch's replaced records was
    // flagged yet, and the errorEx propagates. The file is then exactly as
    // it was before the batch (nothing was appended to a sound file behind
    // records of another writer); where it cannot be cut, it holds the
    // batch's records flagged as a failed append leaves them, and the same
    // live records as before. Once the appended records are synced,
    // commit's later failures (writing the flags) leave both copies of a
    // replaced name live; the newest counts, and openDatabase flags the
    // older one.
    void beginBatch();
    void commit();
    // Gives up an open batch: nothing it appended since its last sync
    // counts (the file is cut back), and none of its flags are written.
    void rollback();
    bool inBatch() const { return batching; }
    // Where the open batch began appending; -1 outside a batch or before
    // its first append.
    qint64 batchStartOffset() const { return batchStart; }

    // A write returns normally once it committed, even when a step after
    // its commit point failed (flagging the copies it replaced, syncing
    // those flags): the newest copy already counts, and the next open or
    // compaction cleans up. That later failure is reported here; empty when
    // none. Each write clears it.
    QString afterCommitFailure() const { return laterFailure; }
    // Whether a write on the file failed in a way that leaves its outcome
    // unknown (its commit could neither be confirmed nor taken back). Every
    // write on the file throws until openDatabase opens it again and
    // settles the question from what the file holds.
    static bool inDoubt(const QString &fileName);

    QString getFileName() const { return fileName; }
    qint64 currentOffset() const { return offset; }

    // Body primitives shared by every item body. Writers append to the body
    // under construction, so a body is always exactly as large as what was
    // put into it; readers go through a bounded db_reader.
    static int putInt(QByteArray &body, uint32_t value);
    static uint32_t getInt(db_reader &body);
    static int putBool(QByteArray &body, bool value);
    static bool getBool(db_reader &body);
    static int putString(QByteArray &body, const QString &text);
    static QString getString(db_reader &body);

    // The header name field for a text: UTF-8 cut to 79 bytes at a
    // character boundary, zero-filled to 80 bytes.
    static void putName(char *field, const QString &name);
    // The stored name as text. Files written elsewhere may hold a name cut
    // inside a character; that broken last character is not part of it.
    static QString headerName(const db_header &head);

    // Test hook: sees every read, write, sync and truncation of the
    // database file, in order. A non-zero result makes that call fail with
    // that errno. Null (the default) for normal operation.
    // A negative result makes a write put the first half of its bytes into
    // the file, then fail with that errno negated. IO_OPEN, IO_RENAME and
    // IO_UNLINK are the files compaction and repair make beside the
    // database, its rename over the database, and their removal; writes
    // and syncs of those files count as IO_WRITE and IO_SYNC.
    enum ioOp { IO_READ, IO_WRITE, IO_SYNC, IO_TRUNCATE, IO_OPEN, IO_RENAME, IO_UNLINK };
    using ioHook = std::function<int(ioOp op, qint64 pos, qint64 len)>;
    static void setIoHook(ioHook hook);

    // Test hook: called in compaction with the new file's name once it is
    // complete on disk, before it replaces the database. Empty by default.
    using ReplaceHook = std::function<void(const QString &newFile)>;
    static void setReplaceHook(ReplaceHook hook);

private:
    // A record of the chain and its header (flags as the file has them).
    struct walkedRecord
    {
        qint64 pos;
        db_header head;
    };
    // A record found by a walk: where it lies and its flags.
    struct copyRef
    {
        qint64 pos;
        uint16_t flags;
    };
    using appendedRecord = WriteState::Appended;
    using pendingFlag = WriteState::Flag;

    // What lies at a file offset where a record should start.
    enum headerState { HEADER_OK, HEADER_END, HEADER_BROKEN, HEADER_FOREIGN, HEADER_UNREADABLE };

    // The type of a confirmation; no list reads it.
    enum { CONFIRMATION_TYPE = 0 };

    qint64 readFile(qint64 pos, void *buf, qint64 n);
    // written receives how many bytes reached the file, also on a failure.
    bool writeFile(qint64 pos, const void *buf, qint64 n, qint64 *written = nullptr);
    bool writeRawFlags(qint64 pos, uint16_t flags, qint64 *written = nullptr);
    void runAlone(const std::function<void()> &write);
    void confirmAppended(const QMap<qint64, pendingFlag> &erase, const QList<appendedRecord> &records);
    // Whether head is a confirmation a write of this build could have
    // made at pos; if so, from receives where its write began appending,
    // then entry each record it names erased (ascending, each before pos),
    // read a piece at a time.
    bool readConfirmation(qint64 pos, const db_header &head, const std::function<void(qint64 from)> &start,
                          const std::function<void(qint64 at, uint16_t flags)> &entry);
    // The flags each record of the chain counts with, read from the file
    // (its flags and its confirmations), the one rule of every reader.
    // Records of own count as live (this handle's batch, not committed
    // yet); uncommitted receives how many were never committed.
    std::vector<uint16_t> settledFlags(const std::vector<walkedRecord> &records, const QSet<qint64> &own,
                                       int *uncommitted = nullptr);
    bool undoAppended(qint64 from, qint64 lastStart, qint64 confirmationAt, qint64 tornAt,
                      const QList<appendedRecord> &records);
    void cleanUpAfterCommit(const QMap<qint64, pendingFlag> &supersede, const QMap<qint64, pendingFlag> &erase,
                            const QList<appendedRecord> &records);
    void cutPending();
    void syncFile();
    bool truncateFile(qint64 size);
    // withPending: the flags a batch still holds count.
    headerState inspectHeaderAt(qint64 pos, db_header *head, bool withPending = true, uint16_t *onDisk = nullptr);
    headerState walkHeaderAt(qint64 pos, db_header *head);
    // The flags the record at pos counts with for this handle, given its
    // flags on disk: the one rule of every read of a header. withPending:
    // the write this handle holds counts (its records, its flags).
    uint16_t countedFlags(qint64 pos, uint16_t onDisk, bool withPending) const;
    qint64 appendPosition();
    qint64 appendRecord(const QByteArray &data, int version, int type, const QString &name, db_header *head);
    void writeFlagsAt(qint64 pos, uint16_t flags, int type, const QByteArray &name);
    void flagCopies(const QList<copyRef> &copies, uint16_t flags, int type, const QByteArray &name);
    QList<copyRef> olderLiveCopies(qint64 pos, const db_header &head);
    void dropAppended(qint64 pos, qint64 lastStart);
    void moveInIndex(const db_header &from, const db_header &to);
    void flushBatch();
    void startWrite();
    void afterCommit(const std::function<void()> &step);
    void setDoubt(bool doubt);
    void dropBatchTail();
    void endBatch();
    // The live copies of (type, name), oldest first, as setRecord replaces
    // them: from the index, otherwise by a walk (which leaves the newest
    // copy current).
    QList<copyRef> liveCopiesOf(int type, const QString &name);
    int findIndexed(int type, const QByteArray &wanted);
    QSet<QByteArray> walkNames(int type);
    [[noreturn]] void throwDamaged(qint64 pos) const;
    bool copyRecords(int dropFlags, int newFd, qint64 *damagedFrom, RecordIndex *index);
    bool keepDamaged(qint64 from, QString *keptIn);
    bool zeroFrom(qint64 pos);
    void open();
    void useFile(UniqueFd fd);
    void syncDirectory();
    repairReport repair();
    QString removeLeftover();
    db_file(const QString &fileName, bool walk);

    // The index of this file (db_file_index.cpp). indexReady checks it
    // against the file and builds it anew when the file changed behind
    // this process's back; false when the file
    // cannot have one (damaged at damagedAt). Handles call it before they
    // write, so that what they write is taken into a current index.
    bool indexReady();
    bool buildIndex();
    // The live copies of (type, name) in the index, without those the
    // batch has flagged already; oldest first.
    QList<copyRef> indexedCopies(int type, const QByteArray &name);
    bool indexedHeaderAt(qint64 pos, int type, const QByteArray &name, db_header *head);
    // Takes a write of this handle into the index: change says false when
    // it cannot, and the index is dropped.
    void updateIndex(const std::function<bool(RecordIndex &)> &change);
    void dropIndex();
    // The file was cut back to at, where this handle's appends began.
    void cutIndex(qint64 at, qint64 lastStart);
    // Where first() may start: every record before it is erased.
    qint64 skipHint();
    void noteFirstLive(qint64 pos);

    QFile file;
    QString fileName;
    // The folder the file lies in (O_PATH, the folder that was checked),
    // the file's name there, and the folder's path for messages. New files
    // beside the database are made and renamed relative to it.
    UniqueFd folder;
    QByteArray leaf;
    QString folderPath;
    QString errorText;
    int savedErrno = 0;
    QString savedCall;
    QString laterFailure;
    db_header current; // host byte order
    qint64 offset = -1;
    // The file's identity, for the index; the index's count of writes when
    // this handle last looked.
    RecordIndex::FileKey key;
    quint64 seenGeneration = 0;
    // Where the last index build found the chain damaged.
    qint64 damagedAt = -1;
    // Walks read the file in large pieces, not one header at a time; every
    // write of this object drops what was read.
    QByteArray readAhead;
    qint64 readAheadAt = -1;
    qint64 sizeAtReadAhead = 0;
    // The file did not exist before this handle (or the db_lock it works
    // through) made it.
    bool created = false;
    // Every record before this offset is flagged: first() stood here.
    qint64 liveFrom = -1;
    // The older live copies of the current record's name, when find
    // established them (offsetOfCopies == offset).
    QList<copyRef> olderCopies;
    qint64 offsetOfCopies = -1;

    // The write this handle holds until it commits: what it appended, the
    // flags it has still to write.
    WriteState write;
    bool batching = false;
    // Every record before this offset is erased, counting the batch's
    // flags not yet written.
    qint64 batchLiveFrom = 0;
    // The end of the chain when the batch first appended: commit cuts the
    // file back here when the batch cannot be made durable. With it, where
    // the last record before it starts, and the same for the last append.
    qint64 batchStart = -1;
    qint64 batchLastStart = -1;
    qint64 lastStartBeforeAppend = -1;
    // The walk of openDatabase reads the flags as the file holds them, not
    // what this process counts beyond them.
    bool fileFlagsOnly = false;
    // A sync inside the batch failed and cut the batch off; commit fails.
    bool batchLost = false;
    int lostErrno = 0;
    QString lostCall;
    // The call keepDamaged failed at.
    const char *keepFailedAt = "openat";
    // Per type and base name, the counter of the last name uniqueName gave.
    QHash<QPair<int, QString>, int> firstFreeHint;
};

#endif
