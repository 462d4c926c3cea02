#ifndef ROZI_X509EXTLIST_H
#define ROZI_X509EXTLIST_H

#include <QList>
#include <QString>

#include <openssl/x509.h>

#include "x509ext.h"

// An ordered list of extensions, as certificates, requests and CRLs carry them.
class x509extList : public QList<x509ext>
{
public:
    using QList<x509ext>::QList;

    // getHtml() of every entry, joined with sep.
    QString getHtml(const QString &sep) const;
    // Both return true when at least one entry was removed.
    bool delInvalid();
    bool delByNid(int nid);
    // A new stack of copies in list order; the caller frees the stack and
    // its contents.
    STACK_OF(X509_EXTENSION) *getStack() const;
    // Replaces the list by copies of the extensions of sk; null empties it.
    void setStack(const STACK_OF(X509_EXTENSION) *sk);
    // Adds the valid entries of added, so that each kind stays once: a
    // list extension already present takes in the items it lacks, any
    // other present one is replaced in its place. Returns the replaced
    // entries whose value differs from what took their place.
    x509extList merge(const x509extList &added);
};

#endif
