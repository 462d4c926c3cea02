/*
 * Maps the three trust values onto the buttons trust0, trust1 and trust2, and reads the checked
 * button back as a value.
 */
#include "TrustState.h"

#include <memory>

#include "loadPixmap.h"
#include "pki_x509.h"

TrustState::TrustState(QWidget *parent)
    : QDialog(parent)
{
    form.setupUi(this);
    const std::unique_ptr<QPixmap> pm(loadPixmap("bigcert.png"));
    if (pm && !pm->isNull())
        form.image->setPixmap(*pm);
}

void TrustState::setCertName(const QString &name)
{
    form.certName->setText(name);
}

void TrustState::setInheritable(bool inheritable)
{
    form.trust1->setEnabled(inheritable);
}

// Any value other than trustAlways or trustInherit checks trust0, so an unknown value reads back
// as trustNone.
void TrustState::setTrust(int trust)
{
    (trust == trustAlways ? form.trust2 : trust == trustInherit ? form.trust1 : form.trust0)->setChecked(true);
}

int TrustState::trust() const
{
    // Buttons are tested from trust2 down; with none checked the result is trustNone.
    return form.trust2->isChecked() ? trustAlways : form.trust1->isChecked() ? trustInherit : trustNone;
}
