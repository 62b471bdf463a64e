// Users, accounts and address caches of a test post office, written into
// its home folder by the independent writer tests/python/directory_writer.py
// (from the record layouts, scrambling and signatures included), so that the
// readers are checked against the format rather than against themselves.
//
//   zeqtest::OfficeDirectory d;
//   d.users = {{"Jan Novak", "0000001A"}};
//   d.internet = {{"0000001A", "jan"}};
//   zeqtest::WriteOfficeDirectory(office.tree(), d);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/officebuilder/office_builder.h"

namespace zeqtest {

struct DirectoryAccount {
    std::string name;
    std::string id;
};

struct AccountFileSpec {
    std::vector<DirectoryAccount> records;
    std::optional<int> count;                // default: the number of records
    std::string signature = "(c) Quorbitanex";
    std::string version = "2.00";
    int first = 1;
    std::string appendHex;                   // bytes after the records
};

struct CacheEntrySpec {
    CacheEntrySpec() = default;
    CacheEntrySpec(std::string k, std::string n, uint8_t f = 0, std::optional<int> length = std::nullopt)
        : key(std::move(k)), name(std::move(n)), fill(f), keyLength(length) {}
    std::string key;                         // the user id as stored in the index
    std::string name;                        // MHS or Internet name; X.400: text at the record's start
    uint8_t fill = 0;                        // every other byte of the record
    std::optional<int> keyLength;            // default: the key's length
};

struct OfficeDirectory {
    std::optional<std::vector<DirectoryAccount>> users;   // "mzeq.usr" (name, id)
    std::string usersAppendHex;
    std::optional<AccountFileSpec> accounts;               // "mzeq.acc"
    std::optional<AccountFileSpec> services;               // "mzeq.ses"
    std::optional<std::vector<CacheEntrySpec>> x400, mhs, internet;
    // Damage: bytes after a cache's index, bytes cut from the end of its data.
    std::string x400IndexAppendHex, mhsIndexAppendHex, internetIndexAppendHex;
    std::optional<int> x400DataTruncate, mhsDataTruncate, internetDataTruncate;
};

// Writes the files that d names into the office's home folder (postOffice);
// a failing writer fails the running test and throws.
void WriteOfficeDirectory(const OfficeTree& tree, const OfficeDirectory& d);
// The same into any Linux folder.
void WriteDirectoryFiles(const std::string& linuxFolder, const OfficeDirectory& d);

}  // namespace zeqtest
