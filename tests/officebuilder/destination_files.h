// Connection information of a remote office for tests: its ".gin" (what the
// remote office told), ".gou" (what this office tells it) and ".gid" (its
// call addresses) in the gateway folder of a test office, written by the
// independent writer tests/python/conninfo_files.py from the record layouts.
//
//     zeqtest::DestinationFiles d;
//     d.name = "brno";
//     d.kind = 6;
//     d.gid = true;
//     d.tcpHost = "127.0.0.1";
//     d.tcpPort = "7000";
//     zeqtest::WriteDestinationFiles(office.tree(), d);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/officebuilder/office_builder.h"

namespace zeqtest {

struct DestinationFiles {
    std::string name;                    // the remote office; files are written in lower case
    bool gin = true, gou = true, gid = false;
    uint16_t kind = 0;                   // the kind of every record written
    uint8_t ginGidOnly = 0;              // the ".gin" may only be used with a ".gid"
    // Schedules (336 bytes, Monday 00:00 first); all allowed by default.
    std::vector<uint8_t> ginAnswer = std::vector<uint8_t>(336, 1);
    std::vector<uint8_t> gouAnswer = std::vector<uint8_t>(336, 1);
    std::vector<uint8_t> gouCall = std::vector<uint8_t>(336, 1);
    uint16_t ginFlags = 0, gouFlags = 0;
    int32_t ginSendLimit = -1, ginReceiveLimit = -1;
    int32_t gouSendLimit = -1, gouReceiveLimit = -1;
    uint16_t minPocet = 1, normalWait = 0, lowWait = 0;   // of the ".gou"
    std::string transitOffice;           // kind 4: the office through which it is reached
    // ".gid"
    std::vector<std::string> phones;     // at most 8, at most 40 characters each
    std::vector<std::string> isdn;       // at most 8, at most 20 characters each
    std::string lanEntry, tcpHost, tcpPort, listName, text;
    uint16_t retryMinutes = 0;
    uint8_t reverseCharge = 0;
};

// Writes the files into tree.gate; a failure of the writer fails the test.
void WriteDestinationFiles(const OfficeTree& tree, const DestinationFiles& d);

}  // namespace zeqtest
