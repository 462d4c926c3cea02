#ifndef ROZI_TEST_EARLIERBUILD_H
#define ROZI_TEST_EARLIERBUILD_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// The record file as the build before the commit point read it, on the
// file's bytes: it knows the flags erased (1) and outdated (2) only. A
// record is live when it is not erased; the newest live copy of a type and
// name counts, and its open flags the older live copies erased and
// outdated; its compaction drops every record carrying either flag. A
// damaged record ends every walk.
namespace EarlierBuild {

struct Record
{
    qint64 pos;
    int type;
    QByteArray name;
    int flags;
    QByteArray body;
};

QList<Record> chain(const QByteArray &file);
// Its open: the older live copies of a name flagged.
QByteArray opened(const QByteArray &file);
// Its compaction: the records without either flag, in order.
QByteArray compacted(const QByteArray &file);
// What its lists show: per "type/name" the body of the newest live copy.
QMap<QString, QByteArray> shown(const QByteArray &file);

}

#endif
