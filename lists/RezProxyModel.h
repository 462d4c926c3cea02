#ifndef ROZI_REZPROXYMODEL_H
#define ROZI_REZPROXYMODEL_H

#include <QSortFilterProxyModel>

// Sort proxy of the certificate view. Serial numbers (column 2) are shown
// as upper-case hexadecimal without leading zero bytes, so comparing their
// length first and then their text orders them by value; every other
// column sorts as usual.
class RezProxyModel : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit RezProxyModel(QObject *parent = nullptr);

    enum { SERIAL_COLUMN = 2 };

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;
};

#endif
