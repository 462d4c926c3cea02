/*
 * Bounds-checked reading over a byte buffer: take and skip check the count with need before
 * stepping, and advanceTo checks a pointer another decoder moved, so every overrun throws errorEx.
 */
#include "db_reader.h"

#include "errorEx.h"

// A negative size counts as an empty buffer, so left() starts at zero.
db_reader::db_reader(const unsigned char *data, int size)
    : p(data), end(data + (size > 0 ? size : 0))
{
}

db_reader::db_reader(const QByteArray &data)
    : db_reader(reinterpret_cast<const unsigned char *>(data.constData()), int(data.size()))
{
}

void db_reader::need(int n) const
{
    if (n < 0 || n > left())
        throw errorEx(QString("数据库记录已损坏：需要 %1 字节，只剩 %2 字节").arg(n).arg(left()),
                      "db_reader");
}

const unsigned char *db_reader::take(int n)
{
    need(n);
    const unsigned char *at = p;
    p += n;
    return at;
}

void db_reader::advanceTo(const unsigned char *q)
{
    if (q < p || q > end)
        throw errorEx("数据库记录已损坏：越界", "db_reader");
    p = q;
}
