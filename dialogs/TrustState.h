#ifndef ROZI_TRUSTSTATE_H
#define ROZI_TRUSTSTATE_H

#include <QDialog>
#include <QString>

#include "ui_TrustState.h"

// The operator's trust in one certificate: never, as its signer, always
// (trustNone, trustInherit, trustAlways). The opener fills it, runs it and,
// after acceptance, reads trust() and applies it; the dialog changes nothing.
class TrustState : public QDialog
{
    Q_OBJECT

public:
    explicit TrustState(QWidget *parent);

    void setCertName(const QString &name);
    // The middle choice; off for a certificate with nothing to inherit
    // from (it signed itself).
    void setInheritable(bool inheritable);
    void setTrust(int trust);
    int trust() const;

private:
    Ui::TrustState form;
};

#endif
