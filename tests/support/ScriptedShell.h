#ifndef ROZI_SCRIPTEDSHELL_H
#define ROZI_SCRIPTEDSHELL_H

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

#include "ShellBridge.h"

// A stand-in for the shell: password prompts answer from a script (a null
// QString means "cancel"), errors and prompts are recorded for inspection.
class ScriptedShell : public ShellBridge
{
public:
    ScriptedShell();
    ~ScriptedShell() override;

    void queuePassword(const QString &pass) { answers << pass; }
    void queueCancel() { answers << QString(); }

    int askPassword(char *buf, int size, pass_info *p) override;
    int askNewPassword(char *buf, int size, pass_info *p) override;
    void showError(const errorEx &err) override;
    QString getWorkingDir() override { return workDir; }
    void setWorkingDir(const QString &dir) override { workDir = dir; }

    // Called at each prompt before it is answered: what happens while the
    // operator types a password.
    std::function<void()> whileAsked;

    QStringList answers;     // consumed front to back; empty list = cancel
    QStringList prompts;     // descriptions of the prompts asked
    QStringList errors;      // messages shown
    QString workDir;

private:
    int answer(char *buf, int size, pass_info *p);
};

#endif
