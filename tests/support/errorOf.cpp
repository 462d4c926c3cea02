/*
 * Runs f and turns an errorEx into its text.
 */
#include "errorOf.h"

#include "errorEx.h"

QString errorOf(const std::function<void()> &f, const QString &ifNone)
{
    try {
        f();
    } catch (const errorEx &e) {
        return e.getString();
    }
    return ifNone;
}
