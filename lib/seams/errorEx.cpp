#include "errorEx.h"

errorEx::errorEx(const QString &text, const QString &origin)
    : msg(origin.isEmpty() ? text : text + " (" + origin + ")")
{
}
