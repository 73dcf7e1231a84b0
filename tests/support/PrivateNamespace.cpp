/*
 * The function-local static runs sim::privateDevices once and keeps its answer.
 */
#include "tests/support/PrivateNamespace.h"

#include "sim/PrivateDevices.h"

const std::string& privateNamespaceFailure()
{
    static const std::string why = sim::privateDevices();
    return why;
}
