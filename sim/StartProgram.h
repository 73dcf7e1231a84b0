#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace sim {

// Starts argv[0] (a path) as a child process in workDir, its standard input from
// inFile (/dev/null when empty), its output into outFile and its error stream into
// errFile, or into errFd when that is open. Returns the child's pid, -1 when the fork
// failed; a child that cannot set itself up or run the program ends with status 127.
pid_t startProgram(const std::vector<std::string>& argv, const std::string& workDir, const std::string& inFile,
                   const std::string& outFile, const std::string& errFile, int errFd = -1);

} // namespace sim
