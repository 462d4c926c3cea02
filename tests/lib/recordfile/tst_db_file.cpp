#include <QtTest>
#include <QCryptographicHash>

#include <csignal>
#include <cstring>
#include <optional>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "DiskFaults.h"
#include "IoTrace.h"
#include "OtherUser.h"
#include "RawRecord.h"
#include "ScopedHook.h"
#include "TestFiles.h"
#include "db_file.h"
#include "db_lock.h"
#include "db_reader.h"
#include "errorEx.h"
#include "errorOf.h"
#include "utf8Cut.h"

namespace {

QByteArray be16(quint16 v)
{
    QByteArray b(2, '\0');
    qToBigEndian(v, b.data());
    return b;
}

QByteArray filler(int n, char c = 'x')
{
    return QByteArray(n, c);
}

// 20 certificates of 1,000 bytes each, every third erased: a file that
// compaction has something to drop from.
QList<RawRecord> partlyErased()
{
    QList<RawRecord> recs;
    for (int i = 0; i < 20; ++i)
        recs.append({CERT_RECORD, QString("c%1").arg(i), filler(1000), i % 3 ? 0 : int(RECORD_DELETED)});
    return recs;
}

int fileMode(const QString &name)
{
    struct stat st;
    if (stat(QFile::encodeName(name).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// Names of the records a walk with skipFlags visits, in file order.
QStringList walk(db_file &db, int skipFlags)
{
    QStringList names;
    db.first(skipFlags);
    while (!db.isEnd()) {
        db_header head;
        db.getHeader(&head);
        // A walk of every record meets the confirmations of the writes too.
        if (!(head.flags & RECORD_CONFIRMS))
            names << db_file::headerName(head);
        if (db.next(skipFlags) != 0)
            break;
    }
    return names;
}

// Makes writes past `bytes` fail with EFBIG instead of killing the process.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes)
    {
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim = old;
        lim.rlim_cur = rlim_t(bytes);
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }

private:
    rlimit old;
    void (*oldHandler)(int);
};

const char *HOLD_LOCK = "--hold-lock";
const char *HOLD_TOOLKIT_LOCK = "--hold-toolkit-lock";

// Says "locked" and waits until standard input gives a line or closes.
int heldUntilReleased()
{
    printf("locked\n");
    fflush(stdout);
    char line[16];
    if (!fgets(line, sizeof line, stdin))
        return 0;
    return 0;
}

// Helper mode of this binary: holds the lock of a database until released.
int holdLock(const char *path)
{
    try {
        db_lock lock(QString::fromLocal8Bit(path));
        return heldUntilReleased();
    } catch (errorEx &e) {
        printf("%s\n", e.getString().toUtf8().constData());
        return 2;
    }
}

// Helper mode of this binary: holds the toolkit's own lock on a lock file,
// as a build that locks with the toolkit does, until released.
int holdToolkitLock(const char *lockName)
{
    QLockFile lock(QString::fromLocal8Bit(lockName));
    return lock.tryLock(0) ? heldUntilReleased() : 2;
}

// The live records of a type as name -> body, failing on a second live copy.
QMap<QString, QByteArray> liveRecords(const QString &path, int type)
{
    QMap<QString, QByteArray> live;
    db_file db(path);
    for (db.first(); !db.isEnd(); db.next()) {
        db_header head;
        const QByteArray body = db.loadRecord(&head);
        if (head.type != type)
            continue;
        const QString name = db_file::headerName(head);
        if (live.contains(name))
            qWarning("two live copies of %s", qPrintable(name));
        live.insert(name, live.contains(name) ? QByteArray("DUPLICATE") : body);
    }
    return live;
}

// What lies under a name, to see that a planted entry stayed as it was:
// its kind, owner, mode and contents or target.
QString entryOf(const QString &name)
{
    struct stat st;
    if (lstat(QFile::encodeName(name).constData(), &st) != 0)
        return "none";
    const QString who = QString::number(st.st_uid) + " " + QString::number(st.st_mode & 07777, 8);
    if (S_ISLNK(st.st_mode))
        return "link " + who + " -> " + QFileInfo(name).symLinkTarget();
    if (S_ISREG(st.st_mode))
        return "file " + who + " '" + QString::fromLatin1(TestFiles::readAll(name).toBase64()) + "'";
    return "other " + who;
}

// A regular file of this process, readable by nobody else.
QString ownedFile(const QString &name)
{
    struct stat st;
    if (lstat(QFile::encodeName(name).constData(), &st) != 0)
        return "none";
    return QString("%1 %2 %3").arg(S_ISREG(st.st_mode) ? "file" : "not a file").arg(st.st_uid == geteuid() ? "ours" : "not ours").arg(st.st_mode & 07777, 0, 8);
}

const QByteArray VICTIM_BYTES = "the operator's own file";

// Who may read what compaction writes: users and groups that own nothing
// here, each reader a user with the groups it belongs to.
const gid_t DB_GROUP = 64101;     // the database's own group
const gid_t FOLDER_GROUP = 64102; // the group a setgid folder gives new files
const uid_t FOLDER_NAMED = 64103; // named in the folder's default access list
const uid_t DB_NAMED = 64104;     // named in the database's own access list

struct Reader
{
    const char *name;
    uid_t uid;
    std::vector<gid_t> groups;
};

const Reader READERS[] = {
    {"database's group", OtherUser::THIRD, {DB_GROUP}},
    {"folder's group", OtherUser::THIRD, {FOLDER_GROUP}},
    {"named by the folder", FOLDER_NAMED, {}},
    {"named by the database", DB_NAMED, {}},
    {"anyone", OtherUser::THIRD, {}},
};

QStringList readersOf(const QString &file)
{
    const QByteArray p = QFile::encodeName(file);
    QStringList can;
    for (const Reader &r : READERS) {
        const bool reads = OtherUser::runInGroups(
            [&] {
                const int fd = ::open(p.constData(), O_RDONLY);
                return fd >= 0 && ::close(fd) == 0;
            },
            r.uid, r.groups);
        if (reads)
            can << r.name;
    }
    return can;
}

// A POSIX access list as the kernel takes it in an extended attribute:
// version 2, then tag, permissions and id of each entry, little-endian,
// sorted by tag and id.
enum aclTag { TAG_USER_OBJ = 1, TAG_USER = 2, TAG_GROUP_OBJ = 4, TAG_MASK = 0x10, TAG_OTHER = 0x20 };
struct AclEntry
{
    aclTag tag;
    int perm;
    quint32 id = quint32(-1);
};

QByteArray aclValue(const QList<AclEntry> &entries)
{
    QByteArray v(4 + 8 * entries.size(), '\0');
    qToLittleEndian<quint32>(2, v.data());
    char *at = v.data() + 4;
    for (const AclEntry &e : entries) {
        qToLittleEndian<quint16>(quint16(e.tag), at);
        qToLittleEndian<quint16>(quint16(e.perm), at + 2);
        qToLittleEndian<quint32>(e.id, at + 4);
        at += 8;
    }
    return v;
}

bool setAcl(const QString &path, const char *which, const QList<AclEntry> &entries)
{
    const QByteArray v = aclValue(entries);
    return ::setxattr(QFile::encodeName(path).constData(), which, v.constData(), size_t(v.size()), 0) == 0;
}

// Bytes the file takes on disk.
qint64 allocated(const QString &path)
{
    struct stat st;
    if (stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.st_blocks) * 512;
}

// Sets the time the file was last written an hour back: a later write
// changes it, however coarse the file system's clock.
bool writtenAnHourAgo(const QString &path)
{
    const struct timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    return utimensat(AT_FDCWD, QFile::encodeName(path).constData(), hourAgo, 0) == 0;
}

qint64 sizeOf(const QString &path)
{
    return QFileInfo(path).size();
}

QByteArray readAt(const QString &path, qint64 pos, qint64 n)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(pos))
        return "unreadable";
    return f.read(n);
}

} // namespace

class tst_db_file : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void headerLayout();
    void bodyWriters_data();
    void bodyWriters();
    void bodyReadersRoundTrip();
    void damagedBody_data();
    void damagedBody();
    void bodyWithoutTerminatingZeroInFile();

    void newDatabase();
    void openErrors_data();
    void openErrors();
    void walkSkipsFlagged_data();
    void walkSkipsFlagged();
    void find_data();
    void find();
    void findContinuesAWalk();
    void setRecord_data();
    void setRecord();
    void failedAppendLosesNothing_data();
    void failedAppendLosesNothing();
    void eraseRecord();
    void renameRecord_data();
    void renameRecord();
    void uniqueName_data();
    void uniqueName();
    void longNamesAreCut();
    void nameCutInsideACharacter();

    void compaction_data();
    void compaction();
    void compactionKeepsPermissions();
    void compactionThroughSymbolicLink();
    void compactionFailureLeavesDatabase();
    void compactionFailureSaysWhy_data();
    void compactionFailureSaysWhy();
    void compactionCannotCreateNewFile();
    void compactedDatabaseStaysUsable();
    void compactionMakesItsOwnFile_data();
    void compactionMakesItsOwnFile();
    void damagedBytesGoToANewFile_data();
    void damagedBytesGoToANewFile();
    void tornTailWhoseCutFailedIsKeptOnce();
    void compactionKeepsWhoMayRead_data();
    void compactionKeepsWhoMayRead();
    void databaseOnlyThroughMeantLinks_data();
    void databaseOnlyThroughMeantLinks();

    void damagedFile_data();
    void damagedFile();
    void foreignFile_data();
    void foreignFile();

    void lockInProcess_data();
    void lockInProcess();
    void lockAcrossProcesses();
    void lockAcrossProcessesThroughHardLink();
    void lockOfKilledProcessIsTakenOver();
    void staleLockIsTakenOver_data();
    void staleLockIsTakenOver();
    void lockFileThatIsNoLock_data();
    void lockFileThatIsNoLock();
    void lockedFileIsTheFileChecked_data();
    void lockedFileIsTheFileChecked();
    void othersDatabaseIsRefused_data();
    void othersDatabaseIsRefused();
    void compactionReplacesOnlyTheLockedFile_data();
    void compactionReplacesOnlyTheLockedFile();
    void closingLeavesOthersDatabaseTheirs_data();
    void closingLeavesOthersDatabaseTheirs();
    void emptyFileBecomesOperatorsAlone_data();
    void emptyFileBecomesOperatorsAlone();
    void openEmptyFileWithOtherNamesIsRefused();

    void setRecordLeavesNewCopyCurrent_data();
    void setRecordLeavesNewCopyCurrent();
    void newestCopyWins_data();
    void newestCopyWins();
    void openDatabaseFlagsOlderCopies();
    void openDatabaseCutsTornTail_data();
    void openDatabaseCutsTornTail();
    void damagedTailKeepsItsHoles_data();
    void damagedTailKeepsItsHoles();
    void openDatabaseCreatesFile();
    void writeOrder_data();
    void writeOrder();
    void failedSyncFlagsNothing_data();
    void failedSyncFlagsNothing();
    void appendDoesNotWalk();
    void appendWalksFileChangedBehindItsBack();
    void batchSyncsAtCommit();
    void batchSeesItsOwnWrites();
    void batchUniqueNamesWalkOnce();
    void unfinishedBatchIsWrittenOut();
    void batchReplacesWithoutWalking();
    void failedBatchCommit_data();
    void failedBatchCommit();
    void failedFlushInsideBatch();
    void failedCutFlagsWhatWasAppended_data();
    void failedCutFlagsWhatWasAppended();
    void failedRenameKeepsOneName_data();
    void failedRenameKeepsOneName();
    void leftoverOfUnfinishedCompaction_data();
    void leftoverOfUnfinishedCompaction();

    void uniqueNameMatchesAWalk_data();
    void uniqueNameMatchesAWalk();
    void knownNamesSpareTheWalk_data();
    void knownNamesSpareTheWalk();
    void findsWithoutWalking_data();
    void findsWithoutWalking();
    void batchErasureWithoutWalking_data();
    void batchErasureWithoutWalking();

private:
    QString writeDb(const QByteArray &bytes);
    QString folder(const QString &kind);
    bool plant(const QString &at, const QString &what, bool byOther);
    QString victim() const { return dir->filePath("victim"); }

    std::unique_ptr<QTemporaryDir> dir;
    QString path;
};

void tst_db_file::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    path = dir->filePath("test.vdb");
}

QString tst_db_file::writeDb(const QByteArray &bytes)
{
    if (!TestFiles::writeAll(path, bytes))
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// The folder a test works in: "private" (the temporary directory itself),
// "sticky" (everyone may write, like /tmp), "open" (everyone may write,
// no sticky bit), or a mode such as "2775" (the group TEAM may write).
// Also makes the operator's own file that a planted link points to.
QString tst_db_file::folder(const QString &kind)
{
    if (!TestFiles::writeAll(victim(), VICTIM_BYTES))
        qFatal("cannot write %s", qPrintable(victim()));
    if (kind == "private")
        return dir->path();
    // The other user must reach the shared folder.
    chmod(QFile::encodeName(dir->path()).constData(), 0755);
    const QString shared = dir->filePath(kind);
    bool isMode = false;
    const mode_t mode = mode_t(kind.toUInt(&isMode, 8));
    if (!(isMode ? OtherUser::groupFolder(shared, mode) : OtherUser::sharedFolder(shared, kind == "sticky")))
        qFatal("cannot make %s", qPrintable(shared));
    return shared;
}

// Puts at `at`, before the database is used, what another user (or, for
// the rows without a second user, the test itself) may have left there.
bool tst_db_file::plant(const QString &at, const QString &what, bool byOther)
{
    const uid_t who = byOther ? OtherUser::NOBODY : geteuid();
    if (what == "empty file")
        return OtherUser::fileAs(who, at, QByteArray(), 0666);
    if (what == "an earlier one of ours")
        return OtherUser::fileAs(who, at, "kept by an earlier run", 0600);
    if (what == "link to a file")
        return OtherUser::symlinkAs(who, victim(), at);
    if (what == "dangling link")
        return OtherUser::symlinkAs(who, dir->filePath("never-made"), at);
    return false;
}

// ---- record layout and body primitives --------------------------------------

void tst_db_file::headerLayout()
{
    {
        db_file db(path);
        QCOMPARE(db.addRecord(filler(300, 'B'), 1, KEY_RECORD, "ab"), 0);
    }
    // The record, then the confirmation of its write: erased, outdated and
    // confirming, of type 0, version 2 and no name, confirming from offset 0
    // on, checked by the SHA-256 of its body and its own offset (396).
    const QByteArray check =
        QCryptographicHash::hash(QByteArray(8, '\0') + QByteArray::fromHex("000000000000018C"),
                                 QCryptographicHash::Sha256)
            .left(8);
    const QByteArray expected = QByteArray::fromHex("CADB1969" "0000018C" "0001" "0001" "0001" "0000")
                                + "ab" + QByteArray(78, '\0') + filler(300, 'B')
                                + QByteArray::fromHex("CADB1969" "00000070" "0001" "0000" "0002" "000B")
                                + QByteArray(80, '\0') + QByteArray(8, '\0') + check;
    QCOMPARE(TestFiles::readAll(path), expected);

    db_file db(path);
    db_header head;
    QCOMPARE(db.getHeader(&head), 1);
    QCOMPARE(head.magic, DB_MAGIC);
    QCOMPARE(head.len, 396u);
    QCOMPARE(head.headver, 1);
    QCOMPARE(head.type, KEY_RECORD);
    QCOMPARE(head.version, 1);
    QCOMPARE(head.flags, 0);
    QCOMPARE(db_file::headerName(head), QString("ab"));
    QCOMPARE(db.loadRecord(), filler(300, 'B'));
}

void tst_db_file::bodyWriters_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("returned");
    QTest::addColumn<QByteArray>("expected");

    QByteArray b;
    int r = db_file::putInt(b, 0x01020304);
    QTest::newRow("int is big-endian") << b << r << QByteArray::fromHex("01020304");
    b.clear();
    r = db_file::putInt(b, 0xFFFFFFFF);
    QTest::newRow("int max") << b << r << QByteArray::fromHex("FFFFFFFF");
    b.clear();
    r = db_file::putBool(b, true) + db_file::putBool(b, false);
    QTest::newRow("bools") << b << r << QByteArray::fromHex("0100");
    b.clear();
    r = db_file::putString(b, QString());
    QTest::newRow("empty string") << b << r << QByteArray(1, '\0');
    b.clear();
    r = db_file::putString(b, QString("证书 ok"));
    QTest::newRow("string is local 8-bit") << b << r << QByteArray("证书 ok") + '\0';
    b = "head";
    r = db_file::putInt(b, 7);
    QTest::newRow("appends") << b << r << QByteArray("head") + QByteArray::fromHex("00000007");
}

void tst_db_file::bodyWriters()
{
    QFETCH(QByteArray, body);
    QFETCH(int, returned);
    QFETCH(QByteArray, expected);
    QCOMPARE(body, expected);
    QCOMPARE(returned, body.startsWith("head") ? 4 : int(body.size()));
}

void tst_db_file::bodyReadersRoundTrip()
{
    QByteArray body;
    db_file::putInt(body, 0xCAFEBABE);
    db_file::putBool(body, true);
    db_file::putString(body, "服务器");
    db_file::putString(body, QString());
    db_file::putBool(body, false);
    body.append(char(0x7F));

    db_reader r(body);
    QCOMPARE(db_file::getInt(r), 0xCAFEBABEu);
    QCOMPARE(db_file::getBool(r), true);
    QCOMPARE(db_file::getString(r), QString("服务器"));
    QCOMPARE(db_file::getString(r), QString());
    QCOMPARE(db_file::getBool(r), false);
    QCOMPARE(db_file::getBool(r), true); // any non-zero byte
    QVERIFY(r.atEnd());
}

void tst_db_file::damagedBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("reader");
    QTest::newRow("int cut short") << QByteArray::fromHex("000001") << "int";
    QTest::newRow("bool on empty body") << QByteArray() << "bool";
    QTest::newRow("string without zero") << QByteArray("abc") << "string";
    QTest::newRow("string on empty body") << QByteArray() << "string";
}

void tst_db_file::damagedBody()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, reader);
    // The bytes that follow the body in memory must not be read.
    QByteArray buffer = body + QByteArray("\0\0\0\0", 4);
    db_reader r(reinterpret_cast<const unsigned char *>(buffer.constData()), int(body.size()));
    const QString err = errorOf([&] {
        if (reader == "int")
            db_file::getInt(r);
        else if (reader == "bool")
            db_file::getBool(r);
        else
            db_file::getString(r);
    });
    QVERIFY2(err.startsWith("数据库记录已损坏"), qPrintable(err));
    QCOMPARE(r.pos(), reinterpret_cast<const unsigned char *>(buffer.constData()));
}

void tst_db_file::bodyWithoutTerminatingZeroInFile()
{
    writeDb(RawRecord::file({{SETTING_RECORD, "workingdir", "/home/op"}}));
    db_file db(path);
    db_header head;
    const QByteArray body = db.loadRecord(&head);
    QCOMPARE(qint64(body.size()), qint64(head.len) - DB_HEADER_SIZE);
    db_reader r(reinterpret_cast<const unsigned char *>(body.constData()), int(head.len) - DB_HEADER_SIZE);
    QVERIFY(errorOf([&] { db_file::getString(r); }).startsWith("数据库记录已损坏"));
}

// ---- opening, walking, finding ----------------------------------------------

void tst_db_file::newDatabase()
{
    {
        db_file db(path);
        QVERIFY(db.isEnd());
        QCOMPARE(db.find(KEY_RECORD, ""), 1);
        db_header head;
        QCOMPARE(db.getHeader(&head), 0);
        QVERIFY(db.loadRecord().isNull());
        QCOMPARE(db.eraseRecord(), -1);
        QCOMPARE(db.addRecord("k", 1, KEY_RECORD, "first"), 0);
        db.first();
        QCOMPARE(db.currentOffset(), 0);
        QCOMPARE(db.loadRecord(), QByteArray("k"));
    }
    QCOMPARE(fileMode(path), 0600); // it will hold private keys
}

void tst_db_file::openErrors_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<int>("err");
    QTest::newRow("missing directory") << "nowhere/x.vdb" << ENOENT;
    QTest::newRow("a directory") << "sub" << EISDIR;
}

void tst_db_file::openErrors()
{
    QFETCH(QString, relative);
    QFETCH(int, err);
    QVERIFY(QDir(dir->path()).mkdir("sub"));
    const QString name = dir->filePath(relative);
    QCOMPARE(errorOf([&] { db_file db(name); }),
             "DB open() '" + name + "' (" + QString::fromLocal8Bit(strerror(err)) + ")");
}

void tst_db_file::walkSkipsFlagged_data()
{
    QTest::addColumn<int>("skipFlags");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("live only") << int(RECORD_DELETED) << QStringList{"a", "d"};
    QTest::newRow("everything") << 0 << QStringList{"x", "a", "b", "c", "d", "y"};
    QTest::newRow("all but outdated") << int(RECORD_OUTDATED) << QStringList{"x", "a", "b", "d", "y"};
}

void tst_db_file::walkSkipsFlagged()
{
    QFETCH(int, skipFlags);
    QFETCH(QStringList, names);
    // Flagged records at the start, in a row, and at the end.
    writeDb(RawRecord::file({{KEY_RECORD, "x", "1", RECORD_DELETED},
                     {KEY_RECORD, "a", "22"},
                     {CERT_RECORD, "b", "333", RECORD_DELETED},
                     {CERT_RECORD, "c", "4444", RECORD_DELETED | RECORD_OUTDATED},
                     {KEY_RECORD, "d", ""},
                     {KEY_RECORD, "y", "5", RECORD_DELETED}}));
    db_file db(path);
    QCOMPARE(walk(db, skipFlags), names);
    QVERIFY(db.isEnd());
    QCOMPARE(db.next(skipFlags), 1);
}

void tst_db_file::find_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("body"); // empty: not found
    QTest::newRow("any key") << int(KEY_RECORD) << "" << QByteArray("a-key");
    QTest::newRow("by name") << int(KEY_RECORD) << "c" << QByteArray("c-key");
    QTest::newRow("erased is not found") << int(KEY_RECORD) << "b" << QByteArray();
    QTest::newRow("type counts") << int(CERT_RECORD) << "a" << QByteArray("a-cert");
    QTest::newRow("case counts") << int(KEY_RECORD) << "A" << QByteArray();
    QTest::newRow("blanks count") << int(KEY_RECORD) << "a " << QByteArray();
    QTest::newRow("chinese") << int(KEY_RECORD) << "密钥" << QByteArray("cn-key");
    QTest::newRow("no such type") << int(CRL_RECORD) << "" << QByteArray();
}

void tst_db_file::find()
{
    QFETCH(int, type);
    QFETCH(QString, name);
    QFETCH(QByteArray, body);
    writeDb(RawRecord::file({{KEY_RECORD, "b", "b-key", RECORD_DELETED},
                     {KEY_RECORD, "a", "a-key"},
                     {CERT_RECORD, "a", "a-cert"},
                     {KEY_RECORD, "c", "c-key"},
                     {KEY_RECORD, "密钥", "cn-key"}}));
    db_file db(path);
    const int found = db.find(type, name);
    QCOMPARE(found, body.isEmpty() ? 1 : 0);
    QCOMPARE(db.isEnd(), body.isEmpty());
    if (!body.isEmpty())
        QCOMPARE(db.loadRecord(), body);
}

void tst_db_file::findContinuesAWalk()
{
    writeDb(RawRecord::file({{KEY_RECORD, "k1", "1"},
                     {CERT_RECORD, "c1", "2"},
                     {KEY_RECORD, "k2", "3", RECORD_DELETED},
                     {KEY_RECORD, "k3", "4"}}));
    db_file db(path);
    QStringList keys;
    for (int r = db.find(KEY_RECORD, ""); r == 0; r = db.find(KEY_RECORD, "")) {
        db_header head;
        db.loadRecord(&head);
        keys << db_file::headerName(head);
        if (db.next() != 0)
            break;
    }
    QCOMPARE(keys, QStringList({"k1", "k3"}));
}

// ---- writing ------------------------------------------------------------------

void tst_db_file::setRecord_data()
{
    QTest::addColumn<QByteArray>("oldBody"); // null: no such record yet
    QTest::addColumn<QByteArray>("newBody");
    QTest::addColumn<int>("oldFlags");       // afterwards; -1: no old record
    QTest::addColumn<qint64>("growth");

    QTest::newRow("absent: appended") << QByteArray() << QByteArray("new") << -1 << qint64(96 + 3);
    // Never in place, whatever the size: a rewrite cut short would mix the
    // old and the new body under a sound header.
    QTest::newRow("same size: appended, old flagged")
        << QByteArray("old") << QByteArray("new") << int(RECORD_DELETED | RECORD_OUTDATED) << qint64(96 + 3);
    QTest::newRow("other size: appended, old flagged")
        << QByteArray("old") << QByteArray("longer") << int(RECORD_DELETED | RECORD_OUTDATED) << qint64(96 + 6);
    QTest::newRow("emptied") << QByteArray("old") << QByteArray("") << int(RECORD_DELETED | RECORD_OUTDATED)
                             << qint64(96);
}

void tst_db_file::setRecord()
{
    QFETCH(QByteArray, oldBody);
    QFETCH(QByteArray, newBody);
    QFETCH(int, oldFlags);
    QFETCH(qint64, growth);

    QList<RawRecord> recs{{SETTING_RECORD, "other", "zz"}};
    if (!oldBody.isNull())
        recs.append({SETTING_RECORD, "s", oldBody});
    recs.append({KEY_RECORD, "s", "key with the same name"});
    writeDb(RawRecord::file(recs));
    const qint64 before = QFileInfo(path).size();

    {
        db_file db(path);
        QCOMPARE(db.setRecord(newBody, 4, SETTING_RECORD, "s"), 0);
    }
    // With the confirmation of the write: 112 bytes, 10 more for a copy
    // it replaces.
    QCOMPARE(QFileInfo(path).size(), before + growth + 112 + (oldBody.isNull() ? 0 : 10));

    db_file db(path);
    QCOMPARE(db.find(SETTING_RECORD, "s"), 0);
    db_header head;
    QCOMPARE(db.loadRecord(&head), newBody);
    QCOMPARE(head.version, 4);
    QCOMPARE(head.flags, 0);
    db.next();
    QCOMPARE(db.find(SETTING_RECORD, "s"), 1); // one live copy

    if (oldFlags >= 0) {
        db.first(0);
        db.next(0);
        db.getHeader(&head);
        QCOMPARE(int(head.flags), oldFlags);
        QCOMPARE(db.loadRecord(), oldBody);
    }
}

void tst_db_file::failedAppendLosesNothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("add") << "new";
    QTest::newRow("replace with another size") << "s";
}

// A write that fails half way (here: the file size limit) leaves the file as
// it was, and a replaced record is still the live one.
void tst_db_file::failedAppendLosesNothing()
{
    QFETCH(QString, name);
    writeDb(RawRecord::file({{SETTING_RECORD, "s", "old"}, {KEY_RECORD, "k", "key"}}));
    const QByteArray bytes = TestFiles::readAll(path);
    QString err;
    {
        db_file db(path);
        FileSizeLimit limit(bytes.size() + 50);
        err = errorOf([&] { db.setRecord(filler(400), 1, SETTING_RECORD, name); });
    }
    QCOMPARE(err, "DB pwrite() '" + path + "' (" + QString::fromLocal8Bit(strerror(EFBIG)) + ")");
    QCOMPARE(TestFiles::readAll(path), bytes);

    db_file db(path);
    QCOMPARE(db.find(SETTING_RECORD, "s"), 0);
    QCOMPARE(db.loadRecord(), QByteArray("old"));
    QCOMPARE(db.addRecord("later", 1, SETTING_RECORD, "later"), 0);
    QCOMPARE(walk(db, 0), QStringList({"s", "k", "later"}));
}

void tst_db_file::eraseRecord()
{
    writeDb(RawRecord::file({{KEY_RECORD, "a", "1"}, {KEY_RECORD, "b", "2"}}));
    {
        db_file db(path);
        QCOMPARE(db.find(KEY_RECORD, "b"), 0);
        QCOMPARE(db.eraseRecord(), 0);
    }
    // The erase is committed by a confirmation behind the records.
    const QByteArray erased = RawRecord::file({{KEY_RECORD, "a", "1"}, {KEY_RECORD, "b", "2", RECORD_DELETED}});
    QCOMPARE(TestFiles::readAll(path).left(erased.size()), erased);
    db_file db(path);
    QCOMPARE(db.find(KEY_RECORD, "b"), 1);
    QCOMPARE(db.eraseRecord(), -1);
}

void tst_db_file::renameRecord_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<int>("result");
    QTest::newRow("free name") << "a" << "x" << 0;
    QTest::newRow("name of a live record") << "a" << "b" << -1;
    QTest::newRow("name of an erased record") << "a" << "gone" << 0;
    QTest::newRow("name used by another type") << "a" << "cert" << 0;
    QTest::newRow("no such record") << "nobody" << "y" << -1;
    QTest::newRow("same name") << "a" << "a" << -1;
}

void tst_db_file::renameRecord()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(int, result);
    writeDb(RawRecord::file({{KEY_RECORD, "a", "body-a"},
                     {KEY_RECORD, "b", "body-b"},
                     {KEY_RECORD, "gone", "body-gone", RECORD_DELETED},
                     {CERT_RECORD, "cert", "body-cert"}}));
    const QByteArray before = TestFiles::readAll(path);
    {
        db_file db(path);
        QCOMPARE(db.renameRecord(KEY_RECORD, from, to), result);
    }
    if (result != 0) {
        QCOMPARE(TestFiles::readAll(path), before);
        return;
    }
    QCOMPARE(TestFiles::readAll(path).size(), before.size());
    db_file db(path);
    QCOMPARE(db.find(KEY_RECORD, from), 1);
    db.first();
    QCOMPARE(db.find(KEY_RECORD, to), 0);
    QCOMPARE(db.loadRecord(), QByteArray("body-a"));
}

void tst_db_file::uniqueName_data()
{
    QTest::addColumn<QStringList>("live");   // certificates
    QTest::addColumn<QStringList>("erased"); // certificates
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    const QString x79(79, 'x');
    const QString cn26 = QString("证").repeated(26); // 78 bytes
    QTest::newRow("numbered name back to its base") << QStringList() << QStringList() << "server_3" << "server";
    QTest::newRow("base taken") << QStringList{"server"} << QStringList() << "server_3" << "server_1";
    QTest::newRow("counts on") << QStringList{"server", "server_1", "server_2"} << QStringList() << "server"
                               << "server_3";
    QTest::newRow("erased names are free") << QStringList() << QStringList{"server"} << "server" << "server";
    QTest::newRow("numeric name") << QStringList() << QStringList() << "2048" << "_1";
    QTest::newRow("numeric name, _1 taken") << QStringList{"_1"} << QStringList() << "2048" << "_2";
    QTest::newRow("empty name") << QStringList() << QStringList() << "" << "_1";
    QTest::newRow("inner underscores kept") << QStringList() << QStringList() << "a_b_12" << "a_b";
    QTest::newRow("not a number") << QStringList() << QStringList() << "server_x" << "server_x";
    QTest::newRow("trailing underscore") << QStringList() << QStringList() << "server_" << "server_";
    QTest::newRow("trailing underscore taken") << QStringList{"server_"} << QStringList() << "server_"
                                               << "server__1";
    QTest::newRow("long name still fits") << QStringList{x79} << QStringList() << x79 << QString(77, 'x') + "_1";
    QTest::newRow("long chinese name fits") << QStringList{cn26} << QStringList() << cn26
                                            << QString("证").repeated(25) + "_1";
}

void tst_db_file::uniqueName()
{
    QFETCH(QStringList, live);
    QFETCH(QStringList, erased);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QList<RawRecord> recs{{KEY_RECORD, expected, "a key under the expected name"}};
    for (const QString &n : live)
        recs.append({CERT_RECORD, n, "c"});
    for (const QString &n : erased)
        recs.append({CERT_RECORD, n, "c", RECORD_DELETED});
    writeDb(RawRecord::file(recs));

    db_file db(path);
    const QString unique = db.uniqueName(name, CERT_RECORD);
    QCOMPARE(unique, expected);
    QVERIFY(unique.toUtf8().size() <= MAX_NAME_BYTES);
    // The name found is the name stored.
    db.addRecord("c", 1, CERT_RECORD, unique);
    db.first();
    QCOMPARE(db.find(CERT_RECORD, unique), 0);
    db_header head;
    db.getHeader(&head);
    QCOMPARE(db_file::headerName(head), unique);
}

void tst_db_file::longNamesAreCut()
{
    const QString thirty = QString("证").repeated(30); // 90 bytes of UTF-8
    {
        db_file db(path);
        db.addRecord("b", 1, KEY_RECORD, thirty);
    }
    const QByteArray bytes = TestFiles::readAll(path);
    QCOMPARE(bytes.mid(16, 80), RawRecord::nameField(QString("证").repeated(26).toUtf8()));
    db_file db(path);
    QCOMPARE(db.find(KEY_RECORD, thirty), 0);
    db_header head;
    db.getHeader(&head);
    QCOMPARE(db_file::headerName(head), QString("证").repeated(26));
}

// Files written by other tools may cut a name inside a character.
void tst_db_file::nameCutInsideACharacter()
{
    const QByteArray stored = QString("证").repeated(27).toUtf8().left(79);
    RawRecord r{KEY_RECORD, QString(), "b"};
    QByteArray bytes = RawRecord::encode(r);
    bytes.replace(16, 80, RawRecord::nameField(stored));
    writeDb(bytes);

    const QString name = QString("证").repeated(26);
    db_file db(path);
    db_header head;
    db.getHeader(&head);
    QCOMPARE(db_file::headerName(head), name);
    db.first();
    QCOMPARE(db.find(KEY_RECORD, name), 0);
    QCOMPARE(db.uniqueName(name, KEY_RECORD), QString("证").repeated(25) + "_1");
}

// ---- compaction ---------------------------------------------------------------

void tst_db_file::compaction_data()
{
    QTest::addColumn<int>("dropFlags");
    QTest::addColumn<QList<int>>("flags");
    QTest::addColumn<QList<int>>("kept"); // indexes into the records

    const int D = RECORD_DELETED, O = RECORD_DELETED | RECORD_OUTDATED;
    QTest::newRow("all erased") << (D | O) << QList<int>{D, O, D} << QList<int>{};
    QTest::newRow("keeps live records in order") << (D | O) << QList<int>{0, D, 0, O, O, 0} << QList<int>{0, 2, 5};
    QTest::newRow("only outdated dropped") << int(RECORD_OUTDATED) << QList<int>{0, D, O, 0} << QList<int>{0, 1, 3};
    QTest::newRow("nothing to drop") << (D | O) << QList<int>{0, 0, 0} << QList<int>{0, 1, 2};
    QTest::newRow("empty database") << (D | O) << QList<int>{} << QList<int>{};
}

void tst_db_file::compaction()
{
    QFETCH(int, dropFlags);
    QFETCH(QList<int>, flags);
    QFETCH(QList<int>, kept);
    QList<RawRecord> recs;
    for (int i = 0; i < flags.size(); ++i)
        recs.append({KEY_RECORD, QString("k%1").arg(i), filler(i * 300 + 1, char('a' + i)), flags[i]});
    writeDb(RawRecord::file(recs));

    QList<RawRecord> expected;
    for (int i : kept)
        expected.append(recs[i]);
    {
        db_file db(path);
        QCOMPARE(db.compact(dropFlags), 0);
    }
    QCOMPARE(TestFiles::readAll(path), RawRecord::file(expected));
    QVERIFY(!QFile::exists(path + "{new}"));
    QVERIFY(!QFile::exists(path + "{orig}"));
    QVERIFY(!QFile::exists(path + "{damaged}"));
}

void tst_db_file::compactionKeepsPermissions()
{
    writeDb(RawRecord::file({{KEY_RECORD, "a", "1", RECORD_DELETED}, {KEY_RECORD, "b", "2"}}));
    QCOMPARE(chmod(QFile::encodeName(path).constData(), 0640), 0);
    {
        db_file db(path);
        QCOMPARE(db.compact(RECORD_DELETED), 0);
    }
    QCOMPARE(fileMode(path), 0640);
}

void tst_db_file::compactionThroughSymbolicLink()
{
    writeDb(RawRecord::file({{KEY_RECORD, "a", "1", RECORD_DELETED}, {KEY_RECORD, "b", "2"}}));
    const QString link = dir->filePath("link.vdb");
    QVERIFY(QFile::link(path, link));
    {
        db_file db(link);
        QCOMPARE(db.compact(RECORD_DELETED), 0);
    }
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(TestFiles::readAll(path), RawRecord::file({{KEY_RECORD, "b", "2"}}));
}

void tst_db_file::compactionFailureLeavesDatabase()
{
    const QByteArray bytes = RawRecord::file(partlyErased());
    writeDb(bytes);
    db_file db(path);
    {
        FileSizeLimit limit(5000);
        QCOMPARE(db.compact(RECORD_DELETED), 1);
    }
    QCOMPARE(TestFiles::readAll(path), bytes);
    QVERIFY(!QFile::exists(path + "{new}"));
}

// The reason of a failed compaction is the failed call's own, kept by the
// handle for the message at closing; the database stays as it was.
void tst_db_file::compactionFailureSaysWhy_data()
{
    QTest::addColumn<int>("failOp"); // -1: the copy meets the size limit
    QTest::addColumn<int>("nth");
    QTest::addColumn<int>("err");
    QTest::newRow("copy past the size limit") << -1 << 0 << int(EFBIG);
    QTest::newRow("copy") << int(db_file::IO_WRITE) << 1 << int(ENOSPC);
    QTest::newRow("sync of the copy") << int(db_file::IO_SYNC) << 1 << int(EIO);
    QTest::newRow("rename over the database") << int(db_file::IO_RENAME) << 1 << int(EXDEV);
}

void tst_db_file::compactionFailureSaysWhy()
{
    QFETCH(int, failOp);
    QFETCH(int, nth);
    QFETCH(int, err);
    const QByteArray bytes = RawRecord::file(partlyErased());
    writeDb(bytes);
    db_file db(path);
    QCOMPARE(db.failureErrno(), 0);
    {
        std::optional<FileSizeLimit> limit;
        IoTrace trace;
        if (failOp < 0)
            limit.emplace(5000);
        else
            trace.failOn(db_file::ioOp(failOp), nth, err);
        QCOMPARE(db.compact(RECORD_DELETED), 1);
    }
    errno = 0;
    QCOMPARE(db.failureErrno(), err);
    QCOMPARE(TestFiles::readAll(path), bytes);
    QCOMPARE(TestFiles::entries(dir->path()), QStringList({QFileInfo(path).fileName()}));
}

void tst_db_file::compactionCannotCreateNewFile()
{
    // No new file can be made beside this name: one more byte than a name
    // may have.
    path = dir->filePath(QString(251, 'n') + ".vdb");
    writeDb(RawRecord::file({{KEY_RECORD, "a", "1"}}));
    const QByteArray bytes = TestFiles::readAll(path);
    db_file db(path);
    // The message names the database, not the new file.
    QCOMPARE(errorOf([&] { db.compact(RECORD_DELETED); }),
             "DB open() '" + path + "' (" + QString::fromLocal8Bit(strerror(ENAMETOOLONG)) + ")");
    QCOMPARE(TestFiles::readAll(path), bytes);
    QCOMPARE(TestFiles::entries(dir->path()), QStringList({QFileInfo(path).fileName()}));
}

void tst_db_file::compactedDatabaseStaysUsable()
{
    writeDb(RawRecord::file({{KEY_RECORD, "a", "1", RECORD_DELETED}, {KEY_RECORD, "b", "2"}}));
    {
        db_file db(path);
        QCOMPARE(db.compact(RECORD_DELETED), 0);
        QCOMPARE(db.addRecord("3", 1, KEY_RECORD, "c"), 0);
    }
    db_file db(path);
    QCOMPARE(walk(db, 0), QStringList({"b", "c"}));
}

void tst_db_file::compactionMakesItsOwnFile_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("byOther");
    QTest::addColumn<QString>("planted"); // under the database's name + "{new}"

    for (const char *what : {"empty file", "link to a file", "dangling link"})
        QTest::newRow(qPrintable(QString("own folder, ") + what)) << "private" << false << what;
    for (const char *where : {"sticky", "open"})
        for (const char *what : {"empty file", "link to a file"})
            QTest::newRow(qPrintable(QString(where) + " folder, other user's " + what)) << where << true << what;
}

// Whatever lies under the name of the new file beforehand, compaction writes
// the database into a file it has just made, which stays the operator's
// alone; what was planted and what a planted link points to are untouched.
void tst_db_file::compactionMakesItsOwnFile()
{
    QFETCH(QString, where);
    QFETCH(bool, byOther);
    QFETCH(QString, planted);
    if (byOther && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const QString folderPath = folder(where);
    path = folderPath + "/test.vdb";
    const QList<RawRecord> recs{{KEY_RECORD, "gone", "erased key", RECORD_DELETED}, {KEY_RECORD, "key", "encrypted key"}};
    writeDb(RawRecord::file(recs));
    QCOMPARE(chmod(QFile::encodeName(path).constData(), 0600), 0);
    const QString newName = path + "{new}";
    QVERIFY(plant(newName, planted, byOther));
    const QString before = entryOf(newName);
    const QStringList entries = TestFiles::entries(folderPath);

    {
        db_file db(path);
        QCOMPARE(db.compact(RECORD_DELETED), 0);
    }
    QCOMPARE(TestFiles::readAll(path), RawRecord::file({recs[1]}));
    QCOMPARE(ownedFile(path), QString("file ours 600"));
    QCOMPARE(entryOf(newName), before);
    QCOMPARE(TestFiles::readAll(victim()), VICTIM_BYTES);
    QVERIFY(!QFile::exists(dir->filePath("never-made")));
    QCOMPARE(TestFiles::entries(folderPath), entries);
}

void tst_db_file::damagedBytesGoToANewFile_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("byOther");
    QTest::addColumn<QString>("planted"); // under the database's name + "{damaged}"
    QTest::addColumn<bool>("compacting"); // else a torn tail cut off on opening

    for (const char *what : {"empty file", "link to a file", "dangling link", "an earlier one of ours"})
        QTest::newRow(qPrintable(QString("own folder, ") + what)) << "private" << false << what << false;
    QTest::newRow("own folder, link to a file, compacting") << "private" << false << "link to a file" << true;
    QTest::newRow("sticky folder, other user's empty file") << "sticky" << true << "empty file" << false;
    QTest::newRow("sticky folder, other user's link to a file") << "sticky" << true << "link to a file" << false;
    QTest::newRow("open folder, other user's empty file") << "open" << true << "empty file" << false;
    QTest::newRow("open folder, other user's empty file, compacting") << "open" << true << "empty file" << true;
}

// The damaged bytes (which may hold an encrypted key) go into a new file of
// the operator's alone, never into one found under that name; the message
// names the file they went to.
void tst_db_file::damagedBytesGoToANewFile()
{
    QFETCH(QString, where);
    QFETCH(bool, byOther);
    QFETCH(QString, planted);
    QFETCH(bool, compacting);
    if (byOther && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const QString folderPath = folder(where);
    path = folderPath + "/test.vdb";
    const QByteArray ra = RawRecord::encode({KEY_RECORD, "a", "first key"});
    const QByteArray rb = RawRecord::encode({KEY_RECORD, "b", "encrypted key"});
    const QByteArray bytes = compacting ? ra + RawRecord::encode({KEY_RECORD, "b", "b"}, 10) + rb : ra + rb.left(50);
    writeDb(bytes);
    const QString damagedName = path + "{damaged}";
    QVERIFY(plant(damagedName, planted, byOther));
    const QString before = entryOf(damagedName);
    const QStringList entries = TestFiles::entries(folderPath);

    QString reported;
    if (compacting) {
        db_file db(path);
        QCOMPARE(db.compact(RECORD_DELETED), 0);
    } else {
        const db_file::repairReport report = db_file::openDatabase(path);
        QCOMPARE(report.tornTailAt, qint64(ra.size()));
        reported = report.damagedFile;
    }
    QCOMPARE(TestFiles::readAll(path), ra);
    QCOMPARE(entryOf(damagedName), before);
    QCOMPARE(TestFiles::readAll(victim()), VICTIM_BYTES);
    QVERIFY(!QFile::exists(dir->filePath("never-made")));

    QStringList added = TestFiles::entries(folderPath);
    for (const QString &e : entries)
        added.removeOne(e);
    QCOMPARE(added.size(), 1);
    const QString kept = folderPath + "/" + added.first();
    QVERIFY2(kept.startsWith(damagedName + "."), qPrintable(kept));
    if (!compacting)
        QCOMPARE(reported, kept);
    QCOMPARE(TestFiles::readAll(kept), bytes.mid(ra.size()));
    QCOMPARE(ownedFile(kept), QString("file ours 600"));
}

// An open whose cut of a torn tail fails leaves the bytes in the database
// and keeps no copy of them: the open that cuts them later copies them
// once, not a second file beside the first.
void tst_db_file::tornTailWhoseCutFailedIsKeptOnce()
{
    const QByteArray ra = RawRecord::encode({KEY_RECORD, "a", "first key"});
    const QByteArray torn = RawRecord::encode({KEY_RECORD, "b", "encrypted key"}).left(50);
    writeDb(ra + torn);
    const QStringList before = TestFiles::entries(dir->path());

    bool failed = false;
    {
        DiskFaults failing("T*");
        try {
            db_file::openDatabase(path);
        } catch (const errorEx &) {
            failed = true;
        }
    }
    QVERIFY(failed);
    QCOMPARE(TestFiles::readAll(path), ra + torn);
    QCOMPARE(TestFiles::entries(dir->path()), before);

    const db_file::repairReport report = db_file::openDatabase(path);
    QCOMPARE(report.tornTailAt, qint64(ra.size()));
    QCOMPARE(TestFiles::readAll(path), ra);
    QStringList added = TestFiles::entries(dir->path());
    for (const QString &e : before)
        added.removeOne(e);
    QCOMPARE(added, QStringList{QFileInfo(report.damagedFile).fileName()});
    QCOMPARE(TestFiles::readAll(report.damagedFile), torn);
}

void tst_db_file::compactionKeepsWhoMayRead_data()
{
    QTest::addColumn<QString>("where");       // "setgid", "default list" or "plain" folder
    QTest::addColumn<QString>("by");          // who compacts
    QTest::addColumn<int>("mode");            // of the database
    QTest::addColumn<bool>("listed");         // the database has an access list of its own
    QTest::addColumn<QStringList>("readers"); // who may read the compacted database

    const QString group = "database's group", named = "named by the database";
    const QString own = "owner", member = "owner in its group", outsider = "owner outside its group",
                  root = "root, another user's";
    QTest::newRow("setgid folder") << "setgid" << own << 0640 << false << QStringList{group};
    QTest::newRow("setgid folder, owner in the group") << "setgid" << member << 0640 << false << QStringList{group};
    QTest::newRow("setgid folder, owner outside the group") << "setgid" << outsider << 0640 << false << QStringList{};
    QTest::newRow("setgid folder, own list, owner outside the group")
        << "setgid" << outsider << 0640 << true << QStringList{named};
    QTest::newRow("setgid folder, no group access") << "setgid" << own << 0600 << false << QStringList{};
    QTest::newRow("setgid folder, another user's") << "setgid" << root << 0640 << false << QStringList{};
    QTest::newRow("default list") << "default list" << own << 0640 << false << QStringList{group};
    QTest::newRow("default list, owner in the group") << "default list" << member << 0640 << false << QStringList{group};
    QTest::newRow("default list, no group access") << "default list" << own << 0600 << false << QStringList{};
    QTest::newRow("default list, own list") << "default list" << own << 0640 << true << QStringList{group, named};
    QTest::newRow("default list, another user's, own list") << "default list" << root << 0640 << true << QStringList{};
    QTest::newRow("plain folder, own list") << "plain" << own << 0640 << true << QStringList{group, named};
}

// The compacted database is read by those who could read the database, and
// by nobody else: neither the folder (the group of a setgid folder, a default
// access list) nor the operator's own group decides. Where the operator
// cannot give the file the database's group, that group reads nothing; a
// database of another user stays at most its owner's. The damaged bytes
// moved aside are the operator's alone.
void tst_db_file::compactionKeepsWhoMayRead()
{
    QFETCH(QString, where);
    QFETCH(QString, by);
    QFETCH(int, mode);
    QFETCH(bool, listed);
    QFETCH(QStringList, readers);
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const char *noLists = "the file system of the temporary folder keeps no access lists";
    const uid_t owner = by == "owner" ? geteuid() : OtherUser::NOBODY;
    // The readers must reach the folder.
    QCOMPARE(chmod(QFile::encodeName(dir->path()).constData(), 0755), 0);
    const QString folderPath = dir->filePath("share");
    const QByteArray folderName = QFile::encodeName(folderPath);
    QCOMPARE(mkdir(folderName.constData(), 0755), 0);
    // Root compacts another user's database in a folder of its own that
    // nobody else may write into: elsewhere it would not be opened at all.
    const uid_t folderOwner = by == "root, another user's" ? geteuid() : owner;
    QCOMPARE(chown(folderName.constData(), folderOwner, where == "setgid" ? FOLDER_GROUP : gid_t(-1)), 0);

    path = folderPath + "/audit.vdb";
    const QByteArray kept = RawRecord::encode({KEY_RECORD, "key", "encrypted key"});
    const QByteArray damage = RawRecord::encode({KEY_RECORD, "cut", "cut"}, 10) + "rest of the file";
    writeDb(RawRecord::encode({KEY_RECORD, "gone", "erased key", RECORD_DELETED}) + kept + damage);
    const QByteArray name = QFile::encodeName(path);
    QCOMPARE(chown(name.constData(), owner, DB_GROUP), 0);
    QCOMPARE(chmod(name.constData(), mode_t(mode)), 0);
    if (listed
        && !setAcl(path, "system.posix_acl_access",
                   {{TAG_USER_OBJ, 6}, {TAG_USER, 4, DB_NAMED}, {TAG_GROUP_OBJ, 4}, {TAG_MASK, 4}, {TAG_OTHER, 0}}))
        QSKIP(noLists);
    // Set after the database was made, so only the files made by compaction
    // take them on.
    if (where == "setgid")
        QCOMPARE(chmod(folderName.constData(), folderOwner == owner ? 02775 : 02755), 0);
    if (where == "default list"
        && !setAcl(folderPath, "system.posix_acl_default",
                   {{TAG_USER_OBJ, 7}, {TAG_USER, 6, FOLDER_NAMED}, {TAG_GROUP_OBJ, 5}, {TAG_MASK, 7}, {TAG_OTHER, 5}}))
        QSKIP(noLists);
    const QStringList before = readersOf(path);

    const auto compact = [&] {
        db_file db(path);
        return db.compact(RECORD_DELETED) == 0;
    };
    if (owner == geteuid() || by == "root, another user's")
        QVERIFY(compact());
    else
        QVERIFY(OtherUser::runInGroups(compact, OtherUser::NOBODY,
                                       by == "owner in its group" ? std::vector<gid_t>{DB_GROUP} : std::vector<gid_t>{}));
    QCOMPARE(TestFiles::readAll(path), kept);
    const QStringList after = readersOf(path);
    QCOMPARE(after, readers);
    for (const QString &r : after)
        QVERIFY2(before.contains(r), qPrintable(r + " could not read the database before"));
    QCOMPARE(TestFiles::readAll(path + "{damaged}"), damage);
    QCOMPARE(readersOf(path + "{damaged}"), QStringList());
}

void tst_db_file::databaseOnlyThroughMeantLinks_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("byOther");     // the link is another user's
    QTest::addColumn<bool>("dangling");    // else it points to a database of the operator's
    QTest::addColumn<QString>("refusal");  // part of the message; empty: it opens

    const QString missing = QString::fromUtf8("指向的文件不存在");
    const QString others = QString::fromUtf8("别人放在所有人都可写入的文件夹中的链接");
    QTest::newRow("own folder, own link") << "private" << false << false << "";
    QTest::newRow("own folder, own link to nothing") << "private" << false << true << missing;
    QTest::newRow("sticky folder, own link") << "sticky" << false << false << "";
    QTest::newRow("sticky folder, own link to nothing") << "sticky" << false << true << missing;
    QTest::newRow("open folder, own link to nothing") << "open" << false << true << missing;
    QTest::newRow("sticky folder, other user's link") << "sticky" << true << false << others;
    QTest::newRow("sticky folder, other user's link to nothing") << "sticky" << true << true << others;
    QTest::newRow("open folder, other user's link") << "open" << true << false << others;
}

// A database is opened through a link only where the operator can have
// meant it, and never made through a link that leads to no file.
void tst_db_file::databaseOnlyThroughMeantLinks()
{
    QFETCH(QString, where);
    QFETCH(bool, byOther);
    QFETCH(bool, dangling);
    QFETCH(QString, refusal);
    if (byOther && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const QString folderPath = folder(where);
    const QString target = dir->filePath(dangling ? "never-made" : "real.vdb");
    const QByteArray bytes = RawRecord::file({{KEY_RECORD, "key", "encrypted key"}});
    if (!dangling)
        QVERIFY(TestFiles::writeAll(target, bytes));
    const QString link = folderPath + "/link.vdb";
    QVERIFY(OtherUser::symlinkAs(byOther ? OtherUser::NOBODY : geteuid(), target, link));

    const QString err = errorOf([&] { db_lock lock(link); });
    if (refusal.isEmpty()) {
        QCOMPARE(err, QString());
        db_lock lock(link);
        QCOMPARE(db_file::openDatabase(link).created, false);
        db_file db(link);
        QCOMPARE(walk(db, 0), QStringList({"key"}));
        return;
    }
    QVERIFY2(err.contains(refusal), qPrintable(err));
    QVERIFY2(err.contains(link), qPrintable(err));
    // The record file itself never makes a file through a link either.
    if (dangling)
        QVERIFY(!errorOf([&] { db_file db(link); }).isEmpty());
    QCOMPARE(QFile::exists(target), !dangling);
    if (!dangling)
        QCOMPARE(TestFiles::readAll(target), bytes);
}

// ---- damaged files ------------------------------------------------------------

void tst_db_file::damagedFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("readable");  // walk from the start, nothing skipped
    QTest::addColumn<qint64>("damagedAt");
    QTest::addColumn<bool>("foreign");         // the walk throws at the damage

    const RawRecord a{KEY_RECORD, "a", "first body"}, b{CERT_RECORD, "b", "second body"}, c{KEY_RECORD, "c", "third"};
    const QByteArray ra = RawRecord::encode(a), rb = RawRecord::encode(b), rc = RawRecord::encode(c);
    const qint64 at = ra.size();

    QTest::newRow("header cut short") << ra + rb.left(40) << QStringList{"a"} << at << false;
    QTest::newRow("header cut before its magic") << ra + rb.left(2) << QStringList{"a"} << at << false;
    QTest::newRow("body cut short") << ra + rb.left(rb.size() - 3) << QStringList{"a"} << at << false;
    QTest::newRow("length below 96") << ra + RawRecord::encode(b, 10) + rc << QStringList{"a"} << at << false;
    QTest::newRow("length zero") << ra + RawRecord::encode(b, 0) + rc << QStringList{"a"} << at << false;
    QTest::newRow("length past the end") << ra + RawRecord::encode(b, rb.size() + 1000) + rc << QStringList{"a"} << at
                                         << false;
    QTest::newRow("length of 4 GB") << ra + RawRecord::encode(b, 0xFFFFFFFF) << QStringList{"a"} << at << false;
    QTest::newRow("first record broken") << RawRecord::encode(a, 50) + rb << QStringList() << qint64(0) << false;
    QTest::newRow("magic broken in the middle") << ra + QByteArray(96, 'Z') + rc << QStringList{"a"} << at << true;
}

// Every damage ends the walk cleanly or with errorEx; nothing is appended
// behind it; compaction keeps the sound records and moves the rest aside.
void tst_db_file::damagedFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, readable);
    QFETCH(qint64, damagedAt);
    QFETCH(bool, foreign);
    writeDb(bytes);
    const QString damaged = "数据库出错'" + path + "' (在：" + QString::number(damagedAt) + ")";

    {
        db_file db(path);
        QStringList names;
        const QString err = errorOf([&] {
            db.first(0);
            while (!db.isEnd()) {
                db_header head;
                const QByteArray body = db.loadRecord(&head);
                QCOMPARE(qint64(body.size()), qint64(head.len) - DB_HEADER_SIZE);
                names << db_file::headerName(head);
                if (db.next(0) != 0)
                    break;
            }
        });
        QCOMPARE(names, readable);
        QCOMPARE(err, foreign ? damaged : QString());
        QVERIFY(db.isEnd() || foreign);

        QCOMPARE(errorOf([&] { db.addRecord("new", 1, KEY_RECORD, "new"); }), damaged);
        QCOMPARE(errorOf([&] { db.setRecord("new", 1, SETTING_RECORD, "new"); }), damaged);
    }
    QCOMPARE(TestFiles::readAll(path), bytes);

    {
        db_file db(path);
        QCOMPARE(db.compact(RECORD_DELETED), 0);
    }
    QCOMPARE(TestFiles::readAll(path), bytes.left(damagedAt));
    QCOMPARE(TestFiles::readAll(path + "{damaged}"), bytes.mid(damagedAt));

    db_file db(path);
    QCOMPARE(db.addRecord("new", 1, KEY_RECORD, "new"), 0);
    QCOMPARE(walk(db, 0), readable + QStringList{"new"});
}

void tst_db_file::foreignFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("text file") << QByteArray("-----BEGIN CERTIFICATE-----\n").repeated(10);
    QTest::newRow("shorter than a header") << QByteArray("hello");
    QTest::newRow("three bytes") << QByteArray("abc");
    QTest::newRow("wrong magic, sound length") << RawRecord::encode({KEY_RECORD, "a", "b"}).replace(0, 4, QByteArray::fromHex("cadb1970"));
}

// A file that is not a database fails at construction, naming offset 0, and
// is left as it was.
void tst_db_file::foreignFile()
{
    QFETCH(QByteArray, bytes);
    writeDb(bytes);
    QCOMPARE(errorOf([&] { db_file db(path); }), "数据库出错'" + path + "' (在：0)");
    QCOMPARE(TestFiles::readAll(path), bytes);
}

// ---- one process per database ---------------------------------------------

void tst_db_file::lockInProcess_data()
{
    QTest::addColumn<QString>("second"); // how the second opener spells the path
    QTest::newRow("same path") << "test.vdb";
    QTest::newRow("through a symbolic link") << "link.vdb";
    QTest::newRow("relative detour") << "sub/../test.vdb";
    // Other names of the same file: its device and inode are what count.
    QTest::newRow("hard link") << "hard.vdb";
    QTest::newRow("hard link in another directory") << "sub/hard.vdb";
}

void tst_db_file::lockInProcess()
{
    QFETCH(QString, second);
    QVERIFY(QDir(dir->path()).mkdir("sub"));
    { db_file db(path); }
    QVERIFY(QFile::link(path, dir->filePath("link.vdb")));
    QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(dir->filePath("hard.vdb")).constData()), 0);
    QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(dir->filePath("sub/hard.vdb")).constData()), 0);
    const QString other = dir->path() + "/" + second;
    {
        db_lock lock(path);
        const QString err = errorOf([&] { db_lock again(other); });
        QVERIFY2(err.startsWith("数据库正被另一个程序使用'" + other + "'"), qPrintable(err));
        db_file stillUsable(path); // the holder itself works on the file
    }
    db_lock free(other);
    QVERIFY(QFile::exists(db_lock::lockFileName(other)));
}

void tst_db_file::lockAcrossProcesses()
{
    { db_file db(path); }
    QProcess holder;
    holder.start(QCoreApplication::applicationFilePath(), {HOLD_LOCK, path});
    QVERIFY(holder.waitForStarted());
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));

    // A database stays open for hours: an old lock of a live process holds.
    QFile lockFile(db_lock::lockFileName(path));
    QVERIFY(lockFile.open(QIODevice::ReadWrite));
    QVERIFY(lockFile.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
    lockFile.close();

    const QString err = errorOf([&] { db_lock lock(path); });
    QVERIFY2(err.startsWith("数据库正被另一个程序使用'" + path + "'"), qPrintable(err));
    QVERIFY2(err.contains(QString::number(holder.processId())), qPrintable(err));

    holder.write("done\n");
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(10000));
    QCOMPARE(holder.exitCode(), 0);
    QVERIFY(!QFile::exists(db_lock::lockFileName(path)));

    // Now this process holds it, and a second one is refused.
    db_lock lock(path);
    QProcess refused;
    refused.start(QCoreApplication::applicationFilePath(), {HOLD_LOCK, path});
    QVERIFY(refused.waitForFinished(10000));
    QCOMPARE(refused.exitCode(), 2);
    QVERIFY(QString::fromUtf8(refused.readAllStandardOutput()).startsWith("数据库正被另一个程序使用'"));
}

void tst_db_file::lockAcrossProcessesThroughHardLink()
{
    { db_file db(path); }
    const QString hard = dir->filePath("hard.vdb");
    QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(hard).constData()), 0);
    QProcess holder;
    holder.start(QCoreApplication::applicationFilePath(), {HOLD_LOCK, path});
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));

    const QString err = errorOf([&] { db_lock lock(hard); });
    QVERIFY2(err.startsWith("数据库正被另一个程序使用'" + hard + "'"), qPrintable(err));

    holder.write("done\n");
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(10000));
    QCOMPARE(holder.exitCode(), 0);
    db_lock lock(hard);
}

void tst_db_file::lockOfKilledProcessIsTakenOver()
{
    QProcess holder;
    holder.start(QCoreApplication::applicationFilePath(), {HOLD_LOCK, path});
    QVERIFY(holder.waitForReadyRead(10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));
    holder.kill();
    QVERIFY(holder.waitForFinished(10000));
    QVERIFY(QFile::exists(db_lock::lockFileName(path))); // left behind by the dead process
    db_lock lock(path);
}

void tst_db_file::staleLockIsTakenOver_data()
{
    QTest::addColumn<QString>("left");
    QTest::addColumn<bool>("stale");
    QTest::newRow("toolkit's lock of a process that died") << "toolkit dead" << true;
    QTest::newRow("lock naming a process that is gone") << "gone" << true;
    QTest::newRow("toolkit's lock of a live process") << "toolkit live" << false;
}

// A lock left by a process that died, ours or one the toolkit wrote, is
// taken over; a live one, whoever wrote it, is not.
void tst_db_file::staleLockIsTakenOver()
{
    QFETCH(QString, left);
    QFETCH(bool, stale);
    { db_file db(path); }
    const QString lockName = db_lock::lockFileName(path);
    QProcess holder;
    if (left == "gone") {
        QVERIFY(TestFiles::writeAll(lockName, "999999999\ntst_db_file\n\n"));
    } else {
        holder.start(QCoreApplication::applicationFilePath(), {HOLD_TOOLKIT_LOCK, lockName});
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));
        if (left == "toolkit dead") {
            holder.kill();
            QVERIFY(holder.waitForFinished(10000));
        }
        QVERIFY(QFile::exists(lockName));
    }
    const QString err = errorOf([&] {
        db_lock lock(path);
        QCOMPARE(TestFiles::readAll(lockName).split('\n').first(), QByteArray::number(QCoreApplication::applicationPid()));
    });
    if (stale) {
        QVERIFY2(err.isEmpty(), qPrintable(err));
        QVERIFY(!QFile::exists(lockName));
    } else {
        QVERIFY2(err.startsWith("数据库正被另一个程序使用'" + path + "'"), qPrintable(err));
        QVERIFY2(err.contains(QString::number(holder.processId())), qPrintable(err));
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
    }
}

void tst_db_file::lockFileThatIsNoLock_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("says"); // names what stands there
    QTest::newRow("pipe") << "pipe" << QString::fromUtf8("管道");
    QTest::newRow("link to /dev/zero") << "link" << "/dev/zero";
    QTest::newRow("folder") << "folder" << QString::fromUtf8("文件夹");
    QTest::newRow("larger than a lock can be") << "large" << QString::fromUtf8("字节");
}

// What stands under the lock file's name and is no lock is not read as
// one: the opening ends at once, saying the database cannot be locked (no
// program holds it) and naming what stands there, and leaves it as it was.
void tst_db_file::lockFileThatIsNoLock()
{
    QFETCH(QString, what);
    QFETCH(QString, says);
    { db_file db(path); }
    const QByteArray dbBefore = TestFiles::readAll(path);
    const QString lockName = db_lock::lockFileName(path);
    const QByteArray lockPath = QFile::encodeName(lockName);
    if (what == "pipe")
        QCOMPARE(::mkfifo(lockPath.constData(), 0600), 0);
    else if (what == "link")
        QVERIFY(QFile::link("/dev/zero", lockName));
    else if (what == "folder")
        QVERIFY(QDir().mkdir(lockName));
    else // it would name a process that is gone, were it read
        QVERIFY(TestFiles::writeAll(lockName, "999999999\n" + QByteArray(1 << 20, 'x') + "\n\n"));
    const QString before = entryOf(lockName);

    // In a child of its own: an opening that hangs or runs away is stopped.
    QProcess opener;
    opener.start(QCoreApplication::applicationFilePath(), {HOLD_LOCK, path});
    QVERIFY(opener.waitForStarted());
    opener.closeWriteChannel();
    const bool ended = opener.waitForFinished(5000);
    if (!ended) {
        opener.kill();
        opener.waitForFinished();
    }
    QVERIFY2(ended, "the opening did not end");
    const QString out = QString::fromUtf8(opener.readAllStandardOutput());
    QCOMPARE(opener.exitCode(), 2);
    QVERIFY2(out.startsWith("无法锁定数据库'" + path + "'"), qPrintable(out));
    QVERIFY2(out.contains(says), qPrintable(out));
    QCOMPARE(entryOf(lockName), before);
    QCOMPARE(TestFiles::readAll(path), dbBefore);
}

// ---- the file opened is the file checked ---------------------------------------

namespace {

// The owner of a file as a message names it: the account's name.
QString ownerName(uid_t uid)
{
    const passwd *pw = getpwuid(uid);
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(uid);
}

} // namespace

void tst_db_file::lockedFileIsTheFileChecked_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("existing"); // a database of the operator's is there before
    QTest::addColumn<bool>("byOther");
    QTest::addColumn<QString>("move");  // made the moment the lock file appears
    QTest::addColumn<QString>("says");  // part of the message

    const QString link = QString::fromUtf8("链接");
    const QString owner = "owner";
    QTest::newRow("own folder, link put there after the check") << "private" << false << false
                                                                << "link to the operator's file" << link;
    QTest::newRow("sticky folder, new name, other user's link to its own file")
        << "sticky" << false << true << "link to their file" << link;
    QTest::newRow("sticky folder, new name, other user's link to the operator's file")
        << "sticky" << false << true << "link to the operator's file" << link;
    QTest::newRow("sticky folder, new name, other user's empty file") << "sticky" << false << true
                                                                      << "their file" << owner;
    QTest::newRow("open folder, other user's file renamed over the database")
        << "open" << true << true << "their file renamed over it" << owner;
    QTest::newRow("open folder, database replaced by other user's link")
        << "open" << true << true << "link to their file" << link;
}

// Another user waits for the lock file and moves at once: whatever then lies
// under the name is never opened as the database, nothing is written into
// it, and no lock stays behind.
void tst_db_file::lockedFileIsTheFileChecked()
{
    QFETCH(QString, where);
    QFETCH(bool, existing);
    QFETCH(bool, byOther);
    QFETCH(QString, move);
    QFETCH(QString, says);
    if (byOther && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const uid_t who = byOther ? OtherUser::NOBODY : geteuid();
    const QString folderPath = folder(where);
    path = folderPath + "/r.vdb";
    if (existing)
        writeDb(RawRecord::file({{KEY_RECORD, "key", "encrypted key"}}));
    const QString theirs = folderPath + "/theirs";
    QVERIFY(OtherUser::fileAs(who, theirs + ".made", QByteArray(), 0666));

    QString planted;
    bool moved = false;
    std::optional<DbLockHook> plant(std::in_place, [&](const QString &) {
        if (move == "link to their file") {
            moved = OtherUser::renameAs(who, theirs + ".made", theirs);
            if (existing)
                moved = moved && OtherUser::renameAs(who, path, folderPath + "/moved-away");
            moved = moved && OtherUser::symlinkAs(who, theirs, path);
        } else if (move == "link to the operator's file") {
            moved = OtherUser::symlinkAs(who, victim(), path);
        } else {
            moved = OtherUser::renameAs(who, theirs + ".made", path);
        }
        planted = entryOf(path);
    });
    const QString err = errorOf([&] { db_lock lock(path); });
    plant.reset();
    QVERIFY(moved);
    QVERIFY2(err.contains(path), qPrintable(err));
    QVERIFY2(err.contains(says == "owner" ? ownerName(who) : says), qPrintable(err));
    QCOMPARE(entryOf(path), planted);
    QCOMPARE(TestFiles::readAll(victim()), VICTIM_BYTES);
    if (QFile::exists(theirs))
        QCOMPARE(TestFiles::readAll(theirs), QByteArray());
    QVERIFY(!QFile::exists(path + ".lock"));
}

void tst_db_file::othersDatabaseIsRefused_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("folderIsTheirs");
    QTest::addColumn<bool>("withRecords"); // else empty
    QTest::addColumn<bool>("refused");

    QTest::newRow("sticky folder, empty file") << "sticky" << false << false << true;
    QTest::newRow("sticky folder, their database") << "sticky" << false << true << true;
    QTest::newRow("open folder, empty file") << "open" << false << false << true;
    QTest::newRow("open folder, their database") << "open" << false << true << true;
    // A team's folder is as shared as everyone's: a member's file there may
    // be one the member still holds open.
    for (const char *mode : { "2775", "2770", "3775" }) {
        QTest::newRow(qPrintable(QString("group folder %1, member's empty file").arg(mode)))
            << mode << false << false << true;
        QTest::newRow(qPrintable(QString("group folder %1, member's database").arg(mode)))
            << mode << false << true << true;
    }
    // Their folder does not vouch for their file where others may write:
    // it may be the folder they put in place of the operator's. An empty
    // file of theirs is never made into the operator's new database,
    // wherever it lies.
    QTest::newRow("open folder of theirs, their database") << "open" << true << true << true;
    QTest::newRow("group folder of theirs, their database") << "2775" << true << true << true;
    QTest::newRow("open folder of theirs, their empty file") << "open" << true << false << true;
    QTest::newRow("group folder of theirs, their empty file") << "2775" << true << false << true;
    QTest::newRow("own folder, their database") << "private" << false << true << false;
    QTest::newRow("own folder, their empty file") << "private" << false << false << true;
}

// In a folder a group or everyone may write into, a file of another user is
// not taken as the database: not by the lock, not by the record file, and
// nothing is written into it. The message says whose file it is.
void tst_db_file::othersDatabaseIsRefused()
{
    QFETCH(QString, where);
    QFETCH(bool, folderIsTheirs);
    QFETCH(bool, withRecords);
    QFETCH(bool, refused);
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const QString folderPath = folder(where);
    const QByteArray folderName = QFile::encodeName(folderPath);
    struct stat folderSt;
    QCOMPARE(stat(folderName.constData(), &folderSt), 0);
    if (folderIsTheirs) {
        QCOMPARE(chown(folderName.constData(), OtherUser::NOBODY, gid_t(-1)), 0);
        QCOMPARE(chmod(folderName.constData(), folderSt.st_mode & 07777), 0);
    }
    path = folderPath + "/db.vdb";
    const QByteArray bytes = withRecords ? RawRecord::file({{KEY_RECORD, "gone", "x", RECORD_DELETED}, {KEY_RECORD, "k", "y"}})
                                         : QByteArray();
    // A member of the team makes it as the team's: readable and writable by
    // the group only.
    const bool team = folderSt.st_gid == OtherUser::TEAM;
    if (where == "private")
        QVERIFY(TestFiles::writeAll(path, bytes)
                && chown(QFile::encodeName(path).constData(), OtherUser::NOBODY, OtherUser::NOBODY) == 0);
    else
        QVERIFY(OtherUser::fileAs(OtherUser::NOBODY, path, bytes, team ? 0660 : 0666,
                                  team ? OtherUser::TEAM : OtherUser::NO_GROUP));
    const QString before = entryOf(path);

    if (!refused) {
        {
            db_lock lock(path);
            db_file::openDatabase(path);
            db_file db(path);
            QCOMPARE(walk(db, 0), QStringList({"gone", "k"}));
            QCOMPARE(db.compact(RECORD_DELETED), 0);
        }
        // Compaction never widens a file that is not the operator's.
        QCOMPARE(fileMode(path), 0600);
        return;
    }
    for (int how = 0; how < 3; ++how) {
        const QString err = errorOf([&] {
            if (how == 0)
                db_lock lock(path);
            else if (how == 1)
                db_file db(path);
            else
                db_file::openDatabase(path);
        });
        QVERIFY2(err.contains(path), qPrintable(err));
        QVERIFY2(err.contains(ownerName(OtherUser::NOBODY)), qPrintable(err));
        // and what the operator can do instead
        QVERIFY2(err.contains(withRecords ? "复制" : "另选一个文件名"), qPrintable(err));
    }
    QCOMPARE(entryOf(path), before);
    QVERIFY(!QFile::exists(path + ".lock"));
}

void tst_db_file::compactionReplacesOnlyTheLockedFile_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("byOther");
    QTest::addColumn<bool>("movedAside"); // else another file renamed over it

    QTest::newRow("own folder, another file renamed over it") << "private" << false << false;
    QTest::newRow("open folder, other user's file renamed over it") << "open" << true << false;
    QTest::newRow("open folder, moved aside, other user's link put there") << "open" << true << true;
}

// The database is swapped after the lock, before compaction puts the new
// file in place: compaction stops with a message and every file stays as
// it was. Only when the database has no name left is the compacted copy
// kept, so that its records are not lost.
void tst_db_file::compactionReplacesOnlyTheLockedFile()
{
    QFETCH(QString, where);
    QFETCH(bool, byOther);
    QFETCH(bool, movedAside);
    if (byOther && !OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const uid_t who = byOther ? OtherUser::NOBODY : geteuid();
    const QString folderPath = folder(where);
    path = folderPath + "/db.vdb";
    const QList<RawRecord> recs{{KEY_RECORD, "gone", "erased key", RECORD_DELETED}, {KEY_RECORD, "key", "encrypted key"}};
    writeDb(RawRecord::file(recs));
    QCOMPARE(chmod(QFile::encodeName(path).constData(), 0600), 0);
    const QString theirs = folderPath + "/theirs";
    QVERIFY(OtherUser::fileAs(who, theirs, QByteArray(), 0666));
    const QString aside = folderPath + "/aside";

    db_lock lock(path);
    db_file db(path);
    QString planted;
    bool moved = false;
    std::optional<DbReplaceHook> swap(std::in_place, [&](const QString &) {
        if (movedAside)
            moved = OtherUser::renameAs(who, path, aside) && OtherUser::symlinkAs(who, theirs, path);
        else
            moved = OtherUser::renameAs(who, theirs, path);
        planted = entryOf(path);
    });
    const QString err = errorOf([&] { db.compact(RECORD_DELETED); });
    swap.reset();
    QVERIFY(moved);
    QVERIFY2(err.contains(path), qPrintable(err));
    QCOMPARE(entryOf(path), planted);
    QCOMPARE(TestFiles::readAll(victim()), VICTIM_BYTES);
    if (movedAside) {
        QCOMPARE(TestFiles::readAll(aside), RawRecord::file(recs));
        QVERIFY(!QFile::exists(path + "{new}"));
    } else {
        QVERIFY2(err.contains(path + "{new}"), qPrintable(err));
        QCOMPARE(TestFiles::readAll(path + "{new}"), RawRecord::file({recs[1]}));
        QCOMPARE(ownedFile(path + "{new}"), QString("file ours 600"));
    }
}

namespace {

// Who a file belongs to and who may use it: owner, group, mode and the
// bytes of its access list.
QString accessOf(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    struct stat st;
    if (stat(p.constData(), &st) != 0)
        return "none";
    QByteArray list(1024, '\0');
    const ssize_t n = getxattr(p.constData(), "system.posix_acl_access", list.data(), size_t(list.size()));
    list.resize(n < 0 ? 0 : n);
    return QString("%1:%2 %3 list %4")
        .arg(st.st_uid)
        .arg(st.st_gid)
        .arg(st.st_mode & 07777, 0, 8)
        .arg(QString::fromLatin1(list.toHex()));
}

} // namespace

void tst_db_file::closingLeavesOthersDatabaseTheirs_data()
{
    QTest::addColumn<QString>("shared"); // how the operator may write the owner's database
    QTest::addColumn<bool>("byRoot");    // else by the operator, another user

    QTest::newRow("access list naming the operator") << "list" << false;
    QTest::newRow("group the operator belongs to") << "group" << false;
    QTest::newRow("root closes it") << "group" << true;
}

// Another user's database where the operator may open it (a folder of the
// operator's, or root's, that nobody else may write into), opened and closed
// (compacted) by the operator: it stays its owner's, with its group, mode and
// access list, and its records stay intact. Root, who can give the
// compacted file its owner and group, compacts it.
void tst_db_file::closingLeavesOthersDatabaseTheirs()
{
    QFETCH(QString, shared);
    QFETCH(bool, byRoot);
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    const uid_t owner = OtherUser::NOBODY, operatorUid = OtherUser::THIRD;
    const bool listed = shared == "list";
    const gid_t group = listed ? gid_t(owner) : OtherUser::TEAM;
    QCOMPARE(chmod(QFile::encodeName(dir->path()).constData(), 0755), 0);
    const QString folderPath = dir->filePath("operators");
    const QByteArray folderName = QFile::encodeName(folderPath);
    QCOMPARE(mkdir(folderName.constData(), 0755), 0);
    QCOMPARE(chown(folderName.constData(), byRoot ? 0 : operatorUid, gid_t(-1)), 0);

    path = folderPath + "/team.vdb";
    const QList<RawRecord> recs{{KEY_RECORD, "gone", "erased key", RECORD_DELETED},
                          {KEY_RECORD, "key", "encrypted key"},
                          {CERT_RECORD, "cert", "certificate"}};
    const QByteArray bytes = RawRecord::file(recs);
    {
        // Put there for its owner, who may not write into the folder.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    }
    QCOMPARE(chown(QFile::encodeName(path).constData(), owner, group), 0);
    QCOMPARE(chmod(QFile::encodeName(path).constData(), 0660), 0);
    if (listed)
        QVERIFY(setAcl(path, "system.posix_acl_access",
                       {{TAG_USER_OBJ, 6}, {TAG_USER, 6, operatorUid}, {TAG_GROUP_OBJ, 6}, {TAG_MASK, 6}, {TAG_OTHER, 0}}));
    const QString before = accessOf(path);

    // Opened for work and closed, as the program does it.
    const auto openAndClose = [&] {
        db_lock lock(path);
        db_file::openDatabase(path);
        db_file db(path);
        return walk(db, RECORD_DELETED) == QStringList({"key", "cert"})
               && db.compact(RECORD_DELETED | RECORD_OUTDATED) == 0;
    };
    if (byRoot)
        QVERIFY(openAndClose());
    else
        QVERIFY(OtherUser::runInGroups(openAndClose, operatorUid,
                                       listed ? std::vector<gid_t>{} : std::vector<gid_t>{OtherUser::TEAM}));

    if (byRoot) {
        QCOMPARE(accessOf(path).section(' ', 0, 0), before.section(' ', 0, 0));
        QCOMPARE(TestFiles::readAll(path), RawRecord::file({recs[1], recs[2]}));
    } else {
        QCOMPARE(accessOf(path), before);
        QCOMPARE(TestFiles::readAll(path), bytes);
    }
    QVERIFY(!QFile::exists(path + "{new}"));
    // Its owner still reads and writes it.
    const QByteArray now = TestFiles::readAll(path);
    QVERIFY(OtherUser::run(
        [&] {
            QFile f(path);
            return f.open(QIODevice::ReadWrite) && f.readAll() == now;
        },
        owner, group == OtherUser::TEAM ? group : OtherUser::NO_GROUP));
}

void tst_db_file::emptyFileBecomesOperatorsAlone_data()
{
    QTest::addColumn<bool>("withRecords"); // else the empty file
    QTest::addColumn<bool>("listed");      // the file has an access list naming a reader
    QTest::addColumn<bool>("locked");      // opened as the program does, else by the record file alone
    QTest::addColumn<int>("mode");         // of the file after closing

    QTest::newRow("empty file made under umask 002") << false << false << true << 0600;
    QTest::newRow("empty file with an access list") << false << true << true << 0600;
    QTest::newRow("empty file, record file alone") << false << false << false << 0600;
    QTest::newRow("database with records keeps its access") << true << false << true << 0664;
}

// An empty file the operator made in a team's folder (umask 002, the
// folder's group) and took as a new database: the password digest and the
// keys written into it are the operator's alone, as in a database the
// program makes: neither the group nor an access list reads them, nor,
// once the database is locked, a descriptor opened on the empty file
// before. A database that holds records keeps the access its owner gave it.
void tst_db_file::emptyFileBecomesOperatorsAlone()
{
    QFETCH(bool, withRecords);
    QFETCH(bool, listed);
    QFETCH(bool, locked);
    QFETCH(int, mode);
    const bool others = OtherUser::available();
    QString folderPath = dir->path();
    if (others) {
        QCOMPARE(chmod(QFile::encodeName(dir->path()).constData(), 0755), 0);
        folderPath = dir->filePath("team");
        QVERIFY(OtherUser::groupFolder(folderPath, 02775));
    }
    path = folderPath + "/team.vdb";
    const QByteArray name = QFile::encodeName(path);
    writeDb(withRecords ? RawRecord::file({{KEY_RECORD, "key", "encrypted key"}}) : QByteArray());
    QCOMPARE(chmod(name.constData(), 0664), 0);
    if (others)
        QCOMPARE(chown(name.constData(), uid_t(-1), DB_GROUP), 0);
    if (listed
        && !setAcl(path, "system.posix_acl_access",
                   {{TAG_USER_OBJ, 6}, {TAG_USER, 4, DB_NAMED}, {TAG_GROUP_OBJ, 4}, {TAG_MASK, 4}, {TAG_OTHER, 4}}))
        QSKIP("the file system of the temporary folder keeps no access lists");
    const QString before = accessOf(path);
    const QStringList readersBefore = others ? readersOf(path) : QStringList();
    // As a team member who could read the empty file may have opened it.
    const UniqueFd openedBefore(::open(name.constData(), O_RDONLY | O_CLOEXEC));
    QVERIFY(openedBefore.valid());

    {
        std::unique_ptr<db_lock> lock(locked ? new db_lock(path) : nullptr);
        db_file db(path);
        QCOMPARE(db.setRecord("digest", 1, SETTING_RECORD, "pwhash"), 0);
        QCOMPARE(db.compact(RECORD_DELETED | RECORD_OUTDATED), 0);
    }
    QCOMPARE(fileMode(path), mode);
    if (withRecords) {
        QCOMPARE(accessOf(path), before);
        if (others)
            QCOMPARE(readersOf(path), readersBefore);
        return;
    }
    QVERIFY2(accessOf(path).endsWith(" list "), qPrintable(accessOf(path)));
    if (locked) {
        char byte;
        QCOMPARE(::pread(openedBefore.get(), &byte, 1, 0), ssize_t(0));
    }
    if (others) {
        QVERIFY(readersBefore.contains("anyone"));
        QCOMPARE(readersOf(path), QStringList());
    }
}

// An empty file others could open, with a second name (a hard link they
// may have made): the new database could not be the file behind both
// names and still be the operator's alone, so it is refused, and both names
// stay as they were.
void tst_db_file::openEmptyFileWithOtherNamesIsRefused()
{
    const QByteArray name = QFile::encodeName(path), second = QFile::encodeName(dir->filePath("second.vdb"));
    writeDb(QByteArray());
    QCOMPARE(chmod(name.constData(), 0664), 0);
    QCOMPARE(::link(name.constData(), second.constData()), 0);
    const QString err = errorOf([&] { db_lock lock(path); });
    QVERIFY2(err.contains(path) && err.contains(QString::fromUtf8("硬链接")), qPrintable(err));
    struct stat a, b;
    QVERIFY(::stat(name.constData(), &a) == 0 && ::stat(second.constData(), &b) == 0);
    QCOMPARE(a.st_ino, b.st_ino);
    QCOMPARE(a.st_size, off_t(0));
    QVERIFY(!QFile::exists(db_lock::lockFileName(path)));
}

// ---- crashes and power cuts ---------------------------------------------------

void tst_db_file::setRecordLeavesNewCopyCurrent_data()
{
    QTest::addColumn<QByteArray>("newBody");
    QTest::newRow("grows") << QByteArray("a longer body");
    QTest::newRow("same size") << QByteArray("old");
    QTest::newRow("shrinks") << QByteArray("o");
}

// Erasing right after a replacement erases the item, not the outdated copy.
void tst_db_file::setRecordLeavesNewCopyCurrent()
{
    QFETCH(QByteArray, newBody);
    writeDb(RawRecord::file({{KEY_RECORD, "s", "old"}, {KEY_RECORD, "t", "other"}}));
    {
        db_file db(path);
        QCOMPARE(db.setRecord(newBody, 1, KEY_RECORD, "s"), 0);
        QCOMPARE(db.loadRecord(), newBody);
        QCOMPARE(db.eraseRecord(), 0);
    }
    QCOMPARE(liveRecords(path, KEY_RECORD), (QMap<QString, QByteArray>{{"t", "other"}}));
}

void tst_db_file::newestCopyWins_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QStringList>("liveKeys"); // name=body, afterwards
    QTest::newRow("find") << "find" << QStringList{"a=v2", "b=b"};
    QTest::newRow("setRecord") << "set" << QStringList{"a=v3", "b=b"};
    QTest::newRow("eraseRecord after find") << "erase" << QStringList{"b=b"};
    QTest::newRow("eraseRecord after a walk") << "walk-erase" << QStringList{"b=b"};
    QTest::newRow("renameRecord") << "rename" << QStringList{"b=b", "c=v2"};
}

// Two live copies of a name, as a crash between the append of a replacement
// and the flag of the old copy leaves them: the newer one is the record.
void tst_db_file::newestCopyWins()
{
    QFETCH(QString, op);
    QFETCH(QStringList, liveKeys);
    writeDb(RawRecord::file({{KEY_RECORD, "a", "v1"},
                     {KEY_RECORD, "b", "b"},
                     {KEY_RECORD, "a", "v0", RECORD_DELETED | RECORD_OUTDATED},
                     {KEY_RECORD, "a", "v2"},
                     {CERT_RECORD, "a", "cert"}}));
    {
        db_file db(path);
        if (op == "find") {
            QCOMPARE(db.find(KEY_RECORD, "a"), 0);
            QCOMPARE(db.loadRecord(), QByteArray("v2"));
            return;
        }
        if (op == "set")
            QCOMPARE(db.setRecord("v3", 1, KEY_RECORD, "a"), 0);
        if (op == "erase") {
            QCOMPARE(db.find(KEY_RECORD, "a"), 0);
            QCOMPARE(db.eraseRecord(), 0);
        }
        if (op == "walk-erase") {
            // Positioned by a walk, not by find: the older copy is still
            // found and flagged.
            db.first();
            db.next();
            db.next();
            QCOMPARE(db.loadRecord(), QByteArray("v2"));
            QCOMPARE(db.eraseRecord(), 0);
        }
        if (op == "rename")
            QCOMPARE(db.renameRecord(KEY_RECORD, "a", "c"), 0);
    }
    QStringList live;
    const QMap<QString, QByteArray> records = liveRecords(path, KEY_RECORD);
    for (auto it = records.begin(); it != records.end(); ++it)
        live << it.key() + "=" + it.value();
    QCOMPARE(live, liveKeys);
    QCOMPARE(liveRecords(path, CERT_RECORD).value("a"), QByteArray("cert"));
    // The copies that lost are outdated, not erased: undeletion skips them.
    db_file db(path);
    db.first(0);
    db_header head;
    db.getHeader(&head);
    QCOMPARE(int(head.flags), int(RECORD_DELETED | RECORD_OUTDATED));
}

void tst_db_file::openDatabaseFlagsOlderCopies()
{
    const QList<RawRecord> recs{{SETTING_RECORD, "workingdir", "/one"},
                          {KEY_RECORD, "k", "key"},
                          {SETTING_RECORD, "workingdir", "/two"},
                          {KEY_RECORD, "k", "key, erased", RECORD_DELETED},
                          {SETTING_RECORD, "workingdir", "/three"}};
    writeDb(RawRecord::file(recs));
    const db_file::repairReport report = db_file::openDatabase(path);
    QCOMPARE(report.olderCopiesFlagged, 2);
    QCOMPARE(report.tornTailAt, qint64(-1));
    QVERIFY(!report.created);

    QList<RawRecord> expected = recs;
    expected[0].flags = expected[2].flags = RECORD_DELETED | RECORD_OUTDATED;
    QCOMPARE(TestFiles::readAll(path), RawRecord::file(expected));
    QCOMPARE(db_file::openDatabase(path).olderCopiesFlagged, 0);
}

void tst_db_file::openDatabaseCutsTornTail_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("cutAt"); // -1: not a torn tail, appends stay refused

    const QByteArray ra = RawRecord::encode({KEY_RECORD, "a", "first body"});
    const QByteArray rb = RawRecord::encode({KEY_RECORD, "b", QByteArray(5000, 'b')});
    const qint64 at = ra.size();
    QTest::newRow("header cut short") << ra + rb.left(40) << at;
    QTest::newRow("only part of the magic") << ra + rb.left(3) << at;
    QTest::newRow("body cut short") << ra + rb.left(rb.size() - 1) << at;
    QTest::newRow("body cut after the header") << ra + rb.left(96) << at;
    QTest::newRow("first record cut short") << rb.left(1000) << qint64(0);
    QTest::newRow("tail of zero bytes") << ra + QByteArray(4096, '\0') << at;
    QTest::newRow("zero bytes only") << QByteArray(300, '\0') << qint64(0);
    QTest::newRow("length below 96 is damage, not a tail") << ra + RawRecord::encode({KEY_RECORD, "b", "b"}, 10) << qint64(-1);
    QTest::newRow("foreign bytes are damage, not a tail") << ra + QByteArray(200, 'Z') << qint64(-1);
}

// A crash during an append must not block work: the cut record is kept
// beside the database and cut off, and the file takes new records at once.
void tst_db_file::openDatabaseCutsTornTail()
{
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, cutAt);
    writeDb(bytes);
    const db_file::repairReport report = db_file::openDatabase(path);
    QCOMPARE(report.tornTailAt, cutAt);
    if (cutAt < 0) {
        QCOMPARE(TestFiles::readAll(path), bytes);
        QVERIFY(!QFile::exists(path + "{damaged}"));
        db_file db(path);
        QVERIFY(errorOf([&] { db.addRecord("new", 1, KEY_RECORD, "new"); }).startsWith("数据库出错"));
        return;
    }
    QCOMPARE(report.tornTailBytes, qint64(bytes.size()) - cutAt);
    QCOMPARE(TestFiles::readAll(path), bytes.left(cutAt));
    QCOMPARE(TestFiles::readAll(path + "{damaged}"), bytes.mid(cutAt));
    {
        db_file db(path);
        QCOMPARE(db.addRecord("new", 1, KEY_RECORD, "new"), 0);
    }
    db_file db(path);
    QCOMPARE(walk(db, 0), (cutAt ? QStringList{"a"} : QStringList()) + QStringList{"new"});
}

void tst_db_file::damagedTailKeepsItsHoles_data()
{
    QTest::addColumn<bool>("compacting");   // else cut off on opening
    QTest::addColumn<QByteArray>("before"); // what lies before the hole, records first
    QTest::addColumn<QByteArray>("after");  // what lies after it
    QTest::addColumn<qint64>("kept");       // bytes that stay in the database

    const QByteArray ra = RawRecord::encode({KEY_RECORD, "a", "first key"});
    const QByteArray cut = RawRecord::encode({KEY_RECORD, "cut", "cut"}, 10);
    const qint64 at = ra.size();
    QTest::newRow("a hole after the records") << false << ra << QByteArray() << at;
    QTest::newRow("zero bytes, then a hole") << false << ra + QByteArray(8192, '\0') << QByteArray() << at;
    QTest::newRow("damage, a hole, a record") << true << ra + cut << RawRecord::encode({KEY_RECORD, "b", "second key"}) << at;
}

// A hole in the file (the file grew, nothing was written there) costs no
// disk in the file that keeps the damaged bytes, however large it is.
void tst_db_file::damagedTailKeepsItsHoles()
{
    QFETCH(bool, compacting);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(qint64, kept);
    const qint64 hole = qint64(1) << 30;
    writeDb(before);
    QCOMPARE(truncate(QFile::encodeName(path).constData(), off_t(before.size() + hole)), 0);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        QCOMPARE(f.write(after), after.size());
    }
    if (allocated(path) > (1 << 20))
        QSKIP("the file system of the temporary folder keeps no holes");
    const qint64 moved = sizeOf(path) - kept;

    const QString damaged = path + "{damaged}";
    if (compacting) {
        db_file db(path);
        QCOMPARE(db.compact(RECORD_DELETED), 0);
    } else {
        const db_file::repairReport report = db_file::openDatabase(path);
        QCOMPARE(report.tornTailAt, kept);
        QCOMPARE(report.tornTailBytes, moved);
        QCOMPARE(report.damagedFile, damaged);
    }
    QCOMPARE(TestFiles::readAll(path), before.left(kept));
    QCOMPARE(sizeOf(damaged), moved);
    QVERIFY2(allocated(damaged) <= 64 * 1024, qPrintable(QString::number(allocated(damaged))));
    QCOMPARE(readAt(damaged, 0, before.size() - kept), before.mid(kept));
    QCOMPARE(readAt(damaged, moved / 2, 4096), QByteArray(4096, '\0'));
    QCOMPARE(readAt(damaged, moved - after.size(), after.size()), after);
}

void tst_db_file::openDatabaseCreatesFile()
{
    QVERIFY(db_file::openDatabase(path).created);
    QCOMPARE(fileMode(path), 0600);
    QVERIFY(!db_file::openDatabase(path).created);
    db_file db(path);
    QVERIFY(db.isEnd());
}

void tst_db_file::writeOrder_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QStringList>("events");
    // The file: a at 0 (99 bytes), b at 99 (99 bytes), a second live copy
    // of c at 198 and 297; it ends at 396.
    // An append: the record, its sync, the confirmation naming what the
    // write flags, its sync (the commit point), then the record's marks
    // cleared, synced before the copies it replaces are flagged.
    QTest::newRow("addRecord") << "add" << QStringList{"W396+99", "S", "W495+112", "S", "W410+2"};
    QTest::newRow("setRecord: append, sync, confirm, sync, clear, sync, flag, sync")
        << "set" << QStringList{"W396+101", "S", "W497+122", "S", "W410+2", "S", "W14+2", "S"};
    QTest::newRow("setRecord of a name with two copies")
        << "set-c" << QStringList{"W396+101", "S", "W497+132", "S", "W410+2", "S", "W212+2", "W311+2", "S"};
    // An erase: the confirmation naming what it erases, its sync (the
    // commit point), then the flags.
    QTest::newRow("eraseRecord") << "erase" << QStringList{"W396+122", "S", "W113+2", "S"};
    QTest::newRow("eraseRecord of a name with two copies")
        << "erase-c" << QStringList{"W396+132", "S", "W212+2", "W311+2", "S"};
    QTest::newRow("renameRecord") << "rename" << QStringList{"W99+96", "S"};
    QTest::newRow("renameRecord of a name with two copies: the older flagged first")
        << "rename-c" << QStringList{"W212+2", "S", "W297+96", "S"};
}

// Every operation is on disk when it returns, and an appended copy is on
// disk before the copy it replaces is flagged: neither a kill nor a power
// cut can leave only the flagged old copy.
void tst_db_file::writeOrder()
{
    QFETCH(QString, op);
    QFETCH(QStringList, events);
    writeDb(RawRecord::file({{KEY_RECORD, "a", "111"}, {KEY_RECORD, "b", "222"}, {KEY_RECORD, "c", "333"},
                     {KEY_RECORD, "c", "444"}}));
    db_file db(path);
    IoTrace trace;
    if (op == "add")
        db.addRecord("new", 1, KEY_RECORD, "new");
    if (op == "set")
        db.setRecord("newer", 1, KEY_RECORD, "a");
    if (op == "set-c")
        db.setRecord("newer", 1, KEY_RECORD, "c");
    if (op.startsWith("erase")) {
        QCOMPARE(db.find(KEY_RECORD, op == "erase" ? "b" : "c"), 0);
        db.eraseRecord();
    }
    if (op == "rename")
        db.renameRecord(KEY_RECORD, "b", "x");
    if (op == "rename-c")
        db.renameRecord(KEY_RECORD, "c", "x");
    QCOMPARE(trace.take(), events);
}

void tst_db_file::failedSyncFlagsNothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("add") << "new";
    QTest::newRow("replace") << "s";
}

// A sync that fails is a failed operation: the append is cut off again and
// the old copy stays the live one.
void tst_db_file::failedSyncFlagsNothing()
{
    QFETCH(QString, name);
    writeDb(RawRecord::file({{SETTING_RECORD, "s", "old"}, {KEY_RECORD, "k", "key"}}));
    const QByteArray bytes = TestFiles::readAll(path);
    QString err;
    {
        db_file db(path);
        IoTrace trace;
        trace.failOn(db_file::IO_SYNC, 1, EIO);
        err = errorOf([&] { db.setRecord("new body", 1, SETTING_RECORD, name); });
        QCOMPARE(trace.count("W"), 1);
    }
    QCOMPARE(err, "DB fdatasync() '" + path + "' (" + QString::fromLocal8Bit(strerror(EIO)) + ")");
    QCOMPARE(TestFiles::readAll(path), bytes);
    db_file db(path);
    QCOMPARE(db.addRecord("later", 1, SETTING_RECORD, "later"), 0);
    QCOMPARE(walk(db, 0), QStringList({"s", "k", "later"}));
}

// Once the database was opened for work, the short-lived handles of the
// lists append at the end without walking the file: they read only the
// first records and the header of the last one.
void tst_db_file::appendDoesNotWalk()
{
    QList<RawRecord> recs;
    for (int i = 0; i < 3000; ++i)
        recs.append({CERT_RECORD, QString("c%1").arg(i), filler(200)});
    writeDb(RawRecord::file(recs));
    db_file::openDatabase(path);
    const qint64 lastStart = QFileInfo(path).size() - RawRecord::encode(recs.last()).size();
    for (int round = 0; round < 3; ++round) {
        const qint64 end = QFileInfo(path).size();
        IoTrace trace(true);
        db_file db(path);
        trace.take(); // the constructor reads the first records
        QCOMPARE(db.addRecord(filler(200), 1, CERT_RECORD, QString("new%1").arg(round)), 0);
        const QStringList events = trace.take();
        for (const QString &e : events)
            if (e.startsWith("R"))
                QVERIFY2(e.mid(1).section('+', 0, 0).toLongLong() >= (round ? end - 296 : lastStart),
                         qPrintable(events.join(' ')));
        QCOMPARE(events.filter(QRegularExpression("^W")),
                 QStringList({QString("W%1+296").arg(end), QString("W%1+112").arg(end + 296),
                              QString("W%1+2").arg(end + 14)}));
    }
    db_file db(path);
    QCOMPARE(walk(db, 0).size(), 3003);
}

// What this process remembers of the end is checked against the file: a
// file grown or changed behind its back is walked again, and damage found
// refuses the append as before.
void tst_db_file::appendWalksFileChangedBehindItsBack()
{
    writeDb(RawRecord::file({{KEY_RECORD, "a", "1"}, {KEY_RECORD, "b", "2"}}));
    db_file::openDatabase(path);
    QFile f(path);
    QVERIFY(f.open(QIODevice::Append));
    f.write(RawRecord::encode({KEY_RECORD, "c", "3"}).left(50));
    f.close();
    db_file db(path);
    QVERIFY(errorOf([&] { db.addRecord("new", 1, KEY_RECORD, "new"); }).startsWith("数据库出错"));
}

// An import of many records syncs at its end, not per record: first the
// appended records, then the flags of the copies they replaced, then the
// flags of erased records.
void tst_db_file::batchSyncsAtCommit()
{
    writeDb(RawRecord::file({{KEY_RECORD, "k1", "old1"}, {KEY_RECORD, "k2", "old2"}, {KEY_RECORD, "gone", "x"}}));
    IoTrace trace;
    {
        db_file db(path);
        db.beginBatch();
        QVERIFY(db.inBatch());
        for (int i = 0; i < 100; ++i)
            db.addRecord("body", 1, KEY_RECORD, db.uniqueName("imported", KEY_RECORD));
        db.setRecord("new1", 1, KEY_RECORD, "k1");
        db.setRecord("new2", 1, KEY_RECORD, "k2");
        db.first();
        QCOMPARE(db.find(KEY_RECORD, "gone"), 0);
        db.eraseRecord();
        QCOMPARE(trace.count("S"), 0);
        db.commit();
        QVERIFY(!db.inBatch());
    }
    const QStringList events = trace.take();
    QCOMPARE(events.count("S"), 4);
    const int firstSync = int(events.indexOf("S"));
    QCOMPARE(firstSync, 102); // every append before it
    // The confirmation and its sync, then the new records' marks cleared
    // and one sync, then the flags of the replaced and erased copies in
    // the order of the file, and one sync.
    const QStringList after = events.mid(firstSync + 1);
    QVERIFY(after.first().startsWith("W"));
    QCOMPARE(after.at(1), "S");
    QCOMPARE(after.mid(2 + 102), QStringList({"S", "W14+2", "W114+2", "W214+2", "S"}));
    QCOMPARE(after.size(), 2 + 102 + 1 + 3 + 1);

    const QMap<QString, QByteArray> live = liveRecords(path, KEY_RECORD);
    QCOMPARE(live.size(), 102);
    QCOMPARE(live.value("k1"), QByteArray("new1"));
    QCOMPARE(live.value("k2"), QByteArray("new2"));
    QVERIFY(live.contains("imported") && live.contains("imported_99"));
    QVERIFY(!live.contains("gone"));
}

// Inside a batch the flags still to be written already count: a walk sees
// one live copy per name, and the cursor stands on the new copy.
void tst_db_file::batchSeesItsOwnWrites()
{
    writeDb(RawRecord::file({{KEY_RECORD, "a", "old"}}));
    db_file db(path);
    db.beginBatch();
    db.setRecord("new", 1, KEY_RECORD, "a");
    QCOMPARE(walk(db, RECORD_DELETED), QStringList{"a"});
    db.first();
    QCOMPARE(db.find(KEY_RECORD, "a"), 0);
    QCOMPARE(db.loadRecord(), QByteArray("new"));
    db.eraseRecord();
    QCOMPARE(walk(db, RECORD_DELETED), QStringList());
    QCOMPARE(db.uniqueName("a", KEY_RECORD), QString("a"));
    db.commit();
    QCOMPARE(liveRecords(path, KEY_RECORD).size(), 0);
}

// uniqueName walks the file once per type in a batch and keeps the names
// in memory; appends walk nothing.
void tst_db_file::batchUniqueNamesWalkOnce()
{
    QList<RawRecord> recs;
    for (int i = 0; i < 2000; ++i)
        recs.append({CERT_RECORD, QString("c%1").arg(i), filler(200)});
    writeDb(RawRecord::file(recs));
    db_file db(path);
    db.beginBatch();
    QCOMPARE(db.uniqueName("c5", CERT_RECORD), QString("c5_1"));
    IoTrace trace(true);
    for (int i = 0; i < 50; ++i) {
        const QString name = db.uniqueName("c5", CERT_RECORD);
        QCOMPARE(name, QString("c5_%1").arg(i + 1));
        db.addRecord("b", 1, CERT_RECORD, name);
    }
    QCOMPARE(trace.count("R"), 0);
    // A name erased inside the batch is free again.
    db.first();
    QCOMPARE(db.find(CERT_RECORD, "c5_3"), 0);
    db.eraseRecord();
    QCOMPARE(db.uniqueName("c5", CERT_RECORD), QString("c5_3"));
    db.commit();
}

void tst_db_file::unfinishedBatchIsWrittenOut()
{
    writeDb(RawRecord::file({{KEY_RECORD, "a", "old"}}));
    IoTrace trace;
    {
        db_file db(path);
        db.beginBatch();
        db.setRecord("new", 1, KEY_RECORD, "a");
        QCOMPARE(trace.count("S"), 0);
    }
    // The records, the confirmation, the new copy's marks, the flags.
    QCOMPARE(trace.count("S"), 4);
    QCOMPARE(liveRecords(path, KEY_RECORD), (QMap<QString, QByteArray>{{"a", "new"}}));
}

// Inside a batch setRecord finds the copy it replaces in an index built by
// one walk: later replacements read nothing, and every replaced copy
// (older live copies left by a crash too) is flagged at commit.
void tst_db_file::batchReplacesWithoutWalking()
{
    QList<RawRecord> recs;
    for (int i = 0; i < 2000; ++i)
        recs.append({CERT_RECORD, QString("c%1").arg(i), filler(200)});
    recs.append({CERT_RECORD, "twice", "older"});
    recs.append({KEY_RECORD, "c7", "a key"});
    recs.append({CERT_RECORD, "twice", "newer"});
    writeDb(RawRecord::file(recs));
    {
        db_file db(path);
        db.beginBatch();
        db.setRecord("first", 1, CERT_RECORD, "c0");
        IoTrace trace(true);
        for (int i = 1; i < 100; ++i)
            db.setRecord(QByteArray("new") + QByteArray::number(i), 1, CERT_RECORD, QString("c%1").arg(i));
        // The same name again, a name added in the batch, a new name.
        db.setRecord("again", 1, CERT_RECORD, "c1");
        db.addRecord("added", 1, CERT_RECORD, "fresh");
        db.setRecord("replaced", 1, CERT_RECORD, "fresh");
        db.setRecord("brand new", 1, CERT_RECORD, "none yet");
        db.setRecord("one", 1, CERT_RECORD, "twice");
        QCOMPARE(trace.count("R"), 0);
        QCOMPARE(trace.count("S"), 0);
        db.commit();
        QCOMPARE(trace.count("S"), 4);
    }
    const QMap<QString, QByteArray> live = liveRecords(path, CERT_RECORD);
    QCOMPARE(live.size(), 2000 + 3);
    QCOMPARE(live.value("c0"), QByteArray("first"));
    QCOMPARE(live.value("c1"), QByteArray("again"));
    QCOMPARE(live.value("c99"), QByteArray("new99"));
    QCOMPARE(live.value("c100"), filler(200));
    QCOMPARE(live.value("fresh"), QByteArray("replaced"));
    QCOMPARE(live.value("none yet"), QByteArray("brand new"));
    QCOMPARE(live.value("twice"), QByteArray("one"));
    QCOMPARE(liveRecords(path, KEY_RECORD).value("c7"), QByteArray("a key"));
    // Nothing for openDatabase to mend.
    QCOMPARE(db_file::openDatabase(path).olderCopiesFlagged, 0);
}

// A batch whose records cannot be made durable counts as not written: the
// file is cut back to what it held before, nothing is flagged. Once the
// records are on disk, a failure writing the flags keeps them.
void tst_db_file::failedBatchCommit_data()
{
    QTest::addColumn<int>("failOp");
    QTest::addColumn<int>("nth");
    QTest::addColumn<bool>("kept");
    QTest::newRow("sync of the records") << int(db_file::IO_SYNC) << 1 << false;
    QTest::newRow("write of the confirmation") << int(db_file::IO_WRITE) << 1 << false;
    QTest::newRow("sync of the confirmation") << int(db_file::IO_SYNC) << 2 << false;
    QTest::newRow("write of a flag") << int(db_file::IO_WRITE) << 2 << true;
    QTest::newRow("sync of the flags") << int(db_file::IO_SYNC) << 3 << true;
}

void tst_db_file::failedBatchCommit()
{
    QFETCH(int, failOp);
    QFETCH(int, nth);
    QFETCH(bool, kept);
    const QByteArray before = RawRecord::file({{KEY_RECORD, "a", "old a"}, {KEY_RECORD, "b", "old b"}});
    writeDb(before);
    {
        IoTrace trace;
        db_file db(path);
        db.beginBatch();
        db.setRecord("new a", 1, KEY_RECORD, "a");
        db.addRecord("c", 1, KEY_RECORD, "c");
        db.setRecord("new b", 1, KEY_RECORD, "b");
        trace.failOn(db_file::ioOp(failOp), nth, EIO);
        // Committed exactly when kept: a failure after the commit point is
        // reported by the handle, not thrown.
        if (kept) {
            db.commit();
            QVERIFY(!db.afterCommitFailure().isEmpty());
        } else {
            QVERIFY_THROWS_EXCEPTION(errorEx, db.commit());
            QVERIFY(trace.take().contains(QString("T%1").arg(before.size())));
        }
        QVERIFY(!db.inBatch());
        QVERIFY(!db_file::inDoubt(path));
    }
    if (!kept) {
        QCOMPARE(TestFiles::readAll(path), before);
        return;
    }
    db_file::openDatabase(path);
    QCOMPARE(liveRecords(path, KEY_RECORD),
             (QMap<QString, QByteArray>{{"a", "new a"}, {"b", "new b"}, {"c", "c"}}));
    // The handle goes on working after the failure.
    db_file db(path);
    db.addRecord("d", 1, KEY_RECORD, "d");
    QCOMPARE(liveRecords(path, KEY_RECORD).size(), 4);
}

// A sync inside the batch (renaming writes the batch out first) that fails
// cuts off what the batch held, and the batch can no longer be committed:
// what it appends afterwards would be confirmed without what came before.
void tst_db_file::failedFlushInsideBatch()
{
    const QByteArray before = RawRecord::file({{KEY_RECORD, "a", "old a"}});
    writeDb(before);
    IoTrace trace;
    db_file db(path);
    db.beginBatch();
    db.setRecord("new a", 1, KEY_RECORD, "a");
    trace.failOn(db_file::IO_SYNC, 1, EIO);
    QVERIFY_THROWS_EXCEPTION(errorEx, db.renameRecord(KEY_RECORD, "a", "z"));
    QCOMPARE(TestFiles::readAll(path), before);
    db.addRecord("b", 1, KEY_RECORD, "b");
    QVERIFY_THROWS_EXCEPTION(errorEx, db.commit());
    QCOMPARE(TestFiles::readAll(path), before);
    QVERIFY(!db.inBatch());
}

void tst_db_file::failedCutFlagsWhatWasAppended_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("append") << "add";
    QTest::newRow("replacement") << "set";
    QTest::newRow("batch commit") << "commit";
    QTest::newRow("batch rolled back") << "rollback";
    QTest::newRow("batch whose first flush failed") << "flush";
}

// Records whose append was not confirmed and that the file cannot be cut
// back to lose are flagged as replaced copies are: the file then holds, as
// live records, what it held before; undelete (which skips outdated
// records) does not offer them, and compaction drops them.
void tst_db_file::failedCutFlagsWhatWasAppended()
{
    QFETCH(QString, how);
    writeDb(RawRecord::file({{KEY_RECORD, "a", "old a"}, {KEY_RECORD, "gone", "erased", RECORD_DELETED}}));
    db_file::openDatabase(path);
    const QMap<QString, QByteArray> before = liveRecords(path, KEY_RECORD);
    const qint64 size = sizeOf(path);
    QString err;
    {
        DiskFaults faults(how == "rollback" ? "T*" : "S*T*");
        db_file db(path);
        err = errorOf([&] {
            if (how == "add") {
                db.addRecord("new", 1, KEY_RECORD, "x");
            } else if (how == "set") {
                db.setRecord("new a", 1, KEY_RECORD, "a");
            } else {
                db.beginBatch();
                db.setRecord("new a", 1, KEY_RECORD, "a");
                db.addRecord("new", 1, KEY_RECORD, db.uniqueName("gone", KEY_RECORD));
                if (how == "flush")
                    QVERIFY(!errorOf([&] { db.renameRecord(KEY_RECORD, "a", "z"); }).isEmpty());
                db.addRecord("later", 1, KEY_RECORD, "y");
                if (how == "rollback")
                    db.rollback();
                else
                    db.commit();
            }
        });
    }
    QCOMPARE(err.isEmpty(), how == "rollback");
    QVERIFY(sizeOf(path) > size);
    // A fresh handle, and the file walked anew, see what was there before.
    QCOMPARE(liveRecords(path, KEY_RECORD), before);
    db_file db(path);
    QCOMPARE(db.uniqueName("x", KEY_RECORD), "x");
    QCOMPARE(db.uniqueName("a", KEY_RECORD), "a_1");
    // What undelete would offer: erased, not outdated.
    QStringList offered;
    for (db.first(RECORD_OUTDATED); !db.isEnd(); db.next(RECORD_OUTDATED)) {
        db_header head;
        db.getHeader(&head);
        if (head.flags & RECORD_DELETED)
            offered << db_file::headerName(head);
    }
    QCOMPARE(offered, QStringList("gone"));
    QCOMPARE(db_file::openDatabase(path).olderCopiesFlagged, 0);
    QCOMPARE(liveRecords(path, KEY_RECORD), before);
    QCOMPARE(db.compact(RECORD_DELETED | RECORD_OUTDATED), 0);
    QCOMPARE(TestFiles::readAll(path), RawRecord::file({{KEY_RECORD, "a", "old a"}}));
}

void tst_db_file::failedRenameKeepsOneName_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("name"); // the name the file holds afterwards
    QTest::addColumn<QString>("call"); // the call the error names
    QTest::newRow("sync fails") << "S1" << "a" << "fdatasync";
    QTest::newRow("every sync fails") << "S*" << "a" << "fdatasync";
    QTest::newRow("sync fails, old name cannot be written back") << "S*W2" << "z" << "fdatasync";
    QTest::newRow("header cannot be written") << "W1" << "a" << "pwrite";
}

// A rename that fails leaves the record under the name its caller keeps,
// the old one: the header is written back. Only when that fails too does
// the file keep the new name, and then every handle finds it there.
void tst_db_file::failedRenameKeepsOneName()
{
    QFETCH(QString, faults);
    QFETCH(QString, name);
    QFETCH(QString, call);
    const QByteArray before = RawRecord::file({{KEY_RECORD, "a", "body a"}, {KEY_RECORD, "b", "body b"}});
    writeDb(before);
    db_file::openDatabase(path);
    QString err;
    {
        DiskFaults failing(faults);
        db_file db(path);
        err = errorOf([&] { db.renameRecord(KEY_RECORD, "a", "z"); });
    }
    QVERIFY2(err.startsWith("DB " + call + "() '" + path + "'"), qPrintable(err));
    if (name == "a")
        QCOMPARE(TestFiles::readAll(path), before);
    QCOMPARE(liveRecords(path, KEY_RECORD), (QMap<QString, QByteArray>{{name, "body a"}, {"b", "body b"}}));
    for (int reopened = 0; reopened < 2; ++reopened) {
        db_file db(path);
        QCOMPARE(db.find(KEY_RECORD, name), 0);
        QCOMPARE(db.loadRecord(), QByteArray("body a"));
        db.first();
        QCOMPARE(db.find(KEY_RECORD, name == "a" ? "z" : "a"), 1);
        db_file::openDatabase(path);
    }
}

void tst_db_file::leftoverOfUnfinishedCompaction_data()
{
    QTest::addColumn<QString>("left");    // what stands at NAME{new}
    QTest::addColumn<bool>("locked");     // the database is held open
    QTest::addColumn<bool>("removed");
    QTest::newRow("left by a killed compaction") << "killed" << true << true;
    QTest::newRow("own file") << "file" << true << true;
    QTest::newRow("own file, database not held") << "file" << false << false;
    QTest::newRow("link to the operator's file") << "link" << true << false;
    QTest::newRow("dangling link") << "dangling" << true << false;
    QTest::newRow("folder") << "folder" << true << false;
    QTest::newRow("the database under a second name") << "hardlink" << true << false;
    QTest::newRow("another user's file") << "other" << true << false;
}

// A compaction killed before its rename leaves its new file beside the
// database; opening the database for work removes it, by its name in the
// checked folder, when it is a regular file of the operator's own. Nothing
// else standing there is touched, and nothing is followed.
void tst_db_file::leftoverOfUnfinishedCompaction()
{
    QFETCH(QString, left);
    QFETCH(bool, locked);
    QFETCH(bool, removed);
    const QByteArray records = RawRecord::file({{KEY_RECORD, "a", "body a"}, {KEY_RECORD, "b", "gone", RECORD_DELETED}});
    writeDb(records);
    const QString leftover = path + "{new}";
    const QByteArray leftBytes = "a copy of the records";
    QVERIFY(TestFiles::writeAll(victim(), VICTIM_BYTES));
    if (left == "killed") {
        fflush(nullptr);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            const DbReplaceHook dies([](const QString &) { _exit(0); });
            db_lock lock(path);
            db_file db(path);
            db.compact(RECORD_DELETED);
            _exit(3);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QVERIFY2(ownedFile(leftover).startsWith("file ours"), qPrintable(ownedFile(leftover)));
    } else if (left == "file") {
        QVERIFY(TestFiles::writeAll(leftover, leftBytes));
    } else if (left == "link") {
        QVERIFY(QFile::link(victim(), leftover));
    } else if (left == "dangling") {
        QVERIFY(QFile::link(dir->filePath("nothing"), leftover));
    } else if (left == "folder") {
        QVERIFY(QDir().mkdir(leftover));
    } else if (left == "hardlink") {
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(leftover).constData()), 0);
    } else if (left == "other") {
        if (!OtherUser::available())
            QSKIP(OtherUser::skipReason());
        QVERIFY(TestFiles::writeAll(leftover, leftBytes));
        QCOMPARE(::chown(QFile::encodeName(leftover).constData(), OtherUser::NOBODY, gid_t(-1)), 0);
    }
    const QString standing = entryOf(leftover);
    db_file::repairReport report;
    {
        std::unique_ptr<db_lock> lock(locked ? new db_lock(path) : nullptr);
        report = db_file::openDatabase(path);
    }
    QCOMPARE(report.leftoverRemoved, removed ? leftover : QString());
    QCOMPARE(entryOf(leftover), removed ? QString("none") : standing);
    QCOMPARE(TestFiles::readAll(victim()), VICTIM_BYTES);
    QCOMPARE(TestFiles::readAll(path), records);
    QCOMPARE(liveRecords(path, KEY_RECORD), (QMap<QString, QByteArray>{{"a", "body a"}}));
}

// ---- unique names from what the process knows ------------------------------

namespace {

// Every fixture of these tests gets a size of its own: a file left behind
// by an earlier test can never pass for it, whatever inode it gets.
int fixtureSerial = 0;

int typeOf(const QString &letter)
{
    return letter == "K" ? KEY_RECORD : CERT_RECORD;
}

// The names of the live records of a type, as a walk of a fresh handle
// sees them.
QSet<QString> liveNames(const QString &path, int type)
{
    QSet<QString> names;
    db_file db(path);
    for (db.first(RECORD_DELETED); !db.isEnd();) {
        db_header head;
        db.getHeader(&head);
        if (head.type == type)
            names.insert(db_file::headerName(head));
        if (db.next(RECORD_DELETED) != 0)
            break;
    }
    return names;
}

// The first of name, name_1, name_2, ... that no live record has.
QString firstFree(const QString &name, const QSet<QString> &live)
{
    QString candidate = name;
    for (int n = 1; live.contains(candidate); ++n)
        candidate = QString("%1_%2").arg(name).arg(n);
    return candidate;
}

// Makes the first live copy of (type, name) a walk meets the current record.
bool toOldestCopy(db_file &db, int type, const QString &name)
{
    for (db.first(RECORD_DELETED); !db.isEnd();) {
        db_header head;
        db.getHeader(&head);
        if (head.type == type && db_file::headerName(head) == name)
            return true;
        if (db.next(RECORD_DELETED) != 0)
            break;
    }
    return false;
}

// One step of a scenario on the database at path, each on short-lived
// handles as the program uses them. Types are "K" (keys) and "C"
// (certificates).
//   open                      openDatabase
//   add|set T n               addRecord / setRecord
//   erase T n                 first(), find(), eraseRecord()
//   eraseOldest T n           erases the first live copy a walk meets
//   rename T n m              renameRecord
//   unique T n                uniqueName, answer unused
//   batch commit|rollback|unended op...
//                             ops: +T:n add, =T:n set, -T:n erase,
//                             ?T:n add under uniqueName(n)
//   failWrite|failSync T n    addRecord whose write or sync fails
//   failing FAULTS STEP       STEP on a disk failing as FAULTS says
//                             (DiskFaults), its error ignored
//   compact                   compact(RECORD_DELETED)
//   raw T n                   appends, by plain file I/O, the bytes of a
//                             record another database file got
//   flagRaw T n               erases n by writing its flags with plain
//                             file I/O
//   eraseAfterAdd T n same|other
//                             finds n, adds a newer copy of n through the
//                             same or another handle, erases the found one
//   staleRename T n m         a handle opened before another renames n to
//                             m then asks for a unique name
//   foreign STEP              STEP done by another process, whose writes
//                             this process's handles do not see made
void runNameStep(const QString &path, const QString &step, const QByteArray &body)
{
    const QStringList w = step.split(' ');
    const QString op = w.at(0);
    const int type = w.size() > 1 ? typeOf(w.at(1)) : 0;
    if (op == "foreign") {
        const pid_t pid = fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            runNameStep(path, w.mid(1).join(' '), body);
            _exit(QTest::currentTestFailed() ? 1 : 0);
        }
        int status = 0;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else if (op == "open") {
        db_file::openDatabase(path);
    } else if (op == "add") {
        db_file db(path);
        QCOMPARE(db.addRecord(body, 1, type, w.at(2)), 0);
    } else if (op == "set") {
        db_file db(path);
        QCOMPARE(db.setRecord(body, 1, type, w.at(2)), 0);
    } else if (op == "erase") {
        db_file db(path);
        db.first();
        QCOMPARE(db.find(type, w.at(2)), 0);
        QCOMPARE(db.eraseRecord(), 0);
    } else if (op == "eraseOldest") {
        db_file db(path);
        QVERIFY(toOldestCopy(db, type, w.at(2)));
        QCOMPARE(db.eraseRecord(), 0);
    } else if (op == "rename") {
        db_file db(path);
        QCOMPARE(db.renameRecord(type, w.at(2), w.at(3)), 0);
    } else if (op == "unique") {
        db_file db(path);
        db.uniqueName(w.at(2), type);
    } else if (op == "batch") {
        db_file db(path);
        db.beginBatch();
        for (const QString &batchOp : w.mid(2)) {
            const int t = typeOf(batchOp.mid(1, 1));
            const QString name = batchOp.mid(3);
            switch (batchOp.at(0).toLatin1()) {
            case '+':
                db.addRecord(body, 1, t, name);
                break;
            case '=':
                db.setRecord(body, 1, t, name);
                break;
            case '-':
                db.first();
                QCOMPARE(db.find(t, name), 0);
                QCOMPARE(db.eraseRecord(), 0);
                break;
            case '?':
                db.addRecord(body, 1, t, db.uniqueName(name, t));
                break;
            default:
                QFAIL(qPrintable("unknown batch step " + batchOp));
            }
        }
        if (w.at(1) == "commit")
            db.commit();
        else if (w.at(1) == "rollback")
            db.rollback();
    } else if (op == "failWrite" || op == "failSync") {
        IoTrace trace;
        trace.failOn(op == "failWrite" ? db_file::IO_WRITE : db_file::IO_SYNC, 1, EIO);
        db_file db(path);
        QVERIFY(!errorOf([&] { db.addRecord(body, 1, type, w.at(2)); }).isEmpty());
    } else if (op == "failing") {
        // The step on a disk that fails as the fault list says (see DiskFaults);
        // whether it fails or not, the file and the index must agree.
        DiskFaults faults(w.at(1));
        errorOf([&] { runNameStep(path, w.mid(2).join(' '), body); });
    } else if (op == "compact") {
        db_file db(path);
        QCOMPARE(db.compact(RECORD_DELETED), 0);
    } else if (op == "raw") {
        const QString other = QFileInfo(path).absolutePath() + "/other.vdb";
        QFile::remove(other);
        {
            db_file db(other);
            db.addRecord(body, 1, type, w.at(2));
        }
        const QByteArray bytes = TestFiles::readAll(other);
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        QCOMPARE(f.write(bytes), bytes.size());
    } else if (op == "flagRaw") {
        qint64 at = -1;
        {
            db_file db(path);
            QVERIFY(toOldestCopy(db, type, w.at(2)));
            at = db.currentOffset();
        }
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek(at + 14));
        QCOMPARE(f.write(be16(RECORD_DELETED)), 2);
    } else if (op == "eraseAfterAdd") {
        db_file db(path);
        db.first();
        QCOMPARE(db.find(type, w.at(2)), 0);
        if (w.at(3) == "same") {
            db.addRecord(body, 1, type, w.at(2));
        } else {
            db_file other(path);
            other.addRecord(body, 1, type, w.at(2));
        }
        QCOMPARE(db.eraseRecord(), 0);
    } else if (op == "staleRename") {
        db_file stale(path);
        {
            db_file db(path);
            QCOMPARE(db.renameRecord(type, w.at(2), w.at(3)), 0);
        }
        stale.uniqueName(w.at(3), type);
    } else {
        QFAIL(qPrintable("unknown step " + step));
    }
}

} // namespace

void tst_db_file::uniqueNameMatchesAWalk_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("probe"); // type letter, ':' and name
    QTest::addColumn<QString>("expected");

    QTest::newRow("opened") << QStringList{"open"} << "K:a" << "a_1";
    QTest::newRow("not opened, names walked") << QStringList{"unique K a"} << "C:c" << "c_1";
    QTest::newRow("erased record's name is free") << QStringList{"open"} << "K:gone" << "gone";
    QTest::newRow("appends through other handles")
        << QStringList{"open", "add K x", "add C y", "add K x_1"} << "K:x" << "x_2";
    QTest::newRow("append before any name was asked") << QStringList{"add K x"} << "K:x" << "x_1";
    QTest::newRow("replaced copy keeps its name") << QStringList{"open", "set K a"} << "K:a" << "a_1";
    QTest::newRow("replacing without opening") << QStringList{"unique K a", "set K b"} << "K:b" << "b_1";
    QTest::newRow("erased newest copy frees its name") << QStringList{"open", "erase K a"} << "K:a" << "a";
    QTest::newRow("erase, then the name again")
        << QStringList{"open", "erase K a", "add K a"} << "K:a" << "a_1";
    QTest::newRow("erasing the older of two copies")
        << QStringList{"open", "add K d", "add K d", "eraseOldest K d"} << "K:d" << "d_1";
    QTest::newRow("erasing the newest of two copies")
        << QStringList{"open", "add K d", "add K d", "erase K d"} << "K:d" << "d";
    QTest::newRow("erasing the older of two copies left by a crash")
        << QStringList{"add K d", "add K d", "eraseOldest K d"} << "K:d" << "d_1";
    QTest::newRow("same name in two types, one erased")
        << QStringList{"open", "add K s", "add C s", "erase K s"} << "C:s" << "s_1";
    QTest::newRow("same name in two types, other erased")
        << QStringList{"open", "add K s", "add C s", "erase C s"} << "K:s" << "s_1";
    QTest::newRow("renamed: new name taken") << QStringList{"open", "rename K a z"} << "K:z" << "z_1";
    QTest::newRow("renamed: old name free") << QStringList{"open", "rename K a z"} << "K:a" << "a";
    QTest::newRow("renamed twice") << QStringList{"open", "rename K a z", "rename K z y"} << "K:y" << "y_1";
    QTest::newRow("batch of appends and erasures committed")
        << QStringList{"open", "batch commit +K:x -K:a +C:y -C:c"} << "K:x" << "x_1";
    QTest::newRow("batch erasure committed frees the name")
        << QStringList{"open", "batch commit +K:x -K:a +C:y -C:c"} << "C:c" << "c";
    QTest::newRow("batch erases a name, then gives it again")
        << QStringList{"open", "batch commit -K:a ?K:a ?K:a"} << "K:a" << "a_2";
    QTest::newRow("batch ended by its handle")
        << QStringList{"open", "batch unended -K:b +K:x"} << "K:b" << "b";
    QTest::newRow("batch replacing names") << QStringList{"open", "batch commit =K:a =K:b +K:x"} << "K:b"
                                           << "b_1";
    QTest::newRow("batch erasure rolled back") << QStringList{"open", "batch rollback -K:a"} << "K:a" << "a_1";
    QTest::newRow("batch appends rolled back")
        << QStringList{"open", "batch rollback +K:x ?K:b -K:b"} << "K:x" << "x";
    QTest::newRow("batch rolled back, then appends")
        << QStringList{"open", "batch rollback +K:x -K:a", "add K x"} << "K:a" << "a_1";
    QTest::newRow("failed write") << QStringList{"open", "failWrite K x"} << "K:x" << "x";
    QTest::newRow("failed sync") << QStringList{"open", "failSync K x"} << "K:x" << "x";
    QTest::newRow("failed write, then the append")
        << QStringList{"open", "failWrite K x", "add K x"} << "K:x" << "x_1";
    QTest::newRow("failed sync, then the append")
        << QStringList{"open", "failSync K x", "add K x", "add K y"} << "K:y" << "y_1";
    QTest::newRow("rename whose sync fails") << QStringList{"open", "failing S1 rename K a z"} << "K:a" << "a_1";
    QTest::newRow("rename whose name cannot be put back")
        << QStringList{"open", "failing S*W2 rename K a z"} << "K:z" << "z_1";
    QTest::newRow("erasure whose sync fails") << QStringList{"open", "failing S1 erase K b"} << "K:b" << "b_1";
    QTest::newRow("erasure whose flag cannot be written")
        << QStringList{"open", "failing W1 erase K b"} << "K:b" << "b_1";
    QTest::newRow("append whose sync and cut fail")
        << QStringList{"open", "failing S*T* add K x", "add K x"} << "K:x" << "x_1";
    QTest::newRow("replacement whose sync and cut fail")
        << QStringList{"open", "failing S*T* set K a"} << "K:a" << "a_1";
    QTest::newRow("batch whose sync and cut fail")
        << QStringList{"open", "failing S*T* batch commit ?K:a ?K:x =K:b -C:c"} << "K:a" << "a_1";
    QTest::newRow("batch whose sync, cut and flags fail")
        << QStringList{"open", "failing S*T*W4 batch commit ?K:a ?K:x ?K:y"} << "K:y" << "y";
    QTest::newRow("batch whose sync and cut fail, then the same batch")
        << QStringList{"open", "failing S*T* batch commit ?K:a ?K:x", "batch commit ?K:a ?K:x"} << "K:x"
        << "x_1";
    QTest::newRow("rollback whose cut fails")
        << QStringList{"open", "failing T* batch rollback +K:x ?K:b -K:a"} << "K:x" << "x";
    QTest::newRow("batch whose flags fail") << QStringList{"open", "failing W3 batch commit =K:a =K:b -C:c"}
                                            << "C:c" << "c_1";
    QTest::newRow("compaction") << QStringList{"open", "erase K a", "compact"} << "K:b" << "b_1";
    QTest::newRow("compaction, then appends")
        << QStringList{"open", "erase K a", "compact", "add K a", "add C z"} << "K:a" << "a_1";
    QTest::newRow("appended behind the process's back") << QStringList{"open", "raw K x"} << "K:x" << "x_1";
    QTest::newRow("appended behind its back, then by the process")
        << QStringList{"open", "raw K x", "add K y"} << "K:x" << "x_1";
    QTest::newRow("appended behind its back, name of an erased record")
        << QStringList{"open", "raw K gone"} << "K:gone" << "gone_1";
    QTest::newRow("newer copy added by another handle, older one erased")
        << QStringList{"open", "eraseAfterAdd K a other"} << "K:a" << "a_1";
    QTest::newRow("newer copy added by the same handle, older one erased")
        << QStringList{"open", "eraseAfterAdd K a same"} << "K:a" << "a_1";
    QTest::newRow("walk of a handle older than a rename")
        << QStringList{"open", "staleRename K a z"} << "K:z" << "z_1";
}

// Whatever happened to the file, uniqueName answers on a fresh handle what
// a walk of the live records would: after every step of the scenario, for
// every name of the scenario and both types. The names the process keeps
// may only spare the walk.
void tst_db_file::uniqueNameMatchesAWalk()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, probe);
    QFETCH(QString, expected);
    const QByteArray body = filler(300 + ++fixtureSerial);
    writeDb(RawRecord::file({{KEY_RECORD, "a", body},
                     {CERT_RECORD, "a", body},
                     {KEY_RECORD, "gone", body, RECORD_DELETED},
                     {KEY_RECORD, "b", body},
                     {CERT_RECORD, "c", body}}));
    const QStringList names{"a", "b", "c", "d", "gone", "s", "x", "y", "z"};

    for (const QString &step : steps) {
        runNameStep(path, step, body);
        if (QTest::currentTestFailed())
            return;
        QStringList wrong;
        for (const QString &letter : {QString("K"), QString("C")}) {
            const int type = typeOf(letter);
            const QSet<QString> live = liveNames(path, type);
            for (const QString &name : names) {
                db_file db(path);
                const QString got = db.uniqueName(name, type);
                const QString want = firstFree(name, live);
                if (got != want)
                    wrong << QString("%1:%2 gave %3, a walk %4").arg(letter, name, got, want);
            }
        }
        QVERIFY2(wrong.isEmpty(), qPrintable("after '" + step + "': " + wrong.join("; ")));
    }
    db_file db(path);
    QCOMPARE(db.uniqueName(probe.mid(2), typeOf(probe.left(1))), expected);
}

void tst_db_file::knownNamesSpareTheWalk_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("name"); // a certificate
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("known");

    QTest::newRow("opened") << QStringList() << "c5" << "c5_1" << true;
    QTest::newRow("appended by another handle") << QStringList{"add C new"} << "new" << "new_1" << true;
    QTest::newRow("replaced") << QStringList{"set C c7"} << "c7" << "c7_1" << true;
    QTest::newRow("erased") << QStringList{"erase C c7"} << "c7" << "c7" << true;
    QTest::newRow("batch of appends") << QStringList{"batch commit +C:n1 =C:c3"} << "n1" << "n1_1" << true;
    QTest::newRow("renamed") << QStringList{"rename C c7 r7"} << "r7" << "r7_1" << true;
    QTest::newRow("renamed, then walked once") << QStringList{"rename C c7 r7", "unique C c5"} << "r7"
                                               << "r7_1" << true;
    // Another process's writes may have changed records in place as well
    // as added some: the file is walked again.
    QTest::newRow("appended behind the process's back") << QStringList{"raw C r"} << "r" << "r_1" << false;
    QTest::newRow("changed in place behind the process's back")
        << QStringList{"flagRaw C c7"} << "c7" << "c7" << false;
    QTest::newRow("renamed and grown behind the process's back")
        << QStringList{"foreign rename C c7 r7", "raw C r"} << "r7" << "r7_1" << false;
}

// Once the process knows the names of an opened database, a unique name on
// a fresh handle reads a small part of the file instead of all of it; a
// file changed behind the process's back is walked again.
void tst_db_file::knownNamesSpareTheWalk()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QFETCH(bool, known);
    QList<RawRecord> recs;
    const QByteArray body = filler(200 + ++fixtureSerial);
    for (int i = 0; i < 3000; ++i)
        recs.append({CERT_RECORD, QString("c%1").arg(i), body});
    writeDb(RawRecord::file(recs));
    QVERIFY(writtenAnHourAgo(path));
    db_file::openDatabase(path);
    for (const QString &step : steps) {
        runNameStep(path, step, body);
        if (QTest::currentTestFailed())
            return;
    }
    const qint64 size = QFileInfo(path).size();
    QVERIFY(size > 10 * (1 << 16));

    qint64 read = 0;
    QString unique;
    {
        IoTrace trace;
        db_file db(path);
        unique = db.uniqueName(name, CERT_RECORD);
        read = trace.bytesRead;
    }
    QCOMPARE(unique, expected);
    if (known)
        QVERIFY2(read < size / 4, qPrintable(QString("read %1 of %2 bytes").arg(read).arg(size)));
    else
        QVERIFY2(read >= size, qPrintable(QString("read %1 of %2 bytes").arg(read).arg(size)));
}

namespace {

const int INDEXED_RECORDS = 3000;

QByteArray bodyOf(int i)
{
    return QByteArray("body of c") + QByteArray::number(i) + filler(200);
}

// Certificates c0, c1, ... each with a body of its own.
QByteArray indexedRecords()
{
    QList<RawRecord> recs;
    for (int i = 0; i < INDEXED_RECORDS; ++i)
        recs.append({CERT_RECORD, QString("c%1").arg(i), bodyOf(i)});
    return RawRecord::file(recs);
}

// The body of the live record (type, name) as a walk of a fresh handle
// finds it (the newest copy); null when there is none.
QByteArray walkedBody(const QString &path, int type, const QString &name)
{
    QByteArray body;
    db_file db(path);
    for (db.first(RECORD_DELETED); !db.isEnd();) {
        db_header head;
        db.getHeader(&head);
        if (head.type == type && db_file::headerName(head) == name)
            body = db.loadRecord();
        if (db.next(RECORD_DELETED) != 0)
            break;
    }
    return body;
}

} // namespace

void tst_db_file::findsWithoutWalking_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("name");        // a certificate
    QTest::addColumn<QByteArray>("expected"); // its body; null: not found
    QTest::addColumn<bool>("known");          // found without a walk

    const QByteArray step("written by a step");
    QTest::newRow("opened") << QStringList() << "c5" << bodyOf(5) << true;
    QTest::newRow("renamed: new name") << QStringList{"rename C c7 r7"} << "r7" << bodyOf(7) << true;
    QTest::newRow("renamed: old name") << QStringList{"rename C c7 r7"} << "c7" << QByteArray() << true;
    QTest::newRow("renamed back") << QStringList{"rename C c7 r7", "rename C r7 c7"} << "c7" << bodyOf(7) << true;
    QTest::newRow("erased") << QStringList{"erase C c7"} << "c7" << QByteArray() << true;
    QTest::newRow("erased, then added again") << QStringList{"erase C c7", "add C c7"} << "c7" << step << true;
    QTest::newRow("rewritten") << QStringList{"set C c7"} << "c7" << step << true;
    QTest::newRow("second copy left by a crash") << QStringList{"add C c7"} << "c7" << step << true;
    QTest::newRow("other type of the same name") << QStringList{"add K c7", "erase K c7"} << "c7" << bodyOf(7)
                                                 << true;
    QTest::newRow("appended by another handle") << QStringList{"add C new"} << "new" << step << true;
    QTest::newRow("grown behind the process's back") << QStringList{"raw C r"} << "r" << step << false;
    QTest::newRow("grown behind its back, then replaced") << QStringList{"raw C r", "set C r"} << "r" << step
                                                          << true;
    QTest::newRow("batch erasure committed") << QStringList{"batch commit -C:c7 +C:n"} << "c7" << QByteArray()
                                             << true;
    QTest::newRow("batch erasure rolled back") << QStringList{"batch rollback -C:c7 +C:n"} << "c7" << bodyOf(7)
                                               << true;
    QTest::newRow("batch appends rolled back") << QStringList{"batch rollback -C:c7 +C:n"} << "n" << QByteArray()
                                               << true;
    QTest::newRow("batch rewrite committed") << QStringList{"batch commit =C:c7 =C:c7"} << "c7" << step << true;
    QTest::newRow("failed append") << QStringList{"failSync C n"} << "n" << QByteArray() << true;
    QTest::newRow("failed append, cut failed too") << QStringList{"failing S*T* add C n"} << "n" << QByteArray()
                                                   << true;
    QTest::newRow("failed batch, cut failed too")
        << QStringList{"failing S*T* batch commit =C:c7 +C:n"} << "c7" << bodyOf(7) << true;
    QTest::newRow("failed rename: old name") << QStringList{"failing S1 rename C c7 r7"} << "c7" << bodyOf(7)
                                             << true;
    QTest::newRow("failed rename: new name") << QStringList{"failing S1 rename C c7 r7"} << "r7" << QByteArray()
                                             << true;
    QTest::newRow("failed rename, name not put back") << QStringList{"failing S*W2 rename C c7 r7"} << "r7"
                                                      << bodyOf(7) << true;
    QTest::newRow("failed erasure") << QStringList{"failing S1 erase C c7"} << "c7" << bodyOf(7) << true;
    QTest::newRow("compacted") << QStringList{"erase C c7", "compact"} << "c8" << bodyOf(8) << true;
    QTest::newRow("compacted, then appended") << QStringList{"erase C c7", "compact", "add C c7"} << "c7" << step
                                              << true;
    QTest::newRow("erased behind the process's back") << QStringList{"flagRaw C c7"} << "c7" << QByteArray()
                                                      << false;
    // A file that grew may also have changed in place: only a walk knows.
    QTest::newRow("renamed and grown behind the process's back: new name")
            << QStringList{"foreign rename C c7 r7", "raw C r"} << "r7" << bodyOf(7) << false;
    QTest::newRow("renamed and grown behind the process's back: old name")
            << QStringList{"foreign rename C c7 r7", "raw C r"} << "c7" << QByteArray() << false;
    QTest::newRow("erased and grown behind the process's back")
            << QStringList{"foreign erase C c7", "raw C r"} << "c7" << QByteArray() << false;
}

// Once a database was opened for work, a record is found on a fresh handle
// by reading next to nothing of the file, whatever this process wrote
// since (what another process wrote costs one walk); and what is found is
// what a walk finds, before and after the database is opened again.
void tst_db_file::findsWithoutWalking()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, name);
    QFETCH(QByteArray, expected);
    QFETCH(bool, known);
    writeDb(indexedRecords());
    QVERIFY(writtenAnHourAgo(path));
    db_file::openDatabase(path);
    for (const QString &step : steps) {
        runNameStep(path, step, "written by a step");
        if (QTest::currentTestFailed())
            return;
    }
    const qint64 size = QFileInfo(path).size();

    for (int reopened = 0; reopened < 2; ++reopened) {
        db_file db(path);
        qint64 read = 0;
        int found = 0;
        {
            IoTrace trace;
            found = db.find(CERT_RECORD, name);
            read = trace.bytesRead;
        }
        QCOMPARE(found, expected.isNull() ? 1 : 0);
        if (!expected.isNull())
            QCOMPARE(db.loadRecord(), expected);
        QCOMPARE(walkedBody(path, CERT_RECORD, name), expected);
        if (known || reopened)
            QVERIFY2(read < size / 4, qPrintable(QString("read %1 of %2 bytes").arg(read).arg(size)));
        db_file::openDatabase(path);
    }
}

void tst_db_file::batchErasureWithoutWalking_data()
{
    QTest::addColumn<int>("killAt"); // the commit's n-th write or sync; 0: not killed
    QTest::addColumn<bool>("atSync");
    QTest::newRow("not killed") << 0 << false;
    QTest::newRow("killed before its confirmation") << 1 << false;
    QTest::newRow("killed before the first flag") << 2 << false;
    QTest::newRow("killed half way through the flags") << 150 << false;
    QTest::newRow("killed before the last flag") << 300 << false;
    QTest::newRow("killed at the sync") << 1 << true;
}

// A selection erased in one batch, as a list deletes it: each item found and
// erased without a walk of the file, a confirmation naming them and the
// flags written at commit, with a sync each. A kill at any moment of the commit leaves every item of the
// selection whole or gone and every other one as it was, and the process
// that watched the file finds what is there.
void tst_db_file::batchErasureWithoutWalking()
{
    QFETCH(int, killAt);
    QFETCH(bool, atSync);
    const int selected = 300;
    writeDb(indexedRecords());
    QVERIFY(writtenAnHourAgo(path));
    db_file::openDatabase(path);
    const qint64 size = QFileInfo(path).size();

    int report[2];
    QCOMPARE(pipe(report), 0);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // The erasures: bytes read and syncs go to the parent before the
        // commit, which the hook may end with SIGKILL.
        qint64 read = 0, syncs = 0, writes = 0;
        bool committing = false;
        IoTrace trace;
        trace.onCall([&](db_file::ioOp op, qint64, qint64 len) {
            if (op == db_file::IO_READ)
                read += len;
            if (op == db_file::IO_SYNC)
                ++syncs;
            if (committing && (atSync ? op == db_file::IO_SYNC : op == db_file::IO_WRITE) && ++writes == killAt)
                ::raise(SIGKILL);
            return 0;
        });
        try {
            db_file db(path);
            db.beginBatch();
            for (int i = 0; i < selected; ++i) {
                db.first();
                if (db.find(CERT_RECORD, QString("c%1").arg((i * 7) % INDEXED_RECORDS)) != 0)
                    ::_exit(2);
                db.eraseRecord();
            }
            const qint64 said[2] = {read, syncs};
            if (::write(report[1], said, sizeof said) != sizeof said)
                ::_exit(3);
            syncs = 0;
            committing = true;
            db.commit();
            const qint64 synced = syncs;
            ::_exit(synced == 2 ? 0 : 4);
        } catch (...) {
            ::_exit(5);
        }
    }
    ::close(report[1]);
    qint64 said[2] = {-1, -1};
    const bool heard = ::read(report[0], said, sizeof said) == sizeof said;
    ::close(report[0]);
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(heard);
    QVERIFY2(said[0] < size, qPrintable(QString("%1 erasures read %2 bytes of %3").arg(selected).arg(said[0]).arg(size)));
    QCOMPARE(said[1], 0);
    if (killAt)
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, qPrintable(QString::number(status)));
    else
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));

    QSet<int> erasedSet;
    for (int i = 0; i < selected; ++i)
        erasedSet.insert((i * 7) % INDEXED_RECORDS);
    for (int opened = 0; opened < 2; ++opened) {
        const QMap<QString, QByteArray> live = liveRecords(path, CERT_RECORD);
        int gone = 0;
        for (int i = 0; i < INDEXED_RECORDS; ++i) {
            const QString name = QString("c%1").arg(i);
            if (!live.contains(name)) {
                QVERIFY2(erasedSet.contains(i), qPrintable(name + " was not selected"));
                ++gone;
            } else {
                QCOMPARE(live.value(name), bodyOf(i));
            }
            db_file db(path);
            QCOMPARE(db.find(CERT_RECORD, name), live.contains(name) ? 0 : 1);
        }
        // The selection is erased as one, from its confirmation on.
        QCOMPARE(gone, killAt == 1 && !atSync ? 0 : selected);
        db_file::openDatabase(path);
    }
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], HOLD_LOCK) == 0)
        return holdLock(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], HOLD_TOOLKIT_LOCK) == 0)
        return holdToolkitLock(argv[2]);
    QCoreApplication app(argc, argv);
    tst_db_file tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_db_file.moc"
