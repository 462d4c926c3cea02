#ifndef ROZI_SCOPEDHOOK_H
#define ROZI_SCOPEDHOOK_H

#include <utility>

#include "LockFile.h"
#include "db_file.h"
#include "db_lock.h"

// While it lives, one of the program's test hooks is set to work; it is
// cleared on every way out of the test, a failed check included, so no
// later test runs with it.
template <typename Hook, void (*set)(Hook)>
class ScopedHook
{
public:
    explicit ScopedHook(Hook work) { set(std::move(work)); }
    ~ScopedHook() { set(nullptr); }
    ScopedHook(const ScopedHook &) = delete;
    ScopedHook &operator=(const ScopedHook &) = delete;
};

// Once the lock file beside a database exists, before the database is
// opened: the moment another program could change what stands at its name.
using DbLockHook = ScopedHook<db_lock::LockedHook, &db_lock::setLockedHook>;
// Compaction's new file is complete, right before it replaces the database.
using DbReplaceHook = ScopedHook<db_file::ReplaceHook, &db_file::setReplaceHook>;
// Each step of making and removing the lock file; a non-zero result fails
// that step with it as errno.
using LockStepHook = ScopedHook<LockFile::StepHook, &LockFile::setStepHook>;

#endif
