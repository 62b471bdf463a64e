/*
 * Turns an OfficeDirectory into one JSON object and hands it to the Python writer. The small
 * helpers each return a finished piece of JSON text, and WriteDirectoryFiles joins the pieces,
 * leaving out the parts that the test did not set. A non-zero status from the writer ends in an
 * exception.
 */
#include "tests/officebuilder/office_directory_builder.h"

#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

namespace zeqtest {

namespace {

std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Accounts(const std::vector<DirectoryAccount>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i)
        out += (i ? "," : "") + std::string("{\"name\":") + Quote(list[i].name) + ",\"id\":" + Quote(list[i].id) + "}";
    return out + "]";
}

std::string AccountFile(const AccountFileSpec& a) {
    std::string out = "{\"records\":" + Accounts(a.records);
    // A set count goes out as it stands, even if it disagrees with the number of records.
    if (a.count) out += ",\"count\":" + std::to_string(*a.count);
    out += ",\"signature\":" + Quote(a.signature) + ",\"version\":" + Quote(a.version) +
           ",\"first\":" + std::to_string(a.first) + ",\"append\":" + Quote(a.appendHex) + "}";
    return out;
}

std::string Cache(const std::vector<CacheEntrySpec>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        const CacheEntrySpec& e = list[i];
        out += (i ? "," : "") + std::string("{\"key\":") + Quote(e.key) + ",\"name\":" + Quote(e.name) +
               ",\"fill\":" + std::to_string(e.fill);
        if (e.keyLength) out += ",\"key_length\":" + std::to_string(*e.keyLength);
        out += "}";
    }
    return out + "]";
}

}  // namespace

void WriteDirectoryFiles(const std::string& linuxFolder, const OfficeDirectory& d) {
    std::string spec = "{\"folder\":" + Quote(linuxFolder);
    // An unset list omits its key and the append bytes with it, while a set but empty list is
    // still sent, as [].
    if (d.users) spec += ",\"usr\":" + Accounts(*d.users) + ",\"usr_append\":" + Quote(d.usersAppendHex);
    if (d.accounts) spec += ",\"acc\":" + AccountFile(*d.accounts);
    if (d.services) spec += ",\"ses\":" + AccountFile(*d.services);
    // The members are references into d, so the table copies no lists and is valid only while d
    // is.
    const struct {
        const char* name;
        const std::optional<std::vector<CacheEntrySpec>>& entries;
        const std::string& append;
        const std::optional<int>& truncate;
    } caches[] = {{"x400", d.x400, d.x400IndexAppendHex, d.x400DataTruncate},
                  {"mhs", d.mhs, d.mhsIndexAppendHex, d.mhsDataTruncate},
                  {"internet", d.internet, d.internetIndexAppendHex, d.internetDataTruncate}};
    for (const auto& c : caches) {
        if (!c.entries) continue;
        spec += ",\"" + std::string(c.name) + "\":" + Cache(*c.entries);
        spec += ",\"" + std::string(c.name) + "_index_append\":" + Quote(c.append);
        if (c.truncate) spec += ",\"" + std::string(c.name) + "_data_truncate\":" + std::to_string(*c.truncate);
    }
    spec += "}";
    RunResult r = Run({kPython, SourcePath("tests/python/directory_writer.py")}, spec);
    if (r.status != 0) {
        // ADD_FAILURE records the failure but does not leave the function, so the throw is what
        // stops the caller.
        ADD_FAILURE() << "directory_writer.py failed: " << r.err;
        throw std::runtime_error("directory_writer.py failed");
    }
}

void WriteOfficeDirectory(const OfficeTree& tree, const OfficeDirectory& d) {
    WriteDirectoryFiles(OfficeTree::Linux(tree.postOffice), d);
}

}  // namespace zeqtest
