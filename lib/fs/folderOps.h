#ifndef ROZI_FOLDEROPS_H
#define ROZI_FOLDEROPS_H

#include <QByteArray>

// What the writers of the file-system layer do in a folder they hold open
// (the folder that was checked): make a file there that is new and theirs
// alone, and remove it again.
namespace folderOps {

// A new file of this process's alone in the folder, name or name with a
// random ending (made receives it); -1 with errno.
int createBeside(int folder, const QByteArray &name, QByteArray *made);
// Removes a file this process made, keeping errno for the report.
void removeMade(int folder, const QByteArray &name);

} // namespace folderOps

#endif
