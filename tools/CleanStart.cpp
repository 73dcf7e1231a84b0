/*
 * Polls the module's line state every 100 ms until the watched lines read low or the bound runs
 * out, then reads the latched changes until a read shows none, at most four times. The result
 * reports only whether the watched lines fell.
 */
#include "tools/CleanStart.h"

#include "platform/Pause.h"

namespace {

const std::chrono::milliseconds LOOK_AGAIN(100);
// A line that toggled and returned is reported by two reads in a row.
const int LATCH_READS = 4;

} // namespace

bool CleanStart::settleLines(Camac& crate, unsigned char station, std::uint32_t watched,
                             std::chrono::milliseconds bound)
{
    using platform::Pause;
    const auto deadline = Pause::now() + bound;
    unsigned int lines = 0;
    while (true) {
        if (!crate.getData(0, 0, station, lines, 3))
            return false;
        // The deadline is checked only after a read, so even a zero bound reads the lines once.
        if ((lines & watched) == 0 || Pause::now() >= deadline)
            break;
        Pause::sleep(LOOK_AGAIN);
    }
    for (int read = 0; read < LATCH_READS; ++read) {
        unsigned int toggled = 0;
        if (!crate.getData(1, 0, station, toggled, 3))
            return false;
        if (toggled == 0)
            break;
    }
    return (lines & watched) == 0;
}
