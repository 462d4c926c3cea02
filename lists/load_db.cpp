/*
 * Supplies only the database dialogs' filter and caption; loadFile returns null.
 */
#include "load_db.h"

load_db::load_db()
{
    setOwn(QString::fromUtf8("数据库( *.vdb );;"), QString::fromUtf8("打开ROZI数据库"));
}
