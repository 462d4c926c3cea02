#ifndef ROZI_CERTEXTEND_H
#define ROZI_CERTEXTEND_H

#include <QDialog>

#include "ui_CertExtend.h"

// The new validity of a certificate being renewed. The caller reads
// notBefore and notAfter after acceptance and renews the certificate itself;
// the count, unit and midnight fields only feed the calculator.
class CertExtend : public QDialog, public Ui::CertExtend
{
    Q_OBJECT

public:
    explicit CertExtend(QWidget *parent);

public slots:
    // Fills both editors from the count, the unit and the midnight box.
    void applyTimeDiff();
    // A period that ends before it starts is refused; the dialog stays open
    // with the dates as the operator left them.
    void accept() override;
};

#endif
