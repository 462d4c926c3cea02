#include "hashBox.h"

// MD2 is gone from the library, so its row is gone too.
hashBox::digestRow hashBox::digestTable[] = {
    { "MD 5", nullptr },
    { "SHA 1", nullptr },
    { "SHA 256", nullptr },
    { "SHA 512", nullptr },
    { nullptr, nullptr },
};

static const char fallbackHash[] = "SHA 256";
static const char dsaHash[] = "SHA 1";

int hashBox::defaultIndex = hashBox::rowOf(QString::fromLatin1(fallbackHash));

hashBox::hashBox(QWidget *parent)
    : QComboBox(parent), savedIndex(defaultIndex), dsaMode(false)
{
    fillDigestTable();
    for (int i = 0; digestTable[i].name; i++)
        addItem(QString::fromLatin1(digestTable[i].name));
    setCurrentDefault();
}

void hashBox::fillDigestTable()
{
    digestTable[0].md = EVP_md5();
    digestTable[1].md = EVP_sha1();
    digestTable[2].md = EVP_sha256();
    digestTable[3].md = EVP_sha512();
}

int hashBox::rowOf(const QString &name)
{
    for (int i = 0; digestTable[i].name; i++) {
        if (name == QLatin1String(digestTable[i].name))
            return i;
    }
    return -1;
}

void hashBox::setCurrentDefault()
{
    setCurrentIndex(defaultIndex);
}

void hashBox::setDsaMode(bool on)
{
    if (on == dsaMode)
        return;
    dsaMode = on;
    if (on) {
        savedIndex = currentIndex();
        setCurrentIndex(rowOf(QString::fromLatin1(dsaHash)));
        setEnabled(false);
    } else {
        setCurrentIndex(savedIndex);
        setEnabled(true);
    }
}

const EVP_MD *hashBox::currentDigest() const
{
    if (dsaMode)
        return EVP_sha1();
    int row = currentIndex();
    return row < 0 ? nullptr : digestTable[row].md;
}

QString hashBox::currentHashName() const
{
    if (dsaMode)
        return QString::fromLatin1(dsaHash);
    return currentText();
}

int hashBox::saveAsDefault()
{
    defaultIndex = currentIndex();
    return defaultIndex;
}

void hashBox::setDefaultHash(const QString &name)
{
    // Databases written before MD2 went away may still name it.
    int row = rowOf(name == QLatin1String("MD 2") ? QString::fromLatin1(fallbackHash) : name);
    if (row >= 0)
        defaultIndex = row;
}
