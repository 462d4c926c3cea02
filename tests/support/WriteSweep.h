#ifndef ROZI_TEST_WRITESWEEP_H
#define ROZI_TEST_WRITESWEEP_H

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

#include "db_file.h"

// Fails each file call of a write path in turn, as a failing disk would, and
// checks after each, with the disk working again, that the program and the
// file agree, as a write with one commit point promises:
// - the file's live records are those before the path or those after a
//   clean run of it, nothing else, and no name is live twice;
// - a path that reported a failure left them as before (unless the outcome
//   was unknown: then the database is opened again first), one that did
//   not left them as after;
// - what the program shows equals them, so does the file opened afresh
//   (its repair as a new process runs it), and so do the file and the
//   program after a close (compaction) and an open;
// - a path that left them as before, run again, does it once.
//
// The faults, for n from 1 until a clean run of the path makes no such call:
// the n-th call of a kind (read, write, sync, truncation, and the opening,
// renaming and removal of files beside the database); that call and every
// later one of its kind; every call from the n-th on (the disk died); the
// n-th write half done, then ENOSPC; and each but the dead disk with every
// truncation after the fault failing too (the cut of the recovery).
//
// A test describes a path with a Path and checks that run() finds nothing.
class WriteSweep
{
public:
    // The live records of a database: type and name to body.
    using Records = QMap<QPair<int, QString>, QByteArray>;

    struct Fault
    {
        enum Scope { NTH, KIND_FROM, ALL_FROM, HALF_WRITE };
        Scope scope = NTH;
        db_file::ioOp kind = db_file::IO_WRITE;
        int n = 1;
        // Every truncation after the fault fails too.
        bool cutFails = false;
        // Every truncation fails, from the first call on, before the fault
        // too.
        bool everyCutFails = false;
        QString describe() const;
    };

    struct Path
    {
        QString dbFile;
        // Makes the fixture afresh, the disk working: the database file and
        // the program's view of it (lists read from it).
        std::function<void()> setUp;
        // The write path as the program runs it. A failure is reported by
        // an errorEx thrown, or counted by errorsShown.
        std::function<void()> act;
        // How many errors the program has shown so far (null: none shown).
        std::function<int()> errorsShown;
        // What the program shows, as records.
        std::function<Records()> shown;
        // The program's view read again from the file, as after closing
        // and opening the database.
        std::function<void()> reopen;
        // Whether records are a state a path of many parts may end in when
        // it reports a failure (some of its items stored, or erased; null:
        // none but before and after). It is not done again then.
        std::function<bool(const Records &before, const Records &records)> partial;
    };

    // Every fault for a path whose clean run makes these calls (per kind).
    static QList<Fault> faultsFor(const QMap<int, int> &calls);
    // Runs the path clean, then under every fault; the problems found, each
    // with its fault (empty: none).
    static QStringList run(const Path &path);
    // What a fresh handle of this process reads as live; names live more
    // than once go to twice.
    static Records liveRecords(const QString &dbFile, QStringList *twice = nullptr);
    // What the file's bytes hold as live, read without the record file's
    // code, as the next process will count them: the newest copy of each
    // name that is not flagged erased, not erased by a confirmation, and
    // not marked unconfirmed unless a later confirmation covers it.
    static Records fileHolds(const QString &dbFile);

    // While it lives, the record file's calls fail as fault says.
    class Injector
    {
    public:
        explicit Injector(const Fault &fault);
        ~Injector();
        Injector(const Injector &) = delete;
        Injector &operator=(const Injector &) = delete;
        bool fired() const { return hits > 0; }

    private:
        Fault fault;
        int calls[8] = {};
        int total = 0;
        int hits = 0;
    };

    // While it lives, counts the record file's calls per kind.
    class Counter
    {
    public:
        Counter();
        ~Counter();
        Counter(const Counter &) = delete;
        Counter &operator=(const Counter &) = delete;
        QMap<int, int> calls;
    };
};

#endif
