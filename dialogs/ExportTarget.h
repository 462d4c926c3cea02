#ifndef ROZI_EXPORTTARGET_H
#define ROZI_EXPORTTARGET_H

#include <QString>
#include <QStringList>

class QWidget;

// Where an export may write. The export dialogs run its checks on OK, so a
// name that cannot be written is said in plain words while the dialog is
// still open; the lists' writers run them again before they touch a file.
// Files handed to protect() (the open database and its lock) are never a
// target, however the name reaches them: a symbolic link, a ".." path or a
// hard link is the same file, compared by device and inode.
class ExportTarget
{
public:
    // Protects nothing; the other checks still hold.
    ExportTarget() = default;
    // Protects the database file and the lock file beside it.
    static ExportTarget forDatabase(const QString &dbFile);

    void protect(const QString &file);
    QStringList protectedFiles() const { return files; }

    // True when name is (or, not existing yet, would be) one of the
    // protected files.
    bool isProtected(const QString &name) const;

    // Why name cannot take an export, in words for the operator: a
    // protected file, a link the writer will not follow (LinkRule), a
    // folder, a folder that does not exist or cannot be written. Empty when
    // it can, and for an empty name (nothing is written then).
    QString refusal(const QString &name) const;

    // The dialogs' OK: a refusal is shown in a warning box and gives
    // false; an existing file is replaced only when the operator says so,
    // unless it is pickedName, which the save-file dialog has already
    // asked about (a link is asked about all the same: that question did
    // not say where it points). What stands at the name then is what the
    // write may replace (SafeFile::expect): anything put there later is
    // refused when the file is written.
    bool confirm(QWidget *parent, const QString &name, const QString &pickedName = QString()) const;

    // The save-file dialog has just returned name, having asked about the
    // file there: what stands there now is what the write may replace
    // (SafeFile::expect), not what stands there when OK is pressed later.
    // Returns name when a file is there (the pickedName for confirm()),
    // else an empty name.
    static QString picked(const QString &name);

    // The writers' guard: throws errorEx carrying the refusal.
    void check(const QString &name) const;

    // The question asked before an existing file is replaced; for a link,
    // it names the file the link points to, and says when the link itself
    // is replaced instead (someone else could have put or swapped it), or
    // that the file is made where the link points when nothing is there.
    static QString replaceQuestion(const QString &name);

private:
    QStringList files;
};

#endif
