// Reading a folder of consignments back for tests (a mailbox, "nezaraz\",
// "vystupni\", an input folder) through the store's own readers: every
// cover record with DejPruvodku and its letter through the enciphered file
// layer, each with the key number of that folder.  Also address files with
// records that ConsignmentSpec does not make (Internet texts, X.400
// addresses).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/consign/consignment.h"
#include "tests/officebuilder/office_config_builder.h"

namespace zeqtest {

struct ReadConsignment {
    std::string name;        // base name as on disk
    CoverRecord cover{};
    std::string letter;      // empty when there is none
    bool coverRead = false;
};

// Consignments of a DOS folder (ending in a backslash), read with the
// office's key and keyNumber; a cover that does not read is listed with
// coverRead false.
std::vector<ReadConsignment> ReadConsignments(const ConfiguredOffice& office, const std::string& folder,
                                              int32_t keyNumber);
// Names of the files in a DOS folder matching mask (sorted).
std::vector<std::string> FilesIn(const std::string& folder, const std::string& mask = "*.*");

struct AdrRecordSpec {
    uint16_t type = 3;
    uint16_t extra = 0;
    std::vector<uint8_t> body;   // written as given, its length in the head
};
// Writes base + ".adr" anew in the office's file cipher mode with key
// (office key, keyNumber).
void WriteAdrFile(const ConfiguredOffice& office, const std::string& base, int32_t keyNumber,
                  const std::vector<AdrRecordSpec>& records);
// A type-3 body: a short string in 256 bytes.
std::vector<uint8_t> AdrText(const std::string& text);
// The whole plain content of an enciphered DOS file, read with key set 0 of
// (key, number) in cipher mode; a file that does not open fails the test and
// gives nothing.
std::vector<uint8_t> ReadEnciphered(const std::string& dosPath, uint8_t mode, const uint8_t* key, int32_t number);

}  // namespace zeqtest
