/*
 * Implements the Camac primitives by calling CrateModel::execute directly and turning its X and Q
 * into the Camac status byte; the reset and inhibit helpers use the same primitives against
 * station 30.
 */
#include "sim/DirectCamac.h"

#include "platform/Pause.h"

namespace sim {

namespace {
unsigned char statusOf(const CamacAnswer& answer)
{
    return static_cast<unsigned char>((answer.x ? Camac::STATUS_X : 0) | (answer.q ? Camac::STATUS_Q : 0));
}
} // namespace

DirectCamac::DirectCamac(CrateModel& crate, std::string name)
    : Camac(std::move(name), static_cast<unsigned char>(crate.crate())), model(crate)
{
}

bool DirectCamac::Reset()
{
    // Both control-register writes must return status 3, and the second is not sent when the first
    // fails.
    return setdata(0, 17, 30, 0) == 3 && setdata(0, 17, 30, 2) == 3;
}

bool DirectCamac::SetResetInhibit(bool release)
{
    return setData(0, release ? 23 : 19, 30, CrateModel::INHIBIT_BIT, 3);
}

bool DirectCamac::GetInhibit(bool which)
{
    unsigned int word = 0;
    if (!getData(0, 1, 30, word, 3))
        return false;
    // 0x4 is the model's INHIBIT_BIT.
    return (word & (which ? 0x4u : 0x40u)) != 0;
}

unsigned int DirectCamac::getdata(unsigned char A, unsigned char F, unsigned char N, unsigned char* status,
                                  bool control)
{
    // The pause comes before the dead check, so a dead line still costs the command time.
    if (commandTime.count() > 0)
        platform::Pause::sleep(commandTime);
    if (isDead)
        return 0xFFFFFFFEu;
    const CamacAnswer answer = model.execute(N, A, F, 0);
    const unsigned char s = statusOf(answer);
    if (status)
        *status = s;
    return control ? s : answer.data;
}

unsigned char DirectCamac::setdata(unsigned char A, unsigned char F, unsigned char N, unsigned int data)
{
    if (commandTime.count() > 0)
        platform::Pause::sleep(commandTime);
    if (isDead)
        return 0;
    return statusOf(model.execute(N, A, F, data));
}

} // namespace sim
