#ifndef ROZI_IMPORTFILES_H
#define ROZI_IMPORTFILES_H

#include <QStringList>

class QMainWindow;
class load_base;
struct DbLists;

// The multi-file import of a list's load slot: the open-file dialog with
// the descriptor's caption and filter in the working directory, then
// importLoadedFiles with the chosen files.
void importFiles(QMainWindow *mainwin, DbLists *lists, load_base &load);

// Loads every file with load into one import collector, showing each
// file's error and going on with the next, then runs the collector (force
// false: a single item goes in without the dialog). The first file's
// directory becomes the working directory.
void importLoadedFiles(QMainWindow *mainwin, DbLists *lists, load_base &load,
                       const QStringList &files);

#endif
