// docs/protocol.md against the interpreter's request table: the same requests with the
// same arguments, the same reply forms, and examples whose replies take the form they
// stand beside.
#include "control/ProtocolTable.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

namespace {

// One table row of a request's section: the reply form, the example request and the example reply,
// taken from the row's first three backtick spans.
struct DocRow {
    std::string form, exampleRequest, exampleReply;
};

// heading holds the first backtick span of the ### line.
struct DocRequest {
    std::string heading;
    std::vector<DocRow> rows;
};

// The text between the n-th pair of backticks of a line; empty when there is none.
std::string quoted(const std::string& line, int n)
{
    // Spans are counted from the left, each search starting after the last closing backtick. For
    // "| `a` | `b c` |", n = 1 gives "b c" and n = 2 gives "". An opening backtick without a
    // closing one also gives "".
    std::size_t at = 0;
    for (int i = 0;; ++i) {
        const std::size_t open = line.find('`', at);
        if (open == std::string::npos)
            return "";
        const std::size_t close = line.find('`', open + 1);
        if (close == std::string::npos)
            return "";
        if (i == n)
            return line.substr(open + 1, close - open - 1);
        at = close + 1;
    }
}

// Maps each command word to its documented request. A "### `" line opens a request, a "## " line
// closes it so later tables are not taken as its rows, and "| `" lines become rows of the open
// one.
std::map<std::string, DocRequest> parse(const std::string& text)
{
    std::map<std::string, DocRequest> requests;
    std::istringstream in(text);
    DocRequest* current = nullptr;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("### `", 0) == 0) {
            const std::string heading = quoted(line, 0);
            const std::string word = ProtocolTable::commandWord(heading);
            // A second heading of the same word is reported, and its rows are added to the first
            // entry.
            EXPECT_EQ(requests.count(word), 0u) << "documented twice: " << word;
            current = &requests[word];
            current->heading = heading;
        } else if (line.rfind("## ", 0) == 0) {
            current = nullptr;
        } else if (current && line.rfind("| `", 0) == 0) {
            current->rows.push_back({quoted(line, 0), quoted(line, 1), quoted(line, 2)});
        }
    }
    return requests;
}

std::string headingOf(const ProtocolRequest& request)
{
    // Joins word and arguments with a blank, or gives the word alone, to match the ### heading
    // text.
    return request.word + (request.arguments.empty() ? "" : " " + request.arguments);
}

// Checks both ways. Each table request needs a documented section with the same heading and the
// same set of reply forms, and each documented word must be in the table.
TEST(ProtocolDocument, DescribesEveryRequestOfTheTableAndNoOther)
{
    const std::map<std::string, DocRequest> doc = parse(readFile(std::string(KAVEL_SOURCE_DIR) + "/docs/protocol.md"));
    std::set<std::string> inTable;
    for (const ProtocolRequest& request : ProtocolTable::requests()) {
        SCOPED_TRACE(request.word);
        inTable.insert(request.word);
        const auto found = doc.find(request.word);
        if (found == doc.end()) {
            ADD_FAILURE() << "not documented";
            continue;
        }
        EXPECT_EQ(found->second.heading, headingOf(request)) << "arguments";
        std::set<std::string> documented;
        for (const DocRow& row : found->second.rows) {
            documented.insert(row.form);
            // The example is a request of this word whose reply takes this row's form.
            EXPECT_EQ(ProtocolTable::find(ProtocolTable::commandWord(row.exampleRequest)), &request)
                << row.exampleRequest;
            const ReplyForm* form = ProtocolTable::classify(request, row.exampleReply);
            // ASSERT_NE ends the test on an example reply that fits no form, since form is
            // dereferenced next.
            ASSERT_NE(form, nullptr) << "example reply \"" << row.exampleReply << '"';
            EXPECT_EQ(form->form, row.form) << "example reply \"" << row.exampleReply << '"';
        }
        std::set<std::string> forms;
        for (const ReplyForm& form : request.replies)
            forms.insert(form.form);
        EXPECT_EQ(documented, forms) << "reply forms";
    }
    for (const auto& [word, request] : doc)
        EXPECT_EQ(inTable.count(word), 1u) << "documented, but the interpreter does not know it: " << word;
}

} // namespace
