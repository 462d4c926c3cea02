#include "RezProxyModel.h"

#include "pki_base.h"

RezProxyModel::RezProxyModel(QObject *parent) : QSortFilterProxyModel(parent)
{
    resortTimer.setSingleShot(true);
    resortTimer.setInterval(300);
    connect(&resortTimer, &QTimer::timeout, this, &RezProxyModel::resortNow);
}

void RezProxyModel::setSourceModel(QAbstractItemModel *model)
{
    if (sourceModel())
        disconnect(sourceModel(), &QAbstractItemModel::rowsInserted, this, &RezProxyModel::placeNewRows);
    list = qobject_cast<const db_base *>(model);
    QSortFilterProxyModel::setSourceModel(model);
    if (model)
        connect(model, &QAbstractItemModel::rowsInserted, this, &RezProxyModel::placeNewRows);
}

void RezProxyModel::placeNewRows()
{
    if (dynamicSortFilter() || sortColumn() < 0)
        return;
    resortTimer.start();
}

void RezProxyModel::resortNow()
{
    if (!dynamicSortFilter() && sortColumn() >= 0)
        sort(sortColumn(), sortOrder());
}

bool RezProxyModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    if (list && left.model() == list && right.model() == list && left.column() == right.column()) {
        const std::optional<bool> before =
                list->itemOf(left)->sortsBefore(list->itemOf(right), left.column());
        if (before)
            return *before;
    }
    if (left.column() != SERIAL_COLUMN || right.column() != SERIAL_COLUMN)
        return QSortFilterProxyModel::lessThan(left, right);
    // The certificate list gives each serial's length and digits as one
    // key, already in this order; a list that gives the text is ordered
    // here by length, then text.
    const QVariant l = left.data(sortRole());
    const QVariant r = right.data(sortRole());
    if (l.typeId() == QMetaType::QByteArray && r.typeId() == QMetaType::QByteArray)
        return l.toByteArray() < r.toByteArray();
    const QString ls = l.toString();
    const QString rs = r.toString();
    if (ls.size() != rs.size())
        return ls.size() < rs.size();
    return ls < rs;
}
