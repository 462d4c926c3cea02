/*
 * Installs a hook that passes every call but writes; from the fromWrite-th write on it fails each
 * one, so fromWrite 3 lets two through.
 */
#include "FailingWrites.h"

#include <cerrno>
#include <new>

#include "db_file.h"

FailingWrites::FailingWrites(Failure failure, int fromWrite)
{
    db_file::setIoHook([this, failure, fromWrite](db_file::ioOp op, qint64, qint64) {
        if (op != db_file::IO_WRITE || ++writes < fromWrite)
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
