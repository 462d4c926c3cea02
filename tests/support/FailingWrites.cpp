#include "FailingWrites.h"

#include <cerrno>
#include <new>

#include "db_file.h"

FailingWrites::FailingWrites(Failure failure)
{
    db_file::setIoHook([failure](db_file::ioOp op, qint64, qint64) {
        if (op != db_file::IO_WRITE)
            return 0;
        if (failure == DiskFull)
            return ENOSPC;
        throw std::bad_alloc();
    });
}

FailingWrites::~FailingWrites()
{
    db_file::setIoHook(nullptr);
}
