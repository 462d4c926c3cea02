#ifndef ROZI_REZPROXYMODEL_H
#define ROZI_REZPROXYMODEL_H

#include <QPointer>
#include <QSortFilterProxyModel>
#include <QTimer>

#include "db_base.h"

// Sort proxy of the certificate view. Serial numbers (column 2) are shown
// as upper-case hexadecimal without leading zero bytes, so comparing their
// length first and then their text orders them by value (the certificate
// list hands over both as one key); every other column sorts as usual, by
// the list's sort values.
//
// Without dynamic sorting rows keep their places when their data change,
// but rows that come in still take their sorted places: once the items of
// one import have arrived, the proxy sorts again (once per import, not once
// per item).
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
    void placeNewRows();
    void resortNow();

    // Rows arriving one by one (an import) are sorted in once they stop
    // arriving for a moment, not once per turn of the event loop.
    QTimer resortTimer;
    // The list behind the proxy, whose items compare without QVariant;
    // null for any other model.
    QPointer<const db_base> list;
};

#endif
