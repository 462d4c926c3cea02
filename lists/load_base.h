#ifndef ROZI_LOAD_BASE_H
#define ROZI_LOAD_BASE_H

#include <QString>

class pki_base;

// An import descriptor: what the open-file dialog shows for one kind of
// file (filter and caption) and how one chosen file becomes one new item.
// The base offers all files and loads nothing.
class load_base
{
public:
    load_base();
    virtual ~load_base();

    // Loads the named file into a new item owned by the caller; null when
    // nothing was loaded. Failures throw errorEx after freeing what was made.
    virtual pki_base *loadFile(const QString &fname);

    QString filter;
    QString caption;

protected:
    // Puts a descriptor's own filter entries in front of the base's.
    void setOwn(const QString &ownFilter, const QString &ownCaption);
};

#endif
