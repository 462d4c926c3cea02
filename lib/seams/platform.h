#ifndef ROZI_PLATFORM_H
#define ROZI_PLATFORM_H

#include <QString>

#include <sys/types.h>

// The few places where the program asks its platform where things are.

// Directory of the running executable, without a trailing separator.
QString programDir();

// Where the configuration files (oids.txt, eku.txt, dn.txt, aia.txt), the
// predefined templates and the help page live, without a trailing
// separator: $ROZI_INSTALL_DIR when set, else the executable's directory
// when it holds oids.txt (a build tree), else the compiled-in data
// directory. A directory that does not exist gives the empty string and is
// reported in a warning box, once per process. A found directory is kept
// for later calls.
QString installDir();

// The same search, run every time, never kept and never reported.
QString findInstallDir();

// The user's documents folder, the home folder when that does not exist;
// empty when the platform knows none.
QString documentsDir();

// An account's name and number ("nobody，uid 65534"), as the operator knows
// the owner of a file; the number alone for an account with no name.
QString accountName(uid_t uid);

#endif
