#ifndef ROZI_INPUTFILE_H
#define ROZI_INPUTFILE_H

#include "UniqueFd.h"

#include <QByteArray>
#include <QString>

// A file the operator names for import, opened for reading. Whatever
// stands under the name, opening it never blocks: a FIFO nobody writes to
// would hold the window until a writer came, a device like /dev/zero never
// ends. The name is opened once, without waiting, and only then is it
// looked at, on the descriptor: what is read is what was looked at, even
// when the name is replaced in between. Only a regular file is kept open;
// links to one are followed, as the operator named them.
class InputFile
{
public:
    // The largest file an import takes in. A record body is at most 2 GiB
    // and a large CA's revocation list some tens of megabytes; a bigger
    // file is not an item, and reading it whole would exhaust memory.
    static constexpr qint64 MAX_BYTES = qint64(256) << 20;

    explicit InputFile(const QString &name);

    bool isOpen() const { return fd.valid(); }
    // When it is not open because something other than a regular file
    // stands under the name: a sentence saying what, for the operator.
    // Empty when the name could not be opened at all (see error()).
    const QString &refusal() const { return notRegular; }
    // The error number of a failed open; 0 when open or refused.
    int error() const { return openErrno; }
    // The size the file had when it was opened.
    qint64 size() const { return bytes; }

    // Up to n bytes into buf: their count, 0 at the end, -1 on an error or
    // when not open.
    qint64 read(char *buf, qint64 n);
    // Up to max bytes, fewer only at the end of the file.
    QByteArray read(qint64 max);
    // The rest of the file. False, with data empty, when it is not open,
    // cannot be read, or holds more than limit bytes (tooLarge() then
    // says so): its size is weighed first, and the read is bounded as
    // well, for a file that grows.
    bool readAll(QByteArray *data, qint64 limit = MAX_BYTES);
    bool tooLarge() const { return overLimit; }

    int descriptor() const { return fd.get(); }
    // Hands the descriptor over to a new owner.
    int release() { return fd.release(); }
    void close() { fd.reset(); }

    // The message for a file larger than MAX_BYTES, the same for every
    // import.
    static QString tooLargeText(const QString &name);

private:
    UniqueFd fd;
    QString notRegular;
    int openErrno = 0;
    qint64 bytes = 0;
    bool overLimit = false;
};

#endif
