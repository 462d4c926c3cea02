/*
 * Walks the file's records from offset 0, stepping by each header's length, and builds the open,
 * the compaction and the list view on that walk; none of them change the bytes passed in.
 */
#include "EarlierBuild.h"

#include <QHash>
#include <QPair>
#include <QtEndian>

namespace EarlierBuild {

namespace {

const int HEADER = 96;
const int ERASED = 1, OUTDATED = 2;

QString keyOf(const Record &r)
{
    return QString::number(r.type) + "/" + QString::fromUtf8(r.name);
}

} // namespace

QList<Record> chain(const QByteArray &file)
{
    QList<Record> records;
    const auto *raw = reinterpret_cast<const uchar *>(file.constData());
    qint64 pos = 0;
    while (pos + HEADER <= file.size()) {
        // Header fields as read here: a 32-bit marker, the record length at 4, the type at 10, the
        // flags at 14, and an 80-byte name field from 16 that ends at its first NUL.
        const quint32 len = qFromBigEndian<quint32>(raw + pos + 4);
        if (qFromBigEndian<quint32>(raw + pos) != 0xCADB1969u || len < HEADER || pos + len > file.size())
            break;
        const QByteArray field = file.mid(pos + 16, 80);
        records.append({pos, qFromBigEndian<quint16>(raw + pos + 10), field.left(field.indexOf('\0')),
                         qFromBigEndian<quint16>(raw + pos + 14), file.mid(pos + HEADER, len - HEADER)});
        pos += len;
    }
    return records;
}

QByteArray opened(const QByteArray &file)
{
    QByteArray out = file;
    QHash<QString, qint64> newest;
    for (const Record &r : chain(file)) {
        if (r.flags & ERASED)
            continue;
        const auto it = newest.find(keyOf(r));
        if (it != newest.end()) {
            // The older copy's flags are read from out, so bits set there earlier are kept. With
            // two live copies of type 1 "x" at 0 and 200, the copy at 0 ends with flags 3.
            const quint16 older = qFromBigEndian<quint16>(out.constData() + *it + 14);
            qToBigEndian<quint16>(quint16(older | ERASED | OUTDATED), out.data() + *it + 14);
        }
        newest.insert(keyOf(r), r.pos);
    }
    return out;
}

QByteArray compacted(const QByteArray &file)
{
    QByteArray out;
    for (const Record &r : chain(file))
        if (!(r.flags & (ERASED | OUTDATED)))
            out += file.mid(r.pos, HEADER + r.body.size());
    return out;
}

QMap<QString, QByteArray> shown(const QByteArray &file)
{
    QMap<QString, QByteArray> live;
    for (const Record &r : chain(file))
        if (!(r.flags & ERASED))
            live.insert(keyOf(r), r.body);
    return live;
}

} // namespace EarlierBuild
