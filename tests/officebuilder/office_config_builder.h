// A configured post office for tests, in one call: the folder tree of
// BuildOffice, "mzeq.emi" (and, when asked, "mzeq.emy") with the rights
// table, "mzeq.psc" for service accounts, the loaded configuration installed
// as PostOfficeCfg with HomeFolder and the folder set, and consignments
// (cover record, letter, address file, attachment list and attachment files)
// written through the enciphered file layer.
//
//   zeqtest::TempDir dir;
//   zeqtest::OfficeConfigOptions o;
//   o.users = {{0x1A, 0x0105}};
//   zeqtest::ConfiguredOffice office(dir, o);
//   zeqtest::ConsignmentSpec c;
//   c.subject = "Zkouska";
//   zeqtest::BuiltConsignment made = office.AddConsignment(c);
//
// or, all in one call, with OfficeConfigOptions::consignments filled in and
// office.built() holding what was made.
//
// The configuration files are written by EncodeEmiFile, the inverse of the
// reader; tests that must show the reader agrees with the format use the
// independent writer tests/python/emi_writer.py instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "tests/officebuilder/office_builder.h"

namespace zeqtest {

// One entry of a rights table: the user's number (its id as hexadecimal
// digits, without the "S" of a service id) and its rights.
struct OfficeUser {
    uint32_t number = 0;
    uint16_t rights = 0;
};

// A participant from plain texts (each cut to its field).
ParticipantRecord MakeParticipant(const std::string& name, const std::string& office, char kind,
                                  const std::string& id, const std::string& phone = "");

struct AttachmentSpec {
    std::string name;
    std::string content;
    uint32_t time = 0x5B920000;
};

struct ConsignmentSpec {
    std::string folder;                   // DOS folder; empty: the outgoing folder
    ParticipantRecord sender = MakeParticipant("Odesilatel", "PRAHA", 'G', "0000001a");
    ParticipantRecord addressee = MakeParticipant("Adresat", "BRNO", 'G', "0000003b");
    std::vector<ParticipantRecord> copies;   // further address records (extra 4)
    std::string subject = "Zkouska";
    std::string letter = "Text dopisu.\r\n";   // empty: no letter file
    std::vector<AttachmentSpec> attachments;
    int cipherMode = -1;                  // -1: the office's file cipher mode
    // Number the files' keys are derived with: 0 in the post office's own
    // folders (outgoing, incoming...), the addressee id read as hexadecimal
    // in a mailbox.
    int32_t keyNumber = 0;
    uint16_t flags = COVER_LETTER;        // COVER_BASE52 is added when the office uses base 52
    uint16_t flags2 = 0;
};

struct OfficeConfigOptions {
    OfficeOptions tree;
    std::string name = "PRAHA";           // post-office name, at most 8 characters
    std::string key = "KLIC0001";         // post-office key, 8 or 16 characters
    std::string installType = "NET";      // "NET", "LAN", "SM ", "RM ", "RMV"
    uint8_t fileCipherMode = 2;           // 1 stream, 2 DES, 3 two-key DES (as in memory)
    uint16_t flagWords[11] = {};          // the words at 1042 (bit 0 of [0]: base-52 codes)
    bool withArchive = true;              // archive path set (else words two to eleven read 0)
    bool invertRights = false;
    bool invertServiceRights = false;
    std::string homeOffice;               // mother post office
    std::string gatewayUserId = "00000002";
    std::vector<OfficeUser> users;        // rights table of "mzeq.emi"; each also gets a mailbox
    std::vector<OfficeUser> serviceUsers; // "mzeq.psc" (none: no file)
    bool writeSecondCopy = false;         // also "mzeq.emy"
    // Consignments made right after the office (see ConfiguredOffice::built()).
    std::vector<ConsignmentSpec> consignments;
    // Any further change of the plain record before it is written.
    std::function<void(ConfigRecord&)> edit;
};

// Encodes a plain configuration record (flag words at 1042 as the file
// holds them, file cipher mode as in memory; its key field is ignored) and
// a key of 8 or 16 characters into the bytes of "mzeq.emi".
std::vector<uint8_t> EncodeEmiFile(const ConfigRecord& plain, const std::string& key,
                                   const std::string& installType, const std::vector<OfficeUser>& rights);
std::vector<uint8_t> EncodePscFile(const std::vector<OfficeUser>& rights);

struct BuiltConsignment {
    uint32_t number = 0;
    std::string base;                     // DOS folder + "%08lx"
    CoverRecord cover{};
};

class ConfiguredOffice {
public:
    // Builds the office, loads its configuration and installs it (PostOfficeCfg,
    // HomeFolder, folder set, cipher modes); the previous values come back
    // when the object goes.  A step that fails fails the running test and
    // throws.
    ConfiguredOffice(TempDir& dir, const OfficeConfigOptions& options = OfficeConfigOptions());
    ~ConfiguredOffice();
    ConfiguredOffice(const ConfiguredOffice&) = delete;
    ConfiguredOffice& operator=(const ConfiguredOffice&) = delete;

    const OfficeTree& tree() const { return tree_; }
    PostOfficeConfig* config() const { return config_; }
    const std::string& home() const { return tree_.postOffice; }

    BuiltConsignment AddConsignment(const ConsignmentSpec& spec);
    // The consignments of OfficeConfigOptions::consignments, in their order.
    const std::vector<BuiltConsignment>& built() const { return built_; }

private:
    std::vector<BuiltConsignment> built_;
    OfficeTree tree_;
    PostOfficeConfig* config_ = nullptr;
    PostOfficeConfig* savedConfig_ = nullptr;
    std::string savedHome_;
    uint8_t savedRead_ = 1, savedWrite_ = 1;
};

}  // namespace zeqtest
