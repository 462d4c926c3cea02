#ifndef ROZI_PATHWALK_H
#define ROZI_PATHWALK_H

#include "UniqueFd.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <sys/types.h>

struct stat;

// Where a name really leads when a file is written under it. Symbolic links
// are followed, each of them, only where the kernel's protection of links
// in shared folders would follow them, whether or not that protection is
// switched on: in a folder everyone may write into, only a link of the
// operator (the effective user) or of the folder's owner. Another user's
// link there may point at anything the operator can write (a key file, a
// shell's start-up file); following it would let that user choose what the
// operator overwrites. A link there that leads to no file is refused as
// well, unless it is the operator's or root's and the sticky bit keeps it:
// writing through it would create a file where someone else chose, with no
// question asked.
//
// Folders everyone may write into without the sticky bit get the same rule:
// there another user may even remove the operator's entries and put links
// of their own in their place at any moment. "Everyone" is whoever besides
// the folder's owner may write into it: the others, a group that holds
// someone besides the operator and root, an entry of an access list. A
// group of the operator's own (no other member, no other account's own
// group) lets nobody else in.
//
// A file written (Links::Written) is never written through a link someone
// else could have put or swapped: such a link at the name is itself the
// place the new file is renamed to, and one on the way is refused.
//
// The walk also notes whether anyone besides the operator and root could
// have changed what the name leads to: a folder on the way that is another
// user's, or that others may write into without the sticky bit keeping the
// entry passed there, may have had the operator's own folder swapped for
// theirs. That counts wherever on the path it is, not only in the last
// folder.
//
// The path is walked with descriptors, one part at a time, never following
// a link the walk did not check: what place() hands back is the folder that
// was checked, open, so that a writer working relative to it (openat,
// renameat, unlinkat) cannot be sent elsewhere by a name swapped after the
// walk.
class PathWalk
{
public:
    struct Result
    {
        // False: the name is refused, refusal says why.
        bool ok = false;
        // The path a write goes to: every link resolved, so it names a
        // file (or, not existing yet, a new name in a real folder). The
        // name as given when refused.
        QString path;
        // Set when the name itself is a symbolic link: where it leads.
        QString linkTarget;
        // The name is a link a write replaces instead of following it.
        bool replacesLink = false;
        // Why the name is refused, in words for the operator.
        QString refusal;
        // Not refused, but the name could not be walked: as in Place.
        int error = 0;
    };

    // The folder a name lives in, open, and the name's last part in it.
    struct Place
    {
        // The folder is open and a file may be written under leaf.
        bool ok = false;
        // Why the name is refused (a link the rule does not follow).
        QString refusal;
        // Otherwise, when not ok: why the path could not be walked (a
        // missing folder, one that may not be searched, a file where a
        // folder should be, a name ending in "/" where a file is wanted).
        // path then says where the walk stopped: for EACCES the folder that
        // may not be searched, for ENOTDIR the file.
        int error = 0;
        // An O_PATH descriptor of the folder, for the *at calls.
        UniqueFd folder;
        // The last part of the resolved name: an entry of folder that is no
        // link the walk followed (a file, a new name, or a link the walk
        // found there at its end). Empty for folderOf().
        QByteArray leaf;
        // Text forms, as in Result.
        QString path;
        QString linkTarget;
        // leaf is a link a write puts its new file in place of (Written).
        bool replacesLink = false;
        // The folder lets someone besides its owner write into it (writers
        // says who, for the operator), and who owns it: entries there may
        // be another user's.
        bool shared = false;
        QString writers;
        uid_t folderOwner = 0;
        // Someone besides the operator and root could have changed what the
        // name leads to: a folder on the way (the last one included) is
        // another user's, or others may write into it and the sticky bit
        // does not keep the entry passed there (one of the operator's or
        // root's). sharedAt names the first such folder.
        bool pathShared = false;
        QString sharedAt;
        // Who could have changed it there, for the operator: "（…）".
        QString sharedBy;
    };

    // Which links a walk follows: those the kernel's protection of links
    // would follow, or only those nobody but the operator and root could
    // have put or changed (for files put where the links say, unasked), or,
    // for a file written under the name, those on the way as OnlyKept and a
    // link at the name only where it is kept as well; otherwise that link
    // is the leaf, to be replaced.
    enum class Links { AsKernel, OnlyKept, Written };

    // Whether each group holds an account besides the operator and root:
    // looked up once per walk.
    using GroupCache = QHash<gid_t, bool>;

    // Who besides the folder's owner may write into the folder open as
    // folder (st its status), in words for the operator ("（可写入者：…）");
    // empty when nobody but the operator and root can.
    static QString othersMayWrite(int folder, const struct stat &st, GroupCache *groups = nullptr);

    // An empty name is returned as it is.
    static Result resolve(const QString &name, Links links = Links::AsKernel);

    // Walks name to the folder its last part lives in. An empty name or one
    // naming a folder is not ok, with EISDIR (ENOENT when empty); so is a
    // name ending in "/": EISDIR when nothing is there yet, ENOTDIR when a
    // file is, as the kernel has it.
    static Place place(const QString &name, Links links = Links::AsKernel);
    // Walks name as a folder and opens that folder itself. With OnlyKept a
    // link another user could have put or swapped is refused, wherever on
    // the path it is.
    static Place folderOf(const QString &name, Links links = Links::AsKernel);

    // Whether a file owned by fileOwner at the place may be taken as the
    // operator's: a file of the operator or of root always; another user's
    // only where nobody else could have changed what the path leads to
    // (place.pathShared) and the folder takes no other user's files
    // (place.shared). A folder of that user on the way does not vouch for
    // it: it may be the one they put in place of the operator's.
    static bool mayAdopt(const Place &place, uid_t fileOwner);
};

#endif
