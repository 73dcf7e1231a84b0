/*
 * Turns a concrete controller's raw getdata and setdata results into true or false outcomes. The
 * low byte of the status is checked against a mask. getData and Test also treat TRANSFER_FAILED as
 * failure, and Control is a Test whose answer must also be true.
 */
#include "camac/Camac.h"

bool Camac::setCrate(unsigned char newCrate)
{
    crate = newCrate;
    return true;
}

bool Camac::setData(unsigned char A, unsigned char F, unsigned char N, unsigned int data, unsigned int mask)
{
    // setdata returns 0 when the command fails, so any nonzero mask then yields false; mask 3 with
    // status 0x03 yields true.
    const unsigned int status = setdata(A, F, N, data) & 0xFFu;
    return (status & mask) == mask;
}

bool Camac::getData(unsigned char A, unsigned char F, unsigned char N, unsigned int& data, unsigned char mask)
{
    unsigned char status = 0;
    data = getdata(A, F, N, &status, false);
    // A data word of TRANSFER_FAILED is a failure whatever the status bits say.
    return data != TRANSFER_FAILED && (status & mask) == mask;
}

bool Camac::Control(unsigned char A, unsigned char F, unsigned char N, unsigned char mask)
{
    bool answer = false;
    return Test(A, F, N, mask, answer) && answer;
}

bool Camac::Test(unsigned char A, unsigned char F, unsigned char N, unsigned char mask, bool& answer)
{
    answer = false;
    // With control true, getdata returns the status byte in place of a data word.
    const unsigned int result = getdata(A, F, N, nullptr, true);
    // The failure value has the Q bit among its low bits: it must not reach the mask.
    if (result == TRANSFER_FAILED)
        return false;
    answer = (result & 0xFFu & mask) == mask;
    return true;
}
