#ifndef ROZI_VALIDITY_H
#define ROZI_VALIDITY_H

#include <QDateTimeEdit>

#include "a1time.h"

// Date-time editor for validity and update dates. The clock fields shown
// are UTC: nothing is ever converted to or from local time.
class Validity : public QDateTimeEdit
{
    Q_OBJECT

public:
    explicit Validity(QWidget *parent = nullptr);

    // The shown fields as a UTC time; the current time when they do not
    // form one.
    a1time toA1time() const;
    // Mode 1 shows the day at 00:00:00, mode -1 at 23:59:59, mode 0 keeps
    // the time's own clock.
    void setA1time(const a1time &t, int mode);

public slots:
    void setNow();
};

#endif
