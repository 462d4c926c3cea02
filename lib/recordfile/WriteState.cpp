// What a write holds until it commits, and the rule by which it counts.
#include "WriteState.h"

#include "db_file.h"

#include <algorithm>

WriteState::~WriteState()
{
    // Taking the records here withdraws their unsettled claim from OpenFile even when the write
    // never commits.
    takeAppended();
}

void WriteState::append(const OpenFile::Key &fileKey, const Appended &record)
{
    // Only the first record sets the key; the keys given for later records are not used, so one
    // WriteState serves one file.
    if (records.isEmpty())
        key = fileKey;
    records.append(record);
    OpenFile::addUnsettled(key, record.pos);
}

QList<WriteState::Appended> WriteState::takeAppended()
{
    // Every appended offset is withdrawn from OpenFile, and records is left empty.
    QList<qint64> positions;
    positions.reserve(records.size());
    for (const Appended &r : std::as_const(records))
        positions.append(r.pos);
    OpenFile::removeUnsettled(key, positions);
    return std::exchange(records, {});
}

bool WriteState::isOwn(qint64 pos) const
{
    // The range check skips the search for offsets outside the write; the binary search relies on
    // records being appended in ascending file order.
    if (records.isEmpty() || pos < records.first().pos || pos > records.last().pos)
        return false;
    const auto it = std::lower_bound(records.cbegin(), records.cend(), pos,
                                     [](const Appended &r, qint64 p) { return r.pos < p; });
    return it != records.cend() && it->pos == pos;
}

uint16_t WriteState::pendingFlags(qint64 pos) const
{
    uint16_t flags = 0;
    if (!supersede.isEmpty()) {
        const auto it = supersede.constFind(pos);
        if (it != supersede.cend())
            flags |= it->flags;
    }
    if (!erase.isEmpty()) {
        const auto it = erase.constFind(pos);
        if (it != erase.cend())
            flags |= it->flags;
    }
    return flags;
}

uint16_t WriteState::countedFlags(qint64 pos, uint16_t fileFlags) const
{
    // The write's own records drop the flags that would hide them, so they count as live before
    // their commit. Pending flags are then added: an own record that is unconfirmed on disk, with
    // RECORD_DELETED still to write, counts as deleted only.
    if (isOwn(pos))
        fileFlags &= uint16_t(~(RECORD_UNCONFIRMED | RECORD_DELETED | RECORD_OUTDATED));
    return uint16_t(fileFlags | pendingFlags(pos));
}
