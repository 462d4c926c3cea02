#include "RezProxyModel.h"

RezProxyModel::RezProxyModel(QObject *parent) : QSortFilterProxyModel(parent) {}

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
