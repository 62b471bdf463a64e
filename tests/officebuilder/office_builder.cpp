/*
 * Creates the folder tree of a test office on disk and returns the DOS paths of its folders.
 * BuildOffice derives each path from one set before it, then creates them in one pass, so the
 * order of the assignments matters.
 */
#include "tests/officebuilder/office_builder.h"

#include <cstdio>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/dos_path.h"
#include "store/util/file_util.h"

namespace zeqtest {

namespace {

// Records the failure for the test and then throws, so BuildOffice does not return a half-made
// tree.
void Create(const std::string& dosFolder) {
    if (MakeDirs(dosFolder.c_str()) != 0) {
        ADD_FAILURE() << "cannot create the office folder " << dosFolder;
        throw std::runtime_error("cannot create " + dosFolder);
    }
}

}  // namespace

std::string OfficeTree::Linux(const std::string& dosPath) { return plat::MapPath(dosPath); }

std::string OfficeTree::Mailbox(uint32_t id) const {
    char name[16];
    // Id 0x2A gives "0000002a\", nine characters and the terminator, which fit in 16.
    snprintf(name, sizeof name, "%08lx\\", static_cast<unsigned long>(id));
    return postOffice + name;
}

OfficeTree BuildOffice(TempDir& dir, const OfficeOptions& options) {
    OfficeTree t;
    t.root = dir.path();
    t.dosRoot = dir.dos();
    t.postOffice = t.dosRoot + options.folder + "\\";
    t.ownerMailbox = t.Mailbox(1);
    t.mailboxes = t.postOffice + "schranky\\";
    t.archive = t.postOffice + "archiv\\";
    t.gate = t.postOffice + "gate\\";
    t.outgoing = t.gate + "vystupni\\";
    t.setAside = t.outgoing + "odstaven\\";
    t.unsorted = t.gate + "nezaraz\\";
    t.incoming = t.gate + "vstupni\\";
    t.work = t.gate + "prackom\\";
    t.log = t.dosRoot + "log\\";
    // Parents stand before their children in this list: gate, then outgoing, then setAside.
    for (const std::string* f : {&t.postOffice, &t.ownerMailbox, &t.mailboxes, &t.archive, &t.gate, &t.outgoing,
                                 &t.setAside, &t.unsorted, &t.incoming, &t.work, &t.log})
        Create(*f);
    for (uint32_t id : options.mailboxes) Create(t.Mailbox(id));
    return t;
}

}  // namespace zeqtest
