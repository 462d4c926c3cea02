#ifndef ROZI_NEWKEY_H
#define ROZI_NEWKEY_H

#include <QDialog>
#include <QString>

#include "ui_NewKey.h"

// The name, type and length of a key to generate. The length is offered
// in the usual sizes (2048 bits first) and may be typed; the opener reads
// the text as typed and judges it. The dialog generates nothing.
class NewKey : public QDialog
{
    Q_OBJECT

public:
    explicit NewKey(QWidget *parent);

    QString keyName() const;
    // EVP_PKEY_RSA or EVP_PKEY_DSA.
    int keyType() const;
    QString keyLength() const;

private:
    Ui::NewKey form;
};

#endif
