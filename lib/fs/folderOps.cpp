// Files made and removed in a folder held open.
#include "folderOps.h"

#include <QRandomGenerator>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace folderOps {

// Makes a new file in the database's folder, named name or, when that is
// taken (left by an earlier run, or put there by someone else), name, a dot
// and a random ending. O_EXCL makes sure the file is new and ours alone, and
// that no link under that name is followed: nothing is ever written into a
// file this process did not make. -1 with errno on failure.
int createBeside(int folder, const QByteArray &name, QByteArray *made)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray candidate = name;
        if (attempt > 0)
            candidate += "." + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        const int fd = ::openat(folder, candidate.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0600);
        if (fd >= 0) {
            *made = candidate;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Removes a file this process made, keeping errno for the report.
void removeMade(int folder, const QByteArray &name)
{
    const int err = errno;
    ::unlinkat(folder, name.constData(), 0);
    errno = err;
}

} // namespace folderOps
