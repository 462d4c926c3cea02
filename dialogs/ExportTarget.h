#ifndef ROZI_EXPORTTARGET_H
#define ROZI_EXPORTTARGET_H

#include <QString>
#include <QStringList>

#include "SafeFile.h"

class QWidget;

// Where an export may write. The export dialogs run its checks on OK, so a
// name that cannot be written is said in plain words while the dialog is
// still open; the lists' writers run them again before they touch a file.
// The databases this process holds open and their locks (db_lock::holds),
// and files handed to protect(), are never a target, however the name
// reaches them: a symbolic link, a ".." path or a hard link is the same
// file, compared by device and inode. The open database is known by the
// file its lock holds, never by its path spelled again: that path may lead
// elsewhere, or nowhere, once its folder moved or the working folder it was
// named from is gone.
class ExportTarget
{
public:
    // Protects nothing; the other checks still hold.
    ExportTarget() = default;
    // Protects the open databases and their locks; a database named but not
    // held open is protected by its name and its lock's name.
    static ExportTarget forDatabase(const QString &dbFile);

    void protect(const QString &file);
    QStringList protectedFiles() const { return files; }

    // True when name is (or, not existing yet, would be) one of the
    // protected files.
    bool isProtected(const QString &name) const;

    // Why name cannot take an export, in words for the operator: a
    // protected file, a link the writer will not follow (PathWalk), a
    // folder, a folder that does not exist or cannot be written. Empty when
    // it can, and for an empty name (nothing is written then).
    QString refusal(const QString &name) const;

    // The dialogs' OK, and the template's save dialog: a refusal is shown
    // in a warning box and gives false; an existing file (or link) is
    // replaced only when the operator says so. Every export asks this
    // question itself, never the toolkit's save-file dialog (asked not to,
    // DontConfirmOverwrite): what stands at the name as it is asked is
    // what the write may replace. It is noted in agreed, for the export to
    // hand to its write: anything put there while the question is up, or
    // later, is refused when the file is written. agreed is emptied when
    // the operator does not agree.
    bool confirm(QWidget *parent, const QString &name, SafeFile::Agreement *agreed) const;

    // The writers' guard: throws errorEx carrying the refusal.
    void check(const QString &name) const;

    // The question asked before an existing file is replaced; for a link,
    // it names the file the link points to, and says when the link itself
    // is replaced instead (someone else could have put or swapped it), or
    // that the file is made where the link points when nothing is there.
    static QString replaceQuestion(const QString &name);

private:
    QStringList files;
    bool openDatabases = false;
};

#endif
