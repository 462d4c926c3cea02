#include "NewKey.h"

#include <QLineEdit>

#include <memory>

#include <openssl/evp.h>

#include "loadPixmap.h"

namespace {

const int usualSizes[] = { 512, 1024, 2048, 4096 };
// 2048 bits: the smallest RSA key current recommendations accept.
const int defaultSizeRow = 2;
// The rows of the type box.
const int typeRows[] = { EVP_PKEY_RSA, EVP_PKEY_DSA };

} // namespace

NewKey::NewKey(QWidget *parent)
    : QDialog(parent)
{
    form.setupUi(this);
    form.keyLength->setEditable(true);
    for (int bits : usualSizes)
        form.keyLength->addItem(QString::fromUtf8("%1 位").arg(bits));
    form.keyLength->setCurrentIndex(defaultSizeRow);
    // Return in the typed length accepts the dialog like anywhere else in
    // it, instead of only ending the edit.
    form.keyLength->setInsertPolicy(QComboBox::NoInsert);
    connect(form.keyLength->lineEdit(), &QLineEdit::returnPressed, this, &QDialog::accept);
    form.keyDesc->setFocus();
    const std::unique_ptr<QPixmap> pm(loadPixmap("bigkey.png"));
    if (pm && !pm->isNull())
        form.image->setPixmap(*pm);
}

QString NewKey::keyName() const
{
    return form.keyDesc->text();
}

int NewKey::keyType() const
{
    return form.keyType->currentIndex() == 1 ? typeRows[1] : typeRows[0];
}

QString NewKey::keyLength() const
{
    return form.keyLength->currentText();
}
