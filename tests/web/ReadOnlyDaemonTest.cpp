// The watcher's whitelist: what may go to the daemon, judged by the daemon's own rule for
// command words.
#include "control/ProtocolTable.h"
#include "web/ReadOnlyDaemon.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(ReadOnlyDaemon, OnlyRequestsThatReadPass)
{
    struct Case {
        const char* request;
        bool read;
    } cases[] = {
        {"mlist", true},
        {"mpp MTilt", true},
        {"MPP MTilt", true},
        {"mgms MRotate", true},
        {"cgc Monitor", true},
        {"version", true},
        {"mmp MTilt 3000", false},
        {"MMP MTilt 3000", false},
        {"mma MRotate 10", false},
        {"csc Monitor T 5", false},
        {"cec Monitor", false},
        {"stop", false},
        {"STOP", false},
        {"mcn MTilt x", false},
        {"msllp MTilt 1", false},
        {"kr crate1", false},
        {"mea DArmRotate", false},
        {" CLOSE", false},
        {"xCLOSE", false},
        {"CLOSE", false},
        {"mpp MTilt\nmmp MTilt 3000", false},
        {"mpp MTilt\rmmp", false},
        {"", false},
        {"nosuch", false},
        {"Version", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadOnlyDaemon::isReadRequest(c.request), c.read) << '"' << c.request << '"';
}

// Every request of the daemon's table is judged by its replies: one whose replies speak of
// a move, a count, a change or a stop must not pass, whatever is added to the table later.
TEST(ReadOnlyDaemon, NoRequestOfTheTableThatActsPasses)
{
    const std::set<std::string> acting = {"stop", "kcn", "kr", "mcn", "msllp", "mshlp", "mslla", "mshla",
                                          "mmp",  "mma", "msza", "mea", "ccn", "csp",   "ccsp",  "csc",   "cec"};
    for (const ProtocolRequest& r : ProtocolTable::requests()) {
        const bool reads = ReadOnlyDaemon::isReadRequest(r.word + " x 1");
        if (acting.count(r.word))
            EXPECT_FALSE(reads) << r.word;
        else
            EXPECT_TRUE(reads) << r.word << ": a request the watcher needs, or a new one to judge";
    }
}

TEST(ReadOnlyDaemon, ARefusedRequestNeverReachesTheSocket)
{
    // No daemon at this path: a request that went out would fail to connect instead.
    ReadOnlyDaemon daemon(DaemonClient("/nonexistent/kavel.sock"));
    std::string reply = "old", cause;
    EXPECT_FALSE(daemon.ask("mmp MTilt 3000", reply, cause));
    EXPECT_EQ(reply, "");
    EXPECT_NE(cause.find("not a request that only reads"), std::string::npos) << cause;
    EXPECT_FALSE(daemon.ask("mpp MTilt", reply, cause));
    EXPECT_NE(cause.find("cannot connect to /nonexistent/kavel.sock"), std::string::npos) << cause;
}

} // namespace
