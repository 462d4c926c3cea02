#ifndef ROZI_SAFEFILE_H
#define ROZI_SAFEFILE_H

#include "UniqueFd.h"

#include <QByteArray>
#include <QString>

#include <functional>

#include <sys/types.h>

// The one way every file is written. The bytes go into a new temporary file
// in the target's own directory, created exclusively (never through an
// existing name or link) and with mode 0600, so that nobody else can open
// it at any moment; they are flushed to disk, the file is then given the
// access it is meant to have and renamed into place in one step. A failure at any point removes the temporary
// file and leaves whatever stood under the target name untouched.
//
// A target that is a symbolic link is followed only as PathWalk allows for a
// file written (Links::Written): never another user's link in a folder
// others may write into, nor one that leads to no file; and where someone
// else could have put or swapped the link, it is not followed at all but
// replaced by the new file. A refused one is a failure whose error says why. The
// temporary file is made, renamed and removed relative to the folder the
// walk checked, so a folder or link swapped in the path meanwhile cannot
// redirect any of it.
class SafeFile
{
public:
    enum Kind {
        Public,  // certificates, requests, CRLs, templates
        Secret,  // anything holding a private key, encrypted or not
    };

    struct Result {
        bool ok = false;
        // False when the target's directory could not take a new file at
        // all (missing, not writable): the caller reports it as a file that
        // cannot be opened.
        bool opened = false;
        // The file written (for a dump: the name actually chosen).
        QString path;
        // The operating system's reason for a failure.
        QString error;
        // Nothing was written, and error says why in words for the
        // operator, naming the file: it is shown as it is, not as a write
        // that failed.
        bool refused = false;
    };

    // What stood at a name when the operator agreed to write it: the
    // folder the name led to and the entry there, if any. Both are held
    // open (O_PATH) until the write: a file system hands a freed inode
    // number to the next new file, so a file removed and made anew under
    // the name while the operator was asked would otherwise pass for the
    // one agreed to. It lives as long as the export that holds it, and a
    // write takes it whole: nothing of it is left for a later write.
    class Agreement
    {
    public:
        // Nobody was asked. (No member initializers: the class is used in
        // default arguments of its enclosing class.)
        Agreement() : folderDev(0), folderIno(0), exists(false), dev(0), ino(0) {}
        Agreement(Agreement &&) = default;
        Agreement &operator=(Agreement &&) = default;
        Agreement(const Agreement &) = delete;
        Agreement &operator=(const Agreement &) = delete;
        bool given() const { return !name.isEmpty(); }

        // Noted by agree(), read by the write alone.
        QString name;  // spelled out; empty: none
        UniqueFd folderHeld;
        dev_t folderDev;
        ino_t folderIno;
        bool exists;
        UniqueFd entryHeld;
        dev_t dev;
        ino_t ino;
    };

    // Puts data in place of fname (of the file it leads to, when it is a
    // link). A public file that replaces a file of the operator's keeps who
    // may reach it: its permissions (never more than rwx bits), its group
    // (where it cannot be given, the group the file gets instead has no
    // access) and its access list. One that replaces another user's file
    // gets what a new file gets in the folder (the umask, or the folder's
    // default access list). A secret file is always 0600.
    //
    // agreed: what the operator agreed to write over (see agree()); the
    // write takes it, it serves this one write. A write given none (or one
    // for another name) is one nobody was asked about.
    static Result replace(const QString &fname, const char *data, qint64 len, Kind kind,
                          Agreement agreed = Agreement());
    static Result replace(const QString &fname, const QByteArray &data, Kind kind,
                          Agreement agreed = Agreement());

    // Notes what stands at fname now, as the operator is asked about it
    // (or sees it free). Handed to the replace() or append() of that name,
    // it lets the write go ahead only when the same file, or still
    // nothing, stands there; otherwise the write fails with a message
    // saying so.
    static Agreement agree(const QString &fname);

    // Adds data behind the current contents of fname (or starts it), in
    // the same all-or-nothing way: the old contents and the new bytes are
    // written aside together and renamed over the old file.
    static Result append(const QString &fname, const QByteArray &data, Agreement agreed = Agreement());

    // A new file in dir named stem + suffix, or stem_1 + suffix, stem_2 +
    // suffix ... when that name is taken: nothing in dir is ever replaced,
    // and a stem that would name another directory is made one plain name.
    // A dir reached through a link another user could have put or swapped
    // (PathWalk::Links::OnlyKept) takes nothing, nor does another user's
    // folder: only the operator's, or root's where nobody else may write.
    static Result createUnique(const QString &dir, const QString &stem, const QString &suffix,
                               const char *data, qint64 len, Kind kind);

    // The folder name in parent, made (mode 0700) when nothing is there,
    // for files of the operator's to be put in: parent must be the
    // operator's or root's, the folder the name leads to the operator's or
    // root's where nobody else may write, and a link on the way is followed
    // only where nobody else could have put or swapped it. Not ok: error is a refusal
    // to show as it is (opened true), or the system's reason the folder
    // could not be made or reached (opened false).
    static Result ownFolder(const QString &parent, const QString &name);

    // A new folder at path (mode 0700), made in the folder above it as that
    // folder was walked: no link another user could have put or swapped is
    // followed on the way. Not ok: as for ownFolder.
    static Result newFolder(const QString &path);

    // stem made one entry of its directory: "/", "\\" and control
    // characters become "_", leading dots go, and it is never empty.
    static QString plainStem(const QString &stem);

    // Test hooks, called with the temporary file's path (as the folder was
    // named when it was checked): once it exists and before any byte has
    // been written to it (created), and once it is complete and every
    // check before the step that puts it in place is made (placing). Empty
    // by default.
    using Hook = std::function<void(const QString &tempPath)>;
    static void setCreatedHook(Hook hook);
    static void setPlacingHook(Hook hook);
};

#endif
