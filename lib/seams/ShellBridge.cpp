/*
 * Holds one installed ShellBridge in a file-wide pointer and routes the static entry points to it:
 * the password callbacks, error display and the working directory. Each has a fallback when none
 * is installed: a refused prompt, a line on standard error, the process's current directory, or
 * nothing. A bridge's destructor clears the pointer only while it is still the installed one.
 */
#include "ShellBridge.h"

#include <QApplication>
#include <QDir>

#include <cstdio>

#include "MessageBox.h"
#include "errorEx.h"
#include "pass_info.h"

static ShellBridge *installed = nullptr;

ShellBridge::~ShellBridge()
{
    if (installed == this)
        installed = nullptr;
}

void ShellBridge::install(ShellBridge *bridge)
{
    installed = bridge;
}

ShellBridge *ShellBridge::current()
{
    return installed;
}

int ShellBridge::passRead(char *buf, int size, int, void *userdata)
{
    // A missing bridge, pass_info or buffer, or a size of zero or less, counts as a cancel (-1).
    if (!installed || !userdata || !buf || size <= 0)
        return -1;
    return installed->askPassword(buf, size, static_cast<pass_info *>(userdata));
}

int ShellBridge::passWrite(char *buf, int size, int, void *userdata)
{
    if (!installed || !userdata || !buf || size <= 0)
        return -1;
    return installed->askNewPassword(buf, size, static_cast<pass_info *>(userdata));
}

int ShellBridge::passWriteNonEmpty(char *buf, int size, int rwflag, void *userdata)
{
    // Asks again while the operator enters an empty password; a length above zero or a cancel (-1)
    // ends the loop.
    for (;;) {
        const int n = passWrite(buf, size, rwflag, userdata);
        if (n != 0)
            return n;
        const pass_info *p = static_cast<const pass_info *>(userdata);
        MessageBox::warning(p && p->getWidget() ? p->getWidget() : QApplication::activeWindow(),
                            QString::fromUtf8("口令为空：加密需要一个口令。请输入口令，或者取消。"));
    }
}

int ShellBridge::passRefuse(char *, int, int, void *)
{
    return -1;
}

void ShellBridge::error(const errorEx &err)
{
    // An empty message marks a cancel and is shown nowhere, not even on standard error.
    if (err.isEmpty())
        return;
    if (installed)
        installed->showError(err);
    else
        fprintf(stderr, "%s\n", qPrintable(err.getString()));
}

QString ShellBridge::workingDir()
{
    return installed ? installed->getWorkingDir() : QDir::currentPath();
}

void ShellBridge::changeWorkingDir(const QString &dir)
{
    if (installed)
        installed->setWorkingDir(dir);
}
