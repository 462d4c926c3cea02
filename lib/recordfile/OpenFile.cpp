// The process's state of each database file it works on, by identity.
#include "OpenFile.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

namespace {

// One file's entry, kept in files only while empty() is false: the clearing paths call tidy or
// erase it.
struct State
{
    std::optional<RecordIndex> index;
    // Per record: its flags on disk when the entry was made, and the flags
    // it counts with.
    std::map<qint64, std::pair<uint16_t, uint16_t>> flags;
    // Negative means no pending cut; setPendingCut stores only values of 0 and up.
    qint64 cutAt = -1;
    bool doubt = false;
    // Per record appended by an open write: how many writes hold it (one).
    std::map<qint64, int> unsettled;

    // An entry is empty only when all five parts are unset, and tidy relies on this to erase it.
    bool empty() const { return !index && flags.empty() && cutAt < 0 && !doubt && unsettled.empty(); }
};

std::mutex filesLock;
std::map<OpenFile::Key, State> files;
// One counter for all files, so each install or changed() gives a generation larger than any
// before.
quint64 generations = 0;
// How many files have something overlaid: walks skip the lock while none.
std::atomic<int> overlaidFiles{0};

// Erases an entry once its last part is cleared, so keys of files with nothing left do not
// accumulate.
void tidy(std::map<OpenFile::Key, State>::iterator it)
{
    if (it->second.empty())
        files.erase(it);
}

void clearFlags(State &s)
{
    // Keeps overlaidFiles equal to the number of entries with overlaid flags: decremented only
    // when a non-empty map is emptied.
    if (!s.flags.empty())
        --overlaidFiles;
    s.flags.clear();
}

} // namespace

void RecordIndex::changed()
{
    generation = ++generations;
}

void OpenFile::withIndex(const Key &key, const std::function<void(RecordIndex *)> &f)
{
    std::lock_guard<std::mutex> guard(filesLock);
    const auto it = files.find(key);
    // The pointer is only meaningful inside f, while filesLock is still held; no entry or no index
    // gives null.
    f(it == files.end() || !it->second.index ? nullptr : &*it->second.index);
}

void OpenFile::install(const Key &key, RecordIndex index)
{
    std::lock_guard<std::mutex> guard(filesLock);
    index.generation = ++generations;
    files[key].index = std::move(index);
}

void OpenFile::dropIndex(const Key &key)
{
    std::lock_guard<std::mutex> guard(filesLock);
    const auto it = files.find(key);
    if (it == files.end())
        return;
    it->second.index.reset();
    tidy(it);
}

void OpenFile::overlay(const Key &key, qint64 pos, uint16_t onDisk, uint16_t counted)
{
    std::lock_guard<std::mutex> guard(filesLock);
    State &s = files[key];
    // Counts the file once, on its first overlaid record; later records and overwrites of one
    // position leave the count alone.
    if (s.flags.empty())
        ++overlaidFiles;
    s.flags[pos] = {onDisk, counted};
}

uint16_t OpenFile::countedFlags(const Key &key, qint64 pos, uint16_t onDisk)
{
    // Relaxed read: while no file has anything overlaid, the disk flags are returned without
    // locking.
    if (overlaidFiles.load(std::memory_order_relaxed) == 0)
        return onDisk;
    std::lock_guard<std::mutex> guard(filesLock);
    const auto it = files.find(key);
    if (it == files.end())
        return onDisk;
    const auto at = it->second.flags.find(pos);
    // The entry counts only while the disk still holds the flags it was made against: after
    // overlay(k, 128, 1, 3), countedFlags(k, 128, 1) gives 3, but countedFlags(k, 128, 5) gives 5.
    if (at == it->second.flags.end() || at->second.first != onDisk)
        return onDisk;
    return at->second.second;
}

void OpenFile::clearOverlaidFlags(const Key &key)
{
    std::lock_guard<std::mutex> guard(filesLock);
    const auto it = files.find(key);
    if (it == files.end())
        return;
    clearFlags(it->second);
    tidy(it);
}

void OpenFile::dropOverlay(const Key &key, qint64 from)
{
    std::lock_guard<std::mutex> guard(filesLock);
    const auto it = files.find(key);
    if (it == files.end())
        return;
    auto &flags = it->second.flags;
    const bool had = !flags.empty();
    // Removes every position at or after from: with entries at 0, 64 and 128, from 64 keeps only
    // 0.
    flags.erase(flags.lower_bound(from), flags.end());
    if (had && flags.empty())
        --overlaidFiles;
    if (from == 0)
        it->second.cutAt = -1;
    tidy(it);
}

void OpenFile::setPendingCut(const Key &key, qint64 at)
{
    std::lock_guard<std::mutex> guard(filesLock);
    if (at >= 0) {
        files[key].cutAt = at;
        return;
    }
    const auto it = files.find(key);
    if (it != files.end()) {
        it->second.cutAt = -1;
        tidy(it);
    }
}

qint64 OpenFile::pendingCut(const Key &key)
{
    std::lock_guard<std::mutex> guard(filesLock);
    const auto it = files.find(key);
    return it == files.end() ? -1 : it->second.cutAt;
}

void OpenFile::setDoubt(const Key &key, bool doubt)
{
    std::lock_guard<std::mutex> guard(filesLock);
    if (doubt) {
        files[key].doubt = true;
        return;
    }
    const auto it = files.find(key);
    if (it != files.end()) {
        it->second.doubt = false;
        tidy(it);
    }
}

bool OpenFile::inDoubt(const Key &key)
{
    std::lock_guard<std::mutex> guard(filesLock);
    const auto it = files.find(key);
    return it != files.end() && it->second.doubt;
}

void OpenFile::addUnsettled(const Key &key, qint64 pos)
{
    std::lock_guard<std::mutex> guard(filesLock);
    // operator[] creates the entry and a zero count on first use; each call adds one hold.
    ++files[key].unsettled[pos];
}

void OpenFile::removeUnsettled(const Key &key, const QList<qint64> &positions)
{
    if (positions.isEmpty())
        return;
    std::lock_guard<std::mutex> guard(filesLock);
    const auto it = files.find(key);
    if (it == files.end())
        return;
    auto &held = it->second.unsettled;
    for (const qint64 pos : positions) {
        const auto at = held.find(pos);
        // Positions not held are skipped; a position listed twice drops two holds.
        if (at != held.end() && --at->second <= 0)
            held.erase(at);
    }
    tidy(it);
}

QSet<qint64> OpenFile::unsettled(const Key &key)
{
    std::lock_guard<std::mutex> guard(filesLock);
    QSet<qint64> positions;
    const auto it = files.find(key);
    if (it != files.end())
        for (const auto &entry : it->second.unsettled)
            positions.insert(entry.first);
    return positions;
}

void OpenFile::end(const Key &key)
{
    std::lock_guard<std::mutex> guard(filesLock);
    const auto it = files.find(key);
    if (it == files.end())
        return;
    // Called before erasing so overlaidFiles drops when this file still had overlaid flags.
    clearFlags(it->second);
    files.erase(it);
}
