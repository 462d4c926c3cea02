#ifndef ROZI_OIDFILES_H
#define ROZI_OIDFILES_H

#include <QList>
#include <QString>

// The object-identifier files of the installation directory.

// Registers the objects of "oids.txt" (lines "dotted-id:short:long") with
// the library. A missing file registers nothing; a line without exactly
// three fields, or with an identifier that is not dotted numeric, draws one
// warning and ends the reading. A definition whose name the library
// already knows is skipped.
void loadOidFile();
// The same for a file at the given path.
void loadOidFile(const QString &path);

// The NIDs of the objects listed in file (one short name, long name or
// dotted identifier per line), in file order. A missing file gives an
// empty list; a name the library does not know draws one warning per line.
QList<int> loadNidList(const QString &file);

#endif
