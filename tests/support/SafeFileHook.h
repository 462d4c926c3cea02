#ifndef ROZI_SAFEFILEHOOK_H
#define ROZI_SAFEFILEHOOK_H

#include "SafeFile.h"

// While it lives, SafeFile calls work at one point of every file it writes,
// with the temporary file's path: once that file exists (Created, before a
// byte is in it), or once it is complete and checked, right before it is
// put in place (Placing).
class SafeFileHook
{
public:
    enum Point { Created, Placing };

    SafeFileHook(Point point, SafeFile::Hook work);
    ~SafeFileHook();
    SafeFileHook(const SafeFileHook &) = delete;
    SafeFileHook &operator=(const SafeFileHook &) = delete;

private:
    const Point point;
};

#endif
