// The index of live records by type and name.
#include "RecordIndex.h"

// Keeps each name's copies sorted by offset: a place past the current newest pushes that newest
// onto the end of older, which stays ascending because the newest always had the largest offset.
// Any other place is slotted into older by offset; for example, with newest at 500 and older
// holding 100, adding 300 gives older 100, 300.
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

// A removed newest is replaced by the last older copy, the next newest, and the name leaves the
// index once no copy is left. An offset matching no copy changes nothing.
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

// Every copy at or beyond at is dropped, and the newest survivor is promoted. liveFrom is lowered
// so that it never lies past the new end.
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
    // The copies come oldest first because older is ascending and newest holds the largest offset.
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
