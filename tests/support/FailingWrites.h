#ifndef ROZI_FAILINGWRITES_H
#define ROZI_FAILINGWRITES_H

// While it lives, every write of the record file fails: as on a full disk
// (ENOSPC), or by throwing std::bad_alloc, as memory running out in the
// middle of a write would.
class FailingWrites
{
public:
    enum Failure { DiskFull, OutOfMemory };

    explicit FailingWrites(Failure failure);
    ~FailingWrites();
    FailingWrites(const FailingWrites &) = delete;
    FailingWrites &operator=(const FailingWrites &) = delete;
};

#endif
