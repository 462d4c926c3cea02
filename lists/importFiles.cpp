/*
 * Runs a multi-file import: the file dialog, then each file loaded and collected, then one run of
 * the collector.
 */
#include "importFiles.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>

#include <exception>

#include "ImportMulti.h"
#include "ShellBridge.h"
#include "errorEx.h"
#include "load_base.h"
#include "pki_base.h"

void importFiles(QMainWindow *mainwin, DbLists *lists, load_base &load)
{
    const QStringList files = QFileDialog::getOpenFileNames(mainwin, load.caption,
                                                            ShellBridge::workingDir(), load.filter);
    importLoadedFiles(mainwin, lists, load, files);
}

void importLoadedFiles(QMainWindow *mainwin, DbLists *lists, load_base &load,
                       const QStringList &files)
{
    // A cancelled dialog gives no files; the working directory stays as it was.
    if (files.isEmpty())
        return;
    ShellBridge::changeWorkingDir(QFileInfo(files.first()).absolutePath());
    ImportMulti collector(mainwin, lists);
    for (const QString &name : files) {
        // Reset to null before each load, so the delete in the handlers is harmless when loadFile
        // itself throws.
        pki_base *item = nullptr;
        try {
            item = load.loadFile(name);
            collector.addItem(item);
        } catch (const errorEx &e) {
            // addItem only fails on a container it has not taken.
            delete item;
            ShellBridge::error(e);
        } catch (const std::exception &e) {
            // Nothing a file holds may end the program: it is named, and
            // the next file follows.
            delete item;
            ShellBridge::error(errorEx(QString::fromUtf8("无法读取文件'") + name + "'",
                                       QString::fromLocal8Bit(e.what())));
        }
    }
    collector.execute(false);
}
