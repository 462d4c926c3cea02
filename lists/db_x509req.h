#ifndef ROZI_DB_X509REQ_H
#define ROZI_DB_X509REQ_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

#include "NewX509Settings.h"
#include "db_x509super.h"
#include "SafeFile.h"

class NewX509Sources;
class pki_temp;
class pki_x509req;

// The request list: PKCS#10 requests (and those made from an SPKAC). It
// refuses duplicates on import, creates requests through the wizard,
// exports and shows them, and hands a request to the certificate list for
// signing (newCert).
class db_x509req : public db_x509super
{
    Q_OBJECT

public:
    db_x509req(const QString &dbFile, QMainWindow *mainwin, DbLists *lists = nullptr);
    ~db_x509req() override;

    static QString duplicateText(const pki_x509req *held);
    static QString spkacExportText(const pki_x509req *req);

    pki_base *createPKI() override;
    // The list owns item from the call on when the call returns (a refused
    // duplicate is deleted, the held request returned). When it throws,
    // nothing changed and item is still the caller's.
    pki_base *importPKI(pki_base *item) override;
    void attachPKI(pki_base *item) override;
    void detachPKI(const QModelIndex &index) override;
    // The first request of the list with the same encoding as item, found
    // through an index instead of a walk of the list.
    pki_base *findEqual(const pki_base *item) const;
    void popupMenu(QContextMenuEvent *event, const QModelIndex &index) override;

    // What the wizard asks of the request list: the names of the requests
    // for its request box and the request behind a name.
    QStringList requestNames() const;
    pki_x509req *findRequest(const QString &name) const;
    // The wizard's view of the open database. The shell hands over the one
    // that knows all five lists (it must outlive this list); without one
    // the list offers its own, which knows the keys and requests only (no
    // templates, no signers).
    void setWizardSources(NewX509Sources *sources);
    NewX509Sources *getWizardSources() const;
    // The object lists and mandatory subject entries the wizard offers;
    // until set, the object lists of the installation directory.
    void setWizardSettings(const NewX509Settings &settings);

    // Writes req to fileName as PEM or DER. A request made from an SPKAC
    // has no PKCS#10 signature of its own and is refused. A relative name
    // is taken below the working directory, which then becomes the file's
    // directory. An empty name writes nothing.
    void exportReq(pki_x509req *req, const QString &fileName, bool pem, SafeFile::Agreement agreed = SafeFile::Agreement());

signals:
    void newCert(pki_x509req *req);

public slots:
    void newItem(pki_temp *temp);
    void newItem();
    void load();
    void store() override;
    void showPki(pki_base *item) override;
    void signReq();

private:
    // Runs the wizard for a new request (preset from temp when given) and
    // stores what it makes. The one place where the wizard is opened.
    void runRequestWizard(pki_temp *temp);

    NewX509Sources *wizardSources;
    std::unique_ptr<NewX509Sources> ownSources;
    NewX509Settings wizardSettings;
    // The requests in the list by a digest of their encoding, in the order
    // they came.
    QHash<QByteArray, QList<pki_x509req *>> byEncoding;
};

#endif
