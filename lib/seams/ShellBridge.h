#ifndef ROZI_SHELLBRIDGE_H
#define ROZI_SHELLBRIDGE_H

#include <QString>

class errorEx;
class pass_info;

// The seam through which the item layer and the lists reach the shell:
// password prompts, the one error box and the working directory. The main
// window installs its implementation at start-up; tests install a scripted
// one. With none installed every prompt is refused, so no reader ever falls
// back to prompting on the terminal.
class ShellBridge
{
public:
    virtual ~ShellBridge();

    // Both return the password length written into buf (zero-filled behind
    // it), or -1 when the operator cancelled (buf untouched).
    virtual int askPassword(char *buf, int size, pass_info *p) = 0;
    virtual int askNewPassword(char *buf, int size, pass_info *p) = 0;
    virtual void showError(const errorEx &err) = 0;
    virtual QString getWorkingDir() = 0;
    virtual void setWorkingDir(const QString &dir) = 0;

    // Not owned; nullptr uninstalls.
    static void install(ShellBridge *bridge);
    static ShellBridge *current();

    // pem_password_cb adapters: userdata is always a pass_info.
    static int passRead(char *buf, int size, int rwflag, void *userdata);
    static int passWrite(char *buf, int size, int rwflag, void *userdata);
    // passWrite for a file that is to be encrypted: an empty password would
    // leave the library nothing to encrypt with, so it is refused in plain
    // words and asked again (until given or cancelled).
    static int passWriteNonEmpty(char *buf, int size, int rwflag, void *userdata);
    // Refuses every prompt: for reads where no password may be asked.
    static int passRefuse(char *buf, int size, int rwflag, void *userdata);

    static void error(const errorEx &err);
    static QString workingDir();
    static void changeWorkingDir(const QString &dir);
};

#endif
