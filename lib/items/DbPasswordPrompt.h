#ifndef ROZI_DBPASSWORDPROMPT_H
#define ROZI_DBPASSWORDPROMPT_H

#include <QString>

class pass_info;

// The one question for the database password, asked by the opening of a
// database and by a key that needs the password when none is held: until
// the answer's digest is the database's, with a warning after each wrong
// answer that was not empty.
class DbPasswordPrompt
{
public:
    // Asks with info until the digest of the answer equals digest, leaving
    // it in buf (size bytes, NUL-terminated); false when the operator
    // cancelled (buf wiped).
    static bool askUntilRight(char *buf, int size, const QString &digest, pass_info &info);
};

#endif
