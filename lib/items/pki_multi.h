#ifndef ROZI_PKI_MULTI_H
#define ROZI_PKI_MULTI_H

#include <QString>

#include <memory>
#include <vector>

#include "pki_base.h"

class pemBundle;

// Several items read from one file, for the import collector, which
// unpacks them in order and deletes the container; never stored. It also
// says what the file held beside them that was not read, and why, so the
// operator learns of it instead of losing it without a word.
class pki_multi : public pki_base
{
    Q_OBJECT

public:
    explicit pki_multi(const QString &name = QString());
    ~pki_multi() override;

    // Takes ownership of item (null: nothing).
    void append(pki_base *item);
    // Every certificate of pem, read from the file fname, in file order:
    // made from the DER the bundle kept, so none has its public key decoded
    // only to be stored. They are named and trusted as a file of one
    // certificate names and trusts it.
    void appendCertificates(pemBundle &pem, const QString &fname);
    int count() const { return int(items.size()); }
    // Hands every item to the caller, in order; the container is empty
    // afterwards.
    std::vector<std::unique_ptr<pki_base>> takeItems();

    // What was not read, and why; empty when the file held nothing else.
    QString getLeftOut() const { return leftOut; }
    void setLeftOut(const QString &text) { leftOut = text; }

private:
    std::vector<std::unique_ptr<pki_base>> items;
    QString leftOut;
};

#endif
