#include "ShellBridge.h"

#include <QDir>

#include <cstdio>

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

int ShellBridge::passRefuse(char *, int, int, void *)
{
    return -1;
}

void ShellBridge::error(const errorEx &err)
{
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
