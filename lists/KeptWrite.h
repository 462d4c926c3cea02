#ifndef ROZI_KEPTWRITE_H
#define ROZI_KEPTWRITE_H

#include <QString>

class db_file;

// A write that counted although a step after its commit point failed
// (flagging the copies it replaced): the change stands, memory keeps it,
// and the operator is told what was kept. The old copies are cleaned up
// when the database is opened next.
class KeptWrite
{
public:
    // Shows the message when the last write of file failed after it
    // counted; what names what was saved. False when nothing failed.
    static bool report(const db_file &file, const QString &what);
    static QString text(const QString &what, const QString &failure);
};

#endif
