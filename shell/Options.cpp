#include "Options.h"

#include <openssl/objects.h>

#include "MainWindow.h"

Options::Options(const QList<int> &dnNids, const QString &mandatory, QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);
    for (int nid : dnNids) {
        if (const char *ln = OBJ_nid2ln(nid))
            extDNobj->addItem(QString::fromUtf8(ln));
    }
    // A stored short name the library does not know is dropped here, so it
    // is not written back as the undefined object.
    if (!mandatory.isEmpty()) {
        for (const QString &sn : mandatory.split(',')) {
            const int nid = OBJ_sn2nid(sn.toLatin1().constData());
            if (nid != NID_undef)
                extDNlist->addItem(QString::fromUtf8(OBJ_nid2ln(nid)));
        }
    }
    stringKeys = MainWindow::stringOptKeys;
    mbstring->addItem(QString::fromUtf8("自动检测（默认）"));
    mbstring->addItem(QString::fromUtf8("可打印字符及T61"));
    mbstring->addItem(QString::fromUtf8("PKIX推荐(RFC2459)"));
    mbstring->addItem(QString::fromUtf8("只用UTF8字符集(RFC2459)"));
}

// Only names the library knows can become mandatory: an empty choice or an
// unknown name would be stored as the undefined object.
void Options::on_extDNadd_clicked()
{
    const QString name = extDNobj->currentText();
    if (name.isEmpty() || OBJ_ln2nid(name.toUtf8().constData()) == NID_undef)
        return;
    extDNlist->addItem(name);
}

void Options::on_extDNdel_clicked()
{
    const int row = extDNlist->currentRow();
    if (row >= 0)
        delete extDNlist->takeItem(row);
}

QString Options::getDnString() const
{
    QStringList names;
    for (int i = 0; i < extDNlist->count(); i++) {
        const int nid = OBJ_ln2nid(extDNlist->item(i)->text().toUtf8().constData());
        if (nid != NID_undef)
            names << QString::fromUtf8(OBJ_nid2sn(nid));
    }
    return names.join(',');
}

void Options::setStringOpt(const QString &key)
{
    const int index = int(stringKeys.indexOf(key));
    mbstring->setCurrentIndex(index < 0 ? 0 : index);
}

QString Options::getStringOpt() const
{
    return stringKeys.value(mbstring->currentIndex(), stringKeys.value(0));
}
