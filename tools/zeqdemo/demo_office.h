// The demonstration's post office: its folder tree, the configuration file
// "mzeq.emi" with its rights table, the user list "mzeq.usr" and the line
// section of "mszeq.ini", written with the store's own record types and keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zeqdemo {

struct DemoUser {
    uint32_t number;      // id as eight hexadecimal digits
    std::string name;     // at most 48 characters
    uint16_t rights;
};

struct DemoOffice {
    std::string root;         // DOS form, ending in a backslash
    std::string postOffice;   // root + "mailzeq\"
    std::string mailboxes;
    std::string archive;
    std::string gate;
    std::string outgoing;
    std::string work;         // the gateway's work folder for generated consignments
    std::string name = "PRAHA";
    std::string key;          // 16 characters; never shown
    std::string installType = "NET";
    uint8_t fileCipherMode = 3;   // two-key DES (as the configuration holds it in memory)
    std::vector<DemoUser> users;

    std::string Mailbox(uint32_t number) const;
};

// Creates the folders and writes the three files.  false (with a line on
// standard error) when anything could not be made.
bool BuildDemoOffice(DemoOffice& office, const std::string& iniText);

}  // namespace zeqdemo
