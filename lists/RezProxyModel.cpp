#include "RezProxyModel.h"

RezProxyModel::RezProxyModel(QObject *parent) : QSortFilterProxyModel(parent) {}

void RezProxyModel::setSourceModel(QAbstractItemModel *model)
{
    if (sourceModel())
        disconnect(sourceModel(), &QAbstractItemModel::rowsInserted, this, &RezProxyModel::placeNewRows);
    QSortFilterProxyModel::setSourceModel(model);
    if (model)
        connect(model, &QAbstractItemModel::rowsInserted, this, &RezProxyModel::placeNewRows);
}

void RezProxyModel::placeNewRows()
{
    if (dynamicSortFilter() || sortColumn() < 0 || resortPending)
        return;
    resortPending = true;
    QMetaObject::invokeMethod(this, &RezProxyModel::resortNow, Qt::QueuedConnection);
}

void RezProxyModel::resortNow()
{
    resortPending = false;
    if (!dynamicSortFilter() && sortColumn() >= 0)
        sort(sortColumn(), sortOrder());
}

bool RezProxyModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    if (left.column() != SERIAL_COLUMN || right.column() != SERIAL_COLUMN)
        return QSortFilterProxyModel::lessThan(left, right);
    const QString l = left.data(Qt::DisplayRole).toString();
    const QString r = right.data(Qt::DisplayRole).toString();
    if (l.size() != r.size())
        return l.size() < r.size();
    return l < r;
}
