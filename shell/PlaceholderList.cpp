/*
 * Builds a generic list for one record kind: the constructor takes the dump directory, the delete
 * question and the column titles from a table row chosen by the kind, then calls readPKIs, and
 * createPKI gives each record an empty object of that kind's class. Export and detail requests
 * only open an information box.
 */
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
    // What the list of each kind will show: its dump directory, its
    // delete question and the titles of its items' columns.
    struct Look {
        const char *dumpDir;
        const char *deleteText;
        const char *headers;
    };
    static const Look looks[] = {
        { "base", "", "名称" },
        { "keys", "删除私钥", "名称|类型|密钥长度|使用|口令" },
        { "requests", "删除证书申请", "名称|主题" },
        { "certificates", "删除证书", "内部名称|公开名称|序列号|失效日期|信任状态|吊销状态" },
        { "crls", "删除吊销列表", "名称|签署者|公开名称|已吊销计数|下次更新" },
        { "templates", "删除模版", "名称|类型" },
    };
    // The kind itself is the row index, so row k belongs to kind k from KEY_RECORD to TEMP_RECORD;
    // any kind outside that range gets the first row, which has an empty delete question.
    const Look &look = looks[kind >= KEY_RECORD && kind <= TEMP_RECORD ? kind : 0];
    dumpDir = look.dumpDir;
    deleteText = QString::fromUtf8(look.deleteText);
    for (const QString &title : QString::fromUtf8(look.headers).split('|'))
        headers << title;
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
