#ifndef ROZI_DBLOCKHOOK_H
#define ROZI_DBLOCKHOOK_H

#include "db_lock.h"

// While it lives, db_lock calls work with the database's name once the lock
// file beside it exists and before the database itself is opened: the
// moment another program could change what stands at the name.
class DbLockHook
{
public:
    explicit DbLockHook(db_lock::LockedHook work);
    ~DbLockHook();
    DbLockHook(const DbLockHook &) = delete;
    DbLockHook &operator=(const DbLockHook &) = delete;
};

#endif
