/*
 * Describes up to three files of one destination as JSON and has a Python script write them. The
 * flags gin, gou and gid each choose one file, and all chosen files share a base path and a kind.
 * The small helpers build the JSON text from the inside out: quoted strings, then lists, then one
 * object per file, which are finally joined into a single specification for one run of the script.
 */
#include "tests/officebuilder/destination_files.h"

#include <gtest/gtest.h>

#include "tests/fixtures/testfix.h"

namespace zeqtest {

namespace {

// Puts a backslash before quotes and backslashes, so a"b becomes "a\"b". Other characters are
// copied as they stand.
std::string Quoted(const std::string& text) {
    std::string s = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    return s + "\"";
}

// An empty vector gives [], and the items 1 and 2 give ["1", "2"].
std::string List(const std::vector<std::string>& items) {
    std::string s = "[";
    for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + Quoted(items[i]);
    return s + "]";
}

// Changes only A to Z, whatever the locale; bytes of other characters stay as they are.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Only path is escaped here. The type goes in as it is, and fields must already be JSON members,
// joined by commas and without the outer braces.
std::string File(const std::string& path, const std::string& type, const std::string& fields) {
    return "{\"path\": " + Quoted(path) + ", \"type\": \"" + type + "\", \"fields\": {" + fields + "}}";
}

}  // namespace

void WriteDestinationFiles(const OfficeTree& tree, const DestinationFiles& d) {
    // Name and directory are joined without a separator, so the converted gate path has to end
    // with one. A destination named ABC gives abc.gin, abc.gou and abc.gid.
    std::string base = OfficeTree::Linux(tree.gate) + Lower(d.name);
    std::vector<std::string> files;
    std::string kind = "\"kind\": " + std::to_string(d.kind);
    if (d.gin)
        files.push_back(File(base + ".gin", "info",
                             kind + ", \"gid_only\": " + std::to_string(d.ginGidOnly) +
                                 ", \"version\": \"2.00\", \"name\": " + Quoted(Lower(d.name)) +
                                 ", \"answer\": \"" + Hex(d.ginAnswer) + "\", \"flags\": " +
                                 std::to_string(d.ginFlags) + ", \"send_limit\": " + std::to_string(d.ginSendLimit) +
                                 ", \"receive_limit\": " + std::to_string(d.ginReceiveLimit) +
                                 ", \"transit\": " + Quoted(d.transitOffice)));
    if (d.gou)
        files.push_back(File(base + ".gou", "info",
                             kind + ", \"version\": \"2.00\", \"name\": " + Quoted(Lower(d.name)) +
                                 ", \"answer\": \"" + Hex(d.gouAnswer) + "\", \"call\": \"" + Hex(d.gouCall) +
                                 "\", \"flags\": " + std::to_string(d.gouFlags) +
                                 ", \"send_limit\": " + std::to_string(d.gouSendLimit) +
                                 ", \"receive_limit\": " + std::to_string(d.gouReceiveLimit) +
                                 ", \"min_pocet\": " + std::to_string(d.minPocet) +
                                 ", \"normal_wait\": " + std::to_string(d.normalWait) +
                                 ", \"low_wait\": " + std::to_string(d.lowWait) +
                                 ", \"transit\": " + Quoted(d.transitOffice)));
    // The port is quoted like the host because it is held as text, while retry and reverse are
    // written as bare numbers.
    if (d.gid)
        files.push_back(File(base + ".gid", "gid",
                             kind + ", \"phones\": " + List(d.phones) + ", \"isdn\": " + List(d.isdn) +
                                 ", \"lan\": " + Quoted(d.lanEntry) + ", \"tcp_host\": " + Quoted(d.tcpHost) +
                                 ", \"tcp_port\": " + Quoted(d.tcpPort) + ", \"list_name\": " +
                                 Quoted(d.listName) + ", \"text\": " + Quoted(d.text) +
                                 ", \"retry\": " + std::to_string(d.retryMinutes) +
                                 ", \"reverse\": " + std::to_string(d.reverseCharge)));
    // With none of the three flags set the script is not run at all.
    if (files.empty()) return;
    std::string spec = "{\"files\": [";
    for (size_t i = 0; i < files.size(); ++i) spec += (i ? ", " : "") + files[i];
    spec += "]}";
    RunResult r = Run({kPython, SourcePath("tests/python/conninfo_files.py"), "write"}, spec);
    // A failed ASSERT_EQ returns from this function only: the test is marked as failed, but the
    // caller goes on unless it checks for that itself.
    ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace zeqtest
