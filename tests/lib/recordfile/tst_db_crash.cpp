// A writer process is killed (SIGKILL) at random moments while it saves,
// erases, renames and imports records; after every kill the database must
// hold exactly what the writer was told had succeeded, give or take the one
// operation the kill interrupted, with one whole live copy per name.
//
// ROZI_CRASH_RUNS (default 40) sets the number of kills, ROZI_CRASH_SEED the
// random seed (default: the time); tests/lib/recordfile/crash_soak.sh runs many more.

#include <QtTest>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <random>

#include <sys/types.h>
#include <unistd.h>

#include "db_file.h"
#include "errorEx.h"

namespace {

const char *WRITER = "--writer";
const int TYPE = CERT_RECORD;

// A body tells its own identity and can be checked whole: 8 bytes of its
// sequence number, 4 bytes of its size, then bytes that follow from both.
// A body mixing two writes, or cut short, fails the check.
char patternByte(quint64 seq, qint64 i)
{
    return char((seq * 131 + quint64(i) * 7 + quint64(i >> 9)) & 0xFF);
}

QByteArray makeBody(quint64 seq, int size)
{
    QByteArray b(qMax(size, 12), Qt::Uninitialized);
    qToBigEndian(seq, b.data());
    qToBigEndian(quint32(b.size()), b.data() + 8);
    for (qint64 i = 12; i < b.size(); ++i)
        b[i] = patternByte(seq, i);
    return b;
}

// The sequence number of a sound body, or -1.
qint64 checkBody(const QByteArray &b)
{
    if (b.size() < 12 || qFromBigEndian<quint32>(b.constData() + 8) != quint32(b.size()))
        return -1;
    const quint64 seq = qFromBigEndian<quint64>(b.constData());
    for (qint64 i = 12; i < b.size(); ++i)
        if (b[i] != patternByte(seq, i))
            return -1;
    return qint64(seq);
}

// name -> sequence number of its body
using State = QMap<QString, qint64>;

// What a walk of live records shows; torn bodies and second live copies
// are collected as faults.
State liveState(db_file &db, QStringList *faults)
{
    State state;
    for (db.first(); !db.isEnd(); db.next()) {
        db_header head;
        const QByteArray body = db.loadRecord(&head);
        if (head.type != TYPE)
            continue;
        const QString name = db_file::headerName(head);
        const qint64 seq = checkBody(body);
        if (seq < 0)
            *faults << "torn body of " + name;
        if (state.contains(name))
            *faults << "second live copy of " + name;
        state[name] = seq;
    }
    return state;
}

void say(const QByteArray &line)
{
    // One write per line: a pipe keeps it whole, and it is out of this
    // process before the next operation starts.
    const QByteArray l = line + '\n';
    if (::write(STDOUT_FILENO, l.constData(), size_t(l.size())) != l.size())
        _exit(4);
}

// The writer: works on the database until it is killed. Each operation is
// announced ("I ...") before it starts and confirmed ("D") once it returned.
int writer(const QString &path, quint64 seq, unsigned seed)
{
    try {
        db_file::openDatabase(path);
        QStringList faults;
        State state;
        {
            db_file db(path);
            state = liveState(db, &faults);
        }
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return int(rng() % unsigned(n)); };
        auto sizeOfBody = [&] {
            const int kind = pick(100);
            if (kind < 5)
                return 256 * 1024 + pick(768 * 1024); // a kill may land inside its write
            if (kind < 30)
                return 4000 + pick(60000);
            return 12 + pick(2000);
        };
        say("ready");
        for (;; seq += 100) {
            const int op = pick(100);
            if (op < 45 || state.isEmpty()) {
                const QString name = QString("n%1").arg(pick(12));
                const int size = sizeOfBody();
                say(QString("I S %1 %2").arg(name).arg(seq).toUtf8());
                db_file db(path);
                db.setRecord(makeBody(seq, size), 1, TYPE, name);
                state[name] = qint64(seq);
            } else if (op < 60) {
                const QString name = state.keys().at(pick(int(state.size())));
                say(QString("I E %1").arg(name).toUtf8());
                db_file db(path);
                if (db.find(TYPE, name) != 0 || db.eraseRecord() != 0)
                    throw errorEx("no record to erase: " + name);
                state.remove(name);
            } else if (op < 75) {
                const QString from = state.keys().at(pick(int(state.size())));
                const QString to = QString("n%1").arg(pick(12));
                if (state.contains(to))
                    continue;
                say(QString("I R %1 %2").arg(from, to).toUtf8());
                db_file db(path);
                if (db.renameRecord(TYPE, from, to) != 0)
                    throw errorEx("rename refused: " + from);
                state[to] = state.take(from);
            } else if (op < 97) {
                const int count = 1 + pick(30);
                QByteArray line = "I B";
                for (int i = 0; i < count; ++i)
                    line += QString(" b%1_%2 %3").arg(seq).arg(i).arg(seq + quint64(i)).toUtf8();
                say(line);
                db_file db(path);
                db.beginBatch();
                for (int i = 0; i < count; ++i) {
                    const QString name = QString("b%1_%2").arg(seq).arg(i);
                    // Imported items are small, now and then one is large.
                    const int size = pick(20) ? 12 + pick(3000) : sizeOfBody();
                    db.addRecord(makeBody(seq + quint64(i), size), 1, TYPE, name);
                    state[name] = qint64(seq) + i;
                }
                db.commit();
            } else {
                say("I C");
                db_file db(path);
                if (db.compact(RECORD_DELETED | RECORD_OUTDATED) != 0)
                    throw errorEx("compaction failed");
            }
            say("D");
        }
    } catch (errorEx &e) {
        say("X " + e.getString().toUtf8());
        return 3;
    }
}

} // namespace

class tst_db_crash : public QObject
{
    Q_OBJECT

private slots:
    void killedWriterLosesNothing();
};

// The state the writer reported, and the state the interrupted operation
// would have made; any name may be in either (a batch may be half done).
void tst_db_crash::killedWriterLosesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("crash.vdb");
    const int runs = qEnvironmentVariableIsSet("ROZI_CRASH_RUNS") ? qEnvironmentVariableIntValue("ROZI_CRASH_RUNS")
                                                                  : 40;
    const unsigned seed = qEnvironmentVariableIsSet("ROZI_CRASH_SEED")
                              ? unsigned(qEnvironmentVariableIntValue("ROZI_CRASH_SEED"))
                              : unsigned(QDateTime::currentMSecsSinceEpoch());
    const bool verbose = qEnvironmentVariableIsSet("ROZI_CRASH_VERBOSE");
    qInfo("seed %u, %d runs", seed, runs);
    std::mt19937 rng(seed);

    State state;
    int interrupted = 0, confirmed = 0, tornTails = 0;
    for (int run = 0; run < runs; ++run) {
        QProcess w;
        w.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        w.start(QCoreApplication::applicationFilePath(),
                {WRITER, path, QString::number(quint64(run + 1) * 100000000ull), QString::number(rng())});
        QVERIFY(w.waitForStarted());
        // Mostly while it works, sometimes while it opens the database.
        const bool whileOpening = rng() % 8 == 0;
        if (!whileOpening)
            QVERIFY(w.waitForReadyRead(20000));
        const int delay = whileOpening ? int(rng() % 120) : int(rng() % 150);
        QThread::msleep(unsigned(delay));
        ::kill(pid_t(w.processId()), SIGKILL);
        QVERIFY(w.waitForFinished(20000));
        const QList<QByteArray> lines = w.readAllStandardOutput().split('\n');

        // Replay what the writer reported.
        State after = state;
        QList<QByteArray> pending;
        for (const QByteArray &line : lines) {
            QVERIFY2(!line.startsWith("X "), line.constData());
            if (line == "D") {
                state = after;
                pending.clear();
                ++confirmed;
                continue;
            }
            if (!line.startsWith("I "))
                continue;
            after = state;
            pending = line.split(' ');
            const QByteArray op = pending.value(1);
            if (op == "S")
                after[pending[2]] = pending[3].toLongLong();
            else if (op == "E")
                after.remove(pending[2]);
            else if (op == "R")
                after[pending[3]] = after.take(pending[2]);
            else if (op == "B")
                for (int i = 2; i + 1 < pending.size(); i += 2)
                    after[pending[i]] = pending[i + 1].toLongLong();
        }
        interrupted += !pending.isEmpty();
        if (verbose)
            qInfo("run %d: killed after %d ms, %d lines, interrupted: %s", run, delay, int(lines.size()),
                  pending.join(' ').left(60).constData());

        // Before the database is opened for work, the newest copy of each
        // name already counts.
        QStringList faults;
        State found;
        {
            db_file db(path);
            // The names the interrupted operation touched, and a sample of
            // the others (a search walks the whole file).
            QStringList names = state.keys() + after.keys();
            names.removeDuplicates();
            std::shuffle(names.begin(), names.end(), rng);
            names = names.mid(0, 12);
            for (const QByteArray &arg : pending.mid(2))
                if (!arg.isEmpty() && !std::isdigit(uchar(arg.at(0))))
                    names << QString::fromUtf8(arg);
            for (const QString &name : names) {
                db.first();
                found[name] = db.find(TYPE, name) == 0 ? checkBody(db.loadRecord()) : -1;
            }
        }

        const db_file::repairReport report = db_file::openDatabase(path);
        tornTails += report.tornTailAt >= 0;
        State live;
        {
            db_file db(path);
            live = liveState(db, &faults);
        }
        QVERIFY2(faults.isEmpty(), qPrintable(QString("run %1: %2").arg(run).arg(faults.join(", "))));

        QStringList names = state.keys() + after.keys() + live.keys();
        names.removeDuplicates();
        for (const QString &name : names) {
            const qint64 was = state.value(name, -1), would = after.value(name, -1), is = live.value(name, -1);
            QVERIFY2(is == was || is == would,
                     qPrintable(QString("run %1, %2: %3, expected %4 or %5 (interrupted: %6)")
                                    .arg(run)
                                    .arg(name)
                                    .arg(is)
                                    .arg(was)
                                    .arg(would)
                                    .arg(QString::fromUtf8(pending.join(' ')))));
            if (found.contains(name))
                QVERIFY2(found.value(name) == is, qPrintable(QString("run %1: find of %2").arg(run).arg(name)));
        }
        // A rename is whole: the item is under one of its two names.
        if (pending.value(1) == "R")
            QCOMPARE(live.contains(pending[2]) + live.contains(pending[3]), 1);

        // The file takes a new record at once.
        {
            db_file db(path);
            QCOMPARE(db.addRecord(makeBody(1, 100), 1, TYPE, "probe"), 0);
            db.first();
            QCOMPARE(db.find(TYPE, "probe"), 0);
            QCOMPARE(checkBody(db.loadRecord()), qint64(1));
            QCOMPARE(db.eraseRecord(), 0);
            // Long soaks keep the file small enough to walk quickly.
            if (QFileInfo(path).size() > 32 * 1024 * 1024)
                QCOMPARE(db.compact(RECORD_DELETED | RECORD_OUTDATED), 0);
        }
        state = live;
    }
    qInfo("%lld bytes in the file at the end", QFileInfo(path).size());
    qInfo("%d operations confirmed, %d interrupted, %d torn tails cut", confirmed, interrupted, tornTails);
}

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], WRITER) == 0)
        return writer(QString::fromLocal8Bit(argv[2]), std::strtoull(argv[3], nullptr, 10),
                      unsigned(std::strtoul(argv[4], nullptr, 10)));
    QCoreApplication app(argc, argv);
    tst_db_crash tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_db_crash.moc"
