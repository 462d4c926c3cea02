/*
 * Fills a read-only key dialog from a pki_key. The constructor builds the form once; setKey then
 * writes the name, the size and whether the private part is held, and picks captions and values by
 * key type. RSA shows its public exponent and modulus, DSA relabels the same two fields for its
 * own numbers, and any other type only gets a heading.
 */
#include "KeyDetail.h"

#include <memory>

#include <openssl/evp.h>

#include "MessageBox.h"
#include "loadPixmap.h"
#include "pki_key.h"

KeyDetail::KeyDetail(QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);
    setWindowTitle(QString::fromUtf8("私钥明细"));
    std::unique_ptr<QPixmap> pic(loadPixmap("bigkey.png"));
    image->setPixmap(*pic);
    keyDesc->setReadOnly(true);
}

void KeyDetail::setKey(pki_key *key)
{
    keyDesc->setText(key->getIntName());
    keyLength->setText(key->getLengthText());
    keyPrivEx->clearToolTip();
    // A key without its private part marks that field red; one holding it, green.
    if (key->isPubKey()) {
        keyPrivEx->setText(QString::fromUtf8("无效"));
        keyPrivEx->setRedText();
    } else {
        keyPrivEx->setText(QString::fromUtf8("有效"));
        keyPrivEx->setGreenText();
    }

    switch (key->getKeyType()) {
    case EVP_PKEY_RSA:
        // The form's heading names a private key; a key without its
        // private part must not be presented as one.
        if (key->isPubKey()) {
            // Plain text, so the heading is never read as rich-text markup.
            tlHeader->setTextFormat(Qt::PlainText);
            tlHeader->setText(QString::fromUtf8("RSA 公钥详细信息"));
        }
        keyPubEx->setText(key->getPubExponent());
        keyModulus->setText(key->getModulus());
        break;
    // DSA reuses the RSA fields: the exponent field takes the subprime and the modulus field the
    // public value, so their captions are replaced first.
    case EVP_PKEY_DSA:
        tlPubEx->setText(QString::fromUtf8("子集"));
        tlModulus->setText(QString::fromUtf8("公钥"));
        tlPrivEx->setText(QString::fromUtf8("私钥"));
        tlHeader->setTextFormat(Qt::PlainText);
        tlHeader->setText(QString::fromUtf8("DSA密钥明细"));
        keyPubEx->setText(key->getSubprime());
        keyModulus->setText(key->getDsaPubKey());
        break;
    // Other key types leave the number fields as the form left them.
    default:
        tlHeader->setTextFormat(Qt::PlainText);
        tlHeader->setText(QString::fromUtf8("未知密钥"));
        break;
    }
}
