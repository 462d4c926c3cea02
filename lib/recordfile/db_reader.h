#ifndef ROZI_DB_READER_H
#define ROZI_DB_READER_H

#include <QByteArray>

// A read cursor over one record body (or any other byte buffer), bounded by
// the body's end: every read past the end throws errorEx instead of reading
// foreign memory. Damaged database files and old dumps come in through here.
class db_reader
{
public:
    db_reader(const unsigned char *data, int size);
    explicit db_reader(const QByteArray &data);

    int left() const { return int(end - p); }
    bool atEnd() const { return p >= end; }
    const unsigned char *pos() const { return p; }

    // Throws errorEx("数据库记录已损坏" ...) unless n more bytes are there.
    void need(int n) const;
    // Returns the current position and steps over n bytes (checked).
    const unsigned char *take(int n);
    void skip(int n) { take(n); }
    // Moves the cursor to q, which must lie between the current position
    // and the end (used after a library decoder advanced a raw pointer).
    void advanceTo(const unsigned char *q);

private:
    const unsigned char *p;
    const unsigned char *end;
};

#endif
