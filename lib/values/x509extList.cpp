/*
 * Wraps a list of x509ext with HTML rendering, removal by predicate, conversion to and from the
 * library's extension stack, and merging. getStack and setStack copy each extension across, so the
 * list and a stack never share one. merge keeps one entry per kind of extension among the valid
 * entries.
 */
#include "x509extList.h"

#include <QStringList>

#include <algorithm>
#include <new>

#include "openssl_ptr.h"

QString x509extList::getHtml(const QString &sep) const
{
    QStringList blocks;
    for (const x509ext &e : *this)
        blocks << e.getHtml();
    return blocks.join(sep);
}

bool x509extList::delInvalid()
{
    // removeIf returns how many entries it removed, so any count above zero means the list
    // changed.
    return removeIf([](const x509ext &e) { return !e.isValid(); }) > 0;
}

bool x509extList::delByNid(int nid)
{
    return removeIf([nid](const x509ext &e) { return e.getNid() == nid; }) > 0;
}

STACK_OF(X509_EXTENSION) *x509extList::getStack() const
{
    X509ExtStackPtr sk(sk_X509_EXTENSION_new_null());
    if (!sk)
        throw std::bad_alloc();
    for (const x509ext &e : *this) {
        // copy is released only after the push succeeds, because from then on the stack holds it;
        // if the push fails, copy's owner still frees it.
        X509ExtensionPtr copy(e.get());
        if (!sk_X509_EXTENSION_push(sk.get(), copy.get()))
            throw std::bad_alloc();
        copy.release();
    }
    return sk.release();
}

void x509extList::setStack(const STACK_OF(X509_EXTENSION) *sk)
{
    clear();
    // The library counts a null stack as -1, so the loop never runs and a null sk just leaves the
    // list cleared.
    for (int i = 0; i < sk_X509_EXTENSION_num(sk); i++)
        append(x509ext(sk_X509_EXTENSION_value(sk, i)));
}

x509extList x509extList::merge(const x509extList &added)
{
    x509extList replaced;
    for (const x509ext &e : added) {
        if (!e.isValid())
            continue;
        // Only valid entries can take in an added one, so an invalid entry of the same kind is
        // passed over and the added extension is appended instead.
        auto present = std::find_if(begin(), end(), [&e](const x509ext &p) {
            return p.isValid() && p.sameKind(e);
        });
        if (present == end()) {
            append(e);
        } else if (present->isList()) {
            *present = present->mergedWith(e);
        } else {
            // Replacing with an identical extension is not reported. For example, basicConstraints
            // CA:FALSE replaced by CA:TRUE returns the CA:FALSE entry, while a list kind such as
            // subjectAltName DNS:a merged with DNS:b becomes DNS:a,DNS:b and returns nothing.
            if (!present->sameAs(e))
                replaced << *present;
            *present = e;
        }
    }
    return replaced;
}
