// A temporary post office for tests: BuildOffice creates the complete empty
// folder tree of one office inside a zeqtest::TempDir and returns its folders
// as DOS paths (each ending in a backslash), the form the libraries take.
//
//   <dir>\mailzeq\                 postOffice   (PostovniAdresar)
//   <dir>\mailzeq\00000001\        ownerMailbox (the owner mailbox)
//   <dir>\mailzeq\<id %08lx>\      one per entry of OfficeOptions::mailboxes
//   <dir>\mailzeq\schranky\        mailboxes    (AdresarSeSchrankami)
//   <dir>\mailzeq\archiv\          archive      (AdresarSArchivem)
//   <dir>\mailzeq\gate\            gate         (AdresarSGate)
//   <dir>\mailzeq\gate\vystupni\           outgoing
//   <dir>\mailzeq\gate\vystupni\odstaven\  setAside
//   <dir>\mailzeq\gate\nezaraz\            unsorted
//   <dir>\mailzeq\gate\vstupni\            incoming
//   <dir>\mailzeq\gate\prackom\            work
//   <dir>\log\                     log          (for LogFolder)
//
// Configuration, users and consignments are added by the builders beside
// this one (office_config_builder.h) on top of an OfficeTree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fixtures/testfix.h"

namespace zeqtest {

struct OfficeOptions {
    std::string folder = "mailzeq";      // name of the office folder inside the TempDir
    std::vector<uint32_t> mailboxes;     // user mailboxes to create below postOffice
};

struct OfficeTree {
    std::string root;       // the TempDir, Linux form, no trailing '/'
    std::string dosRoot;    // the TempDir, DOS form, ending in '\'
    std::string postOffice;
    std::string ownerMailbox;
    std::string mailboxes;
    std::string archive;
    std::string gate;
    std::string outgoing;
    std::string setAside;
    std::string unsorted;
    std::string incoming;
    std::string work;
    std::string log;

    // The Linux path of a DOS path (as the platform layer maps it).
    static std::string Linux(const std::string& dosPath);
    // The folder of mailbox id ("%08lx", lower case) below postOffice.
    std::string Mailbox(uint32_t id) const;
};

// Creates the tree; a folder that cannot be created fails the running test
// (and throws, so that the test stops there).
OfficeTree BuildOffice(TempDir& dir, const OfficeOptions& options = OfficeOptions());

}  // namespace zeqtest
