/*
 * Checks the tree BuildOffice makes: the derived names, that each folder is there in both its DOS
 * and its Linux form, and that two offices can share one TempDir.
 */
#include "tests/officebuilder/office_builder.h"

#include <gtest/gtest.h>

#include "store/util/file_util.h"

namespace zeqtest {
namespace {

TEST(OfficeBuilder, CreatesTheWholeEmptyTree) {
    TempDir dir("zeq-office");
    OfficeOptions options;
    // One short id and one that fills all eight digits, to show the zero padding and the lower
    // case of the folder names.
    options.mailboxes = {0x2A, 0xABCDEF01};
    OfficeTree t = BuildOffice(dir, options);

    EXPECT_EQ(t.postOffice, dir.dos() + "mailzeq\\");
    EXPECT_EQ(t.ownerMailbox, t.postOffice + "00000001\\");
    EXPECT_EQ(t.setAside, t.gate + "vystupni\\odstaven\\");
    EXPECT_EQ(t.Mailbox(0xABCDEF01), t.postOffice + "abcdef01\\");
    for (const std::string& f : {t.postOffice, t.ownerMailbox, t.mailboxes, t.archive, t.gate, t.outgoing,
                                 t.setAside, t.unsorted, t.incoming, t.work, t.log, t.Mailbox(0x2A),
                                 t.Mailbox(0xABCDEF01)}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(f.back(), '\\');
        EXPECT_LT(f.size(), kDosPathSize);
        EXPECT_EQ(FolderExists(f.c_str()), 1);
        EXPECT_TRUE(Exists(OfficeTree::Linux(f)));
    }
    EXPECT_EQ(OfficeTree::Linux(t.unsorted), dir.path() + "/mailzeq/gate/nezaraz/");
}

TEST(OfficeBuilder, TwoOfficesInOneFolder) {
    TempDir dir("zeq-office");
    OfficeOptions b;
    b.folder = "druha";
    OfficeTree first = BuildOffice(dir);
    // The log folder already exists here, so this call also shows that BuildOffice accepts a
    // folder made earlier.
    OfficeTree second = BuildOffice(dir, b);
    EXPECT_NE(first.gate, second.gate);
    EXPECT_EQ(FolderExists(second.incoming.c_str()), 1);
    // The log folder lies beside the office folders, not inside them, so both offices get the same
    // one.
    EXPECT_EQ(first.log, second.log);
}

}  // namespace
}  // namespace zeqtest
