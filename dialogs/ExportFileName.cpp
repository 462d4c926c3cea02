/*
 * Two string helpers for the export dialogs: one swaps a file name's suffix, the other makes a
 * relative name absolute.
 */
#include "ExportFileName.h"

#include <QDir>
#include <QFileInfo>

#include "ShellBridge.h"

QString ExportFileName::withSuffix(const QString &name, const QString &suffix)
{
    // With no separator both searches give -1, so fileStart is 0. With "der", "dir.d/x.pem" and
    // "dir.d/x" both become "dir.d/x.der".
    const int fileStart = qMax(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1;
    const QString file = name.mid(fileStart);
    if (file.isEmpty() || file == "." || file == "..")
        return name;
    const int dot = file.lastIndexOf('.');
    if (dot < 0)
        return name + "." + suffix;
    return name.left(fileStart + dot + 1) + suffix;
}

QString ExportFileName::resolved(const QString &name)
{
    if (name.isEmpty() || !QFileInfo(name).isRelative())
        return name;
    // An empty working directory falls back to the process's current one.
    const QString dir = ShellBridge::workingDir();
    QString full =
        QDir::cleanPath(QDir(dir.isEmpty() ? QDir::currentPath() : dir).absoluteFilePath(name));
    // A name ending in a separator (or in "/.") names a folder; tidying it
    // must not make it name a file.
    const QString last = name.mid(qMax(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1);
    // cleanPath drops a trailing separator, so without this "out/" would come back without its
    // slash.
    if ((last.isEmpty() || last == ".") && !full.endsWith('/'))
        full += "/";
    return QDir::toNativeSeparators(full);
}
