// Template files in both forms: the current one (big-endian length and
// version, then a record body) and the old one (little-endian length, then
// an old body), with and without text-mode line ends.

#include "fuzzCommon.h"
#include "pki_temp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::step();
    const QString path = fuzz::writeInput(data, size, ".rez");
    pki_temp temp;
    fuzz::expectRefusal([&] {
        temp.loadFromFile(path);
        fuzz::inspect(temp.xname);
        for (int col = 0; col < temp.getColumnCount(); col++)
            temp.columnData(col);
        fuzz::roundTrip(temp);
    });
    return 0;
}
