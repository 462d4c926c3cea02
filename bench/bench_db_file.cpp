// Record file: walking, finding, replacing, naming and compacting.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <map>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "db_file.h"

namespace {

QTemporaryDir &workDir()
{
    static QTemporaryDir dir(QDir::tempPath() + "/bench_db_file-XXXXXX");
    return dir;
}

// A database of `count` certificate records c0, c1, ... with bodies of
// `bodySize` bytes, made once per name.
QString database(const QString &name, int count, int bodySize)
{
    const QString path = workDir().filePath(name);
    if (QFile::exists(path))
        return path;
    db_file db(path);
    const QByteArray body(bodySize, 'b');
    for (int i = 0; i < count; ++i)
        db.addRecord(body, 1, CERT_RECORD, QString("c%1").arg(i));
    return path;
}

// Heap bytes in use, in MB.
double heapInUseMB()
{
    return double(mallinfo2().uordblks) / (1024 * 1024);
}

void fresh(const QString &from, const QString &to)
{
    QFile::remove(to);
    if (!QFile::copy(from, to))
        abort();
}

void BM_walk(benchmark::State &state)
{
    const QString path = database("walk.vdb", int(state.range(0)), 200);
    for (auto _ : state) {
        db_file db(path);
        int n = 0;
        if (!db.isEnd())
            for (n = 1; db.next() == 0; ++n) {
            }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_walk)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_findLast(benchmark::State &state)
{
    const int count = int(state.range(0));
    const QString path = database("walk.vdb", count, 200);
    const QString last = QString("c%1").arg(count - 1);
    for (auto _ : state) {
        db_file db(path);
        if (db.find(CERT_RECORD, last) != 0)
            abort();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_findLast)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_walkAndLoad(benchmark::State &state)
{
    const QString path = database("walk.vdb", int(state.range(0)), 200);
    for (auto _ : state) {
        db_file db(path);
        for (int r = db.find(CERT_RECORD, ""); r == 0; r = db.next())
            benchmark::DoNotOptimize(db.loadRecord());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_walkAndLoad)->Arg(100000)->Unit(benchmark::kMillisecond);

// A setting stored behind `range(0)` records, as the shell stores them:
// appended and synced, then the old copy flagged and synced.
void BM_setRecordSameSize(benchmark::State &state)
{
    const QString path = workDir().filePath(QString("set-same-%1.vdb").arg(state.range(0)));
    fresh(database(QString("set-%1.vdb").arg(state.range(0)), int(state.range(0)), 200), path);
    const QByteArray value(40, 'v');
    for (auto _ : state) {
        db_file db(path);
        db.setRecord(value, 1, SETTING_RECORD, "workingdir");
    }
}
BENCHMARK(BM_setRecordSameSize)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Every call changes the size; the work is the same as above.
void BM_setRecordOtherSize(benchmark::State &state)
{
    const QString path = workDir().filePath(QString("set-other-%1.vdb").arg(state.range(0)));
    fresh(database(QString("set-%1.vdb").arg(state.range(0)), int(state.range(0)), 200), path);
    const QByteArray shortValue(40, 'v'), longValue(41, 'v');
    bool flip = false;
    for (auto _ : state) {
        db_file db(path);
        db.setRecord((flip = !flip) ? shortValue : longValue, 1, SETTING_RECORD, "workingdir");
    }
}
BENCHMARK(BM_setRecordOtherSize)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Counts the syncs of the database file while it lives (through the record
// file's I/O hook) and reports them per iteration as "syncs".
class SyncCount
{
public:
    explicit SyncCount(benchmark::State &state) : state(state)
    {
        db_file::setIoHook([this](db_file::ioOp op, qint64, qint64) {
            syncs += counting && op == db_file::IO_SYNC;
            return 0;
        });
    }
    // Off while the benchmark's timing is paused.
    void count(bool on) { counting = on; }
    ~SyncCount()
    {
        db_file::setIoHook(nullptr);
        state.counters["syncs"] = state.iterations() ? double(syncs) / double(state.iterations()) : 0;
    }

private:
    benchmark::State &state;
    long syncs = 0;
    bool counting = true;
};

// One item saved the way a list saves it: its own handle, setRecord, and
// the syncs that make it durable (append, sync, flag, sync).
void BM_saveSynced(benchmark::State &state)
{
    const QString path = workDir().filePath(QString("save-%1.vdb").arg(state.range(0)));
    fresh(database(QString("set-%1.vdb").arg(state.range(0)), int(state.range(0)), 200), path);
    db_file::openDatabase(path);
    const QByteArray body(1500, 'c');
    SyncCount count(state);
    for (auto _ : state) {
        db_file db(path);
        db.setRecord(body, 1, CERT_RECORD, "c7");
    }
}
BENCHMARK(BM_saveSynced)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A new item added the way a list adds it (own handle, addRecord, one sync)
// behind 100,000 records of a database opened for work: no walk to the end.
void BM_addSynced(benchmark::State &state)
{
    const QString path = workDir().filePath(QString("add-%1.vdb").arg(state.range(0)));
    fresh(database(QString("set-%1.vdb").arg(state.range(0)), int(state.range(0)), 200), path);
    db_file::openDatabase(path);
    const QByteArray body(1500, 'c');
    int n = 0;
    SyncCount count(state);
    for (auto _ : state) {
        db_file db(path);
        db.addRecord(body, 1, CERT_RECORD, QString("new%1").arg(n++));
    }
}
BENCHMARK(BM_addSynced)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One item deleted the way a list deletes it (own handle, find, eraseRecord
// and its syncs) from 100,000 records of a database opened for work.
void BM_deleteSynced(benchmark::State &state)
{
    const int records = int(state.range(0));
    const QString path = workDir().filePath(QString("delete-%1.vdb").arg(records));
    fresh(database(QString("set-%1.vdb").arg(records), records, 200), path);
    db_file::openDatabase(path);
    int n = 0;
    SyncCount count(state);
    for (auto _ : state) {
        if (n >= records)
            abort();
        db_file db(path);
        if (db.find(CERT_RECORD, QString("c%1").arg(n++)) != 0)
            abort();
        db.eraseRecord();
    }
}
BENCHMARK(BM_deleteSynced)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

const int IMPORT_COUNT = 10000;

// Imports IMPORT_COUNT certificates of 1,500 bytes into the database at
// path in one batch, each under a name made unique, as a list imports them.
void importBatch(const QString &path)
{
    const QByteArray body(1500, 'i');
    db_file db(path);
    db.beginBatch();
    for (int i = 0; i < IMPORT_COUNT; ++i)
        db.addRecord(body, 1, CERT_RECORD, db.uniqueName(QString("imported_%1").arg(i % 100), CERT_RECORD));
    db.commit();
}

// 10,000 records in one batch into an empty file or behind `range(0)`
// records; the database was opened for work beforehand, as the shell does.
void BM_import10k(benchmark::State &state)
{
    const QString path = workDir().filePath("import.vdb");
    const QString master = state.range(0) ? database("walk.vdb", int(state.range(0)), 200) : QString();
    SyncCount count(state);
    for (auto _ : state) {
        state.PauseTiming();
        count.count(false);
        QFile::remove(path);
        if (!master.isEmpty())
            fresh(master, path);
        db_file::openDatabase(path);
        count.count(true);
        state.ResumeTiming();
        importBatch(path);
    }
    state.SetItemsProcessed(state.iterations() * IMPORT_COUNT);
}
BENCHMARK(BM_import10k)->Arg(0)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes written by plain appends and made durable by one sync: what
// a batch import cannot beat.
void BM_plainAppend10k(benchmark::State &state)
{
    const QString path = workDir().filePath("plain-import.vdb");
    const QByteArray record(96 + 1500, 'i');
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(path);
        state.ResumeTiming();
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            abort();
        for (int i = 0; i < IMPORT_COUNT; ++i)
            if (::write(fd, record.constData(), size_t(record.size())) != record.size())
                abort();
        if (::fdatasync(fd) != 0)
            abort();
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations() * IMPORT_COUNT);
}
BENCHMARK(BM_plainAppend10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 items imported without a batch, each by its own handle with its own
// sync: what a batch saves per item.
void BM_importUnbatched1k(benchmark::State &state)
{
    const QString path = workDir().filePath("import-unbatched.vdb");
    const QByteArray body(1500, 'i');
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(path);
        db_file::openDatabase(path);
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i) {
            db_file db(path);
            db.addRecord(body, 1, CERT_RECORD, db.uniqueName(QString("imported_%1").arg(i % 100), CERT_RECORD));
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_importUnbatched1k)->Unit(benchmark::kMillisecond)->UseRealTime();

// server, server_1 ... server_999 taken: the answer is server_1000.
void BM_uniqueName(benchmark::State &state)
{
    const QString path = workDir().filePath("unique.vdb");
    if (!QFile::exists(path)) {
        db_file db(path);
        db.addRecord("c", 1, CERT_RECORD, "server");
        for (int i = 1; i < 1000; ++i)
            db.addRecord("c", 1, CERT_RECORD, QString("server_%1").arg(i));
    }
    for (auto _ : state) {
        db_file db(path);
        if (db.uniqueName("server_7", CERT_RECORD) != "server_1000")
            abort();
    }
}
BENCHMARK(BM_uniqueName)->Unit(benchmark::kMicrosecond);

// Opening 100,000 records for work: the repair walk, which also collects
// the names in use for later unique names.
void BM_openDatabase(benchmark::State &state)
{
    // A file of its own per run: the names kept for an earlier run's file
    // are already counted in the heap.
    static int run = 0;
    const QString path = workDir().filePath(QString("open-%1.vdb").arg(run++));
    fresh(database("set-100000.vdb", 100000, 200), path);
    const double before = heapInUseMB();
    for (auto _ : state)
        db_file::openDatabase(path);
    // What the process keeps of it: the names.
    state.counters["kept_MB"] = heapInUseMB() - before;
}
BENCHMARK(BM_openDatabase)->Unit(benchmark::kMillisecond);

// A unique name on a short-lived handle, as a list asks when it stores a
// new item, in a database of 100,000 records: opened for work (names
// known), and after an erasure made elsewhere in a batch (names read anew
// by a walk).
void BM_uniqueNameIn100k(benchmark::State &state)
{
    const bool known = state.range(0) != 0;
    const QString path = workDir().filePath(QString("unique100k-%1.vdb").arg(known));
    fresh(database("set-100000.vdb", 100000, 200), path);
    db_file::openDatabase(path);
    for (auto _ : state) {
        if (!known) {
            state.PauseTiming();
            db_file db(path);
            db.beginBatch();
            db.addRecord("x", 1, CRL_RECORD, "gone");
            db.first();
            db.find(CRL_RECORD, "gone");
            db.eraseRecord();
            db.commit();
            state.ResumeTiming();
        }
        db_file db(path);
        benchmark::DoNotOptimize(db.uniqueName("c7", CERT_RECORD));
    }
}
BENCHMARK(BM_uniqueNameIn100k)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// About 100 MB: 93,000 records of 1,024-byte bodies.
const int BIG_COUNT = 93000;

QString bigDatabase()
{
    return database("big.vdb", BIG_COUNT, 1024);
}

void setBytes(benchmark::State &state, const QString &path)
{
    state.SetBytesProcessed(state.iterations() * QFile(path).size());
}

void compactOnce(const QString &path)
{
    db_file db(path);
    if (db.compact(RECORD_DELETED | RECORD_OUTDATED) != 0)
        abort();
}

// Nothing to drop: the whole file is rewritten, flushed and renamed.
void BM_compact100MB(benchmark::State &state)
{
    const QString path = workDir().filePath("compact.vdb");
    fresh(bigDatabase(), path);
    for (auto _ : state)
        compactOnce(path);
    setBytes(state, path);
}
BENCHMARK(BM_compact100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every tenth record erased, as after a session of deletions.
void BM_compact100MBDropTenth(benchmark::State &state)
{
    const QString master = workDir().filePath("tenth.vdb");
    if (!QFile::exists(master)) {
        fresh(bigDatabase(), master);
        // The names come in file order: each search goes on from the last
        // erased record instead of walking the whole file again.
        db_file db(master);
        db.first();
        for (int i = 0; i < BIG_COUNT; i += 10) {
            if (db.find(CERT_RECORD, QString("c%1").arg(i)) != 0)
                abort();
            db.eraseRecord();
        }
    }
    const QString path = workDir().filePath("tenth-work.vdb");
    for (auto _ : state) {
        state.PauseTiming();
        fresh(master, path);
        state.ResumeTiming();
        compactOnce(path);
    }
    setBytes(state, master);
}
BENCHMARK(BM_compact100MBDropTenth)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_plainCopy100MB(benchmark::State &state)
{
    const QString from = bigDatabase(), to = workDir().filePath("copy.vdb");
    for (auto _ : state) {
        QFile::remove(to);
        if (!QFile::copy(from, to))
            abort();
    }
    setBytes(state, from);
}
BENCHMARK(BM_plainCopy100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same copy made as durable as compaction makes its file.
void BM_plainCopyFsync100MB(benchmark::State &state)
{
    const QString from = bigDatabase(), to = workDir().filePath("copy-sync.vdb");
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (auto _ : state) {
        QFile in(from), out(to);
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        for (qint64 n; (n = in.read(buffer.data(), buffer.size())) > 0;)
            if (out.write(buffer.constData(), n) != n)
                abort();
        out.flush();
        if (::fsync(out.handle()) != 0)
            abort();
    }
    setBytes(state, from);
}
BENCHMARK(BM_plainCopyFsync100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// One record found or replaced in a database opened for work, as a list
// does it for one item (its own handle, then find or setRecord), in files
// of 1,000, 10,000 and 100,000 records: the cost of one action should not
// grow with the file.
const int SCALES[] = {1000, 10000, 100000};

QString scaledDatabase(benchmark::State &state, const char *use)
{
    const int count = int(state.range(0));
    const QString path = workDir().filePath(QString("%1-%2.vdb").arg(use).arg(count));
    fresh(database(QString("scale-%1.vdb").arg(count), count, 200), path);
    db_file::openDatabase(path);
    return path;
}

void BM_findOne(benchmark::State &state)
{
    const QString path = scaledDatabase(state, "find-one");
    const int count = int(state.range(0));
    int n = 0;
    for (auto _ : state) {
        db_file db(path);
        if (db.find(CERT_RECORD, QString("c%1").arg((n++ * 7919) % count)) != 0)
            abort();
    }
}
BENCHMARK(BM_findOne)->Arg(SCALES[0])->Arg(SCALES[1])->Arg(SCALES[2])->Unit(benchmark::kMicrosecond);

// Synced: the two syncs are in the figure, as they are in every save.
void BM_setOne(benchmark::State &state)
{
    const QString path = scaledDatabase(state, "set-one");
    const int count = int(state.range(0));
    const QByteArray body(1500, 'c');
    int n = 0;
    for (auto _ : state) {
        db_file db(path);
        db.setRecord(body, 1, CERT_RECORD, QString("c%1").arg((n++ * 7919) % count));
    }
}
BENCHMARK(BM_setOne)->Arg(SCALES[0])->Arg(SCALES[1])->Arg(SCALES[2])->Unit(benchmark::kMicrosecond)->UseRealTime();

// A selection deleted in one batch, each found by name and erased as a
// list deletes it, then committed: the time per erasure.
void eraseSelection(benchmark::State &state, int count, int erased)
{
    const QString master = database(QString("scale-%1.vdb").arg(count), count, 200);
    const QString path = workDir().filePath(QString("erase-%1.vdb").arg(count));
    for (auto _ : state) {
        state.PauseTiming();
        fresh(master, path);
        db_file::openDatabase(path);
        state.ResumeTiming();
        db_file db(path);
        db.beginBatch();
        for (int i = 0; i < erased; ++i) {
            db.first();
            if (db.find(CERT_RECORD, QString("c%1").arg((i * 7919) % count)) != 0)
                abort();
            db.eraseRecord();
        }
        db.commit();
    }
    state.SetItemsProcessed(state.iterations() * erased);
}

// 1,000 items.
void BM_eraseSelection(benchmark::State &state)
{
    eraseSelection(state, int(state.range(0)), 1000);
}
BENCHMARK(BM_eraseSelection)->Arg(SCALES[1])->Arg(SCALES[2])->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 items of 100,000.
void BM_eraseSelection10k(benchmark::State &state)
{
    eraseSelection(state, int(state.range(0)), 10000);
}
BENCHMARK(BM_eraseSelection10k)->Arg(SCALES[2])->Unit(benchmark::kMillisecond)->UseRealTime();

// The console report, followed by how much one action at 100,000 records
// costs against the same at 10,000.
class ScalingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const std::string name = run.benchmark_name();
            const std::size_t slash = name.find('/');
            if (slash == std::string::npos)
                continue;
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            times[name.substr(0, slash)][name.substr(slash + 1, name.find('/', slash + 1) - slash - 1)] = seconds;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const auto &[bench, bySize] : times) {
            const auto small = bySize.find(std::to_string(SCALES[1])), large = bySize.find(std::to_string(SCALES[2]));
            if (small == bySize.end() || large == bySize.end() || small->second <= 0)
                continue;
            std::printf("%-24s 100,000 / 10,000 records: %.2f\n", bench.c_str(), large->second / small->second);
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> times;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ScalingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
