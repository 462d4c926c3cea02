#ifndef ROZI_NEWCRL_H
#define ROZI_NEWCRL_H

#include <QDialog>

#include <openssl/evp.h>

#include "a1time.h"
#include "ui_NewCrl.h"

// The dates, digest and extensions of a revocation list a CA is to issue.
// The opener fills it, runs it and, after acceptance, reads the values and
// makes the list; the dialog signs nothing.
class NewCrl : public QDialog
{
    Q_OBJECT

public:
    explicit NewCrl(QWidget *parent);

    void setLastUpdate(const a1time &t);
    a1time lastUpdate() const;
    void setNextUpdate(const a1time &t);
    a1time nextUpdate() const;
    // A DSA key signs with fewer digests: only those are offered.
    void setDsaKey(bool dsa);
    const EVP_MD *digest() const;
    bool authKeyId() const;
    // The issuer's alternative name can be copied only from an issuer that
    // has one; otherwise the box is off and issuerAltName() false.
    void setIssuerAltNameAvailable(bool available);
    bool issuerAltName() const;

private:
    Ui::NewCrl form;
};

#endif
