/*
 * Sets db_lock's locked hook while alive; destruction clears it.
 */
#include "DbLockHook.h"

#include <utility>

DbLockHook::DbLockHook(db_lock::LockedHook work)
{
    db_lock::setLockedHook(std::move(work));
}

DbLockHook::~DbLockHook()
{
    db_lock::setLockedHook(nullptr);
}
