#ifndef ROZI_CRLDETAIL_H
#define ROZI_CRLDETAIL_H

#include <QDialog>

#include <functional>

#include "ui_CrlDetail.h"

class a1int;
class pki_base;
class pki_crl;
class pki_x509;

// Read-only view of one revocation list: name, issuing certificate and
// signature check, version, update times, issuer name, extensions and the
// revoked entries. The opener may connect issuerIntName's doubleClicked to
// the certificate list.
class CrlDetail : public QDialog, public Ui::CrlDetail
{
    Q_OBJECT

public:
    // Finds the certificate that issuer signed with the given serial; null
    // when the certificate list holds none.
    using CertLookup = std::function<pki_base *(pki_x509 *issuer, const a1int &serial)>;

    explicit CrlDetail(QWidget *parent);

    // Names the revoked certificates with the help of the certificate list.
    // Without it, or when the list has no issuing certificate, every row
    // reads as an unknown certificate. Set it before setCrl().
    void setCertLookup(CertLookup lookup);

    // Fills the fields once. Errors of the list's accessors pass to the
    // caller, which then does not show the dialog.
    void setCrl(pki_crl *crl);

private:
    CertLookup certLookup;
};

#endif
