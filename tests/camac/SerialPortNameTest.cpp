/*
 * Checks how SerialPortName::of turns a user's line into a port name relative to /dev under each
 * Form. Path resolves and normalizes the line against the working directory. PathOrName treats a
 * line without a slash as a /dev name. AbsoluteOrName keeps relative lines exactly as given.
 */
#include "camac/SerialPortName.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using Form = SerialPortName::Form;

// What a path from the working directory opens as, reached from /dev.
std::string fromHere(const std::string& relative)
{
    // A normalized path under /dev loses its five-character "/dev/" prefix. Any other path gets
    // ".." in front, so "/tmp/a" becomes "../tmp/a", which reads as /dev/../tmp/a.
    const std::string path = (std::filesystem::current_path() / relative).lexically_normal().string();
    return path.rfind("/dev/", 0) == 0 ? path.substr(5) : ".." + path;
}

TEST(SerialPortName, EachFormReadsTheLineItsOwnWay)
{
    // AbsoluteOrName does not normalize an absolute path outside /dev, as the kept double slash
    // shows, and it leaves an empty line empty.
    const struct {
        Form form;
        std::string line;
        std::string port;
    } cases[] = {
        {Form::Path, "/dev/ttyS0", "ttyS0"},
        {Form::Path, "/dev/pts/../ttyS1", "ttyS1"},
        {Form::Path, "/tmp//a/./line", "../tmp/a/line"},
        {Form::Path, "ttyS0", fromHere("ttyS0")},
        {Form::Path, "sub/line", fromHere("sub/line")},
        {Form::PathOrName, "ttyS0", "ttyS0"},
        {Form::PathOrName, "pts/3", fromHere("pts/3")},
        {Form::PathOrName, "/dev/pts/3", "pts/3"},
        {Form::PathOrName, "/tmp//line", "../tmp/line"},
        {Form::AbsoluteOrName, "ttyS0", "ttyS0"},
        {Form::AbsoluteOrName, "pts/3", "pts/3"},
        {Form::AbsoluteOrName, "", ""},
        {Form::AbsoluteOrName, "/dev/ttyS0", "ttyS0"},
        {Form::AbsoluteOrName, "/tmp//line", "../tmp//line"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SerialPortName::of(c.line, c.form), c.port) << c.line << " in form " << static_cast<int>(c.form);
}

} // namespace
