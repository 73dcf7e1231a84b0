#include "camac/Camac.h"

bool Camac::setCrate(unsigned char newCrate)
{
    crate = newCrate;
    return true;
}

bool Camac::setData(unsigned char A, unsigned char F, unsigned char N, unsigned int data, unsigned int mask)
{
    const unsigned int status = setdata(A, F, N, data) & 0xFFu;
    return (status & mask) == mask;
}

bool Camac::getData(unsigned char A, unsigned char F, unsigned char N, unsigned int& data, unsigned char mask)
{
    unsigned char status = 0;
    data = getdata(A, F, N, &status, false);
    return (status & mask) == mask;
}

bool Camac::Control(unsigned char A, unsigned char F, unsigned char N, unsigned char mask)
{
    const unsigned char status = static_cast<unsigned char>(getdata(A, F, N, nullptr, true) & 0xFFu);
    return (status & mask) == mask;
}
