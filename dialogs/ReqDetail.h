#ifndef ROZI_REQDETAIL_H
#define ROZI_REQDETAIL_H

#include <QDialog>

#include <openssl/asn1.h>

#include "ui_ReqDetail.h"

class CopyLabel;
class pki_x509req;

// Read-only view of one certificate request: name, signature check, linked
// key, signature algorithm, subject, attributes and requested extensions.
// The opener may connect privKey's doubleClicked to the key list.
class ReqDetail : public QDialog, public Ui::ReqDetail
{
    Q_OBJECT

public:
    explicit ReqDetail(QWidget *parent);

    // Fills every field once. An error stops the filling and is shown in a
    // warning box; the later fields stay as the form left them.
    void setReq(pki_x509req *req);

    // A new copyable label for one attribute value, shown according to its
    // ASN.1 type: character strings as text, everything else (objects,
    // booleans, NULL, numbers, times, binary and structured values) in a
    // form of its own, never read as a string.
    CopyLabel *labelFromAsn1String(const ASN1_TYPE *value);

private:
    void fillAttributes(pki_x509req *req);
};

#endif
