#ifndef ROZI_READDUMP_H
#define ROZI_READDUMP_H

#include <QByteArray>
#include <QString>

class QIODevice;
class db_base;

// Reader of the text dump that databases of the earlier generation could be
// saved as: sections opened by "database=<name>" lines, each holding pairs
// of hexadecimal data lines (a blank first), the record's name and its
// body in the old record format.

// 0..15 for a hexadecimal digit, 0 for any other character.
int hexValue(char c);
// Two characters per byte, high digit first; an odd last character gives a
// byte whose low half is 0. The result is allocated once, at its final
// size.
QByteArray hexDecode(const QByteArray &text);
// The longest key line read. Dumps were written with no key lines but
// "database=<section>"; any other key is ignored, but none comes near this.
const qint64 MAX_DUMP_KEY_LINE = 4096;
// The longest line that starts as start does: a data line (a blank first)
// may be as long as the file may be, a key line MAX_DUMP_KEY_LINE.
qint64 maxDumpLine(const QByteArray &start);

enum class DumpLine { Read, End, TooLong };
// The next line into line, without its line feed (and a carriage return
// before it). End at the end of the data; TooLong, with what was read, as
// soon as the line is longer than maxDumpLine allows: a hole in a file, or
// a file that is no dump, never makes a line that fills the memory.
DumpLine readDumpLine(QIODevice *dev, QByteArray *line);

// lists: the five lists in the order keys, requests, certificates,
// templates, revocation lists (an entry may be null: its section is
// skipped).
//
// With pwhashOut given, only the "pwhash" setting of the "settings" section
// is looked for: its text is copied (cut to size - 1 bytes, zero-filled)
// and reading stops; without one the buffer keeps what it held.
// Without pwhashOut every item of the five sections is made by its list,
// filled from its old body and handed to the list's importPKI; an item that
// fails is reported on standard output and left out.
//
// A file that cannot be opened (or is no regular file, or is larger than
// any import reads), a line longer than any line of a dump, or a broken
// dump throws errorEx naming the file (and, for a line, its number). Items
// imported before the break stay imported. Returns 0.
int readDump(const QString &fileName, db_base *const lists[5], char *pwhashOut, int size);

// True when the file reads as such a dump: it has a "database=" line
// naming one of its sections before any line no dump holds. A file that
// cannot be opened throws errorEx as readDump does.
bool isOldDump(const QString &fileName);

// The password check of an old dump and the conversion of its private keys
// use the same limit: a password longer than the key conversion can take
// (MAX_PASS_LENGTH - 1 bytes) is refused here instead of being compared in
// full and converted cut. True when entry's digest equals pwhash.
bool oldDumpPasswordFits(const QByteArray &entry);
bool oldDumpPasswordMatches(const QByteArray &entry, const QByteArray &pwhash);

#endif
