#ifndef ROZI_RAWRECORD_H
#define ROZI_RAWRECORD_H

#include <QByteArray>
#include <QList>
#include <QString>

// One record as it lies on disk, encoded here independently of db_file so
// that the record file's tests can make files with any flags, versions,
// lengths and damage.
struct RawRecord
{
    int type;
    QString name;
    QByteArray body;
    int flags = 0;
    int version = 1;

    // The record's header and body; a length of 0 or more is the one its
    // header states instead of the true one.
    static QByteArray encode(const RawRecord &r, qint64 len = -1);
    // The records one after another.
    static QByteArray file(const QList<RawRecord> &recs);
    // A header alone, stating len as the record's length.
    static QByteArray header(int type, const QByteArray &name, qint64 len, int flags, int version = 1);
    // The header's name field: the UTF-8 name cut or padded with NULs.
    static QByteArray nameField(const QByteArray &utf8);
};

#endif
