/*
 * Forks a child that points its standard streams at files and replaces itself with the program at
 * argv[0], while the parent gets the pid back at once.
 */
#include "sim/StartProgram.h"

#include <fcntl.h>
#include <unistd.h>

namespace sim {

pid_t startProgram(const std::vector<std::string>& argv, const std::string& workDir, const std::string& inFile,
                   const std::string& outFile, const std::string& errFile, int errFd)
{
    // The argument array is built before fork, so the child allocates nothing, and its pointers
    // into argv stay valid in the child's copy of memory.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Child: only async-signal-safe calls from here on.
    const int in = open(inFile.empty() ? "/dev/null" : inFile.c_str(), O_RDONLY);
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = errFd >= 0 ? errFd : open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The files are opened before chdir, so relative file paths resolve against the parent's
    // working directory rather than workDir.
    if (in < 0 || out < 0 || err < 0 || chdir(workDir.c_str()) != 0)
        _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(args[0], args.data());
    _exit(127);
}

} // namespace sim
