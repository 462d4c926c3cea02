/*
 * Sweeps a write path through simulated disk failures and checks what it leaves behind. run()
 * first runs the path clean under a Counter to learn how many file calls of each kind it makes.
 * faultsFor turns those counts into Fault values, and each fault is replayed under an Injector
 * that answers the db_file I/O hook for as long as it lives. Once the disk works again, three
 * views of the result are compared: liveRecords reads through db_file, fileHolds parses the raw
 * bytes on its own, and the Path's shown callback gives what the program displays.
 */
#include "WriteSweep.h"

#include <QFile>

#include <cerrno>

#include "errorEx.h"

namespace {

// describe indexes this table by the fault's ioOp value, so its order follows that enum. KINDS
// limits faultsFor to these seven kinds.
const char *const KIND_NAMES[] = {"read", "write", "sync", "truncation", "open", "rename", "unlink"};
const int KINDS = 7;

// Renders records as "{type:name=hex ...}" with only the first 8 body bytes shown as 16 hex
// digits, for example "{3:ca=3082012a0a020101}". This keeps a failure message short while still
// telling bodies apart.
QString recordsText(const WriteSweep::Records &records)
{
    QStringList parts;
    for (auto it = records.cbegin(); it != records.cend(); ++it)
        parts << QString("%1:%2=%3").arg(it.key().first).arg(it.key().second, QString::fromLatin1(it->toHex().left(16)));
    return "{" + parts.join(' ') + "}";
}

} // namespace

QString WriteSweep::Fault::describe() const
{
    // The scope picks the sentence and the cut flags add a suffix. For example, KIND_FROM with
    // kind write, n 2 and cutFails gives "every write from #2 fails, the cut fails too".
    const QString kindName = KIND_NAMES[kind];
    QString text;
    switch (scope) {
    case NTH:
        text = QString("%1 #%2 fails").arg(kindName).arg(n);
        break;
    case KIND_FROM:
        text = QString("every %1 from #%2 fails").arg(kindName).arg(n);
        break;
    case ALL_FROM:
        text = QString("every call from #%1 fails").arg(n);
        break;
    case HALF_WRITE:
        text = QString("write #%1 half done, then ENOSPC").arg(n);
        break;
    }
    // everyCutFails takes precedence, so a fault with both flags set is described only by the
    // stronger one.
    if (everyCutFails)
        return text + ", every cut fails";
    return cutFails ? text + ", the cut fails too" : text;
}

QList<WriteSweep::Fault> WriteSweep::faultsFor(const QMap<int, int> &calls)
{
    // Example: calls {write: 2}. For each n of 1 and 2, both cut values add NTH, KIND_FROM and
    // HALF_WRITE, which makes 6 faults per n and 12 in all. ALL_FROM for n 1..2 adds 2 more,
    // giving 14. everyCutFails is never set here.
    QList<Fault> faults;
    int total = 0;
    for (int kind = 0; kind < KINDS; ++kind) {
        const int count = calls.value(kind);
        total += count;
        for (int n = 1; n <= count; ++n)
            for (const bool cut : {false, true}) {
                // A truncation fault gets no cut variant.
                if (cut && kind == db_file::IO_TRUNCATE)
                    continue;
                faults.append({Fault::NTH, db_file::ioOp(kind), n, cut});
                faults.append({Fault::KIND_FROM, db_file::ioOp(kind), n, cut});
                if (kind == db_file::IO_WRITE)
                    faults.append({Fault::HALF_WRITE, db_file::IO_WRITE, n, cut});
            }
    }
    // The dead-disk faults count calls of every kind together, up to the clean run's total. Their
    // kind is filled in only because the struct needs one, since the Injector ignores it for
    // ALL_FROM.
    for (int n = 1; n <= total; ++n)
        faults.append({Fault::ALL_FROM, db_file::IO_READ, n, false});
    return faults;
}

WriteSweep::Records WriteSweep::liveRecords(const QString &dbFile, QStringList *twice)
{
    // Walks the records a fresh db_file handle yields, with RECORD_DELETED as the flag passed to
    // first and next. A name met again is reported through twice only when twice is non-null, and
    // QMap::insert keeps the later body.
    Records live;
    db_file db(dbFile);
    for (db.first(RECORD_DELETED); !db.isEnd(); db.next(RECORD_DELETED)) {
        db_header head;
        const QByteArray body = db.loadRecord(&head);
        const QPair<int, QString> key(head.type, db_file::headerName(head));
        if (live.contains(key) && twice)
            *twice << key.second;
        live.insert(key, body);
    }
    return live;
}

WriteSweep::Records WriteSweep::fileHolds(const QString &dbFile)
{
    // An unreadable file gives empty Records, which compares equal only to a database with nothing
    // live.
    QFile f(dbFile);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = f.readAll();
    const auto *raw = reinterpret_cast<const unsigned char *>(bytes.constData());
    const auto be = [&](qsizetype at, int n) {
        quint64 v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | raw[at + i];
        return v;
    };
    struct Rec
    {
        qsizetype pos;
        quint32 len;
        int type;
        int flags;
        QString name;
    };
    QList<Rec> recs;
    // Each header is big-endian, with the magic at +0, the whole record length (header included)
    // at +4, the type at +10, the flags at +14 and the name at +16. The walk stops at the first
    // bad magic, at a length shorter than a header, or at a record running past the end of the
    // file.
    for (qsizetype pos = 0; pos + DB_HEADER_SIZE <= bytes.size();) {
        const quint32 len = quint32(be(pos + 4, 4));
        if (be(pos, 4) != DB_MAGIC || len < DB_HEADER_SIZE || pos + len > bytes.size())
            break;
        // The name field ends at its first NUL, or fills all of it.
        const QByteArray field = bytes.mid(pos + 16, DB_NAME_SIZE);
        const QByteArray name = field.left(field.indexOf('\0') < 0 ? field.size() : field.indexOf('\0'));
        recs.append({pos, len, int(be(pos + 10, 2)), int(be(pos + 14, 2)), QString::fromUtf8(name)});
        pos += len;
    }
    QList<int> waiting;
    for (Rec &r : recs) {
        // A confirmation is a type-0 record flagged both CONFIRMS and DELETED, whose body starts
        // with an 8-byte file offset. Example: unconfirmed records waiting at offsets 0 and 100
        // with a from of 100 leave the one at 0 erased and the one at 100 confirmed.
        if ((r.flags & RECORD_CONFIRMS) && (r.flags & RECORD_DELETED) && r.type == 0 && r.len >= DB_HEADER_SIZE + 8) {
            const qsizetype body = r.pos + DB_HEADER_SIZE;
            const qint64 from = qint64(be(body, 8));
            // Covered records count (their marks, erased and outdated
            // included, are not cleared yet); earlier ones never do.
            for (const int i : std::as_const(waiting))
                recs[i].flags = recs[i].pos < from ? recs[i].flags | RECORD_DELETED
                                                   : recs[i].flags & ~(RECORD_UNCONFIRMED | RECORD_DELETED | RECORD_OUTDATED);
            waiting.clear();
            // After the offset come 10-byte entries, each an 8-byte record position and 2 flag
            // bytes. Only the DELETED bit is carried over, and only onto a record that lies before
            // this confirmation.
            for (qsizetype at = body + 8; at + 10 <= r.pos + r.len; at += 10)
                for (Rec &e : recs)
                    if (e.pos == qsizetype(be(at, 8)) && e.pos < r.pos)
                        e.flags |= int(be(at + 8, 2)) & RECORD_DELETED;
            // The confirmation itself never joins waiting, and its own DELETED flag keeps it out
            // of the live set.
            continue;
        }
        if (r.flags & RECORD_UNCONFIRMED)
            waiting << int(&r - recs.data());
    }
    // Unconfirmed records with no later confirmation count as erased.
    for (const int i : std::as_const(waiting))
        recs[i].flags |= RECORD_DELETED;
    Records live;
    // Walked in file order, so for a repeated type and name the newest undeleted copy wins.
    for (const Rec &r : std::as_const(recs))
        if (!(r.flags & RECORD_DELETED))
            live.insert({r.type, r.name}, bytes.mid(r.pos + DB_HEADER_SIZE, r.len - DB_HEADER_SIZE));
    return live;
}

WriteSweep::Injector::Injector(const Fault &f) : fault(f)
{
    // The hook captures this, which is why copying is disabled and the destructor clears the hook.
    // Call numbers start at 1 for each op, and total counts calls of every kind.
    db_file::setIoHook([this](db_file::ioOp op, qint64, qint64) {
        const int n = ++calls[op];
        ++total;
        bool fails = false;
        switch (fault.scope) {
        case Fault::NTH:
            fails = op == fault.kind && n == fault.n;
            break;
        case Fault::KIND_FROM:
            fails = op == fault.kind && n >= fault.n;
            break;
        case Fault::ALL_FROM:
            fails = total >= fault.n;
            break;
        case Fault::HALF_WRITE:
            // A half-done write answers -ENOSPC rather than EIO and counts as a hit at once, so
            // cutFails applies to truncations after it.
            if (op == db_file::IO_WRITE && n == fault.n) {
                ++hits;
                return -ENOSPC;
            }
            break;
        }
        // Truncations failed by the cut rule also count as hits. With everyCutFails, fired() can
        // therefore be true even when the main fault was never reached.
        if (!fails && op == db_file::IO_TRUNCATE && (fault.everyCutFails || (fault.cutFails && hits > 0)))
            fails = true;
        if (fails)
            ++hits;
        // Zero lets the call go ahead, and EIO makes it fail.
        return fails ? EIO : 0;
    });
}

WriteSweep::Injector::~Injector()
{
    db_file::setIoHook(nullptr);
}

WriteSweep::Counter::Counter()
{
    // Every call is let through, and the count is kept under int(op) as faultsFor expects.
    db_file::setIoHook([this](db_file::ioOp op, qint64, qint64) {
        calls[int(op)]++;
        return 0;
    });
}

WriteSweep::Counter::~Counter()
{
    db_file::setIoHook(nullptr);
}

// Returns at once with one problem if the clean run reports a failure or its two readers disagree.
// Otherwise every fault is tried and each problem found is prefixed with that fault's description.
QStringList WriteSweep::run(const Path &path)
{
    const auto errors = [&] { return path.errorsShown ? path.errorsShown() : 0; };
    // A run reports a failure by a throw or by an error shown.
    const auto attempt = [&](QString *what) {
        // A failure counts either as a thrown errorEx or as a rise in the shown-error count during
        // act. Without errorsShown, only throws count.
        const int shownBefore = errors();
        try {
            path.act();
        } catch (const errorEx &e) {
            *what = e.getString();
            return true;
        }
        return errors() > shownBefore;
    };
    QStringList problems;
    Records before, after;
    QMap<int, int> calls;
    {
        path.setUp();
        before = fileHolds(path.dbFile);
        QString what;
        bool reported = false;
        {
            // The Counter's scope ends before the file is read again, so the reads are not counted
            // and the hook is gone.
            Counter counter;
            reported = attempt(&what);
            calls = counter.calls;
        }
        if (reported)
            return {"the clean run failed: " + what};
        after = fileHolds(path.dbFile);
        if (liveRecords(path.dbFile) != after)
            return {"the clean run: this process reads " + recordsText(liveRecords(path.dbFile)) + ", the bytes hold "
                    + recordsText(after)};
    }
    for (const Fault &fault : faultsFor(calls)) {
        QStringList found;
        const auto expect = [&](bool ok, const QString &what) {
            if (!ok)
                found << what;
        };
        try {
            path.setUp();
            QString what;
            bool reported = false;
            bool fired = false;
            {
                // The injector is destroyed before any check, so every check that follows runs
                // with the disk working.
                Injector injector(fault);
                reported = attempt(&what);
                fired = injector.fired();
            }
            // A fault that matched no call changes nothing, so it is skipped and reports nothing.
            if (!fired)
                continue;
            // When the database is in doubt, the outcome is unknown, so the report-versus-result
            // checks below are skipped after reopening.
            const bool doubt = db_file::inDoubt(path.dbFile);
            expect(!doubt || reported, "in doubt without a failure reported");
            if (doubt) {
                // The shell closes the database; it is opened again when
                // the disk works.
                db_file::openDatabase(path.dbFile);
                path.reopen();
            }
            QStringList twice;
            const Records live = liveRecords(path.dbFile, &twice);
            expect(twice.isEmpty(), "live twice: " + twice.join(' '));
            expect(fileHolds(path.dbFile) == live, "the bytes hold " + recordsText(fileHolds(path.dbFile))
                                                       + ", this process reads " + recordsText(live));
            // A partial state is accepted only when the path reported a failure, supplies partial,
            // and the state is neither before nor after.
            const bool partial = live != before && live != after && reported && path.partial
                                 && path.partial(before, live);
            expect(live == before || live == after || partial, "neither before nor after: " + recordsText(live));
            if (!doubt) {
                expect(!reported || live == before || partial,
                       "failure reported (" + what + "), but the change counts");
                expect(reported || live == after, "no failure reported, but the change is not in the file");
            }
            expect(path.shown() == live, "shown " + recordsText(path.shown()) + ", file " + recordsText(live));
            // As a new process finds the file.
            db_file::openDatabase(path.dbFile);
            expect(liveRecords(path.dbFile) == live, "opened afresh: " + recordsText(liveRecords(path.dbFile)));
            Records now = live;
            // Only a path left exactly as before is run again with the disk working, and it must
            // then reach the clean run's result in both the file and the display.
            if (live == before && before != after) {
                QString again;
                expect(!attempt(&again), "done again, it fails: " + again);
                now = liveRecords(path.dbFile);
                expect(now == after, "done again: " + recordsText(now) + " instead of " + recordsText(after));
                expect(path.shown() == after, "done again, shown: " + recordsText(path.shown()));
            }
            // Closed (compacted) and opened again.
            {
                // The handle compacts away deleted and outdated records and is closed at the end
                // of its scope, before the database is opened again.
                db_file db(path.dbFile);
                db.compact(RECORD_DELETED | RECORD_OUTDATED);
            }
            db_file::openDatabase(path.dbFile);
            path.reopen();
            expect(liveRecords(path.dbFile) == now, "after close and open: " + recordsText(liveRecords(path.dbFile)));
            expect(path.shown() == now, "shown after close and open: " + recordsText(path.shown()));
        } catch (const errorEx &e) {
            found << "with the disk working: " + e.getString();
        }
        for (const QString &f : std::as_const(found))
            problems << fault.describe() + ": " + f;
    }
    return problems;
}
