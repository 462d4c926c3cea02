// A write's commit point against what can happen around it: an index built
// anew while a batch is open, several faults at the commit, a kill at any
// file call, the build before this one opening or compacting what a write
// left, and confirmations this build never writes.
#include <QtTest>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DiskFaults.h"
#include "EarlierBuild.h"
#include "RawRecord.h"
#include "TestFiles.h"
#include "db_file.h"
#include "db_lock.h"
#include "errorOf.h"

namespace {

QByteArray be(quint64 v, int n)
{
    QByteArray b(n, '\0');
    for (int i = n - 1; i >= 0; --i, v >>= 8)
        b[i] = char(v & 0xff);
    return b;
}

// A confirmation as a write of this build makes it.
QByteArray confirmation(qint64 from, const QList<QPair<qint64, int>> &erased)
{
    QByteArray body = be(quint64(from), 8);
    for (const auto &[at, flags] : erased)
        body += be(quint64(at), 8) + be(quint64(flags), 2);
    return RawRecord::header(0, QByteArray(), DB_HEADER_SIZE + body.size(),
                             RECORD_DELETED | RECORD_OUTDATED | RECORD_CONFIRMS)
           + body;
}

using Shown = QMap<QString, QByteArray>;

// What this build's lists show of a file: per "type/name" the body of
// each live record, read by a walk (which counts what the index settled).
Shown shownByWalk(const QString &path)
{
    Shown live;
    db_file db(path);
    for (db.first(); !db.isEnd(); db.next()) {
        db_header head;
        const QByteArray body = db.loadRecord(&head);
        const QString key = QString::number(head.type) + "/" + db_file::headerName(head);
        live.insert(key, live.contains(key) ? QByteArray("DUPLICATE") : body);
    }
    return live;
}

// The same through find, name by name: what the index says.
Shown shownByFind(const QString &path, const QStringList &keys)
{
    Shown live;
    db_file db(path);
    for (const QString &key : keys) {
        const int type = key.section('/', 0, 0).toInt();
        db.first();
        if (db.find(type, key.section('/', 1)) == 0)
            live.insert(key, db.loadRecord());
    }
    return live;
}

// Opened for work by this build, as the shell opens it.
Shown openedByThisBuild(const QString &path)
{
    db_file::openDatabase(path);
    return shownByWalk(path);
}

QString describe(const Shown &s)
{
    QStringList parts;
    for (auto it = s.begin(); it != s.end(); ++it)
        parts << it.key() + "=" + QString::fromUtf8(it.value());
    return parts.join(' ');
}

// Every name shows what it showed before the write or after it.
bool eachBeforeOrAfter(const Shown &seen, const Shown &before, const Shown &after, QString *why)
{
    QSet<QString> keys;
    for (const Shown *s : {&seen, &before, &after})
        for (auto it = s->begin(); it != s->end(); ++it)
            keys.insert(it.key());
    for (const QString &key : std::as_const(keys)) {
        const auto value = [&](const Shown &s) { return s.contains(key) ? s.value(key) : QByteArray("(none)"); };
        if (value(seen) != value(before) && value(seen) != value(after)) {
            *why = key + " shows " + QString::fromUtf8(value(seen));
            return false;
        }
    }
    return true;
}

const QString A = "1/a", B = "1/b", C = "1/c", N = "1/n", Z = "1/z";

} // namespace

class tst_db_commit : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void committedBatchSurvivesAnIndexBuiltUnderIt_data();
    void committedBatchSurvivesAnIndexBuiltUnderIt();
    void threeFaultsAtTheCommitKeepEitherCopy();
    void killedWriteIsWholeOrAbsent_data();
    void killedWriteIsWholeOrAbsent();
    void killedBatchDeleteIsRetriedOnce();
    void confirmationsReadAlikeEverywhere_data();
    void confirmationsReadAlikeEverywhere();
    void hugeConfirmationIsNotLoaded();
    void batchOfAnotherHandleSurvivesAnIndexRebuild();
    void pendingCutEndsWithTheLock();
    void damagedFileIsNotRewrittenBeforeItIsRefused();
    void tornConfirmationCommitsNothing();

private:
    QString path;
    std::unique_ptr<QTemporaryDir> dir;
};

void tst_db_commit::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    path = dir->filePath("test.vdb");
}

void tst_db_commit::cleanup()
{
    db_file::setIoHook(nullptr);
}

void tst_db_commit::committedBatchSurvivesAnIndexBuiltUnderIt_data()
{
    QTest::addColumn<bool>("secondHandle");
    QTest::newRow("the file's time changed") << false;
    QTest::newRow("another handle walked it meanwhile") << true;
}

// A batch whose file changes time while it is open (a backup touching it,
// a sync tool) has the index built anew under it, by its own next append
// or by another handle's walk. Once committed, its records count for every
// handle and survive the compaction at close.
void tst_db_commit::committedBatchSurvivesAnIndexBuiltUnderIt()
{
    QFETCH(bool, secondHandle);
    QVERIFY(TestFiles::writeAll(path, RawRecord::file({{KEY_RECORD, "a", "a0"}})));
    db_file::openDatabase(path);
    {
        db_file db(path);
        db.beginBatch();
        db.addRecord("n1", 1, KEY_RECORD, "n1");
        db.addRecord("n2", 1, KEY_RECORD, "n2");
        db.addRecord("n3", 1, KEY_RECORD, "n3");
        struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        if (secondHandle) {
            db_file other(path);
            QCOMPARE(other.find(KEY_RECORD, "n1"), 1);
        }
        db.commit();
    }
    const Shown after{{A, "a0"}, {"1/n1", "n1"}, {"1/n2", "n2"}, {"1/n3", "n3"}};
    QCOMPARE(shownByWalk(path), after);
    QCOMPARE(shownByFind(path, after.keys()), after);
    {
        db_file db(path);
        QCOMPARE(db.compact(RECORD_DELETED | RECORD_OUTDATED), 0);
    }
    QCOMPARE(shownByWalk(path), after);
    QCOMPARE(openedByThisBuild(path), after);
}

// The commit's sync fails, the file cannot be cut, and the confirmation
// cannot be voided, while the writes after them work: whether the save
// counts is unknown, and the next open settles it from the confirmation.
// Nothing of this process decides it meanwhile: the new copy is left as
// it was appended, so that either copy survives whatever the file says.
void tst_db_commit::threeFaultsAtTheCommitKeepEitherCopy()
{
    QVERIFY(TestFiles::writeAll(path, RawRecord::file({{KEY_RECORD, "a", "a0"}, {KEY_RECORD, "b", "b0"}})));
    db_file::openDatabase(path);
    QString err;
    {
        // W1 the new copy, S1 its sync, W2 the confirmation, S2 its sync,
        // T1 the cut, W3 the write voiding the confirmation.
        DiskFaults failing("S2T1W3");
        db_file db(path);
        err = errorOf([&] { db.setRecord("a1", 1, KEY_RECORD, "a"); });
        QVERIFY(db_file::inDoubt(path));
    }
    const QByteArray left = TestFiles::readAll(path);
    // The confirmation stands, and counts.
    QCOMPARE(openedByThisBuild(path), (Shown{{A, "a1"}, {B, "b0"}}));
    QVERIFY(!db_file::inDoubt(path));
    // The build before, which drops the confirmation, keeps the old copy.
    QVERIFY(TestFiles::writeAll(path, EarlierBuild::compacted(left)));
    QCOMPARE(openedByThisBuild(path), (Shown{{A, "a0"}, {B, "b0"}}));
    // The error names the call that failed first.
    QVERIFY2(err.startsWith("DB fdatasync() '" + path + "'"), qPrintable(err));
}

void tst_db_commit::killedWriteIsWholeOrAbsent_data()
{
    QTest::addColumn<QString>("write");
    QTest::newRow("insert") << "insert";
    QTest::newRow("save") << "save";
    QTest::newRow("batch: replace, add, erase") << "batch";
    QTest::newRow("single delete") << "delete";
    QTest::newRow("batch delete of five") << "batch delete";
    QTest::newRow("rename") << "rename";
    QTest::newRow("undelete") << "undelete";
}

namespace {

// The file every write starts from: a, b, c live, five more to delete, and
// an erased copy of u to bring back.
QList<RawRecord> startingRecords()
{
    QList<RawRecord> recs{{KEY_RECORD, "a", "a0"}, {KEY_RECORD, "b", "b0"}, {KEY_RECORD, "c", "c0"},
                          {KEY_RECORD, "u", "u0", RECORD_DELETED}};
    for (int i = 0; i < 5; ++i)
        recs.append({CERT_RECORD, QString("d%1").arg(i), "d"});
    return recs;
}

Shown before()
{
    Shown s{{A, "a0"}, {B, "b0"}, {C, "c0"}};
    for (int i = 0; i < 5; ++i)
        s.insert(QString("3/d%1").arg(i), "d");
    return s;
}

Shown afterWrite(const QString &write)
{
    Shown s = before();
    if (write == "insert")
        s.insert(N, "n1");
    if (write == "save")
        s.insert(A, "a1");
    if (write == "batch") {
        s.insert(A, "a1");
        s.insert(N, "n1");
        s.remove(B);
    }
    if (write == "delete")
        s.remove(C);
    if (write == "batch delete")
        for (int i = 0; i < 5; ++i)
            s.remove(QString("3/d%1").arg(i));
    if (write == "rename")
        s.insert(Z, s.take(B));
    if (write == "undelete")
        s.insert("1/u", "u0");
    return s;
}

void runWrite(const QString &path, const QString &write)
{
    db_file db(path);
    if (write == "insert")
        db.addRecord("n1", 1, KEY_RECORD, "n");
    if (write == "save")
        db.setRecord("a1", 1, KEY_RECORD, "a");
    if (write == "batch") {
        db.beginBatch();
        db.setRecord("a1", 1, KEY_RECORD, "a");
        db.addRecord("n1", 1, KEY_RECORD, "n");
        db.first();
        if (db.find(KEY_RECORD, "b") == 0)
            db.eraseRecord();
        db.commit();
    }
    if (write == "delete") {
        db.first();
        if (db.find(KEY_RECORD, "c") == 0)
            db.eraseRecord();
    }
    if (write == "batch delete") {
        db.beginBatch();
        for (int i = 0; i < 5; ++i) {
            db.first();
            if (db.find(CERT_RECORD, QString("d%1").arg(i)) == 0)
                db.eraseRecord();
        }
        db.commit();
    }
    if (write == "rename")
        db.renameRecord(KEY_RECORD, "b", "z");
    if (write == "undelete") {
        // As the shell does it: the erased record's body, imported again.
        db.beginBatch();
        db.addRecord("u0", 1, KEY_RECORD, db.uniqueName("u", KEY_RECORD));
        db.commit();
    }
}

// The write in a child that dies (as by a kill) just before its n-th file
// call; true when it came to its end first.
bool runKilledAt(const QString &path, const QString &write, int n)
{
    const pid_t child = fork();
    if (child == 0) {
        int calls = 0;
        db_file::setIoHook([&](db_file::ioOp, qint64, qint64) {
            if (++calls == n)
                ::_exit(9);
            return 0;
        });
        try {
            runWrite(path, write);
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return false;
    if (WEXITSTATUS(status) == 3)
        qWarning("the write failed in the child");
    return WEXITSTATUS(status) == 0;
}

} // namespace

// A kill at any file call of a write leaves it whole or absent, for this
// build and for the build before this one (which knows only the flags
// erased and outdated): the build before may show the write or miss it,
// opening the file or compacting it, and this build then shows the state
// before the write or after it. Compacted by the build before while this
// build was cleaning up after the commit, each name of a batch is before or
// after; nothing that was there before the write is ever lost.
void tst_db_commit::killedWriteIsWholeOrAbsent()
{
    QFETCH(QString, write);
    const Shown was = before(), will = afterWrite(write);
    const QByteArray start = RawRecord::file(startingRecords());
    // The file calls of the write when nothing stops it.
    QVERIFY(TestFiles::writeAll(path, start));
    db_file::openDatabase(path);
    int calls = 0;
    db_file::setIoHook([&](db_file::ioOp, qint64, qint64) {
        ++calls;
        return 0;
    });
    runWrite(path, write);
    db_file::setIoHook(nullptr);
    QCOMPARE(openedByThisBuild(path), will);
    QVERIFY(calls > 2);

    for (int n = 1; n <= calls + 1; ++n) {
        QVERIFY(TestFiles::writeAll(path, start));
        db_file::openDatabase(path);
        const bool finished = runKilledAt(path, write, n);
        QCOMPARE(finished, n > calls);
        const QByteArray left = TestFiles::readAll(path);
        const QString at = QString("%1 killed at call %2 of %3: ").arg(write).arg(n).arg(calls);
        QString why;
        QVERIFY2(eachBeforeOrAfter(EarlierBuild::shown(left), was, will, &why),
                 qPrintable(at + "the build before shows " + why));
        const struct
        {
            const char *what;
            QByteArray bytes;
            bool whole;
        } cases[] = {
            {"this build", left, true},
            {"opened by the build before", EarlierBuild::opened(left), true},
            {"compacted by the build before", EarlierBuild::compacted(left), false},
            {"opened and compacted by the build before",
             EarlierBuild::compacted(EarlierBuild::opened(left)), false},
        };
        for (const auto &c : cases) {
            QVERIFY(TestFiles::writeAll(path, c.bytes));
            const Shown seen = openedByThisBuild(path);
            const QString where = at + c.what + ", then this build: " + describe(seen);
            if (c.whole)
                QVERIFY2(seen == was || seen == will, qPrintable(where));
            else
                QVERIFY2(eachBeforeOrAfter(seen, was, will, &why), qPrintable(where + " (" + why + ")"));
            QCOMPARE(shownByFind(path, QStringList(was.keys()) + will.keys()), seen);
            // And this build's own compaction keeps what it shows.
            {
                db_file db(path);
                QCOMPARE(db.compact(RECORD_DELETED | RECORD_OUTDATED), 0);
            }
            QVERIFY2(openedByThisBuild(path) == seen, qPrintable(where + ", after compaction"));
        }
    }
}

// A batch delete killed at any call is retried by the operator: the retry
// erases what is left, once, and nothing else.
void tst_db_commit::killedBatchDeleteIsRetriedOnce()
{
    const QByteArray start = RawRecord::file(startingRecords());
    const Shown will = afterWrite("batch delete");
    for (int n = 1;; ++n) {
        QVERIFY(TestFiles::writeAll(path, start));
        db_file::openDatabase(path);
        if (runKilledAt(path, "batch delete", n))
            break;
        const Shown seen = openedByThisBuild(path);
        QVERIFY2(seen == before() || seen == will, qPrintable(QString("killed at %1: %2").arg(n).arg(describe(seen))));
        runWrite(path, "batch delete");
        QCOMPARE(openedByThisBuild(path), will);
        QVERIFY(n < 100);
    }
}

void tst_db_commit::confirmationsReadAlikeEverywhere_data()
{
    // The file: a at 0, b at 98 (each 98 bytes), then a confirmation.
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<QStringList>("live");
    QTest::newRow("names a record before it") << confirmation(196, {{98, RECORD_DELETED}}) << QStringList{A};
    QTest::newRow("names a record after it")
        << confirmation(196, {{196 + 114, RECORD_DELETED}}) + RawRecord::encode({KEY_RECORD, "c", "c0"})
        << QStringList{A, B, C};
    QTest::newRow("names itself") << confirmation(196, {{196, RECORD_DELETED}}) << QStringList{A, B};
    QTest::newRow("names no record start") << confirmation(196, {{50, RECORD_DELETED}}) << QStringList{A, B};
    QTest::newRow("entries out of order: the rest is not read")
        << confirmation(196, {{98, RECORD_DELETED}, {0, RECORD_DELETED}}) << QStringList{A};
    QTest::newRow("more entries than records before it")
        << confirmation(196, {{0, 1}, {98, 1}, {99, 1}, {100, 1}, {101, 1}}) << QStringList{A, B};
    QTest::newRow("starts after itself") << confirmation(400, {{98, RECORD_DELETED}}) << QStringList{A, B};
    // The length says 8 + 10 + 7 bytes: no whole number of entries.
    QByteArray broken = confirmation(196, {{98, RECORD_DELETED}, {0, RECORD_DELETED}});
    broken.chop(3);
    broken.replace(4, 4, be(quint64(broken.size()), 4));
    QTest::newRow("a broken last entry") << broken << QStringList{A, B};
}

// A confirmation this build would never write is read the same way by the
// open and by a walk that builds the index anew: both show the same
// records, and a compaction in that session keeps them.
void tst_db_commit::confirmationsReadAlikeEverywhere()
{
    QFETCH(QByteArray, tail);
    QFETCH(QStringList, live);
    const QByteArray file = RawRecord::file({{KEY_RECORD, "a", "a0"}, {KEY_RECORD, "b", "b0"}}) + tail;
    QVERIFY(TestFiles::writeAll(path, file));
    const QStringList keys{A, B, C};
    Shown expected;
    const Shown all{{A, "a0"}, {B, "b0"}, {C, "c0"}};
    for (const QString &k : live)
        expected.insert(k, all.value(k));

    QCOMPARE(openedByThisBuild(path), expected);
    QCOMPARE(shownByFind(path, keys), expected);
    // The file's time changes: the next walk builds the index anew.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    QCOMPARE(shownByWalk(path), expected);
    QCOMPARE(shownByFind(path, keys), expected);
    {
        db_file db(path);
        QCOMPARE(db.compact(RECORD_DELETED | RECORD_OUTDATED), 0);
    }
    QCOMPARE(openedByThisBuild(path), expected);
}

namespace {

long maxResidentKiB()
{
    struct rusage use;
    getrusage(RUSAGE_SELF, &use);
    return use.ru_maxrss;
}

} // namespace

// A confirmation of 1 GiB (a hole in the file) cannot name records a write
// could have erased: neither the open nor a walk building the index reads
// it into memory, and it confirms nothing.
void tst_db_commit::hugeConfirmationIsNotLoaded()
{
    const qint64 body = 8 + 10 * ((qint64(1) << 30) / 10);
    QByteArray head = RawRecord::file({{KEY_RECORD, "a", "a0"}, {KEY_RECORD, "b", "b0", RECORD_DELETED | RECORD_OUTDATED | RECORD_UNCONFIRMED}});
    // Covers b (at 98) from 98 on, erases a, then a hole.
    QByteArray conf = RawRecord::header(0, QByteArray(), DB_HEADER_SIZE + body, RECORD_DELETED | RECORD_OUTDATED | RECORD_CONFIRMS)
                      + be(98, 8) + be(0, 8) + be(RECORD_DELETED, 2);
    QVERIFY(TestFiles::writeAll(path, head + conf));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.resize(head.size() + DB_HEADER_SIZE + body));
    }
    const long before = maxResidentKiB();
    QCOMPARE(openedByThisBuild(path), (Shown{{A, "a0"}}));
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    QCOMPARE(shownByWalk(path), (Shown{{A, "a0"}}));
    const long grown = maxResidentKiB() - before;
    QVERIFY2(grown < 64 * 1024, qPrintable(QString("grew by %1 KiB").arg(grown)));
}

// A batch adds names while another handle of the process walks the file
// after its time changed (the index is built anew under the batch): the
// batch's records, not committed yet, stay its own, so its unique names go
// on where they were and every record keeps the body it was given.
void tst_db_commit::batchOfAnotherHandleSurvivesAnIndexRebuild()
{
    QVERIFY(TestFiles::writeAll(path, RawRecord::file({{KEY_RECORD, "q", "q0"}})));
    db_file::openDatabase(path);
    {
        db_file db(path);
        db.beginBatch();
        for (int i = 1; i <= 3; ++i) {
            db.addRecord("b" + QByteArray::number(i), 1, KEY_RECORD, db.uniqueName("q", KEY_RECORD));
            struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000 + i, 0}};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
            db_file other(path);
            for (other.first(); !other.isEnd(); other.next()) {
            }
        }
        db.commit();
    }
    const Shown after{{"1/q", "q0"}, {"1/q_1", "b1"}, {"1/q_2", "b2"}, {"1/q_3", "b3"}};
    QCOMPARE(shownByWalk(path), after);
    QCOMPARE(shownByFind(path, after.keys()), after);
    QCOMPARE(openedByThisBuild(path), after);
}

// A failed append whose cut fails too leaves the process a cut to make
// before its next append. Once the database is closed and its lock
// released, that is no longer this process's to do: another process may
// have opened the file, set the bytes aside and committed records where
// the cut would fall. Opening the file again cuts nothing.
void tst_db_commit::pendingCutEndsWithTheLock()
{
    QVERIFY(TestFiles::writeAll(path, RawRecord::file({{KEY_RECORD, "a", "a0"}})));
    const qint64 end = TestFiles::readAll(path).size();
    {
        db_lock lock(path);
        db_file::openDatabase(path);
        DiskFaults failing("W1T*");
        db_file db(path);
        QVERIFY(!errorOf([&] { db.addRecord("x", 1, KEY_RECORD, "x"); }).isEmpty());
    }
    // Another process's work on the same file (the same inode): it commits n1.
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.seek(end));
        QVERIFY(f.write(RawRecord::encode({KEY_RECORD, "n1", "n1"})) > 0);
        QVERIFY(f.resize(f.pos()));
    }
    const Shown after{{A, "a0"}, {"1/n1", "n1"}};
    {
        db_lock lock(path);
        db_file::openDatabase(path);
        QCOMPARE(shownByWalk(path), after);
    }
    QCOMPARE(EarlierBuild::shown(TestFiles::readAll(path)), after);
}

// Opening a file damaged before its end changes nothing in it (the shell
// then refuses it as it is): not the flags a confirmation behind the damage
// would settle. With the damage taken out by hand, the write behind it is
// whole.
void tst_db_commit::damagedFileIsNotRewrittenBeforeItIsRefused()
{
    const QByteArray head = RawRecord::file({{KEY_RECORD, "a", "a0"}});
    const QByteArray pending =
        RawRecord::encode({KEY_RECORD, "n", "n1", RECORD_DELETED | RECORD_OUTDATED | RECORD_UNCONFIRMED});
    const QByteArray damage = RawRecord::header(KEY_RECORD, "x", 40, 0);
    const QByteArray tail = confirmation(head.size(), {{0, RECORD_DELETED | RECORD_OUTDATED}});
    const QByteArray damaged = head + pending + damage + tail;
    QVERIFY(TestFiles::writeAll(path, damaged));
    db_file::openDatabase(path);
    QCOMPARE(TestFiles::readAll(path), damaged);
    // The damage removed by hand: the confirmation commits n and erases a.
    QVERIFY(TestFiles::writeAll(path, head + pending + tail));
    QCOMPARE(openedByThisBuild(path), (Shown{{N, "n1"}}));
}

// A confirmation cut short by a crash: its header reached the disk, its
// body did not (it reads as zeros). It confirms nothing: the batch it
// would have committed stays uncommitted, and the record it would have
// erased stays live, for this build's walks and its open alike.
void tst_db_commit::tornConfirmationCommitsNothing()
{
    QVERIFY(TestFiles::writeAll(path, RawRecord::file({{KEY_RECORD, "a", "a0"}, {KEY_RECORD, "b", "b0"}})));
    db_file::openDatabase(path);
    const Shown was{{A, "a0"}, {B, "b0"}};
    // The file as it stands when the confirmation is written and not yet
    // synced, and where the confirmation lies.
    QByteArray atCommit;
    qint64 lastWriteAt = -1, lastWriteLen = 0;
    int syncs = 0;
    db_file::setIoHook([&](db_file::ioOp op, qint64 pos, qint64 len) {
        if (op == db_file::IO_WRITE && syncs < 2) {
            lastWriteAt = pos;
            lastWriteLen = len;
        }
        if (op == db_file::IO_SYNC && ++syncs == 2)
            atCommit = TestFiles::readAll(path);
        return 0;
    });
    {
        db_file db(path);
        db.beginBatch();
        db.setRecord("a1", 1, KEY_RECORD, "a");
        db.addRecord("n1", 1, KEY_RECORD, "n");
        db.first();
        QCOMPARE(db.find(KEY_RECORD, "b"), 0);
        db.eraseRecord();
        db.commit();
    }
    db_file::setIoHook(nullptr);
    QVERIFY(!atCommit.isEmpty());
    QCOMPARE(atCommit.size(), lastWriteAt + lastWriteLen);
    QVERIFY(lastWriteLen > DB_HEADER_SIZE);
    // The confirmation's header, and zeros where its body was.
    QByteArray torn = atCommit;
    torn.replace(lastWriteAt + DB_HEADER_SIZE, lastWriteLen - DB_HEADER_SIZE,
                 QByteArray(lastWriteLen - DB_HEADER_SIZE, '\0'));
    QVERIFY(TestFiles::writeAll(path, torn));
    QCOMPARE(shownByWalk(path), was);
    QCOMPARE(openedByThisBuild(path), was);
    QCOMPARE(EarlierBuild::shown(TestFiles::readAll(path)), was);
}

QTEST_GUILESS_MAIN(tst_db_commit)

#include "tst_db_commit.moc"
