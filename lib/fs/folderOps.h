#ifndef ROZI_FOLDEROPS_H
#define ROZI_FOLDEROPS_H

#include <QByteArray>
#include <QString>

// What every writer of the file-system layer and the record file does the
// same way: make a file that is new and theirs alone in a folder held open
// (the folder that was checked), remove it again, make a rename in that
// folder durable, lock a file, read and give access lists; the names of the
// files beside a database; the text of an error of the system.
namespace folderOps {

// The system's text for an errno.
QString osError(int err);

// Syncs the folder held open as folder (an O_PATH descriptor will do), so
// that an entry made or renamed there survives a power cut. A folder we may
// write into but not list cannot be opened for this, and some file systems
// refuse fsync on a folder: what was renamed stands.
void syncFolder(int folder);

// flock(LOCK_EX | LOCK_NB), repeated when interrupted; false with errno.
bool lockNow(int fd);

// The names of the files kept beside a database whose name in its folder is
// leaf: its lock, the new file of a compaction, the damaged bytes set aside.
QByteArray lockName(const QByteArray &leaf);
QByteArray newFileName(const QByteArray &leaf);
QByteArray damagedName(const QByteArray &leaf);
// The same beside a database named by a path.
QString lockName(const QString &dbPath);

extern const char ACCESS_LIST[];
extern const char DEFAULT_LIST[];
// The access list attr (ACCESS_LIST, DEFAULT_LIST) of the file open as fd,
// O_PATH descriptors too, as the kernel keeps it: empty when it has none or
// its file system keeps none; false on an error.
bool listOf(int fd, const char *attr, QByteArray *list);
// The list with nothing granted to the file's owning group: a header of
// four bytes, then entries of tag, permissions and id (2, 2 and 4 bytes,
// little-endian).
QByteArray withoutOwningGroup(QByteArray list);
// Gives the file open as fd this access list, or none when list is empty
// (a file system that keeps none has none); false with errno.
bool giveList(int fd, const QByteArray &list);

// A new file of this process's alone in the folder, name or name with a
// random ending (made receives it); -1 with errno.
int createBeside(int folder, const QByteArray &name, QByteArray *made);
// Removes a file this process made, keeping errno for the report.
void removeMade(int folder, const QByteArray &name);

} // namespace folderOps

#endif
