// The steps of the demonstration and what they share.  Each step prints a
// short line per action, checks its results and returns false on the first
// one that is not as it must be (after printing what was wrong).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/config/post_office.h"
#include "store/consign/consignment.h"
#include "tools/zeqdemo/demo_office.h"

namespace zeqdemo {

struct DemoConsignment {
    CoverRecord cover{};
    std::string base;          // DOS folder + number ("%08lx")
    std::string letter;        // plain letter (mail code page)
    std::string attachment;    // plain attachment bytes, empty when none
    std::string attachmentName;
    std::string attachmentCode;   // file extension of the attachment
};

// One of the two offices that exchange mail in part one.
struct ExchangeOffice {
    DemoOffice office;
    PostOfficeConfig* config = nullptr;
    int listener = -1;   // the loopback port where its calls arrive
    int port = 0;
};

struct InetDemo;   // the Internet mail step's servers and folders (inet_steps.cpp)
// What the steps of the phone transports (SMS, voice) found.
struct PhoneDemo {
    bool smsSent = false, smsReceived = false;
    bool voiceFiled = false;
};

// What the fax step sent and received.
struct FaxDemo {
    DemoConsignment out;   // PRAHA's consignment to the fax number
    int pagesOut = 0;      // pages the fax terminal received from PRAHA
    int pagesIn = 0;       // pages of the fax BRNO filed
};

struct DemoContext {
    std::string linuxRoot;     // the temporary folder, Linux form
    DemoOffice office;
    PostOfficeConfig* config = nullptr;
    std::vector<DemoConsignment> consignments;
    std::string smsPin;        // the SIM PIN, enciphered in the line section; never shown
    std::string comPath;       // the line's port, as the line section names it
    uint32_t lineSpeed = 0;
    // Part one.
    ExchangeOffice praha, brno;
    std::vector<std::string> exchangeKeys;   // the two offices' keys; never shown
    DemoConsignment sent, reply;
    std::string gatewayOutputs;              // what the gateway processes wrote
    std::shared_ptr<InetDemo> inet;
    PhoneDemo phone;
    FaxDemo fax;
};

// Prints "  FAILED: what" when ok is false; returns ok.
bool Check(bool ok, const char* what);
// A Latin-2 or Windows-1250 text as plain ASCII for the terminal.
std::string Latin2ToAscii(const std::string& text);
std::string Cp1250ToAscii(const std::string& text);
std::string ShortText(const uint8_t* field);   // a length-prefixed field as it is
std::string Hex(const void* bytes, size_t n);
// Whole files: raw bytes from disk, or deciphered through the file layer
// (key set 0 with the office key and the given file number).
std::string ReadRaw(const std::string& dosPath);
std::string ReadDeciphered(const std::string& dosPath, uint8_t mode, int32_t number);

// Writes a consignment's files (letter, address file, attachment and its
// list, cover) through the enciphered file layer under file number 0.
bool WriteDemoConsignment(const uint8_t* officeKey, DemoConsignment& d);

bool StepExchangeOffices(DemoContext& c);
bool StepExchangeWrite(DemoContext& c);
bool StepExchangeCall(DemoContext& c);
bool StepExchangeRead(DemoContext& c);
bool StepExchangeReply(DemoContext& c);
bool StepExchangeReplyCall(DemoContext& c);
bool StepExchangeReadReply(DemoContext& c);
void EndExchange(DemoContext& c);
bool StepSms(DemoContext& c);
bool StepVoice(DemoContext& c);

bool StepInternetMail(DemoContext& c);
void EndInternetMail(DemoContext& c);

bool StepFax(DemoContext& c);

bool StepOffice(DemoContext& c);
bool StepConsignments(DemoContext& c);
bool StepPackages(DemoContext& c);
bool StepArchive(DemoContext& c);
bool StepNotice(DemoContext& c);
bool StepLineConfig(DemoContext& c);
bool StepModems(DemoContext& c);

}  // namespace zeqdemo
