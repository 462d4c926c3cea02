#include "pki_multi.h"

#include <utility>

pki_multi::pki_multi(const QString &name)
    : pki_base(name)
{
    className = "pki_multi";
}

pki_multi::~pki_multi() = default;

void pki_multi::append(pki_base *item)
{
    if (item)
        items.emplace_back(item);
}

std::vector<std::unique_ptr<pki_base>> pki_multi::takeItems()
{
    return std::exchange(items, {});
}
