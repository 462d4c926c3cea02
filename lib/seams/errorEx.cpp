#include "errorEx.h"

// The origin is appended in parentheses: text "x" with origin "y" gives "x (y)"; an empty origin
// leaves the text as it is.
errorEx::errorEx(const QString &text, const QString &origin)
    : msg(origin.isEmpty() ? text : text + " (" + origin + ")")
{
}

errorEx errorEx::unexpected(const std::exception &e, const QString &subject)
{
    const QString text = subject.isEmpty() ? QString::fromUtf8("操作失败")
                                           : QString::fromUtf8("操作失败：'") + subject + "'";
    return errorEx(text, QString::fromLocal8Bit(e.what()));
}
