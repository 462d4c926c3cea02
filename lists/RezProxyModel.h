#ifndef ROZI_REZPROXYMODEL_H
#define ROZI_REZPROXYMODEL_H

#include <QPointer>
#include <QSortFilterProxyModel>

#include "db_base.h"

// Sort proxy of the certificate view. Serial numbers (column 2) are shown
// as upper-case hexadecimal without leading zero bytes, so comparing their
// length first and then their text orders them by value (the certificate
// list hands over both as one key); every other column sorts as usual, by
// the list's sort values.
//
// Rows keep their places when their data change, until the operator sorts
// again; a row that comes in takes its sorted place at once, found by a
// binary search among its siblings, so one new certificate costs a few
// comparisons, not a sort of every row.
class RezProxyModel : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit RezProxyModel(QObject *parent = nullptr);

    enum { SERIAL_COLUMN = 2 };

    void setSourceModel(QAbstractItemModel *model) override;

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    // The proxy sorts dynamically, which places new rows; while it takes
    // in changed data, rows compare by the places they have, so none
    // moves.
    bool keepPlaces = false;
    QMetaObject::Connection beforeChange, afterChange;
    // The list behind the proxy, whose items compare without QVariant;
    // null for any other model.
    QPointer<const db_base> list;
};

#endif
