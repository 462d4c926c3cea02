#include "RezTreeView.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QSortFilterProxyModel>

#include "ShellBridge.h"
#include "errorEx.h"

RezTreeView::RezTreeView(QWidget *parent)
    : QTreeView(parent), basemodel(nullptr), proxy(new QSortFilterProxyModel(this))
{
    setAlternatingRowColors(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSortingEnabled(true);
    proxy->setDynamicSortFilter(true);
    // Typed values in the order of the texts: no text is made per
    // comparison.
    proxy->setSortRole(db_base::SortRole);
    sortByColumn(0, Qt::AscendingOrder);
    proxy->sort(0, Qt::AscendingOrder);
    // Every column, the last one too, is as wide as what it shows: a last
    // column stretched over the room left shrinks to a stub when the others
    // fill the view, and its text is cut. Wider than the view, the columns
    // scroll.
    header()->setStretchLastSection(false);
    // Columns are fitted to the rows shown: the rows a node reveals (their
    // names indented one level deeper) widen the columns they do not fit.
    // The fit waits for the event loop: "*" opens a whole subtree node by
    // node, and the view lays its rows out once, after the last one.
    connect(this, &QTreeView::expanded, this, &RezTreeView::scheduleFit);
}

void RezTreeView::scheduleFit()
{
    if (fitPending)
        return;
    fitPending = true;
    QMetaObject::invokeMethod(this, [this] {
        fitPending = false;
        fitRevealedRows();
    }, Qt::QueuedConnection);
}

// Columns never narrow here, so a width the operator chose stays unless too
// small. Columns wider than the view scroll.
void RezTreeView::fitRevealedRows()
{
    const int columns = model() ? model()->columnCount() : 0;
    for (int c = 0; c < columns; c++) {
        const int wanted = sizeHintForColumn(c);
        if (wanted > columnWidth(c))
            setColumnWidth(c, wanted);
    }
}

RezTreeView::~RezTreeView()
{
    QTreeView::setModel(nullptr);
    delete proxy;
}

void RezTreeView::replaceProxy(QSortFilterProxyModel *newProxy)
{
    QTreeView::setModel(nullptr);
    delete proxy;
    proxy = newProxy;
    proxy->setSortRole(db_base::SortRole);
    proxy->sort(header()->sortIndicatorSection(), header()->sortIndicatorOrder());
}

void RezTreeView::setModel(QAbstractItemModel *model)
{
    basemodel = qobject_cast<db_base *>(model);
    proxy->setSourceModel(model);
    QTreeView::setModel(proxy);
    // A list arrives with its items: show them in the order the header
    // promises, also through a proxy that does not sort by itself.
    if (isSortingEnabled() && model)
        proxy->sort(header()->sortIndicatorSection(), header()->sortIndicatorOrder());
    resizeToContents();
    // A list that starts empty (a new database) would otherwise keep the
    // widths of its titles: fit the columns again once rows arrive, once
    // per burst of insertions.
    disconnect(resizeOnInsert);
    disconnect(fitOnChange);
    if (model) {
        // A row changed in place (a name edited, a trust set) widens the
        // columns it no longer fits.
        fitOnChange = connect(model, &QAbstractItemModel::dataChanged, this, &RezTreeView::scheduleFit);
        resizeOnInsert = connect(model, &QAbstractItemModel::rowsInserted, this, [this] {
            if (!resizePending) {
                resizePending = true;
                QMetaObject::invokeMethod(this, [this] {
                    resizePending = false;
                    resizeToContents();
                }, Qt::QueuedConnection);
            }
        });
    }
}

void RezTreeView::resizeToContents()
{
    if (!basemodel)
        return;
    const int columns = basemodel->columnCount(QModelIndex());
    for (int i = 0; i < columns; i++)
        resizeColumnToContents(i);
}

QModelIndex RezTreeView::sourceIndex(const QModelIndex &index) const
{
    if (!index.isValid() || index.model() != proxy)
        return QModelIndex();
    return proxy->mapToSource(index);
}

QModelIndex RezTreeView::proxyIndex(const QModelIndex &index) const
{
    if (!index.isValid() || !basemodel || index.model() != basemodel)
        return QModelIndex();
    return proxy->mapFromSource(index);
}

QModelIndexList RezTreeView::selectedSourceIndexes() const
{
    QModelIndexList list;
    if (!selectionModel() || !basemodel)
        return list;
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    for (const QModelIndex &idx : selected) {
        const QModelIndex src = sourceIndex(idx);
        if (src.isValid())
            list << src;
    }
    return list;
}

void RezTreeView::contextMenuEvent(QContextMenuEvent *event)
{
    if (!basemodel)
        return;
    const QModelIndex idx = sourceIndex(indexAt(event->pos()));
    try {
        basemodel->popupMenu(event, idx);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    } catch (const std::exception &e) {
        // The menu's actions run from here, inside the event loop: nothing
        // they meet may escape into it.
        ShellBridge::error(errorEx::unexpected(e));
    }
}
