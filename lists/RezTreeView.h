#ifndef ROZI_REZTREEVIEW_H
#define ROZI_REZTREEVIEW_H

#include <QModelIndex>
#include <QModelIndexList>
#include <QPointer>
#include <QTreeView>

#include "db_base.h"

class QSortFilterProxyModel;

// The tree view of an item list. It always shows the list through a sort
// proxy, so the operator sorts by any column while the list keeps its own
// tree order; it converts indexes both ways and hands selections and
// context-menu requests to the list as list indexes.
class RezTreeView : public QTreeView
{
    Q_OBJECT

public:
    explicit RezTreeView(QWidget *parent = nullptr);
    ~RezTreeView() override;

    // model is the list (a db_base); null detaches the view from any list.
    void setModel(QAbstractItemModel *model) override;
    void resizeToContents();

    QModelIndex sourceIndex(const QModelIndex &index) const;
    QModelIndex proxyIndex(const QModelIndex &index) const;
    // Every selected cell (one per selected column of each selected row)
    // as an index of the list.
    QModelIndexList selectedSourceIndexes() const;

    db_base *getBaseModel() const { return basemodel; }
    QSortFilterProxyModel *getProxy() const { return proxy; }

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    // Puts newProxy in place of the current proxy (deleting that one); the
    // view owns it. Used by views that sort differently.
    void replaceProxy(QSortFilterProxyModel *newProxy);

    // Reads as null once the list is gone (the database was closed).
    QPointer<db_base> basemodel;
    QMetaObject::Connection resizeOnInsert;
    QMetaObject::Connection fitOnChange;
    bool resizePending = false;
    QSortFilterProxyModel *proxy;

private:
    // Widens, once the event loop has laid the rows out, the columns that
    // rows revealed or changed no longer fit.
    void scheduleFit();
    void fitRevealedRows();

    bool fitPending = false;
};

#endif
