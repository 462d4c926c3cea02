/*
 * Wraps the generated revocation-list form. Each setter writes one widget and each getter reads it
 * back, so the opener's values sit in the widgets until it reads them after acceptance.
 */
#include "NewCrl.h"

#include <memory>

#include "loadPixmap.h"

NewCrl::NewCrl(QWidget *parent)
    : QDialog(parent)
{
    form.setupUi(this);
    setWindowTitle(QString::fromUtf8("新建吊销列表"));
    const std::unique_ptr<QPixmap> pm(loadPixmap("bigcrl.png"));
    // A missing or empty image leaves the form's own picture in place.
    if (pm && !pm->isNull())
        form.image->setPixmap(*pm);
}

void NewCrl::setLastUpdate(const a1time &t)
{
    form.lastUpdate->setA1time(t, 0);
}

a1time NewCrl::lastUpdate() const
{
    return form.lastUpdate->toA1time();
}

void NewCrl::setNextUpdate(const a1time &t)
{
    form.nextUpdate->setA1time(t, 0);
}

a1time NewCrl::nextUpdate() const
{
    return form.nextUpdate->toA1time();
}

void NewCrl::setDsaKey(bool dsa)
{
    form.hashAlgo->setDsaMode(dsa);
}

const EVP_MD *NewCrl::digest() const
{
    return form.hashAlgo->currentDigest();
}

bool NewCrl::authKeyId() const
{
    return form.authKeyId->isChecked();
}

void NewCrl::setIssuerAltNameAvailable(bool available)
{
    form.subAltName->setEnabled(available);
}

bool NewCrl::issuerAltName() const
{
    // A box left checked while disabled still reads false, so no alternative name is copied from
    // an issuer without one.
    return form.subAltName->isEnabled() && form.subAltName->isChecked();
}
