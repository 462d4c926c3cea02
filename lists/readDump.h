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
// The next line without its line feed (and a carriage return before it),
// as 8-bit text; a null string at the end of the data. Lines of any length.
QString readDumpLine(QIODevice *dev);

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
// A file that cannot be opened, or a broken dump, throws errorEx naming the
// file (and, for a broken dump, the line). Items imported before the break
// stay imported. Returns 0.
int readDump(const QString &fileName, db_base *const lists[5], char *pwhashOut, int size);

// True when the file reads as such a dump: it has a "database=" line
// naming one of its sections. A file that cannot be opened throws errorEx
// as readDump does.
bool isOldDump(const QString &fileName);

// The password check of an old dump and the conversion of its private keys
// use the same limit: a password longer than the key conversion can take
// (MAX_PASS_LENGTH - 1 bytes) is refused here instead of being compared in
// full and converted cut. True when entry's digest equals pwhash.
bool oldDumpPasswordFits(const QByteArray &entry);
bool oldDumpPasswordMatches(const QByteArray &entry, const QByteArray &pwhash);

#endif
