#ifndef ROZI_FAILINGWRITES_H
#define ROZI_FAILINGWRITES_H

// While it lives, the record file's writes fail from the n-th on (every one
// by default): as on a full disk (ENOSPC), or by throwing std::bad_alloc,
// as memory running out in the middle of a write would.
class FailingWrites
{
public:
    enum Failure { DiskFull, OutOfMemory };

    explicit FailingWrites(Failure failure, int fromWrite = 1);
    ~FailingWrites();
    FailingWrites(const FailingWrites &) = delete;
    FailingWrites &operator=(const FailingWrites &) = delete;

private:
    int writes = 0;
};

#endif
