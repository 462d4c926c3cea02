// The list as a model of its item tree: the item model interface, renaming
// through the view, placing and moving items, and finding them by name.
#include "db_base.h"

#include <QHash>
#include <QSet>

#include <cstdio>
#include <exception>
#include <optional>

#include "ShellBridge.h"
#include "db_file.h"
#include "errorEx.h"
#include "pki_base.h"

// ---- model interface -------------------------------------------------------

pki_base *db_base::itemOf(const QModelIndex &index) const
{
    if (!index.isValid())
        return rootItem;
    return static_cast<pki_base *>(index.internalPointer());
}

QModelIndex db_base::index(int row, int column, const QModelIndex &parent) const
{
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    pki_base *child = itemOf(parent)->child(row);
    return child ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex db_base::parent(const QModelIndex &index) const
{
    if (!index.isValid())
        return QModelIndex();
    const pki_base *item = itemOf(index);
    pki_base *parentItem = item->getParent();
    if (!parentItem) {
        printf("Item: (%s) %s: parent == NULL\n", qPrintable(item->getClassName()),
               qPrintable(item->getIntName()));
        return QModelIndex();
    }
    if (parentItem == rootItem)
        return QModelIndex();
    return indexOf(parentItem);
}

int db_base::rowCount(const QModelIndex &parent) const
{
    // Rows hang under column 0 only.
    if (parent.column() > 0)
        return 0;
    return itemOf(parent)->childCount();
}

int db_base::columnCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return itemOf(parent)->getColumnCount();
    return headers.isEmpty() ? rootItem->getColumnCount() : int(headers.size());
}

QVariant db_base::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    const pki_base *item = itemOf(index);
    switch (role) {
    case Qt::DecorationRole:
        return index.column() == 0 ? item->getIcon() : QVariant();
    case Qt::DisplayRole:
    case Qt::EditRole:
        return item->columnData(index.column());
    case SortRole:
        return item->sortData(index.column());
    default:
        return QVariant();
    }
}

bool db_base::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || role != Qt::EditRole)
        return false;
    pki_base *item = itemOf(index);
    // Mapped once, as the item maps every name (control characters made
    // "_", cut to what a record header holds): the record gets exactly the
    // name the item shows, so later finds by that name meet the record.
    const QString newName = pki_base::storableName(value.toString());
    if (newName.isEmpty() || newName == item->getIntName())
        return false;
    try {
        if (!inMemoryOnly()) {
            std::optional<db_file> own;
            if (fileHandle(own).renameRecord(item->getType(), item->getIntName(), newName) != 0)
                return false;
        }
    } catch (const errorEx &e) {
        ShellBridge::error(unchanged(QString::fromUtf8("'%1'未改名为'%2'").arg(item->getIntName(), newName), e,
                                     dbFile));
        return renamedAnyway(item, newName);
    } catch (const std::exception &e) {
        // Called by the view's editor from the event loop.
        ShellBridge::error(errorEx::unexpected(e, item->getIntName()));
        return false;
    }
    item->setIntName(newName);
    emit dataChanged(index, index);
    return true;
}

// A rename that failed puts the record's old name back; when even that
// could not be written, the file holds the new name, and so does the list.
bool db_base::renamedAnyway(pki_base *item, const QString &newName)
{
    if (inMemoryOnly())
        return false;
    try {
        db_file file(dbFile);
        if (!file.nameInUse(newName, item->getType()) || file.nameInUse(item->getIntName(), item->getType()))
            return false;
    } catch (const errorEx &) {
        // What the file holds cannot be known: the list stays as it was.
        return false;
    }
    const QString oldName = item->getIntName();
    item->setIntName(newName);
    const QModelIndex idx = indexOf(item);
    if (idx.isValid())
        emit dataChanged(idx, idx);
    ShellBridge::error(errorEx(QString::fromUtf8("数据库中'%1'的记录已改名为'%2'，列表也显示新名称")
                                   .arg(oldName, newName)));
    return true;
}

QVariant db_base::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    if (section < 0 || section >= headers.size())
        return QVariant();
    return headers.at(section);
}

Qt::ItemFlags db_base::flags(const QModelIndex &index) const
{
    // Nothing may be done to the invisible root (item model rule).
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = QAbstractItemModel::flags(index);
    if (index.column() == 0)
        f |= Qt::ItemIsEditable;
    return f;
}

// ---- tree ------------------------------------------------------------------

QModelIndex db_base::indexOf(pki_base *item) const
{
    if (!item || item == rootItem || !item->getParent())
        return QModelIndex();
    const int r = item->row();
    if (r < 0)
        return QModelIndex();
    return createIndex(r, 0, item);
}

void db_base::appendUnder(pki_base *parent, pki_base *item)
{
    if (!item)
        return;
    if (!parent || parent == item)
        parent = rootItem;
    const QModelIndex parentIndex = indexOf(parent);
    if (silentChanges > 0 || (parent != rootItem && !parentIndex.isValid())) {
        // Inside a reset, or below a parent outside the tree (shown
        // nowhere): nothing to announce.
        parent->appendChild(item);
        return;
    }
    const int n = parent->childCount();
    beginInsertRows(parentIndex, n, n);
    parent->appendChild(item);
    endInsertRows();
}

void db_base::takeFromTree(pki_base *item)
{
    const QModelIndex idx = indexOf(item);
    if (!idx.isValid())
        return;
    pki_base *parentItem = item->getParent();
    if (silentChanges > 0) {
        parentItem->takeChild(item);
        return;
    }
    beginRemoveRows(parent(idx), idx.row(), idx.row());
    parentItem->takeChild(item);
    endRemoveRows();
}

QList<pki_base *> db_base::moveItems(const QList<Move> &moves)
{
    QList<Move> todo;
    todo.reserve(moves.size());
    for (Move m : moves) {
        if (!m.to)
            m.to = rootItem;
        if (m.item && m.item != rootItem && m.item->getParent() && m.item->getParent() != m.to &&
            indexOf(m.item).isValid())
            todo << m;
    }
    QList<pki_base *> refused;
    if (todo.isEmpty())
        return refused;

    // The tree itself: every old parent loses its movers in one pass, then
    // each is appended where it goes. A mover whose new parent lies below
    // it (through the other moves too) would leave the tree in a loop: it
    // goes to the root item.
    auto apply = [&] {
        QHash<pki_base *, QSet<const pki_base *>> leaving;
        for (const Move &m : std::as_const(todo))
            leaving[m.item->getParent()].insert(m.item);
        for (auto it = leaving.cbegin(); it != leaving.cend(); ++it)
            it.key()->takeChildren(it.value());
        for (const Move &m : std::as_const(todo))
            m.to->appendChild(m.item);
        for (const Move &m : std::as_const(todo)) {
            // Only a mover can close a loop; one that merely hangs below a
            // loop comes back with the mover that closed it.
            QSet<const pki_base *> seen;
            const pki_base *p = m.item->getParent();
            while (p && p != rootItem && p != m.item && !seen.contains(p)) {
                seen.insert(p);
                p = p->getParent();
            }
            if (p == m.item) {
                m.item->getParent()->takeChild(m.item);
                rootItem->appendChild(m.item);
                refused << m.item;
            }
        }
    };
    if (silentChanges > 0) {
        apply();
        return refused;
    }

    // One run of rows from one parent to one other: a plain move.
    pki_base *from = todo.first().item->getParent();
    pki_base *to = todo.first().to;
    const int first = todo.first().item->row();
    bool oneRun = true;
    for (int i = 0; i < todo.size() && oneRun; i++) {
        const Move &m = todo.at(i);
        oneRun = m.item->getParent() == from && m.to == to && m.item->row() == first + i;
    }
    if (oneRun) {
        const int last = first + int(todo.size()) - 1;
        bool below = false;
        for (const pki_base *p = to; p && p != rootItem && !below; p = p->getParent())
            below = p->getParent() == from && p->row() >= first && p->row() <= last;
        if (!below && beginMoveRows(indexOf(from), first, last, indexOf(to), to->childCount())) {
            apply();
            endMoveRows();
            return refused;
        }
    }

    // Anything else: one layout change.
    relayout(apply);
    return refused;
}

void db_base::relayout(const std::function<void()> &change)
{
    if (silentChanges > 0) {
        change();
        return;
    }
    emit layoutAboutToBeChanged();
    const QModelIndexList before = persistentIndexList();
    change();
    // The items stay the same: each persistent index follows its item to
    // its new row.
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex &idx : before) {
        pki_base *item = itemOf(idx);
        const QModelIndex now = indexOf(item);
        after << (now.isValid() ? createIndex(now.row(), idx.column(), item) : QModelIndex());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

pki_base *db_base::nextInPreOrder(pki_base *p, const pki_base *root)
{
    if (p->childCount() > 0)
        return p->child(0);
    while (p && p != root) {
        pki_base *parent = p->getParent();
        if (!parent)
            return nullptr;
        const int r = p->row();
        if (r >= 0 && r + 1 < parent->childCount())
            return parent->child(r + 1);
        p = parent;
    }
    return nullptr;
}

pki_base *db_base::findByName(const QString &name) const
{
    for (pki_base *p = nextInPreOrder(rootItem, rootItem); p; p = nextInPreOrder(p, rootItem)) {
        if (p->getIntName() == name)
            return p;
    }
    return nullptr;
}

pki_base *db_base::findEqual(const pki_base *item) const
{
    if (!item)
        return nullptr;
    for (pki_base *p = nextInPreOrder(rootItem, rootItem); p; p = nextInPreOrder(p, rootItem)) {
        if (item->compare(p))
            return p;
    }
    return nullptr;
}

QList<pki_base *> db_base::allItems() const
{
    QList<pki_base *> items;
    for (pki_base *p = nextInPreOrder(rootItem, rootItem); p; p = nextInPreOrder(p, rootItem))
        items << p;
    return items;
}

QStringList db_base::itemNames() const
{
    QStringList names;
    for (pki_base *p = nextInPreOrder(rootItem, rootItem); p; p = nextInPreOrder(p, rootItem))
        names << p->getIntName();
    return names;
}
