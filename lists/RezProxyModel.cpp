#include "RezProxyModel.h"

#include "pki_base.h"

RezProxyModel::RezProxyModel(QObject *parent) : QSortFilterProxyModel(parent)
{
    setDynamicSortFilter(true);
}

void RezProxyModel::setSourceModel(QAbstractItemModel *model)
{
    disconnect(beforeChange);
    disconnect(afterChange);
    list = qobject_cast<const db_base *>(model);
    // Slots run in the order they were connected: the flag is up while the
    // proxy (connected in between) handles the change.
    if (model)
        beforeChange = connect(model, &QAbstractItemModel::dataChanged, this, [this] { keepPlaces = true; });
    QSortFilterProxyModel::setSourceModel(model);
    if (model)
        afterChange = connect(model, &QAbstractItemModel::dataChanged, this, [this] { keepPlaces = false; });
}

bool RezProxyModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    if (keepPlaces) {
        // The order shown is the order kept: the proxy then finds nothing
        // to move.
        const int l = mapFromSource(left).row();
        const int r = mapFromSource(right).row();
        return sortOrder() == Qt::AscendingOrder ? l < r : r < l;
    }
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
