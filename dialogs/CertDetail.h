#ifndef ROZI_CERTDETAIL_H
#define ROZI_CERTDETAIL_H

#include <QDialog>

#include "ui_CertDetail.h"

class pki_x509;

// Read-only view of one certificate. The opener may connect the name labels
// privKey and signCert (doubleClicked(QString)) to a look-up by name; the
// dialog itself reaches no list.
class CertDetail : public QDialog, public Ui::CertDetail
{
    Q_OBJECT

public:
    explicit CertDetail(QWidget *parent);

    // Fills every field from cert. An error is shown in a warning box over
    // the dialog and leaves the remaining fields empty; nothing is thrown.
    void setCert(pki_x509 *cert);
};

#endif
