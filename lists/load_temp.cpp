/*
 * Reads template (.rez) files into a new pki_temp, which the unique_ptr deletes if loading throws.
 */
#include "load_temp.h"

#include <memory>

#include "pki_temp.h"

load_temp::load_temp()
{
    setOwn(QString::fromUtf8("模版( *.rez );;"),
           QString::fromUtf8("导入ROZI模版"));
}

pki_base *load_temp::loadFile(const QString &fname)
{
    std::unique_ptr<pki_temp> item(new pki_temp(fname));
    item->loadFromFile(fname);
    return item.release();
}
