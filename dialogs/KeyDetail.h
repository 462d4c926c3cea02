#ifndef ROZI_KEYDETAIL_H
#define ROZI_KEYDETAIL_H

#include <QDialog>

#include "ui_KeyDetail.h"

class pki_key;

// Read-only view of one key: name, size, whether the private part is held
// and the public numbers.
class KeyDetail : public QDialog, public Ui::KeyDetail
{
    Q_OBJECT

public:
    explicit KeyDetail(QWidget *parent);

    // Fills the fields once. Errors of the key's accessors pass to the
    // caller, which then does not show the dialog.
    void setKey(pki_key *key);
};

#endif
