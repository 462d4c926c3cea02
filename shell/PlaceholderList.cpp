#include "PlaceholderList.h"

#include <QMainWindow>

#include "MessageBox.h"
#include "db_file.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"

PlaceholderList::PlaceholderList(int kind_, const QString &dbFile, QMainWindow *mainwin, DbLists *lists)
    : db_base(dbFile, mainwin, lists), kind(kind_)
{
    static const char *const dumpDirs[] = { "", "keys", "requests", "certificates", "crls", "templates" };
    if (kind >= KEY_RECORD && kind <= TEMP_RECORD)
        dumpDir = dumpDirs[kind];
    headers << QString::fromUtf8("内部名称");
    readPKIs();
}

pki_base *PlaceholderList::createPKI()
{
    switch (kind) {
    case KEY_RECORD:
        return new pki_key();
    case REQ_RECORD:
        return new pki_x509req();
    case CERT_RECORD:
        return new pki_x509();
    case CRL_RECORD:
        return new pki_crl();
    case TEMP_RECORD:
        return new pki_temp();
    default:
        return db_base::createPKI();
    }
}

void PlaceholderList::store()
{
    MessageBox::information(mainwin, QString::fromUtf8("此功能尚未提供。"));
}

void PlaceholderList::showPki(pki_base *)
{
    MessageBox::information(mainwin, QString::fromUtf8("此功能尚未提供。"));
}
