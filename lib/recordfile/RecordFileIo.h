#ifndef ROZI_RECORDFILEIO_H
#define ROZI_RECORDFILEIO_H

#include "db_file.h"

#include <QByteArray>
#include <QString>

#include <functional>

#include <sys/types.h>

struct stat;

// Every call the record file, its compaction and its repair make to the
// system, and the test hook (db_file::setIoHook) that sees them. The calls
// the hook sees are those that put the database's records at risk when they
// fail: reads and writes of the database, its syncs and truncations, and the
// files made beside it, their writes, syncs, renaming and removal. The rest
// (stat, descriptors, owners and modes) go through here unseen, as plain
// calls. Each returns false, or -1, with errno set.
class RecordFileIo
{
public:
    static constexpr qint64 COPY_CHUNK = 1 << 20;
    static constexpr qint64 READ_AHEAD = 1 << 16;

    // ---- the database, seen by the hook ----
    // Reads up to n bytes at pos; fewer only at the end of the file.
    static qint64 read(int fd, void *buf, qint64 n, qint64 pos);
    // Writes all n bytes at pos; written (when given) receives how many
    // bytes reached the file, also on a failure. The hook's short write puts
    // the first half of the bytes into the file before it fails.
    static bool write(int fd, const void *buf, qint64 n, qint64 pos, qint64 *written = nullptr);
    static bool syncData(int fd);
    static bool truncate(int fd, qint64 size);

    // ---- files beside the database, seen by the hook ----
    // A new file beside the database (folderOps::createBeside); at is the
    // offset the hook is told (where the bytes kept in it start).
    static int createBeside(int folder, const QByteArray &name, QByteArray *made, qint64 at);
    static bool writeBeside(int fd, const void *buf, qint64 n, qint64 pos);
    static bool syncBeside(int fd);
    // Copies n bytes of the database at from into the file beside at to,
    // the kernel copying where the file system allows it; inKernel turns
    // false for good once it does not, and buffer carries the bytes then.
    // How many bytes were copied (the kernel may copy fewer), or -1.
    static qint64 copyBeside(int fd, qint64 from, int newFd, qint64 to, qint64 n, bool *inKernel, QByteArray *buffer);
    static bool renameBeside(int folder, const QByteArray &from, const QByteArray &to);
    static bool unlinkBeside(int folder, const QByteArray &name);

    // ---- unseen by the hook ----
    // Reads up to n bytes at pos; fewer only at the end of the file.
    static qint64 readAt(int fd, void *buf, qint64 n, qint64 pos);
    // Writes all n bytes at pos; written as for write.
    static bool writeAt(int fd, const void *buf, qint64 n, qint64 pos, qint64 *written = nullptr);
    // Reads the file from pos to its end in pieces, stepping over holes (see
    // the definition). 1 at the end, 0 when take stopped, -1 on a read error.
    static int readData(int fd, qint64 pos, const std::function<bool(qint64, const char *, qint64)> &take);
    // A sync after a failure, whose own failure changes nothing.
    static bool syncDataUnseen(int fd);
    static bool truncateUnseen(int fd, qint64 size);
    static bool close(int fd);
    static int duplicate(int fd);
    static bool stat(int fd, struct stat *st);
    // The entry name in folder itself, never followed when it is a link.
    static bool statAt(int folder, const QByteArray &name, struct stat *st);
    // The file a path leads to now.
    static bool statPath(const QString &path, struct stat *st);
    static uid_t user();
    // The owner or group of fd; uid_t(-1) or gid_t(-1) leaves one as it is.
    static bool giveOwner(int fd, uid_t owner, gid_t group);
    static bool giveMode(int fd, mode_t mode);
    // The access lists of folderOps.
    static bool listOf(int fd, const char *attr, QByteArray *list);
    static bool giveList(int fd, const QByteArray &list);
    // Removes a file this process made beside the database, keeping errno.
    static void removeMade(int folder, const QByteArray &name);
    static void syncFolder(int folder);
    static void unlock(int fd);

    static void setHook(db_file::ioHook hook);

private:
    // 0, or the errno the test hook wants this call to fail with (negative:
    // a short write).
    static int hookSays(db_file::ioOp op, qint64 pos, qint64 len);
    static db_file::ioHook &hookSlot();
};

#endif
