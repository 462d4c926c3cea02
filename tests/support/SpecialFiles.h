#ifndef ROZI_SPECIALFILES_H
#define ROZI_SPECIALFILES_H

#include <QString>
#include <QStringList>

#include <functional>

// What may stand under a name the operator gives to an import instead of a
// regular file: a FIFO that nobody writes to, a device, a folder, a socket.
// Reading one the way a regular file is read hangs (a FIFO), never ends (a
// device like /dev/zero) or reads as nothing.
namespace SpecialFiles {

// The kinds make() knows: "fifo", "link to fifo", "zero" (a link to
// /dev/zero), "null" (/dev/null itself), "folder", "socket".
QStringList kinds();

// A test's table: the column "special" (QString), one row for each kind.
void addRows();

// Makes a thing of kind at path, or, for "null", returns the device's own
// name; the name to import. Empty when it could not be made.
QString make(const QString &kind, const QString &path);

// The word the program's refusal uses for what stands there.
QString word(const QString &kind);

// Runs work in a forked child with at most extraBytes more address space
// than this process has now (no cap under AddressSanitizer, which reserves
// its shadow memory as address space), ended after seconds. The child's
// exit code, or 1000 + the signal that ended it: an allocation failure or
// a hang fails the test instead of taking the machine's memory or time.
int inChild(const std::function<int()> &work, qint64 extraBytes, int seconds);

// The peak resident memory of this process, in bytes, after it has been
// reset to what is resident now; resetPeak() does the reset.
void resetPeak();
qint64 peakBytes();

}

#endif
