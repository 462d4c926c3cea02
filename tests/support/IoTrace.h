#ifndef ROZI_TEST_IOTRACE_H
#define ROZI_TEST_IOTRACE_H

#include <QString>
#include <QStringList>

#include <functional>

#include "db_file.h"

// While it lives, records what the record file does to the database file
// and beside it, in order (through its I/O hook): "W<pos>+<len>" for a
// write, "S" for a sync, "T<size>" for a truncation, "O", "N" and "U" for
// a file made beside the database, its rename over it and its removal, and
// with reads on also "R<pos>+<len>". failOn makes the n-th call of a kind
// fail with an errno; onCall sees every call first, and a non-zero result
// of it is that call's errno.
class IoTrace
{
public:
    explicit IoTrace(bool reads = false);
    ~IoTrace();
    IoTrace(const IoTrace &) = delete;
    IoTrace &operator=(const IoTrace &) = delete;

    void failOn(db_file::ioOp op, int nth, int err);
    void onCall(db_file::ioHook hook) { watch = std::move(hook); }
    QStringList take();
    int count(const QString &prefix) const;

    QStringList events;
    // Every byte asked for by reads, traced or not.
    qint64 bytesRead = 0;

private:
    db_file::ioHook watch;
    int failKind = -1;
    int failCountdown = 0;
    int failErrno = 0;
};

#endif
