/*
 * Holds keys and indexes them by their public-key bits, so that an incoming key can be found equal
 * to one already held and then added, refused or merged into a held public-only key. attachPKI and
 * detachPKI keep that index in step with the tree and emit newKey and delKey. A merge done inside
 * an import batch keeps the replaced public key alive until importBatchDone learns whether the
 * batch committed. Key generation runs on one KeyGenerator at a time: generateKey records the
 * pending name and requester, generationFinished reads them back and stores the key through
 * importPKI, and settleGeneration lets a caller wait for a run or cancel it. Export, details, the
 * password mode and the context menu act on the key under currentIdx.
 */
#include "db_key.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>
#include <QProgressBar>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QStatusBar>

#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "ExportFileName.h"
#include "ExportKey.h"
#include "ExportTarget.h"
#include "KeyDetail.h"
#include "KeyGenerator.h"
#include "DuplicateReport.h"
#include "MessageBox.h"
#include "NewKey.h"
#include "RezTreeView.h"
#include "ShellBridge.h"
#include "db_file.h"
#include "errorEx.h"
#include "importFiles.h"
#include "loadPixmap.h"
#include "load_key.h"
#include "pki_key.h"

namespace {

// Sizes that pass without a question.
const int USUAL_MIN_BITS = 512;
// A size outside 512 to 4096 bits is not refused; confirmKeySize asks the operator first.
const int USUAL_MAX_BITS = 4096;
// Anything below this is refused outright, before the generator's own rules are consulted.
const int SMALLEST_BITS = 32;

void setBigKeyPicture(QLabel *label)
{
    // The label keeps whatever picture it had when the pixmap cannot be loaded or is null.
    const std::unique_ptr<QPixmap> pm(loadPixmap("bigkey.png"));
    if (pm && !pm->isNull())
        label->setPixmap(*pm);
}

pki_key *keyOf(pki_base *item)
{
    // Null both for a null item and for an item that is not a key.
    return qobject_cast<pki_key *>(item);
}

}

db_key::db_key(const QString &dbFile, QMainWindow *mainwin, DbLists *lists)
    : db_base(dbFile, mainwin, lists), generator(nullptr), progressBar(nullptr),
      requesterPending(false), quietCancel(false)
{
    // The headers define five columns; keyUseChanged repaints up to the last of them, so a new
    // column must be added here.
    rootItem->setIntName("[key root]");
    headers << QString("名称") << QString("类型") << QString("密钥长度") << QString("使用")
            << QString("口令");
    deleteText = "删除私钥";
    if (mainwin)
        view = mainwin->findChild<RezTreeView *>("keyView");
    readPKIs();
    dumpDir = "keys";
}

db_key::~db_key()
{
    // Public keys replaced by a merge in a batch that never ended are owned only by mergedInBatch,
    // so they are freed here.
    for (const mergedKey &m : std::as_const(mergedInBatch))
        delete m.held;
    // The worker must be gone before the list is.
    delete generator;
    generator = nullptr;
    removeProgressBar();
}

// ---- import rules -------------------------------------------------------------

db_key::importAction db_key::importRule(const pki_key *held, const pki_key *incoming)
{
    // Every pairing other than a private key over a held public key is refused: public over
    // private, private over private and public over public all count as duplicates.
    if (!held)
        return importAdd;
    // Only a private key can add anything to a public key already held.
    if (incoming->isPrivKey() && held->isPubKey())
        return importMerge;
    return importRefuse;
}

QString db_key::duplicateText(const pki_key *held)
{
    return "数据库中已有此私钥：\n'" + held->getIntName() + "'\n不能再导入";
}

QString db_key::mergeText(const pki_key *held)
{
    return "数据库中已含有此私钥的公开部分：\n'" + held->getIntName() +
           "'\n将会和新私钥的机密部分合并";
}

pki_base *db_key::createPKI()
{
    // A blank RSA-typed key with an empty name.
    return new pki_key(QString(), EVP_PKEY_RSA);
}

pki_base *db_key::importPKI(pki_base *item)
{
    // When this throws, item is still the caller's. On return the list owns the key, except on
    // refusal: the incoming key is then deleted and the held one is returned.
    pki_key *key = keyOf(item);
    if (!key)
        throw errorEx("不是密钥，不能导入密钥列表", "db_key");
    pki_key *held = keyOf(findEqual(key));
    switch (importRule(held, key)) {
    case importAdd:
        addPKI(key);
        return key;
    case importRefuse:
        DuplicateReport::refused(nullptr, duplicateText(held), held->getIntName());
        delete key;
        return held;
    case importMerge:
        MessageBox::information(nullptr, mergeText(held));
        // After the merge the returned key is the incoming object, which now carries the held
        // key's name.
        mergeInto(held, key);
        return key;
    }
    // Reached only if importRule yields a value outside the three handled cases.
    return key;
}

void db_key::mergeInto(pki_key *held, pki_key *incoming)
{
    // The new key takes the held key's name and its record: the new copy
    // is appended before the old one is flagged, so a failed write leaves
    // the public key stored as it was.
    const QString incomingName = incoming->getIntName();
    incoming->setIntName(held->getIntName());
    try {
        // On a failed save the incoming key gets its own name back and the held key stays attached
        // and unchanged.
        savePKI(incoming);
    } catch (errorEx &) {
        incoming->setIntName(incomingName);
        throw;
    }
    // A public-only key has no requests or certificates linked to it; the
    // newKey of attachPKI links the private key wherever it matches.
    detachPKI(indexOf(held));
    if (inImportBatch()) {
        // Until the batch commits the file may still go back to the public
        // key: then the private key returns to whoever imported it and the
        // public key to the list.
        mergedInBatch << mergedKey{ held, incoming, incomingName };
        takeBackOnFailure(incoming);
    } else {
        // Outside a batch nothing can undo the merge, so the public key is freed at once.
        delete held;
    }
    attachPKI(incoming);
}

void db_key::importBatchDone(bool committed)
{
    // The list is emptied before it is walked, so attachPKI calls below cannot see or grow the
    // entries being handled.
    const QList<mergedKey> merged = std::exchange(mergedInBatch, {});
    for (const mergedKey &m : merged) {
        if (committed) {
            delete m.held;
            continue;
        }
        // The batch took the private key out of the list already.
        if (m.incoming)
            m.incoming->setIntName(m.incomingName);
        // The public key comes back under its old name, and newKey is emitted for it again.
        attachPKI(m.held);
    }
}

void db_key::attachPKI(pki_base *item)
{
    db_base::attachPKI(item);
    if (pki_key *key = keyOf(item)) {
        // A key whose bits are empty is never indexed, so findEqual cannot match it.
        const QByteArray bits = key->publicKeyBits();
        if (!bits.isEmpty())
            byPublicBits[bits] << key;
        emit newKey(key);
    }
}

void db_key::detachPKI(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    // The key is read before the base detach, because after that the index no longer leads to it.
    pki_key *key = keyOf(itemOf(index));
    db_base::detachPKI(index);
    if (key) {
        dropFromIndex(byPublicBits, key->publicKeyBits(), key);
        emit delKey(key);
    }
}

pki_base *db_key::findEqual(const pki_base *item) const
{
    const auto *key = qobject_cast<const pki_key *>(item);
    if (!key)
        return db_base::findEqual(item);
    // With an empty index nothing can be equal, which saves computing the incoming key's bits.
    if (byPublicBits.isEmpty())
        return nullptr;
    // Equal keys have equal bits; keys sharing bits (DSA keys over other
    // parameters) are told apart by the comparison.
    QList<pki_key *> equal;
    for (pki_key *c : byPublicBits.value(key->publicKeyBits()))
        if (key->compare(c))
            equal << c;
    // Several equal keys: an old database may hold them.
    return firstInTree(equal);
}

// ---- names for the wizard -----------------------------------------------------

QStringList db_key::listPrivateKeys(bool all) const
{
    // With all false only private keys whose use count is zero are listed, named with their type.
    QStringList names;
    for (pki_base *item : allItems()) {
        pki_key *key = keyOf(item);
        if (key && key->isPrivKey() && (all || key->getUseCount() == 0))
            names << key->getIntNameWithType();
    }
    return names;
}

QStringList db_key::privateKeyNames() const
{
    QStringList names;
    for (pki_base *item : allItems()) {
        pki_key *key = keyOf(item);
        if (key && key->isPrivKey())
            names << key->getIntName();
    }
    return names;
}

void db_key::keyUseChanged(pki_key *key)
{
    // Repaints the whole row from idx to the last header column, so that use count and password
    // columns follow a change.
    const QModelIndex idx = indexOf(key);
    if (idx.isValid())
        emit dataChanged(idx, idx.siblingAtColumn(int(headers.size()) - 1));
}

// ---- own passwords ------------------------------------------------------------

void db_key::setOwnPassMode(int mode)
{
    // Acts on currentIdx, which only popupMenu sets, so this works only while the context menu is
    // open.
    if (!currentIdx.isValid())
        return;
    pki_key *key = keyOf(itemOf(currentIdx));
    if (!key)
        return;
    // What the record holds now: a save that fails leaves the file so,
    // and memory goes back to it.
    const QByteArray before = key->toData();
    key->setPassMode(mode);
    try {
        savePKI(key);
    } catch (const errorEx &) {
        restoreBody(key, before);
        keyUseChanged(key);
        throw;
    }
}

void db_key::setOwnPass()
{
    try {
        // The two menu entries share setOwnPassMode and only differ in the mode; errors are shown
        // instead of thrown.
        setOwnPassMode(passOwn);
    } catch (errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_key::resetOwnPass()
{
    try {
        setOwnPassMode(passDatabase);
    } catch (errorEx &e) {
        ShellBridge::error(e);
    }
}

// ---- generation ---------------------------------------------------------------

int db_key::keyLengthFromText(const QString &text)
{
    QString digits = text;
    // Every non-digit is dropped, so "2048 bit" gives 2048 and "1,024" gives 1024. An empty
    // result, or digits too many for an int, fail toInt and give 0, which confirmKeySize refuses
    // as below 32.
    digits.remove(QRegularExpression("[^0-9]"));
    bool ok = false;
    const int bits = digits.toInt(&ok, 10);
    return ok ? bits : 0;
}

bool db_key::confirmKeySize(int bits, int type)
{
    if (bits < SMALLEST_BITS) {
        ShellBridge::error(errorEx("密钥长度太小！"));
        return false;
    }
    // A non-empty refusal from the generator for this type and size ends the request with that
    // text as the error.
    const QString refused = KeyGenerator::refusal(type, bits);
    if (!refused.isEmpty()) {
        ShellBridge::error(errorEx(refused));
        return false;
    }
    if (bits < USUAL_MIN_BITS || bits > USUAL_MAX_BITS) {
        // Button 1 is the generate button; the default, 0, and closing the box both count as no.
        const int answer = MessageBox::ask(
            nullptr, QMessageBox::Warning, QString("你要生成长度为%1位的私钥？").arg(bits),
            QStringList{ MessageBox::cancelText, QString("生成(&R)") }, QString(), 0);
        return answer == 1;
    }
    return true;
}

bool db_key::isGenerating() const
{
    return generator && generator->isRunning();
}

void db_key::cancelGeneration()
{
    if (isGenerating())
        generator->cancel();
}

bool db_key::isGeneratingFor(const QObject *requester) const
{
    // requesterPending is checked as well, because a generation started without a requester must
    // never match.
    return requester && isGenerating() && requesterPending && pendingRequester == requester;
}

QString db_key::settleQuestion(const QString &name, int bits, int type)
{
    return QString("私钥“%1”(%2 位 %3)还在生成中。\n"
                   "等它生成完毕并存入数据库，还是取消生成(不保存此私钥)？")
        .arg(name)
        .arg(bits)
        .arg(type == EVP_PKEY_DSA ? "DSA" : "RSA");
}

void db_key::settleGeneration(QWidget *parent)
{
    if (!isGenerating())
        return;
    const int answer = MessageBox::ask(
        parent, QMessageBox::Question,
        settleQuestion(pendingName, generator->bits(), generator->type()),
        QStringList{ QString("等待(&W)"), QString("取消生成(&G)") }, QString(), 0);
    // A cancel chosen here is quiet: generationFinished then drops the missing key without an
    // error box.
    if (answer == 1) {
        quietCancel = true;
        generator->cancel();
    }
    // A cancelled run may still be busy, so the wait below can run either way.
    if (!isGenerating())
        return;
    // The worker reports through the event loop: it keeps turning, behind
    // a box that also lets the operator give up waiting.
    QProgressDialog wait(QString("正在等待私钥“%1”生成完毕……").arg(pendingName),
                         QString("取消生成(&G)"), 0, 0, parent);
    wait.setWindowTitle(MessageBox::programTitle);
    wait.setWindowModality(Qt::ApplicationModal);
    wait.setMinimumDuration(0);
    QEventLoop loop;
    // The quit is queued so that it reaches this local loop through its own event processing; the
    // while loop runs exec again if it returns before the worker has stopped.
    connect(generator, &KeyGenerator::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    connect(&wait, &QProgressDialog::canceled, this, [this] {
        quietCancel = true;
        generator->cancel();
    });
    wait.show();
    while (isGenerating())
        loop.exec();
    // The finished notification has reached generationFinished, which
    // stored the key or dropped the cancelled one.
    QCoreApplication::processEvents();
}

void db_key::generateKey(const QString &name, int bits, int type, QObject *requester)
{
    // Only one run at a time: the pending name and requester would otherwise be overwritten.
    if (isGenerating())
        throw errorEx("正在生成另一个密钥，请等它完成");
    // The generator and its connections are made once and reused, so each finished signal reaches
    // generationFinished exactly once.
    if (!generator) {
        generator = new KeyGenerator(this);
        connect(generator, &KeyGenerator::finished, this, &db_key::generationFinished);
        connect(generator, &KeyGenerator::progressed, this, &db_key::generationProgressed);
    }
    generator->start(type, bits);
    pendingName = name;
    pendingRequester = requester;
    requesterPending = requester != nullptr;
    quietCancel = false;
    // Without a main window no bar is shown, and generationProgressed does nothing.
    if (mainwin) {
        progressBar = new QProgressBar;
        progressBar->setRange(0, 100);
        progressBar->setValue(0);
        mainwin->statusBar()->addPermanentWidget(progressBar, 1);
        progressBar->show();
    }
}

void db_key::generationProgressed(int calls)
{
    // The library does not say how many calls are still to come: the bar
    // just keeps moving while it works.
    if (progressBar)
        progressBar->setValue(calls % (progressBar->maximum() + 1));
}

void db_key::removeProgressBar()
{
    if (!progressBar)
        return;
    if (mainwin)
        mainwin->statusBar()->removeWidget(progressBar);
    delete progressBar;
    // Nulling the pointer makes a second call, from the destructor after generationFinished, do
    // nothing.
    progressBar = nullptr;
}

void db_key::generationFinished()
{
    removeProgressBar();
    // The pending state is cleared before anything that can throw, so a failure never leaves a
    // later run matching an old requester. The QPointer turns into null if the requester is
    // destroyed meanwhile.
    QPointer<QObject> requester = pendingRequester;
    const bool forRequester = requesterPending;
    requesterPending = false;
    pendingRequester = nullptr;
    const bool quiet = std::exchange(quietCancel, false);
    try {
        EvpPkeyPtr made = generator->takeKey();
        // No key and a quiet cancel means the operator gave up waiting, so nothing is reported.
        if (!made && quiet)
            return;
        if (!made) {
            const QString why = generator->errorText();
            throw errorEx(why.isEmpty() ? QString("没有生成密钥") : why, "db_key");
        }
        // Until importPKI returns, the unique_ptr deletes the key if encryption or import throws;
        // after it returns, the list owns the key or has already deleted it.
        std::unique_ptr<pki_key> key(new pki_key(made.release()));
        key->setIntName(pendingName);
        // Encrypted here, in the GUI thread: it may have to ask for the
        // database password.
        key->encryptKey();
        pki_key *held = keyOf(importPKI(key.get()));
        key.release();
        if (held) {
            // When the key is refused as a duplicate, held is the key already in the list and its
            // name is the one announced.
            emit keyDone(held->getIntNameWithType());
            if (forRequester && requester)
                emit keyDoneFor(requester, held->getIntNameWithType());
        }
    } catch (errorEx &e) {
        ShellBridge::error(e);
    } catch (const std::exception &e) {
        // Called from the event loop when the worker ends.
        ShellBridge::error(errorEx::unexpected(e, pendingName));
    }
}

void db_key::newItem()
{
    newItemFor(nullptr);
}

void db_key::newItemFor(QObject *requester)
{
    try {
        // Here a running generation is reported with an information box rather than with the error
        // that generateKey throws.
        if (isGenerating()) {
            MessageBox::information(mainwin, "正在生成另一个密钥，请等它完成");
            return;
        }
        // While the wizard runs, it is the parent; otherwise the active
        // window, else the main window.
        QWidget *parent = QApplication::activeModalWidget();
        if (!parent)
            parent = QApplication::activeWindow();
        if (!parent)
            parent = mainwin;
        NewKey dlg(parent);
        if (dlg.exec() != QDialog::Accepted)
            return;
        const int bits = keyLengthFromText(dlg.keyLength());
        const int type = dlg.keyType();
        // A zero length from an unreadable entry stops here with an error, before anything is
        // started.
        if (!confirmKeySize(bits, type))
            return;
        generateKey(dlg.keyName(), bits, type, requester);
    } catch (errorEx &e) {
        ShellBridge::error(e);
    }
}

// ---- import, export, details ----------------------------------------------------

void db_key::load()
{
    load_key l;
    importFiles(mainwin, lists, l);
}

void db_key::exportKey(pki_key *key, const QString &fileName, const QString &format,
                       bool exportPrivate, bool pkcs8, bool encrypt, SafeFile::Agreement agreed)
{
    if (!key)
        return;
    const QString fname = ExportFileName::resolved(fileName);
    // An empty resolved name means nothing is written and the working directory stays as it was.
    if (fname.isEmpty())
        return;
    // The target check comes before the working directory changes, so a refused target leaves that
    // directory alone.
    ExportTarget::forDatabase(getDbFile()).check(fname);
    ShellBridge::changeWorkingDir(QFileInfo(fname).absolutePath());

    const bool pem = format == "PEM";
    // PVK accepts only an unencrypted private RSA key; the other checked boxes are ignored for it.
    if (format == "PVK") {
        if (key->isPubKey() || key->getKeyType() != EVP_PKEY_RSA)
            throw errorEx("PVK 格式只能保存 RSA 私钥", "db_key");
        if (encrypt)
            throw errorEx("PVK 格式的私钥不能加密，请选择 PEM 或 PKCS#8 格式", "db_key");
        key->writeKey(fname, pki_key::formatPvk, nullptr, nullptr, QByteArray(), std::move(agreed));
        return;
    }
    // Encryption uses triple DES in CBC mode and asks for a non-empty password through
    // passWriteNonEmpty.
    const EVP_CIPHER *enc = encrypt ? EVP_des_ede3_cbc() : nullptr;
    // A public key is exported public-only even when private export was requested.
    if (!exportPrivate || key->isPubKey())
        key->writePublicKey(fname, pem, std::move(agreed));
    else if (pkcs8)
        key->writePkcs8(fname, enc, ShellBridge::passWriteNonEmpty, pem, std::move(agreed));
    else
        key->writeKey(fname, enc, ShellBridge::passWriteNonEmpty, pem, std::move(agreed));
}

void db_key::store()
{
    if (!currentIdx.isValid())
        return;
    pki_key *key = keyOf(itemOf(currentIdx));
    if (!key)
        return;
    try {
        // The proposed name is the key's file-safe name with a .pem extension, placed in the
        // working directory.
        const QString fname = ShellBridge::workingDir() + QDir::separator() +
                              key->getFileSafeName() + ".pem";
        ExportKey dlg(mainwin, fname, key->isPubKey(), key->getKeyType());
        dlg.setTarget(ExportTarget::forDatabase(getDbFile()));
        setBigKeyPicture(dlg.image);
        if (dlg.exec() != QDialog::Accepted)
            return;
        // Only a mark the operator can see ticked on an enabled box counts.
        auto marked = [](const QAbstractButton *b) { return b->isEnabled() && b->isChecked(); };
        exportKey(key, dlg.filename->text(), dlg.exportFormat->currentText(),
                  marked(dlg.exportPrivate), marked(dlg.exportPkcs8), marked(dlg.encryptKey),
                  dlg.takeAgreement());
    } catch (errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_key::showPki(pki_base *item)
{
    pki_key *key = keyOf(item);
    if (!key)
        return;
    try {
        KeyDetail dlg(mainwin);
        dlg.setKey(key);
        dlg.exec();
    } catch (errorEx &e) {
        ShellBridge::error(e);
    }
}

// ---- context menu ----------------------------------------------------------------

void db_key::popupMenu(QContextMenuEvent *event, const QModelIndex &index)
{
    // currentIdx stays set while menu.exec runs, which is when the triggered actions use it; it is
    // cleared as soon as the menu closes.
    currentIdx = index;
    QMenu menu(mainwin);
    menu.addAction("新建密钥", this, &db_key::newItem);
    menu.addAction("导入", this, &db_key::load);
    if (index.isValid()) {
        menu.addAction("更名", this, &db_base::edit);
        menu.addAction("显示明细", this, qOverload<>(&db_base::showItem));
        menu.addAction("导出", this, &db_key::store);
        menu.addAction("删除", this, &db_base::delete_ask);
        pki_key *key = keyOf(itemOf(index));
        if (key && key->isPrivKey()) {
            // A key with its own password is offered a reset to the database password; a key using
            // the database password is offered a password of its own.
            if (key->getOwnPass() != passDatabase)
                menu.addAction("重置口令", this, &db_key::resetOwnPass);
            else
                menu.addAction("更改口令", this, &db_key::setOwnPass);
        }
    }
    // Without an event, as when the menu is opened from the keyboard, it opens at the cursor.
    menu.exec(event ? event->globalPos() : QCursor::pos());
    currentIdx = QModelIndex();
}
