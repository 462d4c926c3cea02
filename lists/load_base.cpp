/*
 * Base import descriptor: it offers all files and loads nothing; subclasses put their own filters
 * first with setOwn.
 */
#include "load_base.h"

load_base::load_base()
    : filter(QString::fromUtf8("所有文件( *.* )"))
{
}

load_base::~load_base() = default;

pki_base *load_base::loadFile(const QString &)
{
    return nullptr;
}

void load_base::setOwn(const QString &ownFilter, const QString &ownCaption)
{
    // The own entries go in front, so the list ends with the all-files entry.
    filter = ownFilter + filter;
    caption = ownCaption;
}
