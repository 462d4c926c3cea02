/*
 * Forwards the lower layers' password prompts, error display and working-directory requests to the
 * static services of PasswordPrompt and MainWindow; it holds no state of its own.
 */
#include "MainWindowBridge.h"

#include "MainWindow.h"
#include "PasswordPrompt.h"

int MainWindowBridge::askPassword(char *buf, int size, pass_info *p)
{
    return PasswordPrompt::askPassword(buf, size, 0, p);
}

int MainWindowBridge::askNewPassword(char *buf, int size, pass_info *p)
{
    return PasswordPrompt::askNewPassword(buf, size, 1, p);
}

void MainWindowBridge::showError(const errorEx &err)
{
    MainWindow::showError(err);
}

QString MainWindowBridge::getWorkingDir()
{
    return MainWindow::getWorkingDir();
}

void MainWindowBridge::setWorkingDir(const QString &dir)
{
    MainWindow::setWorkingDir(dir);
}
