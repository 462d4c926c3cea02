// The index of live records by type and name, and the process's table of
// them by file.
#include "RecordIndex.h"

#include <atomic>
#include <map>
#include <mutex>

namespace {

struct Beyond
{
    // Per record: its flags on disk when the entry was made, and the flags
    // it counts with.
    std::map<qint64, std::pair<uint16_t, uint16_t>> flags;
    qint64 cutAt = -1;
};
std::mutex beyondLock;
std::map<RecordIndex::FileKey, Beyond> beyond;
// How many files have something overlaid: walks skip the lock while none.
std::atomic<int> overlaidFiles{0};

void tidy(std::map<RecordIndex::FileKey, Beyond>::iterator it)
{
    if (it->second.flags.empty() && it->second.cutAt < 0)
        beyond.erase(it);
}

std::mutex indexesLock;
std::map<RecordIndex::FileKey, RecordIndex> indexes;
quint64 generations = 0;

} // namespace

void RecordIndex::changed()
{
    generation = ++generations;
}

void RecordIndex::add(int type, const QByteArray &name, const Place &place)
{
    const QPair<int, QByteArray> key(type, name);
    const auto it = live.find(key);
    if (it == live.end()) {
        live.insert(key, {place, {}});
        return;
    }
    Copies &c = *it;
    if (c.newest.pos < place.pos) {
        c.older.append(c.newest);
        c.newest = place;
        return;
    }
    qsizetype at = 0;
    while (at < c.older.size() && c.older.at(at).pos < place.pos)
        ++at;
    c.older.insert(at, place);
}

void RecordIndex::remove(int type, const QByteArray &name, qint64 pos)
{
    const auto it = live.find({type, name});
    if (it == live.end())
        return;
    Copies &c = *it;
    if (c.newest.pos == pos) {
        if (c.older.isEmpty())
            live.erase(it);
        else
            c.newest = c.older.takeLast();
        return;
    }
    c.older.removeIf([pos](const Place &p) { return p.pos == pos; });
}

void RecordIndex::cut(qint64 at, qint64 lastStart_)
{
    for (auto it = live.begin(); it != live.end();) {
        Copies &c = *it;
        c.older.removeIf([at](const Place &p) { return p.pos >= at; });
        if (c.newest.pos >= at) {
            if (c.older.isEmpty()) {
                it = live.erase(it);
                continue;
            }
            c.newest = c.older.takeLast();
        }
        ++it;
    }
    end = at;
    lastStart = lastStart_;
    liveFrom = qMin(liveFrom, at);
}

QList<RecordIndex::Place> RecordIndex::copies(int type, const QByteArray &name) const
{
    const auto it = live.constFind({type, name});
    if (it == live.cend())
        return {};
    QList<Place> all = it->older;
    all.append(it->newest);
    return all;
}

RecordIndex::FileKey RecordIndex::keyOf(const struct stat &st)
{
    return {quint64(st.st_dev), quint64(st.st_ino)};
}

void RecordIndex::with(const FileKey &key, const std::function<void(RecordIndex *)> &f)
{
    std::lock_guard<std::mutex> guard(indexesLock);
    const auto it = indexes.find(key);
    f(it == indexes.end() ? nullptr : &it->second);
}

void RecordIndex::install(const FileKey &key, RecordIndex index)
{
    std::lock_guard<std::mutex> guard(indexesLock);
    index.generation = ++generations;
    indexes[key] = std::move(index);
}

void RecordIndex::drop(const FileKey &key)
{
    std::lock_guard<std::mutex> guard(indexesLock);
    indexes.erase(key);
}

void RecordIndex::overlay(const FileKey &key, qint64 pos, uint16_t onDisk, uint16_t counted)
{
    std::lock_guard<std::mutex> guard(beyondLock);
    Beyond &b = beyond[key];
    if (b.flags.empty())
        ++overlaidFiles;
    b.flags[pos] = {onDisk, counted};
}

uint16_t RecordIndex::countedFlags(const FileKey &key, qint64 pos, uint16_t onDisk)
{
    if (overlaidFiles.load(std::memory_order_relaxed) == 0)
        return onDisk;
    std::lock_guard<std::mutex> guard(beyondLock);
    const auto it = beyond.find(key);
    if (it == beyond.end())
        return onDisk;
    const auto at = it->second.flags.find(pos);
    if (at == it->second.flags.end() || at->second.first != onDisk)
        return onDisk;
    return at->second.second;
}

void RecordIndex::clearOverlaidFlags(const FileKey &key)
{
    std::lock_guard<std::mutex> guard(beyondLock);
    const auto it = beyond.find(key);
    if (it == beyond.end())
        return;
    if (!it->second.flags.empty())
        --overlaidFiles;
    it->second.flags.clear();
    tidy(it);
}

void RecordIndex::dropOverlay(const FileKey &key, qint64 from)
{
    std::lock_guard<std::mutex> guard(beyondLock);
    const auto it = beyond.find(key);
    if (it == beyond.end())
        return;
    auto &flags = it->second.flags;
    const bool had = !flags.empty();
    flags.erase(flags.lower_bound(from), flags.end());
    if (had && flags.empty())
        --overlaidFiles;
    if (from == 0)
        it->second.cutAt = -1;
    tidy(it);
}

void RecordIndex::setPendingCut(const FileKey &key, qint64 at)
{
    std::lock_guard<std::mutex> guard(beyondLock);
    if (at >= 0) {
        beyond[key].cutAt = at;
        return;
    }
    const auto it = beyond.find(key);
    if (it != beyond.end()) {
        it->second.cutAt = -1;
        tidy(it);
    }
}

qint64 RecordIndex::pendingCut(const FileKey &key)
{
    std::lock_guard<std::mutex> guard(beyondLock);
    const auto it = beyond.find(key);
    return it == beyond.end() ? -1 : it->second.cutAt;
}
