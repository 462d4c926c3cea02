#ifndef ROZI_COPYLABEL_H
#define ROZI_COPYLABEL_H

#include <QLabel>

// A label whose text the operator can select and copy.
class CopyLabel : public QLabel
{
    Q_OBJECT

public:
    explicit CopyLabel(QWidget *parent = nullptr);
};

#endif
