#ifndef ROZI_EXPORTFILENAME_H
#define ROZI_EXPORTFILENAME_H

#include <QString>

// File-name rules shared by the export dialogs.
class ExportFileName
{
public:
    // name with the suffix of its file name (the part after the last slash
    // or backslash) replaced by suffix; a file name without a dot gets
    // "." + suffix appended. A dot in a directory name is never taken for
    // the suffix's. An empty name, and a name that ends in a separator,
    // stay as they are.
    static QString withSuffix(const QString &name, const QString &suffix);

    // A relative name (a bare file name, or a path below the working
    // directory) made absolute against the working directory, so a file is
    // written where the operator expects it and not wherever the process
    // happens to run. Empty stays empty; a name that ends in a separator
    // or in "." still ends in one, naming a folder as it did.
    static QString resolved(const QString &name);
};

#endif
