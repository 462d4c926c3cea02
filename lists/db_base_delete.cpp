// Deleting from a list: the question, one item, or a selection whose
// records go in one batch of the file; and running an action over the
// selected items.
#include "db_base.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHash>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QSet>

#include <algorithm>
#include <climits>
#include <optional>
#include <utility>

#include "MessageBox.h"
#include "RezTreeView.h"
#include "ShellBridge.h"
#include "db_file.h"
#include "errorEx.h"
#include "pki_base.h"

// ---- deleting --------------------------------------------------------------

void db_base::deleteItem(pki_base *item)
{
    if (!item || item == rootItem)
        return;
    // The record goes first, as the batch delete erases: when the file
    // fails, the item stays in the list exactly when its record stays in
    // the file.
    std::optional<errorEx> failure;
    QString erased, later;
    if (!eraseRecords({ item }, &failure, &erased, &later).isEmpty()) {
        const QModelIndex idx = indexOf(item);
        if (idx.isValid())
            detachPKI(idx);
        delete item;
    }
    if (failure)
        throw *failure;
    showKept(erased, later);
}

void db_base::deletePKI()
{
    if (!currentIdx.isValid())
        return;
    pki_base *item = itemOf(currentIdx);
    try {
        deleteItem(item);
        currentIdx = QModelIndex();
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

bool db_base::askDelete(const QString &names) const
{
    const QString text = deleteText + ": " + names + " ?\n";
    const QStringList buttons{ QString::fromUtf8("删除(&D)"), MessageBox::cancelText };
    return MessageBox::ask(mainwin, QMessageBox::Information, text,
                           buttons) == 0;
}

QString db_base::quotedNames(const QStringList &names)
{
    // Measured as the box wraps its text, narrower than it is: the count
    // errs on the safe side.
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    const int width = qMax(200, qMin(area.width() / 2, 500) - 100);
    const int height = area.height() / 2;
    const QFontMetrics metrics(QApplication::font("QMessageBox"));
    QString text;
    int shown = 0;
    for (const QString &name : names) {
        const QString next = text + "'" + name + "' ";
        if (shown > 0 &&
            metrics.boundingRect(QRect(0, 0, width, INT_MAX), Qt::TextWordWrap, next).height() > height)
            break;
        text = next;
        shown++;
    }
    if (shown < names.size())
        text += QString::fromUtf8("……以及另外%1项").arg(names.size() - shown);
    return text;
}

void db_base::delete_ask()
{
    if (!currentIdx.isValid())
        return;
    if (askDelete(itemOf(currentIdx)->getIntName()))
        deletePKI();
}

namespace {

// The items of the column-0 cells among indexes, in their order, each
// once. Held weakly: deleting one item may delete others with it.
QList<QPointer<pki_base>> rowItems(const QModelIndexList &indexes, const db_base *model)
{
    QList<QPointer<pki_base>> items;
    QSet<const pki_base *> seen;
    for (const QModelIndex &idx : indexes) {
        if (!idx.isValid() || idx.column() != 0 || idx.model() != model)
            continue;
        pki_base *item = static_cast<pki_base *>(idx.internalPointer());
        if (!seen.contains(item)) {
            seen.insert(item);
            items << item;
        }
    }
    return items;
}

} // namespace

void db_base::deleteSelected(RezTreeView *v)
{
    if (!v)
        return;
    const QList<QPointer<pki_base>> items = rowItems(v->selectedSourceIndexes(), this);
    if (items.isEmpty())
        return;
    QStringList names;
    names.reserve(items.size());
    for (const QPointer<pki_base> &item : items)
        names << item->getIntName();
    if (!askDelete(quotedNames(names)))
        return;
    deleteItems(items, v);
    currentIdx = QModelIndex();
}

void db_base::deleteItems(const QList<QPointer<pki_base>> &items, RezTreeView *v)
{
    QList<pki_base *> todo;
    todo.reserve(items.size());
    for (const QPointer<pki_base> &item : items)
        if (item && indexOf(item).isValid())
            todo << item.data();
    if (todo.isEmpty())
        return;

    std::optional<errorEx> failure;
    QString erased, later;
    const QList<pki_base *> gone = eraseRecords(todo, &failure, &erased, &later);
    if (failure)
        ShellBridge::error(*failure);
    if (gone.isEmpty())
        return;

    // Every removal would move the view's selection row by row; the rows
    // selected are going anyway.
    if (v && v->selectionModel() && v->getBaseModel() == this)
        v->selectionModel()->clear();
    // Deeper items first, each parent's together, from its last row up:
    // taking a row renumbers only the rows behind it, which are gone
    // already, so every row still to go is found where it was instead of
    // by a walk of all its siblings, and rows next to each other meet as a
    // run. A parent goes after its children, whose rows stay put.
    struct Place {
        int depth;
        int parent; // in the order the parents first come
        int row;
        pki_base *item;
    };
    QHash<const pki_base *, int> parentOrder;
    QList<Place> places;
    places.reserve(gone.size());
    for (pki_base *item : std::as_const(gone)) {
        int depth = 0;
        for (const pki_base *p = item->getParent(); p && p != rootItem; p = p->getParent())
            depth++;
        auto parent = parentOrder.constFind(item->getParent());
        if (parent == parentOrder.cend())
            parent = parentOrder.insert(item->getParent(), int(parentOrder.size()));
        places << Place{ depth, parent.value(), item->row(), item };
    }
    std::sort(places.begin(), places.end(), [](const Place &a, const Place &b) {
        if (a.depth != b.depth)
            return a.depth > b.depth;
        if (a.parent != b.parent)
            return a.parent < b.parent;
        return a.row > b.row;
    });
    QList<QPointer<pki_base>> doomed;
    doomed.reserve(places.size());
    for (const Place &p : std::as_const(places))
        doomed << p.item;
    const bool bulk = doomed.size() >= BULK_DELETE_ITEMS && silentChanges == 0;
    // A reset folds every branch: those open stay open.
    QList<QPointer<pki_base>> expanded;
    if (bulk && v && v->getBaseModel() == this) {
        for (pki_base *p = nextInPreOrder(rootItem, rootItem); p; p = nextInPreOrder(p, rootItem))
            if (p->childCount() > 0 && v->isExpanded(v->proxyIndex(indexOf(p))))
                expanded << p;
    }
    {
        const auto endBulk = bulkReset(bulk);
        for (qsizetype i = 0; i < doomed.size();) {
            const qsizetype run = bulk ? 1 : quietRun(doomed, i);
            if (run > 1) {
                // Rows next to each other under one parent: the views are
                // told of them as one removal.
                pki_base *parentItem = doomed.at(i)->getParent();
                const int last = doomed.at(i)->row();
                beginRemoveRows(indexOf(parentItem), last - int(run) + 1, last);
                silentChanges++;
                for (qsizetype k = i; k < i + run; k++) {
                    detachPKI(indexOf(doomed.at(k)));
                    delete doomed.at(k).data();
                }
                silentChanges--;
                endRemoveRows();
                i += run;
                continue;
            }
            // Gone with an item deleted before it (its parent).
            const QPointer<pki_base> &item = doomed.at(i++);
            const QModelIndex idx = item ? indexOf(item) : QModelIndex();
            if (!idx.isValid())
                continue;
            detachPKI(idx);
            delete item.data();
        }
    }
    for (const QPointer<pki_base> &p : std::as_const(expanded))
        if (p && indexOf(p).isValid())
            v->expand(v->proxyIndex(indexOf(p)));
    // Said once the rows are gone: the list shows what stands.
    showKept(erased, later);
}

qsizetype db_base::quietRun(const QList<QPointer<pki_base>> &doomed, qsizetype from) const
{
    // doomed goes from the last row up: a run is each next item one row
    // above the one before, under the same parent.
    qsizetype n = 0;
    const pki_base *parentItem = nullptr;
    int row = -1;
    for (qsizetype k = from; k < doomed.size(); k++, n++) {
        pki_base *item = doomed.at(k);
        if (!item || !item->getParent() || !indexOf(item).isValid() || !detachesAlone(item))
            break;
        if (n > 0 && (item->getParent() != parentItem || item->row() != row - 1))
            break;
        parentItem = item->getParent();
        row = item->row();
    }
    return n;
}

QList<pki_base *> db_base::eraseRecords(const QList<pki_base *> &items, std::optional<errorEx> *failure,
                                        QString *erased, QString *later)
{
    if (inMemoryOnly())
        return items;
    // All in one batch of the file: one sync for them all.
    QStringList missing;
    std::optional<db_file> own;
    try {
        db_file &file = fileHandle(own);
        if (own)
            own->beginBatch();
        for (pki_base *item : items) {
            file.first(RECORD_DELETED);
            if (file.find(item->getType(), item->getIntName()) == 0)
                file.eraseRecord();
            else if (!item->toData().isEmpty())
                missing << item->getIntName();
        }
        if (own)
            own->commit();
    } catch (const errorEx &e) {
        if (own)
            own->rollback();
        const QList<pki_base *> gone = goneFromFile(items);
        QStringList kept;
        for (const pki_base *item : items)
            if (!gone.contains(item))
                kept << item->getIntName();
        // Inside a batch its commit says what it did not store; with
        // nothing left in the file to erase the error stands alone.
        if (kept.isEmpty() || batchFile) {
            failure->emplace(e);
            return gone;
        }
        const QString what = kept.size() == 1 ? "'" + kept.first() + "'" : quotedNames(kept).trimmed();
        failure->emplace(unchanged(what + QString::fromUtf8("未删除"), e, dbFile));
        return gone;
    }
    // The erasure stands from its commit point on, whatever failed after it.
    if (own && !own->afterCommitFailure().isEmpty()) {
        QStringList names;
        for (const pki_base *item : items)
            if (!missing.contains(item->getIntName()))
                names << item->getIntName();
        *erased = quotedNames(names).trimmed() + QString::fromUtf8("已删除；文件的整理将在下次打开数据库时完成");
        *later = own->afterCommitFailure();
    }
    // Nothing was erased for them: the file holds no record by their names,
    // and the list no longer shows them either.
    if (!missing.isEmpty())
        failure->emplace(QString::fromUtf8("数据库中没有这些项的记录，什么也没有删除：") + quotedNames(missing),
                         dbFile);
    return items;
}

QList<pki_base *> db_base::goneFromFile(const QList<pki_base *> &items) const
{
    QSet<QPair<int, QString>> live;
    try {
        db_file file(dbFile);
        for (file.first(RECORD_DELETED); !file.isEnd(); file.next(RECORD_DELETED)) {
            db_header head;
            file.getHeader(&head);
            live.insert({ int(head.type), pki_base::storableName(db_file::headerName(head)) });
        }
    } catch (const errorEx &) {
        // Already shown: what the file holds cannot be known.
        return {};
    }
    QList<pki_base *> gone;
    for (pki_base *item : items)
        if (!live.contains({ item->getType(), item->getIntName() }))
            gone << item;
    return gone;
}

// Runs action on each selected item in turn, the item made current for it.
// The items are held weakly, as an action may delete other items; an error
// ends the action on its item only.
void db_base::forEachSelected(RezTreeView *v, void (db_base::*action)())
{
    if (!v)
        return;
    for (const QPointer<pki_base> &item : rowItems(v->selectedSourceIndexes(), this)) {
        const QModelIndex idx = item ? indexOf(item) : QModelIndex();
        if (!idx.isValid())
            continue;
        currentIdx = idx;
        try {
            (this->*action)();
        } catch (const errorEx &e) {
            ShellBridge::error(e);
        }
    }
    currentIdx = QModelIndex();
}

void db_base::storeSelected(RezTreeView *v)
{
    forEachSelected(v, &db_base::store);
}

void db_base::showSelected(RezTreeView *v)
{
    forEachSelected(v, qOverload<>(&db_base::showItem));
}
