#ifndef ROZI_TEST_DISKFAULTS_H
#define ROZI_TEST_DISKFAULTS_H

#include <QList>
#include <QPair>
#include <QString>

#include "db_file.h"

// While it lives, the database file's calls fail with EIO as a fault list says
// (through the record file's I/O hook): per kind (R read, W write, S sync,
// T truncation) the n-th call of that kind ("S2") or every one ("S*").
// "S*T*" is a disk whose syncs and truncations all fail.
class DiskFaults
{
public:
    explicit DiskFaults(const QString &faults);
    ~DiskFaults();
    DiskFaults(const DiskFaults &) = delete;
    DiskFaults &operator=(const DiskFaults &) = delete;
    // Whether a call failed so far.
    bool fired() const { return failed > 0; }

private:
    QList<QPair<int, int>> rules; // kind, n-th call (0: every one)
    int calls[db_file::IO_UNLINK + 1] = {}; // every kind the hook sees
    int failed = 0;
};

#endif
