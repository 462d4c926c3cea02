/*
 * Installs a hook that appends one event per call and adds up the bytes reads ask for; failOn and
 * onCall make chosen calls fail, and the destructor removes the hook.
 */
#include "IoTrace.h"

#include <utility>

IoTrace::IoTrace(bool reads)
{
    db_file::setIoHook([this, reads](db_file::ioOp op, qint64 pos, qint64 len) {
        // A non-zero result from watch ends the call here, so that call is neither recorded nor
        // counted toward failOn.
        if (watch)
            if (const int err = watch(op, pos, len))
                return err;
        QString e;
        switch (op) {
        case db_file::IO_READ:
            bytesRead += len;
            // Untraced reads return before the failOn check, so they are never failed by it.
            if (!reads)
                return 0;
            e = QString("R%1+%2").arg(pos).arg(len);
            break;
        case db_file::IO_WRITE:
            e = QString("W%1+%2").arg(pos).arg(len);
            break;
        case db_file::IO_SYNC:
            e = "S";
            break;
        case db_file::IO_TRUNCATE:
            e = QString("T%1").arg(pos);
            break;
        case db_file::IO_OPEN:
            e = "O";
            break;
        case db_file::IO_RENAME:
            e = "N";
            break;
        case db_file::IO_UNLINK:
            e = "U";
            break;
        }
        events << e;
        // The countdown passes zero only once: failOn(IO_SYNC, 2, EIO) fails the second sync after
        // it, and no later one.
        if (failKind >= 0 && op == failKind && --failCountdown == 0)
            return failErrno;
        return 0;
    });
}

IoTrace::~IoTrace()
{
    db_file::setIoHook(nullptr);
}

void IoTrace::failOn(db_file::ioOp op, int nth, int err)
{
    failKind = op;
    failCountdown = nth;
    failErrno = err;
}

QStringList IoTrace::take()
{
    return std::exchange(events, {});
}

int IoTrace::count(const QString &prefix) const
{
    int n = 0;
    for (const QString &e : events)
        n += e.startsWith(prefix);
    return n;
}
