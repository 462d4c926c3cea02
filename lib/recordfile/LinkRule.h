#ifndef ROZI_LINKRULE_H
#define ROZI_LINKRULE_H

#include <QString>

// Where a name really leads when a file is written under it. Symbolic links
// are followed, each of them, only where the kernel's protection of links
// in shared folders would follow them, whether or not that protection is
// switched on: in a folder everyone may write into, only a link of the
// operator (the effective user) or of the folder's owner. Another user's
// link there may point at anything the operator can write (a key file, a
// shell's start-up file); following it would let that user choose what the
// operator overwrites. A link there that leads to no file is refused as
// well: writing through it would create a file where the link's owner
// chose, with no question asked.
//
// Folders everyone may write into without the sticky bit get the same rule:
// there another user may even remove the operator's entries and put links
// of their own in their place at any moment.
class LinkRule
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
        // Why the name is refused, in words for the operator.
        QString refusal;
    };

    // An empty name is returned as it is.
    static Result resolve(const QString &name);
};

#endif
