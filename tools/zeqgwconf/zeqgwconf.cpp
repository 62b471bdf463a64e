// zeqgwconf: shows how the gateway reads its start-up configuration.
//
//   zeqgwconf config <mail folder> [gateway options...]
//       runs both passes over the argument vector that the sign-in program
//       would build ("", "/emi:<mail folder>", the options), then reads the
//       line configuration of mszeq.ini, and prints every setting and every
//       field of FaxGlob as name=value lines.  The SIM PIN is never shown:
//       only whether one is set.
//   zeqgwconf status
//       applies the updates read from standard input, one per line with the
//       13 arguments of UpdateStatusRecord but the record, separated by tabs
//       (a text "\N" is none), to an idle status record, and prints the 335
//       bytes in hexadecimal.
//   zeqgwconf text <code>
//       prints the status text of the code in hexadecimal.
//
// Log lines go to standard error.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/main/fax_glob.h"
#include "gateway/main/gateway_options.h"
#include "gateway/main/log_banner.h"
#include "gateway/main/status_record.h"
#include "store/config/post_office.h"
#include "store/util/date_time.h"
#include "store/util/file_util.h"
#include "store/util/log.h"

namespace {

// Keeps log text out of standard output, where a reader such as the table test expects only
// name=value lines. The line is written as it comes, with no line end added.
void ToStderr(const char* line) { std::fputs(line, stderr); }

// Copies a fixed character array up to its first null, or whole when it has none. Passing such an
// array straight to %s could read past its end when the text fills it. The size comes from the
// array type, so a plain pointer does not compile here.
template <size_t N>
std::string Field(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

// The two passes leave their results in global variables and the ini reading fills g, so the
// listing below draws on both. The names and number formats printed are what the table test
// compares, so a change here needs the same change there.
int Config(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zeqgwconf config <mail folder> [options...]\n");
        return 2;
    }
    // The first entry takes the place of a program name and is empty. The folder comes before the
    // user's options, as the sign-in program orders them.
    std::vector<std::string> args = {"", std::string("/emi:") + argv[2]};
    for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
    // These pointers lead into the strings of args, so args must not grow or change from here
    // until both passes are done.
    std::vector<const char*> v;
    for (const auto& a : args) v.push_back(a.c_str());

    // The folders start as the current folder and must be set before the passes, which put the
    // /emi: folder in their place. Set afterwards, they would wipe out what the options gave.
    const char* dot = NormalizePath(".\\");
    SetStartDir(dot);
    SetHomeDir(dot);
    // Copies at most one byte less than the room, leaving the last byte of LogFolder as it was.
    std::strncpy(LogFolder, dot, sizeof LogFolder - 1);
    ParseGatewayArgs(static_cast<int>(v.size()), v.data());
    ParseGatewayArgsLate(static_cast<int>(v.size()), v.data());

    FaxGlob g{};
    ReadFaxGlob(&g);
    // Without the fax bit the fax fields keep what ReadFaxGlob gave them, so FaxClass=2 alone
    // changes nothing. With it, the call has an effect even when no fax key is present:
    // CommandBaud goes from -1 to 9600 at the default speed.
    if (g.SubMode & SUB_MODE_FAX) ReadFaxSettings(&g);
    // Added after ReadFaxSettings, because the flow keys read there decide FaxFlow. With /c0 the
    // usual 0007 becomes 1007.
    if (NoClassSwitchFlag) g.FaxFlow |= FAX_FLOW_NO_CLASS_SWITCH;

    std::printf("StartFolder=%s\nHomeFolder=%s\nLogFolder=%s\n", StartFolder, HomeFolder, LogFolder);
    std::printf("LineNumberOption=%d\nLinkPacketSize=%u\nRestoreCovers=%d\nSingleRun=%d\nTelnetSocket=%d\n",
                GatewayLineNumber, LinkPacketSize, RestoreCoversFlag, SingleRunFlag, TelnetSocket);
    std::printf("DebugMask=%08" PRIx32 "\nTimeZoneHours=%" PRId32 "\nNoMsTimes=%d\nHousekeepingDue=%d\n", DebugMask,
                TimeZoneHours, NoMsTimesValue, HousekeepingDue);
    std::printf("CoverRepairDue=%d\nCestaKMater=%s\nNoClassSwitch=%d\nPhoneNumberOption=%d\n", CoverRepairDue,
                CestaKMater, NoClassSwitchFlag, PhoneNumberOption);
    // The port path and section name come from global variables, not from g.
    std::printf("FaxGlobSection=%s\nComPath=%s\n", FaxGlobSection, ComPath);

    std::printf("Speed=%u\nParity=%u\nDataBits=%u\nStopBits=%u\nSwFlowOn=%u\nHwFlowOn=%u\n", g.Speed, g.Parity,
                g.DataBits, g.StopBits, g.SwFlowOn, g.HwFlowOn);
    std::printf("Reset=%s\nActivation=%u\nReadQueue=%u\nPostpone=%u\nRings=%u\nPutOff=%u\n", Field(g.Reset).c_str(),
                g.Activation, g.ReadQueue, g.Postpone, g.Rings, g.PutOff);
    std::printf("Cleanup=%u\nPrackomCleanup=%u\nEncrypt=%u\nLineType=%u\nLineNumber=%u\nMyPhoneNumOffset=%u\n",
                g.Cleanup, g.PrackomCleanup, g.Encrypt, g.LineType, g.LineNumber, g.MyPhoneNumOffset);
    std::printf("Konfig=%s\nDialCommand=%s\nFaxID=%s\nLogTime=%u\nSubMode=%04x\nPortIndex=%u\n",
                Field(g.Konfig).c_str(), Field(g.DialCommand).c_str(), Field(g.FaxID).c_str(), g.LogTime, g.SubMode,
                g.PortIndex);
    std::printf("LineSpeed=%u\nLineFlags=%04x\nCompress=%u\nInternet=%u\nNoticeCodePage=%u\nResolution=%u\n",
                g.LineSpeed, g.LineFlags, g.Compress, g.Internet, g.NoticeCodePage, g.Resolution);
    // CommandBaud is printed as a signed number, since -1 is its value while the fax keys have not
    // been read.
    std::printf("CommandBaud=%d\nCommandBaudFollowsSpeed=%u\nMaxSpeed=%u\nSignalLevel=%s\nCommandDelay=%u\n",
                g.CommandBaud, g.CommandBaudFollowsSpeed, g.MaxSpeed, Field(g.SignalLevel).c_str(), g.CommandDelay);
    std::printf("ResetWait=%u\nIBDelay=%u\nFaxFlow=%04x\nFaxClass=%u\nDialWait=%u\nReDialWait=%u\nSlowFax=%u\n",
                g.ResetWait, g.IBDelay, g.FaxFlow, g.FaxClass, g.DialWait, g.ReDialWait, g.SlowFax);
    std::printf("VoiceCompression=%u\nVoiceMode=%02x\nVoiceDuration=%u\n", g.VoiceCompression, g.VoiceMode,
                g.VoiceDuration);
    std::printf("VcRecGain=%u\nVcVolumeLevel=%u\nVcInactTimer=%u\nVcTelcoSpeaker=%u\nVcSilenceTreshold=%u\n",
                g.VcRecGain, g.VcVolumeLevel, g.VcInactTimer, g.VcTelcoSpeaker, g.VcSilenceTreshold);
    std::printf("VcSilenceInterval=%u\nVcDTMFTreshold=%u\nVcDTMFInterval=%u\nVcResyncTimer=%u\n", g.VcSilenceInterval,
                g.VcDTMFTreshold, g.VcDTMFInterval, g.VcResyncTimer);
    std::printf("SMSMessageLength=%u\nSMSEncoding=%u\nSMSSCSA=%s\nSMSValidityPeriod=%u\nSMSMode=%u\n",
                g.SMSMessageLength, g.SMSEncoding, Field(g.SMSSCSA).c_str(), g.SMSValidityPeriod, g.SMSMode);
    // Only the first byte of the PIN is looked at, to tell set from empty; its text is never
    // handed to printf.
    std::printf("SMSPin=%s\nSMSMemory=%s\nSMSCNMI=%d\nSMSGet=%d\n", g.SMSPin[0] ? "<set>" : "",
                Field(g.SMSMemory).c_str(), g.SMSCNMI, g.SMSGet);
    std::memset(g.SMSPin, 0, sizeof g.SMSPin);
    return 0;
}

// Applies the updates in input order to one record and prints it once, at the end of the input. A
// malformed line ends the run with 2 and no record is printed, even if earlier lines were good.
int Status() {
    StatusRecord r{};
    ResetStatusRecord(&r);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        // Two tabs in a row give an empty field, but an empty field at the very end of a line is
        // not delivered by getline. The twelfth field must therefore have some text, such as 0.
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '\t')) f.push_back(part);
        if (f.size() != 12) {
            std::fprintf(stderr, "zeqgwconf: an update has 12 fields, not %zu\n", f.size());
            return 2;
        }
        // Base 0 takes decimal, 0x hexadecimal and leading-zero octal; text that is no number
        // gives 0. Reading 64 bits before the cut to 32 lets both -1 and 0xffffffff stand for -1.
        auto num = [&](int i) { return static_cast<int32_t>(std::strtoll(f[i].c_str(), nullptr, 0)); };
        // Keeps "no text" (a null pointer) apart from an empty text. The pointer leads into f,
        // which lives only until the end of this line's turn.
        auto txt = [&](int i) { return f[i] == "\\N" ? nullptr : f[i].c_str(); };
        // The first field is cut to 8 bits, so 256 arrives as 0.
        UpdateStatusRecord(&r, static_cast<uint8_t>(std::strtoul(f[0].c_str(), nullptr, 0)),
                           static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 0)), num(2), num(3), num(4),
                           num(5), txt(6), txt(7), txt(8), num(9), num(10),
                           static_cast<uint32_t>(std::strtoul(f[11].c_str(), nullptr, 0)));
    }
    uint8_t bytes[sizeof(StatusRecord)];
    CopyStatusRecord(&r, bytes);
    for (uint8_t b : bytes) std::printf("%02x", b);
    std::printf("\n");
    return 0;
}

// A code that is not a number is taken as 0 by atoi. Without a code it returns 2 and prints
// nothing.
int Text(int argc, char** argv) {
    if (argc < 3) return 2;
    const char* t = StatusText(std::atoi(argv[2]));
    // The cast stops a byte above 7f from being widened as a negative number: e1 would otherwise
    // print as ffffffe1 where char is signed.
    for (const char* p = t; *p; ++p) std::printf("%02x", static_cast<unsigned char>(*p));
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Set before a command is chosen, so that log lines written during the option passes already
    // go to standard error.
    LogSink = ToStderr;
    if (argc >= 2 && std::strcmp(argv[1], "config") == 0) return Config(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "status") == 0) return Status();
    if (argc >= 2 && std::strcmp(argv[1], "text") == 0) return Text(argc, argv);
    std::fprintf(stderr, "usage: zeqgwconf config <mail folder> [options...] | status | text <code>\n");
    return 2;
}
