/*
 * Stands in for the shell by installing itself at construction. Both password prompts share
 * answer(), which pops the next scripted answer and records each prompt's description.
 */
#include "ScriptedShell.h"

#include <cstring>

#include "errorEx.h"
#include "pass_info.h"

ScriptedShell::ScriptedShell()
{
    install(this);
}

ScriptedShell::~ScriptedShell()
{
    // The shell uninstalls itself only when it is still the one installed, so a shell made later
    // stays in place.
    if (current() == this)
        install(nullptr);
}

int ScriptedShell::answer(char *buf, int size, pass_info *p)
{
    prompts << (p ? p->getDescription() : QString());
    if (whileAsked)
        whileAsked();
    // An empty queue and a null entry both return -1, as a cancel does.
    if (answers.isEmpty())
        return -1;
    QString a = answers.takeFirst();
    if (a.isNull())
        return -1;
    // As the real prompts: UTF-8 for files other programs read.
    QByteArray bytes = p && p->isUtf8() ? a.toUtf8() : a.toLatin1();
    int n = qMin(int(bytes.size()), size);
    // The buffer is zero-filled first and at most size bytes are copied, and the count copied is
    // returned.
    memset(buf, 0, size_t(size));
    memcpy(buf, bytes.constData(), size_t(n));
    return n;
}

int ScriptedShell::askPassword(char *buf, int size, pass_info *p)
{
    return answer(buf, size, p);
}

int ScriptedShell::askNewPassword(char *buf, int size, pass_info *p)
{
    return answer(buf, size, p);
}

void ScriptedShell::showError(const errorEx &err)
{
    errors << err.getString();
}
