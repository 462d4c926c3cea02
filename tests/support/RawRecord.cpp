/*
 * Builds record bytes by hand. Each header is, in big-endian order, the magic, the stated length,
 * the constant 1, the type, the version and the flags, then a fixed-size name field, and the body
 * follows.
 */
#include "RawRecord.h"

#include <QtEndian>

#include "db_file.h"

namespace {

QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

QByteArray be16(quint16 v)
{
    QByteArray b(2, '\0');
    qToBigEndian(v, b.data());
    return b;
}

}

QByteArray RawRecord::encode(const RawRecord &r, qint64 len)
{
    // A negative len gives the true length, header plus body.
    const qint64 total = len >= 0 ? len : DB_HEADER_SIZE + r.body.size();
    return header(r.type, r.name.toUtf8(), total, r.flags, r.version) + r.body;
}

QByteArray RawRecord::file(const QList<RawRecord> &recs)
{
    QByteArray all;
    for (const RawRecord &r : recs)
        all += encode(r);
    return all;
}

QByteArray RawRecord::header(int type, const QByteArray &name, qint64 len, int flags, int version)
{
    return be32(DB_MAGIC) + be32(quint32(len)) + be16(1) + be16(quint16(type)) + be16(quint16(version))
           + be16(quint16(flags)) + nameField(name);
}

QByteArray RawRecord::nameField(const QByteArray &utf8)
{
    // The name is cut by bytes, not by characters.
    QByteArray n = utf8.left(DB_NAME_SIZE);
    n.append(QByteArray(DB_NAME_SIZE - n.size(), '\0'));
    return n;
}
