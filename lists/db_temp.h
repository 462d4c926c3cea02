#ifndef ROZI_DB_TEMP_H
#define ROZI_DB_TEMP_H

#include <QString>
#include <QStringList>

#include <memory>

#include "NewX509Settings.h"
#include "db_base.h"
#include "SafeFile.h"

class NewX509Sources;
class pki_temp;

// The template list: the database's templates, and a read-only set of
// predefined templates read from the installation directory each time a
// database is opened. Both are offered to the wizard, the predefined ones
// under the prefix "[default] ".
class db_temp : public db_base
{
    Q_OBJECT

public:
    // Predefined templates come from predefDir; an empty name stands for
    // the installation directory.
    db_temp(const QString &dbFile, QMainWindow *mainwin, DbLists *lists = nullptr,
            const QString &predefDir = QString());
    ~db_temp() override;

    static const QString defaultPrefix;

    pki_base *createPKI() override;
    // The type column names the kind of certificate the template makes, as
    // the wizard's basic-constraints box does.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // Renaming a template renames it in the CAs that name it as their
    // default template, in the same save; on failure nothing is renamed.
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    void popupMenu(QContextMenuEvent *event, const QModelIndex &index) override;

    // "[default] " + name of each predefined template, then the stored
    // templates' names.
    QStringList templateChoices() const;
    // A name with the prefix names a predefined template, any other a
    // stored one; null when none. The list keeps the template.
    pki_temp *findByName(const QString &name) const;
    // A copy of the template a choice names, owned by the caller.
    std::unique_ptr<pki_temp> templateCopy(const QString &choice) const;
    QList<pki_temp *> predefinedTemplates() const;
    // The files that could not be read as templates, with the warning that
    // named them all at once (empty when every file was read).
    QStringList brokenPredefs() const { return broken; }

    // Edits t in the wizard's template mode; true when accepted (t then
    // holds the form).
    bool execTempDialog(pki_temp *t);
    // execTempDialog, then the record is rewritten.
    bool alterTemp(pki_temp *t);
    // Copy named "<name> 复制", added to the list.
    pki_temp *duplicate(pki_temp *t);
    // Writes t as a template file; the file's directory becomes the working
    // directory. An empty name writes nothing.
    void exportTemp(pki_temp *t, const QString &fileName, SafeFile::Agreement agreed = SafeFile::Agreement());
    // Reads one template file and adds it.
    pki_base *importFile(const QString &fileName);

    void setWizardSources(NewX509Sources *sources);
    NewX509Sources *getWizardSources();
    void setWizardSettings(const NewX509Settings &settings);

signals:
    void newReq(pki_temp *temp);
    void newCert(pki_temp *temp);

public slots:
    void newItem();
    void changeTemp();
    void showPki(pki_base *item) override;
    void load();
    void store() override;
    void certFromTemp();
    void reqFromTemp();
    void alterTemp();
    void duplicateTemp();

private:
    void loadPredefs(const QString &dir);
    pki_temp *current() const;

    pki_temp *predefs;
    QStringList broken;
    NewX509Sources *wizardSources = nullptr;
    std::unique_ptr<NewX509Sources> ownSources;
    NewX509Settings wizardSettings;
};

#endif
